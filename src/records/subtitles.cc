/*
 * Turns one loosely structured search item of the subtitle service into a flat SubtitleResult, and
 * binds the subtitle records to their JSON member names. Parsing goes through small helpers that
 * treat a missing member and one of the wrong type alike, so an item is rejected only when no
 * usable file id can be reached in it. Results leave through the write codecs at the end; Session
 * is the one record that is also read back from text.
 */
#include "src/records/subtitles.h"

#include <nlohmann/json.hpp>

#include "base/json/record.h"

namespace hv::records {
namespace {

using json::defaulted;
using json::field;
using json::record;

// These keys are the ones written out, not the ones the service uses: its download_count arrives
// as downloads and its moviehash_match as hash_match. The translation happens in
// parse_subtitle_result.
constexpr auto kSubtitleResult = record<SubtitleResult>(
    "SubtitleResult", field<&SubtitleResult::file_id>("file_id"),
    field<&SubtitleResult::file_name>("file_name"), field<&SubtitleResult::language>("language"),
    field<&SubtitleResult::release>("release"), field<&SubtitleResult::movie>("movie"),
    field<&SubtitleResult::year>("year"), field<&SubtitleResult::parent>("parent"),
    field<&SubtitleResult::season>("season"), field<&SubtitleResult::episode>("episode"),
    field<&SubtitleResult::downloads>("downloads"),
    field<&SubtitleResult::hash_match>("hash_match"),
    field<&SubtitleResult::hearing_impaired>("hearing_impaired"),
    field<&SubtitleResult::from_trusted>("from_trusted"),
    field<&SubtitleResult::ai_translated>("ai_translated"), field<&SubtitleResult::fps>("fps"),
    field<&SubtitleResult::uploader>("uploader"));

constexpr auto kSubsSearchPage = record<SubsSearchPage>(
    "SubsSearchPage", field<&SubsSearchPage::items>("items"),
    field<&SubsSearchPage::match_kind>("match_kind"),
    field<&SubsSearchPage::hash_tried>("hash_tried"),
    field<&SubsSearchPage::hash_blocked>("hash_blocked"), field<&SubsSearchPage::total>("total"));

constexpr auto kSubsDownload = record<SubsDownload>(
    "SubsDownload", field<&SubsDownload::path>("path"),
    field<&SubsDownload::remaining>("remaining"), field<&SubsDownload::reset>("reset"));

constexpr auto kSubsError =
    record<SubsError>("SubsError", field<&SubsError::kind>("kind"),
                      field<&SubsError::message>("message"), field<&SubsError::reset>("reset"));

constexpr auto kSubsAccount = record<SubsAccount>(
    "SubsAccount", field<&SubsAccount::signed_in>("signed_in"),
    field<&SubsAccount::username>("username"),
    field<&SubsAccount::remembered_password>("remembered_password"),
    field<&SubsAccount::allowed_downloads>("allowed_downloads"),
    field<&SubsAccount::remaining_downloads>("remaining_downloads"),
    field<&SubsAccount::level>("level"), field<&SubsAccount::keychain_failed>("keychain_failed"));

constexpr auto kReleaseHash = record<ReleaseHash>(
    "ReleaseHash", field<&ReleaseHash::hash>("hash"), field<&ReleaseHash::size>("size"));

// A missing base_url is null in both forms.
constexpr auto kSession = record<Session>("Session", field<&Session::username>("username"),
                                          field<&Session::token>("token"),
                                          defaulted<&Session::base_url>("base_url"));

using Json = nlohmann::json;

// The pointer borrows from obj, so it is valid only while obj lives unchanged. A member that is
// present but null gives a non-null pointer, which is why callers still test the type.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Nothing is converted: a number under the key gives an empty string. The type test also keeps get
// from throwing.
std::string text_or_empty(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only a literal true counts; 1 and "true" give false.
bool is_true(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> int64_of(const Json* v) {
  if (!v) return std::nullopt;
  // This test must come first, because is_number_integer also holds for unsigned values and a
  // large one would turn negative in the signed read below.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    // 9223372036854775807 passes and 9223372036854775808 gives nothing.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Negative integers arrive here. A value written as 3.0 is a float to the library and gives
  // nothing.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

// One matching item is enough, and an empty list gives "title". The view refers to a string
// literal, so it outlives the items.
std::string_view subs_match_kind(const std::vector<SubtitleResult>& items) {
  for (const auto& r : items) {
    if (r.hash_match) return "hash";
  }
  return "title";
}

std::optional<SubtitleResult> parse_subtitle_result(const Json& item) {
  const Json* attrs = member(item, "attributes");
  if (!attrs || !attrs->is_object()) return std::nullopt;
  const Json* files = member(*attrs, "files");
  if (!files || !files->is_array() || files->empty()) return std::nullopt;
  // Only the first file of an item is used. The emptiness test above is needed, since indexing a
  // const array out of range is undefined. If the element is not an object, member returns null
  // and the item is dropped at the id check.
  const Json& file = (*files)[0];
  auto file_id = int64_of(member(file, "file_id"));
  if (!file_id) return std::nullopt;

  SubtitleResult r;
  r.file_id = *file_id;
  r.file_name = text_or_empty(file, "file_name");
  r.language = text_or_empty(*attrs, "language");
  r.release = text_or_empty(*attrs, "release");
  // Without feature details the item is still kept, with empty texts and no year, season or
  // episode.
  if (const Json* d = member(*attrs, "feature_details"); d && d->is_object()) {
    const Json* movie_name = member(*d, "movie_name");
    // An empty movie_name counts as missing: "" with the title "Pilot" gives "Pilot".
    if (movie_name && movie_name->is_string() && !movie_name->get_ref<const std::string&>().empty()) {
      r.movie = movie_name->get<std::string>();
    } else {
      r.movie = text_or_empty(*d, "title");
    }
    r.year = int64_of(member(*d, "year"));
    r.parent = text_or_empty(*d, "parent_title");
    r.season = int64_of(member(*d, "season_number"));
    r.episode = int64_of(member(*d, "episode_number"));
  }
  // A missing count and a real 0 look the same afterwards.
  r.downloads = int64_of(member(*attrs, "download_count")).value_or(0);
  r.hash_match = is_true(*attrs, "moviehash_match");
  r.hearing_impaired = is_true(*attrs, "hearing_impaired");
  r.from_trusted = is_true(*attrs, "from_trusted");
  // Two separate flags of the service fold into one, so either sets it.
  r.ai_translated = is_true(*attrs, "ai_translated") || is_true(*attrs, "machine_translated");
  // Integers and fractions both pass, so 25 and 23.976 are kept, but 0 or less is treated as an
  // unknown rate and leaves fps empty.
  if (const Json* fps = member(*attrs, "fps"); fps && fps->is_number()) {
    double f = fps->get<double>();
    if (f > 0) r.fps = f;
  }
  if (const Json* up = member(*attrs, "uploader"); up && up->is_object()) {
    r.uploader = text_or_empty(*up, "name");
  }
  return r;
}

// Reads the text write_session produces. Both go through kSession, so changing a key there would
// stop sessions already stored from being understood.
json::Result<Session> read_session(std::string_view text) { return json::from_text<Session>(text); }

std::string write_session(const Session& s) { return json::to_json_text(s); }

}  // namespace hv::records

using namespace hv::records;

HV_JSON_DEFINE_WRITE_CODEC(SubtitleResult, kSubtitleResult)
HV_JSON_DEFINE_WRITE_CODEC(SubsSearchPage, kSubsSearchPage)
HV_JSON_DEFINE_WRITE_CODEC(SubsDownload, kSubsDownload)
HV_JSON_DEFINE_WRITE_CODEC(SubsError, kSubsError)
HV_JSON_DEFINE_WRITE_CODEC(SubsAccount, kSubsAccount)
HV_JSON_DEFINE_WRITE_CODEC(ReleaseHash, kReleaseHash)
HV_JSON_DEFINE_CODEC(Session, kSession)
