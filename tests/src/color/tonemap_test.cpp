/*
 * Compares the 8-bit RGB output of the HDR tone mapper with a per-pixel model, then with points
 * worked out by hand, awkward plane sizes and an FFmpeg frame. Frame holds three 16-bit planes
 * with padded rows and passes them to the mapper; reference() takes one pixel through the same
 * stages. Their order counts: matrix, transfer function, tone curve, then the change of primaries
 * and the sRGB encoding. A change to a constant or a stage of the mapper has to be made in
 * reference() too.
 */
#include "src/color/tonemap.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "src/color/av_frame.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

using hv::color::HdrMode;
using hv::color::Plane16;

namespace {

// The pipeline again, in double precision with the exact constants of the
// transfer functions, as the reference the float code must stay within one
// step of.
double clamp01(double v) { return std::min(std::max(v, 0.0), 1.0); }

// Gives linear light in which 1.0 is 10000 cd/m2. For small v the term p - c1 is negative, and the
// max keeps pow from returning NaN. At v = 1 both numerator and denominator are 0.1640625, so the
// result is 1.
double pq_ref(double v) {
  const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
  const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  double p = std::pow(clamp01(v), 1 / m2);
  return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// The factor 0.1 puts HLG's peak of 1000 cd/m2 on the scale of pq_ref. The exponent 1.2 is applied
// to each channel by itself, not to the luminance.
double hlg_ref(double v) {
  const double a = 0.17883277, b = 1 - 4 * a, c = 0.5 - a * std::log(4 * a);
  double e = clamp01(v);
  double s = e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
  return std::pow(s, 1.2) * 0.1;
}

int srgb_ref(double v) {
  v = clamp01(v);
  double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<int>(std::clamp(std::round(e * 255), 0.0, 255.0));
}

std::array<int, 3> reference(int y16, int cb16, int cr16, HdrMode mode, bool wide, bool full) {
  double Y = y16 / 65535.0, Cb = cb16 / 65535.0, Cr = cr16 / 65535.0;
  double R, G, B;
  if (mode == HdrMode::DolbyVisionIpt) {
    double P = Cb - 0.5, T = Cr - 0.5;
    double L = pq_ref(Y + 0.097569 * P + 0.205226 * T);
    double M = pq_ref(Y - 0.113876 * P + 0.133217 * T);
    double S = pq_ref(Y + 0.032615 * P - 0.676887 * T);
    // Undoes a mix in which each cone signal holds 0.96 of itself and 0.02 of each of the others.
    // The coefficients of a row sum to 0.94 / 0.94, so a grey stays grey.
    double L2 = (0.98 * L - 0.02 * M - 0.02 * S) / 0.94;
    double M2 = (0.98 * M - 0.02 * L - 0.02 * S) / 0.94;
    double S2 = (0.98 * S - 0.02 * L - 0.02 * M) / 0.94;
    R = 3.436607 * L2 - 2.506452 * M2 + 0.069845 * S2;
    G = -0.79133 * L2 + 1.9836 * M2 - 0.192271 * S2;
    B = -0.02595 * L2 - 0.098914 * M2 + 1.124864 * S2;
  } else {
    if (full) {
      Cb -= 0.5, Cr -= 0.5;
    } else {
      // Limited range puts black at 16/255 and white at 235/255, chroma spanning 224/255. Values
      // outside are not cut here; the transfer functions clamp.
      Y = (Y - 16.0 / 255) / (219.0 / 255);
      Cb = (Cb - 0.5) / (224.0 / 255);
      Cr = (Cr - 0.5) / (224.0 / 255);
    }
    double kr = wide ? 0.2627 : 0.2126, kb = wide ? 0.0593 : 0.0722, kg = 1 - kr - kb;
    double Rp = Y + 2 * (1 - kr) * Cr;
    double Gp = Y - 2 * (kb * (1 - kb) * Cb + kr * (1 - kr) * Cr) / kg;
    double Bp = Y + 2 * (1 - kb) * Cb;
    auto f = mode == HdrMode::Pq ? pq_ref : hlg_ref;
    R = f(Rp), G = f(Gp), B = f(Bp);
  }
  double w = mode == HdrMode::DolbyVisionIpt ? 0.006 : 0.0203;
  // x is light relative to the reference level w: x = 1 gives 1.0625 / 2 = 0.53125, x = 4 gives 4
  // * 1.25 / 5 = 1. Negative light is cut to 0 first, which also keeps 1 + x away from zero.
  auto curve = [w](double c) {
    double x = std::max(c, 0.0) / w;
    return x * (1 + x / 16) / (1 + x);
  };
  R = curve(R), G = curve(G), B = curve(B);
  // From BT.2020 to BT.709 primaries, after the curve. Each row sums to 1, so greys are unchanged;
  // saturated colours can leave 0..1 and are clamped in srgb_ref. The new values need their own
  // variables, as every row reads the old R, G and B.
  if (wide || mode == HdrMode::DolbyVisionIpt) {
    double r = 1.660491 * R - 0.587641 * G - 0.07285 * B;
    double g = -0.12455 * R + 1.1329 * G - 0.00835 * B;
    double b = -0.018151 * R - 0.100579 * G + 1.11873 * B;
    R = r, G = g, B = b;
  }
  return {srgb_ref(R), srgb_ref(G), srgb_ref(B)};
}

// The padding holds 0xDEAD, so code that takes the width for the stride gives visibly wrong
// pixels. Members are initialised in the order declared: stride must come before y, and y before
// the planes copied from it.
struct Frame {
  std::size_t width, height, stride;
  std::vector<std::uint16_t> y, cb, cr;
  Frame(std::size_t w, std::size_t h, std::size_t pad = 3)
      : width(w), height(h), stride(w + pad), y(stride * h, 0xDEAD), cb(y), cr(y) {}
  // i counts pixels without the padding: with width 97 and stride 100, pixel 100 is row 1, column
  // 3, stored at 103.
  void set(std::size_t i, int Y, int Cb, int Cr) {
    std::size_t at = (i / width) * stride + i % width;
    y[at] = static_cast<std::uint16_t>(Y), cb[at] = static_cast<std::uint16_t>(Cb), cr[at] = static_cast<std::uint16_t>(Cr);
  }
  std::vector<std::uint8_t> map(HdrMode m, bool wide, bool full) const {
    return hv::color::tonemap_hdr_frame({y, stride}, {cb, stride}, {cr, stride}, width, height, m, wide, full);
  }
};

const char* name(HdrMode m) {
  return m == HdrMode::Pq ? "pq" : m == HdrMode::Hlg ? "hlg" : "ipt";
}

}  // namespace

TEST(Tonemap, WithinOneStepOfTheFormulasIncludingExtremes) {
  // Every combination of extreme and ordinary sample values, then random ones.
  const int levels[] = {0, 1, 2, 3855, 4112, 4113, 8000, 16384, 30000, 32767, 32768, 32769,
                        40000, 50000, 60160, 61680, 65534, 65535};
  std::vector<std::array<int, 3>> samples;
  for (int a : levels)
    for (int b : levels)
      for (int c : levels) samples.push_back({a, b, c});
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(0, 65535);
  for (int i = 0; i < 20000; ++i) samples.push_back({any(rng), any(rng), any(rng)});

  const std::size_t width = 97;
  // 18 levels cubed and 20000 random samples make 25832 pixels, which need 267 rows of 97. The 67
  // pixels left in the last row keep their filler and are not compared.
  Frame f(width, (samples.size() + width - 1) / width);
  for (std::size_t i = 0; i < samples.size(); ++i) f.set(i, samples[i][0], samples[i][1], samples[i][2]);
  for (HdrMode m : {HdrMode::Pq, HdrMode::Hlg, HdrMode::DolbyVisionIpt})
    for (bool wide : {false, true})
      for (bool full : {false, true}) {
        SCOPED_TRACE(std::string(name(m)) + (wide ? " wide" : " bt709") + (full ? " full" : " limited"));
        auto out = f.map(m, wide, full);
        ASSERT_EQ(out.size(), f.width * f.height * 3);
        int worst = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
          auto want = reference(samples[i][0], samples[i][1], samples[i][2], m, wide, full);
          for (int ch = 0; ch < 3; ++ch) {
            int d = std::abs(int(out[i * 3 + ch]) - want[ch]);
            worst = std::max(worst, d);
            if (d > 1)
              ADD_FAILURE() << "Y " << samples[i][0] << " Cb " << samples[i][1] << " Cr " << samples[i][2]
                            << " channel " << ch << ": " << int(out[i * 3 + ch]) << " vs " << want[ch];
          }
        }
        EXPECT_LE(worst, 1);
      }
}

