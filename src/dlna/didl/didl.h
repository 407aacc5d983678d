#pragma once
// The DIDL-Lite description of the item a renderer is given, and the time
// texts AVTransport speaks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hv::dlna {

struct Caption {
  std::string url;
  std::string mime;  // "text/srt" or "smi/caption"
};

// "H:MM:SS.mmm" from the duration rounded to whole milliseconds (a value
// below 0 or not a number counts as 0).
std::string didl_duration_text(double seconds);
// "H:MM:SS" of the whole seconds (fraction dropped, below 0 counts as 0).
std::string seek_target_text(double seconds);
// The caption type of sec:CaptionInfoEx: after the last "/", "caption" as "smi".
std::string caption_type(std::string_view mime);

// One line of DIDL-Lite, escaped once more as a whole for use as
// CurrentURIMetaData.
std::string build_didl_metadata(std::string_view url, std::string_view mime, std::string_view title,
                                std::uint64_t size, std::optional<double> duration,
                                const std::optional<Caption>& caption);

}  // namespace hv::dlna
