/*
 * Downloads a subtitle file by its id, stores it under an unused name and deletes files it stored
 * earlier. A download asks the service for a link, with one more attempt after a 401, then fetches
 * the bytes, creates the target and writes it. The target goes beside a local video when possible,
 * otherwise into the cache folder. Finished files are recorded in a list in the data folder, and
 * deletion accepts only paths on that list, so both sides must spell a path the same way. One
 * mutex guards the list's read-change-write steps.
 */
#include "src/subs/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/fs/atomic_file.h"
#include "base/http/client.h"
#include "base/text/text.h"

namespace hv::subs {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using hv::records::Session;
using hv::records::SubsDownload;
using hv::records::SubsError;

constexpr std::array<std::string_view, 8> kExtensions = {"srt", "ass", "ssa", "sub", "vtt", "idx", "sup", "smi"};
// Beside a video, the longest name with a three-letter extension is 180 + 1 + 16 for the language
// + 5 for " (99)" + 4 = 206 bytes, under the usual limit of 255.
constexpr std::size_t kMaxBaseBytes = 180;  // room for " (99).ext" within a file name
// Also a marker: create_download_target recognizes this failure by its opening words and returns
// it instead of trying the cache, so message and test must share the constant.
constexpr std::string_view kNoFreeName = "no free file name for ";

hv::Failure error_of(std::string kind, std::string message, std::optional<std::string> reset = std::nullopt) {
  // The failure's text is itself a JSON record, which lets the receiver tell a quota error from
  // others and read the reset time.
  return hv::Failure{hv::json::to_json_text(SubsError{std::move(kind), std::move(message), std::move(reset)})};
}

// Cut at a character boundary.
std::string cap_bytes(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to its first
  // byte. "aé" has three bytes; capped at 2 it becomes "a".
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

fs::path list_file(const Settings& s) { return s.data_dir / kDownloadsFile; }

std::mutex& list_mutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::string> read_list(const Settings& s) {
  std::vector<std::string> out;
  std::string text;
  // No data folder, an unreadable file or text that is not a JSON array all give an empty list.
  if (s.data_dir.empty() || hv::fs::read_file(list_file(s), text)) return out;
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const Json& e : j)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

bool write_list(const Settings& s, const std::vector<std::string>& list) {
  if (s.data_dir.empty()) return false;
  return !hv::fs::write_file_atomic(list_file(s), Json(list).dump());
}

std::string list_form(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // One spelling per path, since list entries are compared as strings: "/v/a/../b.srt" becomes
  // "/v/b.srt". Symbolic links are not resolved.
  return (ec ? p : abs).lexically_normal().string();
}

void remember_download(const Settings& s, const fs::path& p) {
  std::lock_guard lk(list_mutex());
  std::vector<std::string> list = read_list(s);
  const std::string form = list_form(p);
  // Removed before it is appended, so a path occurs once and a repeated download moves it to the
  // newest end.
  std::erase(list, form);
  list.push_back(form);
  // The oldest go once the list is long; their files stay.
  if (list.size() > 1000) list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - 1000));
  (void)write_list(s, list);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes, so the loop goes on with the rest; an interrupted
    // call is repeated.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The extension of the service's file name when it is a subtitle one.
std::string extension_of(const std::string& file_name) {
  std::string ext = fs::path(file_name).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = hv::text::ascii_lower(ext);
  // Anything else, such as "zip" or no extension, is stored as srt, so the file keeps an ending
  // that delete_downloaded accepts.
  return is_subtitle_extension(ext) ? ext : "srt";
}

// Uses a plain client instead of the API helpers: the link comes from the reply, and neither the
// API key nor the token is sent along.
hv::Result<std::string> fetch_file(const Settings& s, const std::string& link) {
  hv::http::ClientOptions o;
  o.user_agent = s.user_agent;
  o.total_timeout = s.timeout;
  o.env_proxies = hv::http::proxies_from_environment();
  o.max_body_bytes = s.file_cap;
  hv::http::Client client(o);
  hv::http::Result r = client.get(link);
  if (!r) return hv::Failure{r.error().message};
  if (r.response().status < 200 || r.response().status > 299)
    return hv::Failure{"HTTP status " + hv::http::status_line_text(r.response().status)};
  return std::move(r.response().body);
}

}  // namespace

bool is_subtitle_extension(std::string_view ext) {
  for (std::string_view e : kExtensions)
    if (hv::text::iequals(e, ext)) return true;
  return false;
}

// Keeps the part after the last separator, drops control characters, folds runs of dots and trims
// dots and spaces at both ends: "../x/..my..film.srt " becomes "my.film.srt". The result can be
// empty, so callers need a fallback.
std::string clean_file_name(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    if (c == '.' && !out.empty() && out.back() == '.') continue;
    out.push_back(c);
  }
  std::size_t lead = 0;
  while (lead < out.size() && (out[lead] == '.' || out[lead] == ' ')) ++lead;
  out.erase(0, lead);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out;
}

std::string clean_language(std::string_view language) {
  std::string out;
  for (char c : language)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out.push_back(c);
  // Only ASCII is left, so this cut cannot split a character. "pt-BR" passes unchanged, and a text
  // with nothing usable becomes "sub".
  out = out.substr(0, 16);
  return out.empty() ? "sub" : out;
}

