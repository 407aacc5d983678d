/*
 * Carries the application configuration as JSON text inside the program and reads the
 * file-association groups out of text of that shape. Reading goes from the file record to its
 * bundle and on to the groups, each level through its own read codec.
 */
#include "src/records/conf.h"

#include "base/json/record.h"

namespace hv::records {
namespace {

using json::defaulted;
using json::field;
using json::record;

constexpr auto kAssoc = record<Assoc>("Assoc", field<&Assoc::description>("description"),
                                      field<&Assoc::ext>("ext"), field<&Assoc::rank>("rank"));

// With defaulted, a bundle that has no "fileAssociations" key reads as an empty list of groups.
constexpr auto kConfBundle = record<ConfBundle>(
    "ConfBundle", defaulted<&ConfBundle::file_associations>("fileAssociations"));

constexpr auto kConfFile = record<ConfFile>("ConfFile", field<&ConfFile::bundle>("bundle"));

// The compiler does not check this text as JSON, so a slip in an edit shows up only when it is
// parsed. The first group has no "rank", which leaves Assoc::rank empty, while the second gives
// "Alternate".
constexpr std::string_view kAppConfig = R"({
  "productName": "Halvane",
  "version": "1.52.0",
  "identifier": "app.halvane",
  "bundle": {
    "fileAssociations": [
      {
        "name": "Video",
        "description": "Video file",
        "role": "Viewer",
        "ext": ["mp4", "m4v", "mkv", "mk3d", "webm", "avi", "divx", "mov", "wmv", "asf", "flv",
                "f4v", "ts", "m2ts", "mts", "m2t", "mpg", "mpeg", "m2v", "vob", "evo", "ogv",
                "ogm", "3gp", "3g2", "rm", "rmvb", "mxf", "dv", "wtv", "y4m"]
      },
      {
        "name": "Audio",
        "description": "Audio file",
        "role": "Viewer",
        "rank": "Alternate",
        "ext": ["mp3", "m4a", "m4b", "aac", "flac", "wav", "w64", "ogg", "oga", "opus", "wma",
                "aif", "aiff", "mka", "ac3", "eac3", "dts", "wv", "ape", "mp2", "mpc", "tta",
                "tak", "amr", "au", "caf", "dsf", "dff", "ra", "weba"]
      }
    ]
  }
}
)";

}  // namespace

json::Result<ConfFile> read_conf_file(std::string_view text) {
  return json::from_text<ConfFile>(text);
}

// The view points at a string literal, so it stays valid for the whole run; the text is handed out
// unparsed.
std::string_view embedded_app_config() { return kAppConfig; }

}  // namespace hv::records

using namespace hv::records;

HV_JSON_DEFINE_READ_CODEC(Assoc, kAssoc)
HV_JSON_DEFINE_READ_CODEC(ConfBundle, kConfBundle)
HV_JSON_DEFINE_READ_CODEC(ConfFile, kConfFile)
