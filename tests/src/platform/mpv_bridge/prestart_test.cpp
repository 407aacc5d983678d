// A player started ahead of the page is taken over by the window's init with
// the page's options, or replaced by a fresh one when an option holds only
// from the start or is refused; either way the init's options hold and the
// player plays.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "src/platform/mpv_bridge/mpv_bridge.h"
#include "src/platform/player_lib/player_lib.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Labels whose "file-loaded" event has come in. The sink fills the set under the mutex, so it may
// run on another thread than the test's; a label stays in, so an event that comes before the wait
// is not lost.
struct Loaded {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> labels;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

// `args` is a copy, so the label can be added to it. A call that gives no reply becomes a failed
// one, so checking `ok` covers both.
hv::mpv_bridge::Reply op(const std::string& label, const std::string& name, json args) {
  args["windowLabel"] = label;
  return hv::mpv_bridge::call(name, args.dump(), 20s).value_or(hv::mpv_bridge::Reply{false, "not an operation"});
}

// Standard error (where the bridge logs) while `fn` runs.
template <typename F>
std::string stderr_of(const fs::path& file, F fn) {
  std::fflush(stderr);
  // Descriptor 2 itself is swapped, not the stream, so writes made straight to it are caught too.
  // The flushes before and after keep buffered text on the side where it was written.
  int saved = ::dup(2);
  // Truncated because the cases share one file: a line left by the case before must not satisfy
  // this one.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

struct Case {
  const char* label;
  json options;
  const char* logged;      // the bridge's line about the early player
  const char* init_error;  // a refused option: the init's error, else empty
};

TEST(PlayerStartedAhead, TakenOverOrReplacedAndItsOptionsHold) {
  // libmpv creates no player unless LC_NUMERIC is "C", so this comes before the first prestart.
  std::setlocale(LC_NUMERIC, "C");
  hv::player_lib::load_libmpv_library();
  ASSERT_NE(hv::player_lib::libmpv_handle(), nullptr);
  hv::mpv_bridge::set_event_sink([](const std::string& label, const std::string& payload) {
    if (json::parse(payload).value("event", "") != "file-loaded") return;
    std::lock_guard lock(loaded().m);
    loaded().labels.insert(label);
    loaded().cv.notify_all();
  });
  hv::test::TempDir dir;
  fs::path clip = dir.path() / "tone.m4a";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=d=5 -c:a aac '" + clip.string() + "'").c_str()), 0);

  // The label differs in each case, so a load seen for one cannot pass for another. The options of
  // early-a can all change on a running player; early-b adds `ao`, which cannot; early-c gives
  // `volume` a word where a number belongs.
  const Case cases[] = {
      {"early-a", {{"volume", 37}, {"keep-open", "always"}, {"vo", "gpu-next"}},
       "took over the player started ahead of the page", ""},
      {"early-b", {{"volume", 37}, {"keep-open", "always"}, {"ao", "null"}},
       "starting afresh: ao holds only from the player's start", ""},
      {"early-c", {{"volume", "loud"}}, "starting afresh: the running player took no Error setting option",
       "Error setting option 'volume' to 'loud'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hv::mpv_bridge::Reply r;
    std::string log = stderr_of(dir.path() / "stderr.txt", [&] {
      hv::mpv_bridge::prestart(c.label);
      r = op(c.label, "init", {{"mpvConfig", {{"initialOptions", c.options}, {"observedProperties", json::object()}}}});
    });
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (*c.init_error) {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.text.find(c.init_error), std::string::npos) << r.text;
      continue;
    }
    ASSERT_TRUE(r.ok) << r.text;
    // Replies are JSON text: the 37 set as an integer reads back as "37.0" in the double format,
    // and a string keeps its quotes.
    hv::mpv_bridge::Reply volume = op(c.label, "get_property", {{"name", "volume"}, {"format", "double"}});
    EXPECT_EQ(volume.text, "37.0");
    hv::mpv_bridge::Reply keep = op(c.label, "get_property", {{"name", "keep-open"}, {"format", "string"}});
    EXPECT_EQ(keep.text, "\"always\"");
    // early-a was given no audio output; the null one, set before the file loads, lets it play on
    // a machine without a sound device.
    ASSERT_TRUE(op(c.label, "set_property", {{"name", "ao"}, {"value", "null"}}).ok);
    ASSERT_TRUE(op(c.label, "command", {{"name", "loadfile"}, {"args", {clip.string()}}}).ok);
    std::unique_lock lock(loaded().m);
    EXPECT_TRUE(loaded().cv.wait_for(lock, 20s, [&] { return loaded().labels.count(c.label) != 0; }));
    // The sink takes this mutex too, so it is released before `destroy`, during which more events
    // may come.
    lock.unlock();
    op(c.label, "destroy", json::object());
  }
}

}  // namespace
