#pragma once
// Requests to the subtitle service's REST interface: where the key and the
// base come from, the fixed headers, the time limit and body cap, and how a
// failed request becomes a failure record and its text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/records/subtitles.h"

namespace hv::subs {

inline constexpr std::string_view kDefaultBase = "https://api.opensubtitles.com/api/v1";
inline constexpr std::string_view kServiceDomain = "opensubtitles.com";
inline constexpr std::string_view kKeyFile = "opensubtitles.key";

struct Settings {
  // The service's API base without a trailing slash; HV_SUBS_BASE.
  std::string base = std::string(kDefaultBase);
  // HV_SUBS_API_KEY: the key when the data folder's key file holds none.
  std::string key;
  // The key file and the list of downloaded files live here; empty when the
  // data folder could not be had.
  std::filesystem::path data_dir;
  // "subtitles" below it takes downloads that cannot go beside the video.
  std::filesystem::path cache_dir;
  std::string user_agent;  // "Halvane v<version>"
  std::chrono::milliseconds timeout{15000};
  std::size_t reply_cap = 4u << 20;
  std::size_t file_cap = 32u << 20;
  // The program's folders and the environment, read at each call so that a
  // key file written while the program runs counts at the next request.
  static Settings from_environment();
};

struct RequestFailure {
  std::string message;
  std::optional<std::string> reset;
  std::uint16_t status = 0;  // 0: no HTTP reply was had
  std::string body;          // the reply's text, when there was one
};

// A failure without a reply body: no reply, or one the client could not use.
inline RequestFailure failure_without_body(std::string message, std::uint16_t status = 0) {
  RequestFailure f;
  f.message = std::move(message);
  f.status = status;
  return f;
}

using Outcome = std::variant<nlohmann::json, RequestFailure>;
inline bool failed(const Outcome& o) { return o.index() == 1; }
inline const RequestFailure& failure_of(const Outcome& o) { return std::get<1>(o); }
inline const nlohmann::json& value_of(const Outcome& o) { return std::get<0>(o); }

// The key: the trimmed key file, else HV_SUBS_API_KEY; nothing without either.
std::optional<std::string> api_key(const Settings& s);

// Where the user puts a key of their own; nothing without a data folder.
std::optional<std::filesystem::path> key_file(const Settings& s);

// Whether a base the service assigned may carry the account's token: https
// (plain http only to a loopback host), no user part, and a host on the
// service's domain or the configured base's own host.
bool trusted_base(std::string_view base, const Settings& s);

// A login answer's base_url as an API base: trailing slashes dropped,
// https:// added unless it names its scheme, then "/api/v1".
std::string base_from_url(std::string_view base_url);

// The account's base: the session's base_url made into an API base when it
// is trusted, otherwise the configured base.
std::string api_base(const std::optional<hv::records::Session>& session, const Settings& s);

// POST base+path with a JSON body; the token, when given, as bearer.
Outcome post(const Settings& s, const std::string& key, const std::string& base, std::string_view path,
             const nlohmann::json& body, const std::optional<std::string>& token);

// GET base+path with the token as bearer (the account's information).
Outcome get_with_token(const Settings& s, const std::string& key, const std::string& base, std::string_view path,
                       const std::string& token);

// GET <configured base>/subtitles with the pairs as a form query, in order;
// never with a token.
Outcome get_subtitles(const Settings& s, const std::string& key,
                      const std::vector<std::pair<std::string, std::string>>& params);

RequestFailure reply_failure(std::uint16_t status, std::string_view body);

// "<status>: <message>", or the status alone.
std::string failure_text(const RequestFailure& f);

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> int64_member(const nlohmann::json& obj, const char* key);

// The body as UTF-8 by the content type's charset (UTF-8 when none).
std::string decode_body(std::string_view body, const std::string* content_type);

}  // namespace hv::subs
