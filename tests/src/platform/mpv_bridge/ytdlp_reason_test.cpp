// A web page that holds no video: the installed yt-dlp refuses it, and the
// bridge hands the page yt-dlp's own words with the failed open, so that the
// user reads what went wrong instead of a guess.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "src/platform/mpv_bridge/mpv_bridge.h"
#include "src/platform/player_lib/player_lib.h"
#include "tests/support/loopback_server.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLabel = "ytdlp";

struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::deque<json> seen;
};

Events& events() {
  static Events e;
  return e;
}

// The next end-file, within `limit`.
std::optional<json> end_file(std::chrono::seconds limit) {
  std::unique_lock lock(events().m);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (!events().seen.empty()) {
      json e = events().seen.front();
      events().seen.pop_front();
      if (e["event"] == "end-file") return e;
    }
    if (events().cv.wait_until(lock, end) == std::cv_status::timeout && events().seen.empty()) return std::nullopt;
  }
}

hv::mpv_bridge::Reply op(const std::string& name, json args) {
  args["windowLabel"] = kLabel;
  return hv::mpv_bridge::call(name, args.dump(), 20s).value_or(hv::mpv_bridge::Reply{false, "not an operation"});
}

}  // namespace

TEST(YtdlpReason, AFailedLinkCarriesWhatYtdlpSaid) {
  std::setlocale(LC_NUMERIC, "C");
  hv::player_lib::load_libmpv_library();
  ASSERT_NE(hv::player_lib::libmpv_handle(), nullptr);
  hv::mpv_bridge::set_event_sink([](const std::string& label, const std::string& payload) {
    if (label != kLabel) return;
    std::lock_guard lock(events().m);
    events().seen.push_back(json::parse(payload));
    events().cv.notify_all();
  });
  hv::test::LoopbackServer site([](const hv::test::HttpRequest&, hv::test::Conn& c) {
    c.respond(200, "<!doctype html><html><head><title>News</title></head><body><p>No video here.</p></body></html>",
              "Content-Type: text/html; charset=utf-8\r\n");
  });
  json init = {{"mpvConfig",
                {{"initialOptions", {{"ao", "null"}, {"terminal", false}, {"config", false}, {"ytdl", true}}},
                 {"observedProperties", json::object()}}}};
  auto r = op("init", init);
  ASSERT_TRUE(r.ok) << r.text;

  const std::string page = site.url("/news/today.html");
  ASSERT_TRUE(op("command", {{"name", "loadfile"}, {"args", {page}}}).ok);
  std::optional<json> failed = end_file(120s);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["reason"], "error") << failed->dump();
  EXPECT_EQ((*failed)["ytdlp"], "Unsupported URL: " + page) << failed->dump();

  // A file that fails without yt-dlp carries no words of it: they belong to
  // one open only.
  ASSERT_TRUE(op("command", {{"name", "loadfile"}, {"args", {"/nonexistent/halvane-film.mkv"}}}).ok);
  failed = end_file(60s);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["reason"], "error");
  EXPECT_FALSE(failed->contains("ytdlp")) << failed->dump();
  op("destroy", json::object());
}
