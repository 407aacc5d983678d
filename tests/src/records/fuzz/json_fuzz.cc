// Arbitrary bytes through the JSON document reader and every record reader.
// Besides not crashing, checks that a record that reads writes a text that
// reads back to the same text, and that the writer's output of any parsed
// value parses back to an equal value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/args.h"
#include "base/json/codec.h"
#include "src/records/cast.h"
#include "src/records/catalog.h"
#include "src/records/conf.h"
#include "src/records/playback.h"
#include "src/records/subtitles.h"
#include "src/records/torrent.h"
#include "src/records/update.h"

namespace {

using namespace hv;
using namespace hv::records;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void read_only(json::View v) {
  (void)json::read_view<T>(v);
}

// Records with both a reader and a writer: written text is stable.
template <class T>
void round_trip(json::View v) {
  auto r = json::read_view<T>(v);
  if (!r) {
    check(!r.error().empty());
    return;
  }
  auto text = json::to_json(*r);
  if (!text) return;  // a path that is not UTF-8
  auto again = json::from_text<T>(*text);
  check(again.ok());
  check(*json::to_json(*again) == *text);
}

void all_records(json::View v) {
  round_trip<TrackSource>(v);
  round_trip<HlsPlan>(v);
  round_trip<NowPlaying>(v);
  round_trip<Anchor>(v);
  round_trip<EncryptionMode>(v);
  round_trip<RootsRecord>(v);
  round_trip<CastDeviceInfo>(v);
  round_trip<DlnaDeviceInfo>(v);
  round_trip<CatalogConfig>(v);
  round_trip<IndexerRow>(v);
  round_trip<Session>(v);
  round_trip<State>(v);
  read_only<Route>(v);
  read_only<SessionPrefs>(v);
  read_only<Manifest>(v);
  read_only<KeyFile>(v);
  read_only<ConfFile>(v);
  round_trip<std::vector<std::uint8_t>>(v);
  round_trip<std::map<std::string, std::int64_t>>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto doc = json::Doc::parse(text);
  if (doc) {
    all_records(doc->root());
    auto reply = IndexerReply::parse(text);
    check(reply.ok());
    while (reply->next_usable_indexer_row()) {
    }
  } else {
    check(!doc.error().empty());
  }

  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  // Both readers accept the same texts, but for a NUL: nlohmann's lexer takes
  // it for the end of the text, ours refuses what follows the value.
  check(doc.ok() || text.find('\0') != std::string_view::npos);

  json::Doc from_value = json::Doc::from_value(value);
  all_records(from_value.root());

  std::string written = json::to_json_text(value);
  check(nlohmann::json::parse(written) == value);

  json::Payload payload(value);
  (void)json::arg<HlsPlan>(payload, "airplay_hls_prepare", "plan");
  (void)arg_route(payload, "torrent_set_route");
  (void)arg_anchor(payload, "airplay_open");

  AnnounceContext ctx{"1.52.0", "v1", "linux", 1700000000, 42.0, false};
  (void)announce_entry_matches(value, ctx);
  if (value.is_object()) {
    for (const auto& [k, e] : value.items()) (void)announce_entry_matches(e, ctx);
  }
  (void)parse_subtitle_result(value);
  if (value.is_array()) {
    for (const auto& e : value) (void)parse_subtitle_result(e);
  }
  return 0;
}
