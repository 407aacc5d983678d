#pragma once
// The subtitle a renderer fetches beside the media: SubRip and SAMI as they
// are, anything else converted to SubRip with ffmpeg into a small cache.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "src/dlna/didl/didl.h"
#include "src/host/services.h"

namespace hv::dlna {

inline constexpr std::chrono::seconds kCaptionTimeout{60};

// "{16 hex digits}.srt" from the subtitle's path, size and modification time.
std::string caption_file_name(const std::filesystem::path& subtitle);

// Runs ffmpeg (first subtitle stream to SubRip) through a ".part.srt" file;
// true when the target is there.
bool dlna_convert_subtitle(const std::filesystem::path& ffmpeg, const std::filesystem::path& source,
                           const std::filesystem::path& target, std::chrono::milliseconds timeout = kCaptionTimeout);

// Nothing when there is no usable subtitle or nothing is being served.
boost::asio::awaitable<std::optional<Caption>> dlna_prepare_caption(std::optional<std::string> subtitle,
                                                                    hv::host::CastService& cast);

}  // namespace hv::dlna
