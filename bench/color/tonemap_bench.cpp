// Tone mapping of one 3840x2160 HDR frame against the scaler's plain
// conversion of the same frame to RGB24, in the same run. Both report
// ns_per_pixel.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "src/color/tonemap.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

// Builds one synthetic frame, shares it between the benchmarks, and times two kinds of work on it:
// tone mapping, registered once per HDR mode, and a libswscale conversion without resizing. Each
// benchmark gets the frame and its buffers ready first, then opens a PixelClock around the loop,
// so setup stays out of the per-pixel figure. The clock reports from its destructor and needs the
// final iteration count, so it must outlive the loop.
constexpr int kWidth = 3840, kHeight = 2160;

// A 16-bit 4:4:4 frame with smooth gradients and some noise.
AVFrame* make_frame() {
  AVFrame* f = av_frame_alloc();
  f->format = AV_PIX_FMT_YUV444P16;
  f->width = kWidth;
  f->height = kHeight;
  f->colorspace = AVCOL_SPC_BT2020_NCL;
  f->color_range = AVCOL_RANGE_MPEG;
  f->color_trc = AVCOL_TRC_SMPTE2084;
  // The format and size must be set before this call, which derives the plane sizes from them;
  // alignment 0 lets libavutil choose, so rows may carry padding.
  if (av_frame_get_buffer(f, 0) != 0) return nullptr;
  std::uint32_t seed = 1;
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < kHeight; ++r) {
      auto* row = reinterpret_cast<std::uint16_t*>(f->data[p] + static_cast<std::ptrdiff_t>(r) * f->linesize[p]);
      for (int c = 0; c < kWidth; ++c) {
        seed = seed * 1664525u + 1013904223u;
        // Sums stay within 16 bits even with noise of up to 255: luma peaks at 4096 + 55985 + 255
        // = 60336, chroma at 16384 + 32752 + 255 = 49391.
        int base = p == 0 ? 4096 + (c * 56000) / kWidth : 16384 + (r * 32768) / kHeight;
        row[c] = static_cast<std::uint16_t>(base + static_cast<int>(seed >> 24));
      }
    }
  return f;
}

AVFrame* frame() {
  static AVFrame* f = make_frame();
  return f;
}

// Nanoseconds of wall time per pixel over every iteration of the loop.
class PixelClock {
 public:
  explicit PixelClock(benchmark::State& state) : state_(state), start_(std::chrono::steady_clock::now()) {}
  ~PixelClock() {
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    // Converting to double before multiplying keeps the product out of int range limits; with no
    // iterations it is 0 and the counter reports 0.
    double pixels = static_cast<double>(kWidth) * kHeight * static_cast<double>(state_.iterations());
    state_.counters["ns_per_pixel"] = pixels > 0 ? ns / pixels : 0;
  }

 private:
  benchmark::State& state_;
  std::chrono::steady_clock::time_point start_;
};

void BM_Tonemap(benchmark::State& state, hv::color::HdrMode mode) {
  AVFrame* f = frame();
  // linesize counts bytes and Plane16 is given 16-bit samples, hence the halving. Row padding
  // stays in the stride, and 4:4:4 planes are equal in size, so plane 0's figures serve all three.
  std::size_t stride = static_cast<std::size_t>(f->linesize[0]) / 2;
  std::size_t len = stride * kHeight;
  auto plane = [&](int i) {
    return hv::color::Plane16{{reinterpret_cast<const std::uint16_t*>(f->data[i]), len}, stride};
  };
  PixelClock clock(state);
  for (auto _ : state) {
    auto out = hv::color::tonemap_hdr_frame(plane(0), plane(1), plane(2), kWidth, kHeight, mode, true, false);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_SwsScaleRgb24(benchmark::State& state) {
  AVFrame* f = frame();
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV444P16, kWidth, kHeight, AV_PIX_FMT_RGB24,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {kWidth * 3, 0, 0, 0};
  {
  // The inner block ends the clock before sws_freeContext runs, keeping the teardown out of the
  // time.
  PixelClock clock(state);
  for (auto _ : state) {
    sws_scale(sws, f->data, f->linesize, 0, kHeight, dst, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  }
  sws_freeContext(sws);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Tonemap, pq, hv::color::HdrMode::Pq)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tonemap, hlg, hv::color::HdrMode::Hlg)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Tonemap, dolby_vision_ipt, hv::color::HdrMode::DolbyVisionIpt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwsScaleRgb24)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
