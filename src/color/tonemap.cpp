#include "src/color/tonemap.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace hv::color {
namespace {

constexpr float kInvM2 = 0.012683313f;
constexpr float kC1 = 0.8359375f;
constexpr float kC2 = 18.8515625f;
constexpr float kC3 = 18.6875f;
constexpr float kInvM1 = 6.277395f;

constexpr float kHlgA = 0.17883277f;
constexpr float kHlgB = 0.28466892f;
constexpr float kHlgC = 0.5599107f;

// Clamping to 0..1 also maps any NaN to 0, so nothing after it can be NaN.
inline float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

inline float reinhard(float component, float inv_w) {
  float x = std::max(component, 0.0f) * inv_w;
  return x * (1.0f + x / 16.0f) / (1.0f + x);
}

std::uint8_t encode_srgb_direct(float v) {
  v = clamp01(v);
  float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  float s = std::round(e * 255.0f);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(s, 0.0f, 255.0f));
}

// The sRGB encoding to a byte, without a power per component: the exact
// linear value at which the direct encoding reaches each byte is found once,
// and a coarse table gives the byte to start from.
class SrgbEncoder {
 public:
  SrgbEncoder() {
    // Non-negative floats order like their bit patterns, so bisect on those.
    const std::uint32_t one = std::bit_cast<std::uint32_t>(1.0f);
    for (int k = 1; k <= 255; ++k) {
      std::uint32_t lo = 0, hi = one;  // direct(hi) == 255 >= k
      while (lo < hi) {
        std::uint32_t mid = lo + (hi - lo) / 2;
        if (encode_srgb_direct(std::bit_cast<float>(mid)) >= k)
          hi = mid;
        else
          lo = mid + 1;
      }
      threshold_[k - 1] = std::bit_cast<float>(lo);
    }
    threshold_[255] = 2.0f;  // never reached: inputs are clamped to 1
    for (int i = 0; i <= kBuckets; ++i) coarse_[i] = encode_srgb_direct(static_cast<float>(i) / kBuckets);
  }

  std::uint8_t operator()(float v) const {
    v = clamp01(v);
    int k = coarse_[static_cast<int>(v * kBuckets)];
    while (v >= threshold_[k]) ++k;
    return static_cast<std::uint8_t>(k);
  }

 private:
  static constexpr int kBuckets = 4096;
  float threshold_[256];
  std::uint8_t coarse_[kBuckets + 1];
};

const SrgbEncoder& srgb_encoder() {
  static const SrgbEncoder encoder;
  return encoder;
}

bool plane_fits(const Plane16& p, std::size_t width, std::size_t height) {
  if (p.stride < width) return false;
  // stride * (height - 1) + width, without wrapping.
  std::size_t rows = height - 1;
  if (rows != 0 && p.stride > (SIZE_MAX - width) / rows) return false;
  return p.data.size() >= p.stride * rows + width;
}

using Eotf = float (*)(float);