hv::Result<Target> create_free_file(const fs::path& folder, const std::string& base, const std::string& ext) {
  for (int n = 1; n <= 99; ++n) {
    std::string name = n == 1 ? base + "." + ext : base + " (" + std::to_string(n) + ")." + ext;
    fs::path p = folder / name;
    // O_EXCL makes the test for an existing file and the creation one step, so a file that appears
    // in between is not overwritten. The caller owns the returned descriptor.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return Target{p, fd};
    // Only a taken name leads to the next number; another error, such as a read-only folder, is
    // returned at once.
    if (errno != EEXIST) return hv::Failure{std::strerror(errno)};
  }
  // Every numbered name is someone's file: none of them is replaced.
  return hv::Failure{std::string(kNoFreeName) + base + "." + ext + " in " + folder.string()};
}

hv::Result<Target> create_download_target(const Settings& s, const std::optional<std::string>& video_path,
                                          const std::string& language, const std::string& ext,
                                          const std::string& file_name) {
  // A path with "://" is a URL and has no local folder to write to.
  if (video_path && video_path->find("://") == std::string::npos) {
    fs::path video(*video_path);
    std::string stem = cap_bytes(clean_file_name(video.stem().string()), kMaxBaseBytes);
    if (video.has_parent_path() && !stem.empty()) {
      auto beside = create_free_file(video.parent_path(), stem + "." + clean_language(language), ext);
      // A folder that takes no file sends the download to the cache.
      if (beside.ok() || beside.error().starts_with(kNoFreeName)) return beside;
    }
  }
  if (s.cache_dir.empty()) return hv::Failure{"no cache folder"};
  fs::path folder = s.cache_dir / "subtitles";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return hv::Failure{ec.message()};
  // Cleaned again after the extension is gone, because that can expose a trailing space: "film
  // .srt" has the stem "film ", which becomes "film".
  std::string stem = cap_bytes(clean_file_name(fs::path(clean_file_name(file_name)).stem().string()), kMaxBaseBytes);
  return create_free_file(folder, stem.empty() ? "subtitle" : stem, ext);
}

hv::Result<SubsDownload> download(SessionCache& cache, const Settings& s, std::int64_t file_id,
                                  const std::optional<std::string>& video_path, const std::string& language) {
  std::optional<std::string> key = api_key(s);
  if (!key) return error_of("other", "no API key");
  std::optional<Session> session = cache.load();
  const Json body{{"file_id", file_id}};
  // The session chooses both the token and the base, so asking without one goes to the configured
  // base with the API key alone.
  auto ask = [&](const std::optional<Session>& with) {
    return post(s, *key, api_base(with, s), "/download", body,
                with ? std::optional<std::string>(with->token) : std::nullopt);
  };
  Outcome o = ask(session);
  if (failed(o) && failure_of(o).status == 401 && session) {
    Relogin r = relogin(cache, s, *key, *session);
    if (r.outcome == Relogin::Outcome::ok) {
      // relogin has put the fresh session into the cache; reading it there picks up the new token
      // and base.
      o = ask(cache.load());
    } else {
      // Only a refusal ends the session; an unreachable sign-in keeps it.
      if (r.outcome == Relogin::Outcome::refused) cache.clear();
      o = ask(std::nullopt);
    }
  }
  if (failed(o)) {
    const RequestFailure& f = failure_of(o);
    return error_of(f.status == 406 ? "quota" : "other", failure_text(f), f.reset);
  }
  const Json& reply = value_of(o);
  auto link = reply.is_object() ? reply.find("link") : reply.end();
  if (!reply.is_object() || link == reply.end() || !link->is_string())
    return error_of("other", "no download link in the response");
  std::string file_name = "subtitle.srt";
  if (auto n = reply.find("file_name"); n != reply.end() && n->is_string()) file_name = clean_file_name(n->get<std::string>());
  if (file_name.empty()) file_name = "subtitle.srt";

  SubsDownload out;
  out.remaining = int64_member(reply, "remaining");
  if (auto r = reply.find("reset_time"); r != reply.end() && r->is_string()) out.reset = r->get<std::string>();

  // Fetched before the target is created, so a failed fetch leaves no empty file behind.
  hv::Result<std::string> bytes = fetch_file(s, link->get<std::string>());
  if (!bytes) return error_of("other", bytes.error());
  hv::Result<Target> target = create_download_target(s, video_path, language, extension_of(file_name), file_name);
  if (!target) return error_of("other", target.error());
  bool written = write_all(target->fd, *bytes);
  // Saved before close can overwrite errno. close may itself report a late write error, which
  // counts only if the writing had succeeded.
  int e = errno;
  if (::close(target->fd) != 0 && written) {
    written = false;
    e = errno;
  }
  if (!written) {
    std::error_code ec;
    fs::remove(target->path, ec);
    return error_of("other", std::strerror(e));
  }
  // Recorded only once the file is complete; a failed write has removed it above.
  remember_download(s, target->path);
  out.path = target->path;
  return out;
}

hv::Result<bool> delete_downloaded(const Settings& s, const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (ext.size() < 2 || !is_subtitle_extension(std::string_view(ext).substr(1))) return hv::Failure{"not a subtitle file"};
  // Held from the lookup to the rewritten list, so a download finishing meanwhile does not lose
  // its entry.
  std::lock_guard lk(list_mutex());
  std::vector<std::string> list = read_list(s);
  const std::string form = list_form(path);
  if (std::find(list.begin(), list.end(), form) == list.end()) return hv::Failure{"not a downloaded subtitle file"};
  std::error_code ec;
  // A file that is already gone is no error here: its entry is still dropped and the call returns
  // true.
  fs::remove(fs::path(form), ec);
  if (ec) return hv::Failure{ec.message()};
  std::erase(list, form);
  (void)write_list(s, list);
  return true;
}

}  // namespace hv::subs
