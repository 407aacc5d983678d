// A real WebKit page calls commands through the transport and the
// dispatcher: JSON, raw bytes and failure messages come back to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "src/app/pending_open.h"
#include "src/host/services.h"
#include "tests/src/commands/page_harness.h"
#include "tests/support/home.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CommandsFromThePage, AnswersArriveAsJsonBytesAndMessages) {
  hv::test::ProcessHome home;
  const fs::path& dir = home.path();
  fs::path video = dir / "v.mkv";
  // One second of video at 64x48, a known size against which the picture reply can be checked.
  std::string make = "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v mpeg4 -y '" +
                     video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  hv::host::ServiceRegistry services;
  hv::host::register_services(services, std::make_shared<hv::app::PendingOpen>(
                                           false, [] {}, [] { return hv::app::PendingOpen::ProcessArgs{}; }));
  std::optional<std::string> text =
      hv::commands::testing::run_page("?video=" + video.string(), services, 90);
  // Only a missing report without DISPLAY counts as no display. With DISPLAY set, a page that
  // stayed silent fails the test.
  if (!text && std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  ASSERT_TRUE(text);
  // Each member holds one call's outcome: "json" for a JSON answer, "bytes" for raw data or
  // "error" for a failure message.
  json r = json::parse(*text);
  EXPECT_EQ(r["syncJson"], json::parse(R"({"json":[true,false]})"));
  EXPECT_EQ(r["asyncJson"]["json"]["state"], "idle");
  EXPECT_EQ(r["asyncJson"]["json"]["peer"], nullptr);
  // The count follows from the size of the video: 64 x 48 pixels of 4 bytes are 12,288, and 16
  // more bytes make 12,304.
  EXPECT_EQ(r["asyncBytes"], json::parse(R"({"bytes":12304,"width":64,"height":48})")) << r["asyncBytes"];
  EXPECT_TRUE(r["asyncError"].contains("error")) << r["asyncError"];
  EXPECT_EQ(r["argsError"]["error"],
            "invalid args `delta` for command `step_move`: command step_move missing required key delta");
  // No command has this name, so the dispatcher declines it and the harness answers with the
  // not-found text.
  EXPECT_EQ(r["unknown"]["error"], "Command MPV_WID not found");
  EXPECT_EQ(r["oversized"]["error"], "command message too large");
  EXPECT_EQ(r["objectForm"]["error"], "malformed command message") << r["objectForm"];
  // A call by name alone still gets the normal answer.
  EXPECT_EQ(r["bareName"]["json"]["state"], "idle") << r["bareName"];
  EXPECT_EQ(r["longName"]["error"], "command message too large");
}

}  // namespace
