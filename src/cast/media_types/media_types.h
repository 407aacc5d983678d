#pragma once
// What receivers are told they fetch: MIME types by extension, the DLNA
// spellings of a renderer, and the two parsers of what renderers report.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::cast {

// The media table: "video/mp4", "video/x-matroska", ... or
// "application/octet-stream".
std::string_view media_mime_for_name(std::string_view name);

// Files of a prepared HLS package.
std::string_view hls_file_mime(std::string_view name);

// The lower-cased extension of a URL's or path's last segment (query and
// fragment ignored); empty when none or longer than 5 characters.
std::string url_extension(std::string_view url);

// The MIME to announce: the first spelling of the extension's entry that
// the renderer lists, else `given` when it is one of them, else the
// canonical spelling; `given` for an unknown extension.
std::string dlna_mime_aliases(const std::vector<std::string>& renderer_mimes, std::string_view ext,
                              std::string_view given);

// "h:m:s.f" folded base 60; absent when a piece is not a number.
std::optional<double> parse_hms_seconds(std::string_view text);

// MIME (verbatim) to the number of sink entries naming it.
std::map<std::string, unsigned> parse_protocol_info_sink(std::string_view sink);

// The subtitle types renderers take: smi/sami, vtt, else srt.
std::string_view subtitle_mime_for_path(std::string_view path);
// media_mime_for_name of the last path component.
std::string_view media_mime_for_path(std::string_view path);

}  // namespace hv::cast
