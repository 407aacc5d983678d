// The preparation and cache commands through the dispatcher: progress as
// "halvane://cast-prepare" numbers, a signed audioIndex, and the cache
// commands' answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <mutex>

#include "src/commands/dispatch.h"
#include "src/host/services.h"
#include "tests/support/command_world.h"
#include "tests/support/media/media_fixture.h"

namespace hv::commands {
namespace {

namespace fs = std::filesystem;

Reply call(std::string name, std::string args) { return hv::test::call_command(std::move(name), std::move(args)); }
hv::test::CommandWorld& world() { return hv::test::command_world(); }

// Dumping through nlohmann escapes the string and adds the quotes, so one helper serves both to
// splice a path into argument text and to compare it with a JSON answer.
std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

TEST(CastCommands, PrepareEmitsWholePercentsAndTheCacheCommandsAnswer) {
  const fs::path clip = world().home.path() / "clip.mkv";
  ASSERT_TRUE(hv::testmedia::run_ffmpeg("-f lavfi -i testsrc=size=160x120:rate=25:duration=4 -f lavfi -i "
                                        "sine=duration=4 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
                                        clip.string() + "'"));
  // The lock lets the sink append from whichever thread emits while the test body reads the list.
  std::mutex mu;
  std::vector<std::string> events;
  set_event_sink([&](std::string_view name, std::string json) {
    std::lock_guard lk(mu);
    if (name == "halvane://cast-prepare") events.push_back(json);
  });
  const std::string args = R"({"path":)" + quoted(clip.string()) +
                           R"(,"audioIndex":-1,"transcodeAudio":false,"channels":2,"hevcTag":false,"duration":4,"capBytes":1073741824})";
  Reply r = call("cast_prepare", args);
  ASSERT_EQ(r.kind, Reply::Kind::Json) << r.body;
  const std::string path = nlohmann::json::parse(r.body).get<std::string>();
  EXPECT_TRUE(fs::exists(path));
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(events.empty());
    // Whole percents run from 0 to 100, which is 101 values; a longer list would mean that some
    // percent was sent twice.
    EXPECT_LE(events.size(), 101u);
    for (auto& e : events) EXPECT_TRUE(nlohmann::json::parse(e).is_number()) << e;
  }
  // The sink holds references to mu and events, which end with this test, so it must not stay
  // installed after it.
  set_event_sink({});
  // A signed index is read as it is: -1 is its own cache entry.
  r = call("cast_prepare_cached", R"({"path":)" + quoted(clip.string()) + R"(,"audioIndex":-1,"transcodeAudio":false})");
  EXPECT_EQ(r.body, quoted(path));
  // Only the index differs from the lookup before, so null shows that the index is part of the
  // cache key.
  r = call("cast_prepare_cached", R"({"path":)" + quoted(clip.string()) + R"(,"audioIndex":0,"transcodeAudio":false})");
  EXPECT_EQ(r.body, "null");
  r = call("cast_cache_size", "{}");
  // One file has been prepared, so the total must equal that file's size in bytes.
  EXPECT_EQ(r.body, std::to_string(fs::file_size(path)));
  // The source clip is passed here, not the prepared output. The command has to refuse it, or it
  // could delete the user's own file.
  r = call("cast_forget_prepared", R"({"path":)" + quoted(clip.string()) + "}");
  EXPECT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.body, "not a prepared file");
  r = call("cast_forget_prepared", R"({"path":)" + quoted(path) + "}");
  EXPECT_EQ(r.body, "null");
  EXPECT_FALSE(fs::exists(path));
  // The only entry was forgotten just above, so clearing finds nothing left and answers 0.
  EXPECT_EQ(call("cast_clear_cache", "{}").body, "0");
  EXPECT_EQ(call("cast_prepare_cancel", "{}").body, "null");
  r = call("cast_hls_prepare", R"({"path":"/nonexistent","audioIndex":-2,"transcodeAudio":true,"channels":6,"fmp4":false,"duration":0})");
  EXPECT_EQ(r.body, "no such file");
}

}  // namespace hv::commands
