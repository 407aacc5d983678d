/*
 * Defines how the dispatcher's own result records become JSON. Plain records are described by
 * constexpr field tables that the codec macros pick up, while records with another shape write
 * themselves through a Writer. Both routes are for output only.
 */
#include "src/commands/results.h"

#include "base/json/record.h"

namespace hv::commands {
namespace {

using json::field;
using json::record;

constexpr auto kHdrStatus = record<HdrStatus>("HdrStatus", field<&HdrStatus::supported>("supported"),
                                              field<&HdrStatus::enabled>("enabled"));
constexpr auto kAudioOutput =
    record<AudioOutput>("AudioOutput", field<&AudioOutput::id>("id"), field<&AudioOutput::name>("name"));
constexpr auto kLocalFile =
    record<LocalFile>("LocalFile", field<&LocalFile::path>("path"), field<&LocalFile::complete>("complete"));

}  // namespace
}  // namespace hv::commands

using namespace hv::commands;

HV_JSON_DEFINE_WRITE_CODEC(HdrStatus, kHdrStatus)
HV_JSON_DEFINE_WRITE_CODEC(AudioOutput, kAudioOutput)
HV_JSON_DEFINE_WRITE_CODEC(LocalFile, kLocalFile)

void hv::json::Codec<MpvConfFile>::write(Writer& w, const MpvConfFile& v) {
  w.begin_object();
  w.key("path");
  w.path(v.path);
  w.key("options");
  w.begin_array();
  // Options are written as pairs in a list, such as [["volume","50"]], so their order and repeated
  // names survive, which an object would not ensure.
  for (const auto& [name, value] : v.options) {
    w.begin_array();
    w.string(name);
    w.string(value);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

void hv::json::Codec<TorrentDir>::write(Writer& w, const TorrentDir& v) {
  w.begin_array();
  w.path(v.folder);
  w.boolean(v.is_default);
  w.end_array();
}

void hv::json::Codec<AirPlayStatus>::write(Writer& w, const AirPlayStatus& v) {
  // Reuses the status record's own text and reopens it: {"a":1} becomes
  // {"a":1,"peer":null,"model":null}. This needs a status that is a non-empty object, since the
  // added text begins with a comma.
  std::string text = hv::json::to_json_text(v.status);
  text.pop_back();  // its closing brace: the two members follow
  for (const auto& [key, value] : {std::pair{",\"peer\":", &v.peer}, std::pair{",\"model\":", &v.model}}) {
    text += key;
    if (*value)
      append_string(text, **value);
    else
      text += "null";
  }
  w.raw(text + "}");
}
