/*
 * Looks up the MIME types of a file extension in a fixed table compiled into the program.
 */
#include "src/shell/mime_types.h"

#include <array>
#include <string>

#include "base/text/text.h"

namespace hv::shell {
namespace {

// One row of the table. Its views point at string literals, so they stay valid for the whole run
// and can be handed out without copying.
struct Entry {
  std::string_view ext;
  // Rows with fewer than four types leave the rest as empty views, which the lookup skips. A row
  // that needs a fifth type needs a larger array here.
  std::array<std::string_view, 4> types;
};

// Only the media types of each extension: "*.ts" also matches a translation
// file format that a player must not take over.
constexpr Entry kTable[] = {
    {"mp4", {"video/mp4"}},
    {"m4v", {"video/mp4"}},
    {"mkv", {"video/x-matroska"}},
    {"mk3d", {"video/x-matroska-3d"}},
    {"webm", {"video/webm"}},
    {"avi", {"video/x-msvideo"}},
    {"divx", {"video/x-msvideo"}},
    {"mov", {"video/quicktime"}},
    {"wmv", {"video/x-ms-wmv"}},
    {"asf", {"application/vnd.ms-asf"}},
    {"flv", {"video/x-flv"}},
    {"f4v", {"video/mp4"}},
    {"ts", {"video/mp2t"}},
    {"m2ts", {"video/mp2t"}},
    {"mts", {"video/mp2t"}},
    {"m2t", {"video/mp2t"}},
    {"mpg", {"video/mpeg"}},
    {"mpeg", {"video/mpeg"}},
    {"m2v", {"video/mpeg"}},
    {"vob", {"video/mpeg"}},
    {"evo", {"video/mpeg"}},
    {"ogv", {"video/ogg"}},
    {"ogm", {"video/x-ogm+ogg"}},
    {"3gp", {"video/3gpp"}},
    {"3g2", {"video/3gpp2"}},
    {"rm", {"application/vnd.rn-realmedia"}},
    {"rmvb", {"application/vnd.rn-realmedia"}},
    {"mxf", {"application/mxf"}},
    {"dv", {"video/dv"}},
    {"wtv", {"video/x-ms-wtv"}},
    {"y4m", {"video/x-yuv4mpeg"}},
    {"mp3", {"audio/mpeg"}},
    {"m4a", {"audio/mp4"}},
    {"m4b", {"audio/x-m4b"}},
    {"aac", {"audio/aac"}},
    {"flac", {"audio/flac"}},
    {"wav", {"audio/x-wav"}},
    {"w64", {"audio/x-w64"}},
    {"ogg", {"audio/ogg", "audio/x-vorbis+ogg", "audio/x-flac+ogg", "video/ogg"}},
    {"oga", {"audio/ogg", "audio/x-vorbis+ogg", "audio/x-flac+ogg"}},
    {"opus", {"audio/x-opus+ogg", "audio/ogg"}},
    {"wma", {"audio/x-ms-wma"}},
    {"aif", {"audio/x-aiff"}},
    {"aiff", {"audio/x-aiff"}},
    {"mka", {"audio/x-matroska"}},
    {"ac3", {"audio/ac3"}},
    {"eac3", {"audio/eac3"}},
    {"dts", {"audio/vnd.dts"}},
    {"wv", {"audio/x-wavpack"}},
    {"ape", {"audio/x-ape"}},
    {"mp2", {"audio/mp2"}},
    {"mpc", {"audio/x-musepack"}},
    {"tta", {"audio/x-tta"}},
    {"tak", {"audio/x-tak"}},
    {"amr", {"audio/AMR"}},
    {"au", {"audio/basic"}},
    {"caf", {"audio/x-caf"}},
    {"dsf", {"audio/x-dsf"}},
    {"dff", {"audio/x-dff"}},
    {"ra", {"audio/vnd.rn-realaudio"}},
    {"weba", {"audio/webm"}},
};

}  // namespace

// Expects the extension without its dot: "MKV" is lowered to "mkv" and gives video/x-matroska,
// while ".mkv" finds no row and gives an empty list.
std::vector<std::string_view> mime_types_for_extension(std::string_view ext) {
  const std::string lower = hv::text::ascii_lower(ext);
  for (const auto& e : kTable) {
    // The comparison is exact, so extensions in the table must be written in lower case. The first
    // matching row ends the search, which means a second row for the same extension would have no
    // effect.
    if (e.ext != lower) continue;
    std::vector<std::string_view> out;
    for (auto t : e.types)
      if (!t.empty()) out.push_back(t);
    return out;
  }
  return {};
}

}  // namespace hv::shell
