// Subtitle-service records: search results, downloads, the account state and
// the stored login session, and the mapping of one service search item.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace hv::records {

struct SubtitleResult {
  std::int64_t file_id = 0;
  std::string file_name;
  std::string language;
  std::string release;
  std::string movie;
  std::optional<std::int64_t> year;
  std::string parent;
  std::optional<std::int64_t> season;
  std::optional<std::int64_t> episode;
  std::int64_t downloads = 0;
  bool hash_match = false;
  bool hearing_impaired = false;
  bool from_trusted = false;
  bool ai_translated = false;
  std::optional<double> fps;
  std::string uploader;
};

struct SubsSearchPage {
  std::vector<SubtitleResult> items;
  std::string match_kind;  // "hash" or "title"
  bool hash_tried = false;
  bool hash_blocked = false;
  std::int64_t total = 0;
};

struct SubsDownload {
  std::filesystem::path path;
  std::optional<std::int64_t> remaining;
  std::optional<std::string> reset;
};

// The failure value of subs_download, sent as a JSON object.
struct SubsError {
  std::string kind;  // "quota" or "other"
  std::string message;
  std::optional<std::string> reset;
};

struct SubsAccount {
  bool signed_in = false;
  std::optional<std::string> username;
  bool remembered_password = false;
  std::optional<std::int64_t> allowed_downloads;
  std::optional<std::int64_t> remaining_downloads;
  std::optional<std::string> level;
  bool keychain_failed = false;
};

struct ReleaseHash {
  std::string hash;  // 16 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// The login session kept in the credential store.
struct Session {
  std::string username;
  std::string token;
  std::optional<std::string> base_url;
};

// "hash" when any item matched by movie hash, otherwise "title".
std::string_view subs_match_kind(const std::vector<SubtitleResult>& items);

// One element of the service's `data` array; nothing when it is unusable.
// (hv::collections::collect_subtitle_results applies it to a whole array.)
std::optional<SubtitleResult> parse_subtitle_result(const nlohmann::json& item);

json::Result<Session> read_session(std::string_view text);
std::string write_session(const Session& s);

}  // namespace hv::records

HV_JSON_WRITE_CODEC(hv::records::SubtitleResult);
HV_JSON_WRITE_CODEC(hv::records::SubsSearchPage);
HV_JSON_WRITE_CODEC(hv::records::SubsDownload);
HV_JSON_WRITE_CODEC(hv::records::SubsError);
HV_JSON_WRITE_CODEC(hv::records::SubsAccount);
HV_JSON_WRITE_CODEC(hv::records::ReleaseHash);
HV_JSON_CODEC(hv::records::Session);