// The transfer function is picked once per frame; the loop is instantiated
// per mode so the per-pixel code has no branches on it.
template <HdrMode kMode>
void convert(const Plane16& y, const Plane16& cb, const Plane16& cr, std::size_t width, std::size_t height,
             bool wide_matrix, bool full_range, std::uint8_t* out) {
  const float kr = wide_matrix ? 0.2627f : 0.2126f;
  const float kb = wide_matrix ? 0.0593f : 0.0722f;
  const float kg = 1.0f - kr - kb;
  const float r_cr = 2.0f * (1.0f - kr);
  const float g_cb = 2.0f * kb * (1.0f - kb) / kg;
  const float g_cr = 2.0f * kr * (1.0f - kr) / kg;
  const float b_cb = 2.0f * (1.0f - kb);
  constexpr bool kIpt = kMode == HdrMode::DolbyVisionIpt;
  const bool gamut = wide_matrix || kIpt;
  const float inv_w = 1.0f / (kIpt ? 0.006f : 0.0203f);
  const Eotf eotf = kMode == HdrMode::Hlg ? &hlg_display_light : &pq_eotf;
  constexpr float kInv = 1.0f / 65535.0f;
  const SrgbEncoder& encode_srgb = srgb_encoder();

  for (std::size_t row = 0; row < height; ++row) {
    const std::uint16_t* py = y.data.data() + row * y.stride;
    const std::uint16_t* pb = cb.data.data() + row * cb.stride;
    const std::uint16_t* pr = cr.data.data() + row * cr.stride;
    std::uint8_t* o = out + row * width * 3;
    for (std::size_t col = 0; col < width; ++col) {
      float Y = py[col] * kInv, Cb = pb[col] * kInv, Cr = pr[col] * kInv;
      float R, G, B;
      if constexpr (kIpt) {
        float P = Cb - 0.5f, T = Cr - 0.5f;
        float L = pq_eotf(Y + 0.097569f * P + 0.205226f * T);
        float M = pq_eotf(Y - 0.113876f * P + 0.133217f * T);
        float S = pq_eotf(Y + 0.032615f * P - 0.676887f * T);
        float L2 = (0.98f * L - 0.02f * M - 0.02f * S) / 0.94f;
        float M2 = (0.98f * M - 0.02f * L - 0.02f * S) / 0.94f;
        float S2 = (0.98f * S - 0.02f * L - 0.02f * M) / 0.94f;
        R = 3.436607f * L2 - 2.506452f * M2 + 0.069845f * S2;
        G = -0.79133f * L2 + 1.9836f * M2 - 0.192271f * S2;
        B = -0.02595f * L2 - 0.098914f * M2 + 1.124864f * S2;
      } else {
        if (full_range) {
          Cb -= 0.5f;
          Cr -= 0.5f;
        } else {
          Y = (Y - 0.0627451f) / 0.85882354f;
          Cb = (Cb - 0.5f) / 0.8784314f;
          Cr = (Cr - 0.5f) / 0.8784314f;
        }
        R = eotf(Y + r_cr * Cr);
        G = eotf(Y - g_cb * Cb - g_cr * Cr);
        B = eotf(Y + b_cb * Cb);
      }
      R = reinhard(R, inv_w);
      G = reinhard(G, inv_w);
      B = reinhard(B, inv_w);
      if (gamut) {
        float r = 1.660491f * R - 0.587641f * G - 0.07285f * B;
        float g = -0.12455f * R + 1.1329f * G - 0.00835f * B;
        float b = -0.018151f * R - 0.100579f * G + 1.11873f * B;
        R = r, G = g, B = b;
      }
      o[col * 3 + 0] = encode_srgb(R);
      o[col * 3 + 1] = encode_srgb(G);
      o[col * 3 + 2] = encode_srgb(B);
    }
  }
}

}  // namespace

float pq_eotf(float v) {
  v = clamp01(v);
  if (v == 0.0f) return 0.0f;
  // With p = v^(1/m2) close to 1, c2 - c3 * p cancels badly in single
  // precision; q = 1 - p from expm1 keeps both terms accurate.
  float q = -std::expm1(std::log(v) * kInvM2);
  float num = (1.0f - kC1) - q;
  float den = (kC2 - kC3) + kC3 * q;
  return std::pow(std::max(num, 0.0f) / den, kInvM1);
}

float hlg_display_light(float v) {
  float e = clamp01(v);
  float s = e <= 0.5f ? e * e / 3.0f : (std::exp((e - kHlgC) / kHlgA) + kHlgB) / 12.0f;
  return std::pow(s, 1.2f) * 0.1f;
}

std::vector<std::uint8_t> tonemap_hdr_frame(Plane16 y, Plane16 cb, Plane16 cr, std::size_t width,
                                            std::size_t height, HdrMode mode, bool wide_matrix,
                                            bool full_range) {
  if (width == 0 || height == 0) return {};
  if (width > SIZE_MAX / 3 / height) return {};
  if (!plane_fits(y, width, height) || !plane_fits(cb, width, height) || !plane_fits(cr, width, height))
    return {};
  std::vector<std::uint8_t> out(width * height * 3);
  switch (mode) {
    case HdrMode::Pq: convert<HdrMode::Pq>(y, cb, cr, width, height, wide_matrix, full_range, out.data()); break;
    case HdrMode::Hlg: convert<HdrMode::Hlg>(y, cb, cr, width, height, wide_matrix, full_range, out.data()); break;
    case HdrMode::DolbyVisionIpt:
      convert<HdrMode::DolbyVisionIpt>(y, cb, cr, width, height, wide_matrix, true, out.data());
      break;
  }
  return out;
}

}  // namespace hv::color