TEST(Tonemap, KnownPoints) {
  // Limited-range black stays black.
  Frame black(1, 1);
  // 4112 is 16 * 257 and 65535 is 255 * 257, so this is exactly 16/255, limited-range black.
  black.set(0, 4112, 32768, 32768);
  EXPECT_EQ(black.map(HdrMode::Pq, true, false), (std::vector<std::uint8_t>{0, 0, 0}));

  // A grey at the reference level (203 cd/m2) lands at t = 0.53125 before
  // sRGB encoding; four times the reference reaches exactly 1.0.
  auto grey_at = [](double linear) {
    const double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
    const double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
    double lp = std::pow(linear, m1);
    double v = std::pow((c1 + c2 * lp) / (1 + c3 * lp), m2);
    Frame g(1, 1);
    g.set(0, static_cast<int>(std::lround(v * 65535)), 32768, 32768);
    return g.map(HdrMode::Pq, false, true);
  };
  auto ref = grey_at(0.0203);
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(ref[ch], srgb_ref(0.53125), 1);
  auto four = grey_at(4 * 0.0203);
  for (int ch = 0; ch < 3; ++ch) EXPECT_GE(four[ch], 254);

  EXPECT_NEAR(hv::color::hlg_display_light(0.5f), std::pow(0.25 / 3, 1.2) * 0.1, 1e-7);
  EXPECT_NEAR(hv::color::hlg_display_light(1.0f), 0.1, 1e-6);
  EXPECT_NEAR(hv::color::pq_eotf(1.0f), 1.0, 1e-5);
  EXPECT_EQ(hv::color::pq_eotf(0.0f), 0.0f);
  // Out-of-range components are clamped before the curves, never NaN.
  for (float v : {-1e30f, -1.0f, 1.5f, 1e30f, INFINITY, -INFINITY, NAN}) {
    EXPECT_TRUE(std::isfinite(hv::color::pq_eotf(v))) << v;
    EXPECT_TRUE(std::isfinite(hv::color::hlg_display_light(v))) << v;
  }
}

