// A web page that holds no video: the installed yt-dlp refuses it, and the
// bridge hands the page yt-dlp's own words with the failed open, so that the
// user reads what went wrong instead of a guess.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <nlohmann/json.hpp>

#include "src/platform/mpv_bridge/mpv_bridge.h"
#include "src/platform/player_lib/player_lib.h"
#include "tests/src/platform/mpv_bridge/bridge_events.h"
#include "tests/support/loopback_server.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLabel = "ytdlp";

hv::test::BridgeEvents& events() {
  static hv::test::BridgeEvents e(kLabel);
  return e;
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
  hv::mpv_bridge::set_event_sink([](const std::string& l, const std::string& p) { events().push(l, p); });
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
  std::optional<json> failed = events().wait("end-file", "", 120s);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["reason"], "error") << failed->dump();
  EXPECT_EQ((*failed)["ytdlp"], "Unsupported URL: " + page) << failed->dump();

  // A file that fails without yt-dlp carries no words of it: they belong to
  // one open only.
  ASSERT_TRUE(op("command", {{"name", "loadfile"}, {"args", {"/nonexistent/halvane-film.mkv"}}}).ok);
  failed = events().wait("end-file", "", 60s);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["reason"], "error");
  EXPECT_FALSE(failed->contains("ytdlp")) << failed->dump();
  op("destroy", json::object());
}
