/*
 * Answers HTTP requests from plain containers that a test fills, so a client can be driven without
 * the real service. A request reaches handle(), which takes the mutex, picks a branch by method
 * and path, and replies from the shared fields. Login adds a token to the set, logout and
 * expire_tokens() take tokens out, and the user-info and download branches check against it. A
 * download answer carries a link back to this same server, where the file text is then fetched.
 * Tests must hold lock() while they change fields once requests may arrive.
 */
#pragma once
// A loopback stand-in for the subtitle service's REST interface (version 1):
// login, logout, user info, subtitles search, download and the link target,
// with its error bodies (401, 406 with reset_time).
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace hv::test {

// Tests fill this by position in braces, as in {1, "Clip.2020.WEB", "en", "a.srt", "Clip", 5,
// true}, so reordering the fields would change the meaning of those lists.
struct FakeHit {
  std::int64_t file_id = 0;
  std::string release, language = "en", file_name, movie = "Clip";
  std::int64_t downloads = 0;
  bool hash_match = false;
  double fps = 25;
};

class FakeSubs {
 public:
  // What the service holds; the tests change it under lock().
  std::string password = "right";
  std::optional<std::string> login_base_url;  // "base_url" of the login answer
  std::map<std::string, std::vector<FakeHit>> by_hash, by_query;
  std::map<std::int64_t, std::string> files;    // file_id -> subtitle text
  std::string file_name = "x.SRT";               // "file_name" of the download answer
  bool omit_file_name = false;
  bool quota_spent = false;
  std::set<std::string> tokens;                  // the valid ones
  int logins = 0;

  // The mutex is not recursive: a test must let go of this lock before it calls expire_tokens() or
  // makes a request, since both take it again.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mu_); }
  std::string base() const { return server_.url("/api/v1"); }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }
  // Tokens the service issued are refused from now on.
  void expire_tokens() {
    auto lk = lock();
    tokens.clear();
  }

  // Splits before decoding, so an escaped '&' stays inside its value:
  // "?query=a+b%26c&languages=en" gives query "a b&c" and languages "en". A repeated key keeps its
  // last value.
  static std::map<std::string, std::string> query_of(const std::string& target) {
    std::map<std::string, std::string> out;
    auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string rest = target.substr(q + 1);
    std::size_t at = 0;
    while (at <= rest.size()) {
      std::size_t amp = rest.find('&', at);
      std::string pair = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      auto eq = pair.find('=');
      // Without '=', eq is npos, so the first substr yields the whole pair as the key and the
      // value is empty.
      if (!pair.empty()) out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    return out;
  }

 private:
  using Json = nlohmann::json;

  static std::string decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') out += ' ';
      else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else out += s[i];
    }
    return out;
  }

  // The id goes out as a string but file_id as a number. The explicit Json::array keeps "files" a
  // list holding one object.
  static Json item(const FakeHit& h) {
    return {{"id", std::to_string(h.file_id)},
            {"type", "subtitle"},
            {"attributes",
             {{"language", h.language},
              {"download_count", h.downloads},
              {"release", h.release},
              {"moviehash_match", h.hash_match},
              {"fps", h.fps},
              {"from_trusted", false},
              {"feature_details", {{"movie_name", h.movie}, {"year", 2020}}},
              {"files", Json::array({{{"file_id", h.file_id}, {"file_name", h.file_name}}})}}}};
  }

  bool authorised(const HttpRequest& r) {
    std::string a = r.get("authorization");
    // rfind at position 0 is a prefix test, and 7 is the length of "Bearer ". The caller must
    // already hold the lock, as handle() does.
    return a.rfind("Bearer ", 0) == 0 && tokens.count(a.substr(7));
  }

  void handle(const HttpRequest& r, Conn& c) {
    auto lk = lock();
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string json_type = "Content-Type: application/json\r\n";
    if (r.method == "POST" && path == "/api/v1/login") {
      Json b = Json::parse(r.body, nullptr, false);
      if (!b.is_object() || b.value("password", "") != password) {
        c.respond(401, R"({"message":"  Invalid username/password  ","status":401})", json_type);
        return;
      }
      // Refused logins are not counted, so the first success gives "tok-1" and the next "tok-2";
      // tests rely on these names.
      std::string token = "tok-" + std::to_string(++logins);
      tokens.insert(token);
      // The remaining count differs by source: 98 here, 97 from user info or a download with a
      // token, 4 from one without. A test can thus tell which reply a number came from.
      Json reply{{"token", token},
                 {"user", {{"allowed_downloads", 100}, {"remaining_downloads", 98}, {"level", "Sub leecher"}}},
                 {"status", 200}};
      if (login_base_url) reply["base_url"] = *login_base_url;
      c.respond(200, reply.dump(), json_type);
    } else if (r.method == "POST" && path == "/api/v1/logout") {
      if (authorised(r)) tokens.erase(r.get("authorization").substr(7));
      c.respond(200, R"({"message":"token successfully destroyed","status":200})", json_type);
    } else if (r.method == "GET" && path == "/api/v1/infos/user") {
      if (!authorised(r)) {
        c.respond(401, R"({"message":"You must be authenticated"})", json_type);
        return;
      }
      c.respond(200, R"({"data":{"allowed_downloads":100,"remaining_downloads":97,"level":"Sub leecher"}})", json_type);
    } else if (r.method == "GET" && path == "/api/v1/subtitles") {
      auto q = query_of(r.target);
      const std::vector<FakeHit>* hits = nullptr;
      static const std::vector<FakeHit> none;
      // The hash wins when both parameters are present. Checking count() first keeps operator[]
      // from inserting empty entries into the test's maps.
      if (q.count("moviehash")) hits = by_hash.count(q["moviehash"]) ? &by_hash[q["moviehash"]] : &none;
      else if (q.count("query")) hits = by_query.count(q["query"]) ? &by_query[q["query"]] : &none;
      if (!hits) {
        c.respond(400, R"({"errors":["query or moviehash required", 5, "try again"]})", json_type);
        return;
      }
      Json data = Json::array();
      for (const FakeHit& h : *hits) data.push_back(item(h));
      c.respond(200, Json{{"total_count", hits->size()}, {"page", 1}, {"data", data}}.dump(), json_type);
    } else if (r.method == "POST" && path == "/api/v1/download") {
      std::string a = r.get("authorization");
      // A request without a token is served, but one with an unknown token is refused, before the
      // quota is looked at.
      if (!a.empty() && !authorised(r)) {
        c.respond(401, R"({"message":"invalid token"})", json_type);
        return;
      }
      if (quota_spent) {
        c.respond(406, R"({"message":"You have downloaded your allowed 5 subtitles for 24h.","remaining":0,)"
                       R"("reset_time":" 23 hours and 59 minutes ","requests":6})", json_type);
        return;
      }
      Json b = Json::parse(r.body, nullptr, false);
      std::int64_t id = b.is_object() ? b.value("file_id", std::int64_t(0)) : 0;
      Json reply{{"link", server_.url("/files/" + std::to_string(id))},
                 {"remaining", a.empty() ? 4 : 97},
                 {"reset_time", "23 hours"}};
      if (!omit_file_name) reply["file_name"] = file_name;
      c.respond(200, reply.dump(), json_type);
    } else if (r.method == "GET" && path.rfind("/files/", 0) == 0) {
      std::int64_t id = std::stoll(path.substr(7));
      auto f = files.find(id);
      if (f == files.end()) c.respond(404, "gone");
      else c.respond(200, f->second, "Content-Type: application/x-subrip\r\n");
    } else {
      c.respond(404, R"({"message":"not found"})", json_type);
    }
  }

  std::mutex mu_;
  // Declared last, so the mutex and containers its handler uses are built before it and destroyed
  // after it.
  LoopbackServer server_{[this](const HttpRequest& r, Conn& c) { handle(r, c); }};
};

}  // namespace hv::test