TEST(Tonemap, IptIgnoresRangeAndMatrixFlags) {
  Frame f(64, 4);
  std::mt19937 rng(3);
  // C++ does not fix which of the three rng() calls runs first; it does not matter here, since the
  // runs compare one and the same frame.
  for (std::size_t i = 0; i < 256; ++i) f.set(i, rng() & 0xFFFF, rng() & 0xFFFF, rng() & 0xFFFF);
  auto base = f.map(HdrMode::DolbyVisionIpt, false, false);
  EXPECT_EQ(f.map(HdrMode::DolbyVisionIpt, false, true), base);
  EXPECT_EQ(f.map(HdrMode::DolbyVisionIpt, true, false), base);
}

TEST(Tonemap, SizesAndShortPlanes) {
  std::vector<std::uint16_t> plane(4 * 3, 30000);
  Plane16 p{plane, 4};
  auto call = [](Plane16 a, Plane16 b, Plane16 c, std::size_t w, std::size_t h) {
    return hv::color::tonemap_hdr_frame(a, b, c, w, h, HdrMode::Pq, false, false).size();
  };
  EXPECT_EQ(call(p, p, p, 0, 3), 0u);
  EXPECT_EQ(call(p, p, p, 4, 0), 0u);
  EXPECT_EQ(call(p, p, p, 4, 3), 36u);
  // The last row needs only `width` samples, not a whole stride.
  Plane16 tight{std::span(plane).first(4 * 2 + 3), 4};
  EXPECT_EQ(call(p, tight, p, 3, 3), 27u);
  EXPECT_EQ(call(p, tight, p, 4, 3), 0u);
  EXPECT_EQ(call(p, p, Plane16{plane, 3}, 4, 3), 0u);  // stride below width
  // Two such strides plus 4 samples wrap round to 2 in size_t, which would seem to fit, so the
  // size check must not overflow.
  EXPECT_EQ(call(p, p, Plane16{plane, SIZE_MAX / 2}, 4, 3), 0u);
  EXPECT_EQ(call(p, p, p, SIZE_MAX / 2, 3), 0u);
}

