#include "src/color/av_frame.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace hv::color {

std::optional<HdrMode> hdr_mode_for_stream(int color_trc, std::optional<int> dovi_profile) {
  if (dovi_profile && (*dovi_profile == 4 || *dovi_profile == 5)) return HdrMode::DolbyVisionIpt;
  if (color_trc == AVCOL_TRC_SMPTE2084) return HdrMode::Pq;
  if (color_trc == AVCOL_TRC_ARIB_STD_B67) return HdrMode::Hlg;
  return std::nullopt;
}

std::vector<std::uint8_t> tonemap_av_frame(const AVFrame& f, HdrMode mode) {
  if (f.format != AV_PIX_FMT_YUV444P16 || f.width <= 0 || f.height <= 0) return {};
  Plane16 planes[3];
  for (int i = 0; i < 3; ++i) {
    if (!f.data[i] || f.linesize[i] <= 0 || f.linesize[i] % 2 != 0) return {};
    std::size_t stride = static_cast<std::size_t>(f.linesize[i]) / 2;
    std::size_t len = stride * static_cast<std::size_t>(f.height);
    planes[i] = {{reinterpret_cast<const std::uint16_t*>(f.data[i]), len}, stride};
  }
  bool wide = f.colorspace != AVCOL_SPC_BT709;
  bool full = f.color_range == AVCOL_RANGE_JPEG;
  return tonemap_hdr_frame(planes[0], planes[1], planes[2], static_cast<std::size_t>(f.width),
                           static_cast<std::size_t>(f.height), mode, wide, full);
}

}  // namespace hv::color