TEST(Tonemap, AvFrameAndStreamMode) {
  // 5 and 4 as the second argument choose IPT whatever the transfer says; with 8 or nothing the
  // transfer decides, and BT.709 is no HDR mode.
  EXPECT_EQ(hv::color::hdr_mode_for_stream(AVCOL_TRC_SMPTE2084, std::nullopt), HdrMode::Pq);
  EXPECT_EQ(hv::color::hdr_mode_for_stream(AVCOL_TRC_ARIB_STD_B67, std::nullopt), HdrMode::Hlg);
  EXPECT_EQ(hv::color::hdr_mode_for_stream(AVCOL_TRC_SMPTE2084, 5), HdrMode::DolbyVisionIpt);
  EXPECT_EQ(hv::color::hdr_mode_for_stream(AVCOL_TRC_BT709, 4), HdrMode::DolbyVisionIpt);
  EXPECT_EQ(hv::color::hdr_mode_for_stream(AVCOL_TRC_SMPTE2084, 8), HdrMode::Pq);
  EXPECT_EQ(hv::color::hdr_mode_for_stream(AVCOL_TRC_BT709, std::nullopt), std::nullopt);

  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV444P16;
  f->width = 5;
  f->height = 3;
  f->colorspace = AVCOL_SPC_BT2020_NCL;
  f->color_range = AVCOL_RANGE_MPEG;
  ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
  // linesize counts bytes and FFmpeg may pad its rows, so half of it is the stride in samples. The
  // copy gets the same stride.
  Frame same(5, 3, static_cast<std::size_t>(f->linesize[0] / 2) - 5);
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 5; ++c) {
        // The values run from 10000 to 36800 and no two are equal, so a swapped plane, row or
        // column changes the output.
        auto v = static_cast<std::uint16_t>(10000 + p * 9000 + r * 3000 + c * 700);
        reinterpret_cast<std::uint16_t*>(f->data[p] + r * f->linesize[p])[c] = v;
        auto& plane = p == 0 ? same.y : p == 1 ? same.cb : same.cr;
        plane[r * same.stride + c] = v;
      }
  // BT2020_NCL has to become wide = true and the MPEG range full = false.
  EXPECT_EQ(hv::color::tonemap_av_frame(*f, HdrMode::Hlg), same.map(HdrMode::Hlg, true, false));
  // Only the label changes, not the buffers: a format other than the 16-bit 4:4:4 one is refused
  // with an empty result.
  f->format = AV_PIX_FMT_YUV420P10;
  EXPECT_TRUE(hv::color::tonemap_av_frame(*f, HdrMode::Hlg).empty());
  av_frame_free(&f);
}
