/*
 * Follows log text from raw bytes to the in-memory ring: splitting into lines, stamping and
 * cutting entries, bounding the ring, switching verbose mode and collecting a child's standard
 * error. The early tests call each stage directly with fixed input. The capture test then runs the
 * stages together on the real standard error, so it changes state that the whole process shares
 * and has to come after the others.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "src/logs/native_log.h"
#include "base/log/log.h"
#include "src/platform/player_lib/player_lib.h"

using namespace hv::logs;

namespace {

std::vector<std::string> split_lines(std::string_view bytes) {
  std::vector<std::string> out;
  LineSplitter s([&](std::string_view line) { out.emplace_back(line); });
  s.feed(bytes);
  return out;
}

// Text after the "hh:mm:ss.mmm " stamp.
std::string body(const std::string& entry) { return entry.size() > 13 ? entry.substr(13) : ""; }

// Polls because captured lines reach the ring some time after they are written. A hit returns at
// once; a missing line costs the full limit.
bool ring_has(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const std::string& l : native_log_snapshot().lines)
      if (l.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(LineSplitter, CutsAtCrAndLfAndSkipsEmptyLines) {
  EXPECT_EQ(split_lines("abc\r\n\r\n"), std::vector<std::string>{"abc"});
  EXPECT_EQ(split_lines("a\rb\n\nc"), (std::vector<std::string>{"a", "b"}));  // "c" waits for its end
  std::vector<std::string> got;
  LineSplitter s([&](std::string_view line) { got.emplace_back(line); });
  // A line may arrive in several pieces; the splitter holds the unfinished part between calls and
  // emits it once its end comes.
  s.feed("par");
  s.feed("tial\n");
  EXPECT_EQ(got, std::vector<std::string>{"partial"});
}

TEST(LineSplitter, LongLineKeepsItsHeadAndAMark) {
  std::vector<std::string> lines = split_lines(std::string(5000, 'x') + "\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(4096, 'x') + " \xE2\x80\xA6");
  // The excess of the long line is thrown away up to its line end, so the next line starts clean.
  EXPECT_EQ(lines[1], "next");
  // Stored, the entry is cut to 4096 bytes: stamp, 4083 letters, the mark.
  std::string entry = format_entry(0, lines[0]);
  // The line is now 13 stamp bytes, 4096 letters and a 4-byte mark, 4113 in all. Cutting at 4096
  // removes 17: the last 13 letters and the first mark.
  EXPECT_EQ(entry, "00:00:00.000 " + std::string(4083, 'x') + " \xE2\x80\xA6[+17 bytes]");
}

TEST(FormatEntry, StampTrimAndReplacement) {
  // 13:05:09.042 UTC on some day.
  std::uint64_t ms = 19'000ull * 86'400'000 + (13 * 3600 + 5 * 60 + 9) * 1000ull + 42;
  EXPECT_EQ(format_entry(ms, "[cast] hello \t"), "13:05:09.042 [cast] hello");
  // A no-break space is trimmed like a blank, and an entry with nothing left becomes an empty
  // string without a stamp.
  EXPECT_EQ(format_entry(ms, " \t \xC2\xA0"), "");
  // A stray byte and a truncated sequence each become one replacement character. The literals are
  // split so that the letter b is not read as part of the hex escape.
  EXPECT_EQ(format_entry(ms, "a\xFF" "b\xE2\x80"), "13:05:09.042 a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // A multi-byte character at the cut is not split.
  std::string wide;
  while (wide.size() < 5000) wide += "\xD0\x96";  // two bytes each
  // After the stamp 4083 bytes remain, an odd number, so a plain cut would halve a two-byte
  // letter. The kept text must therefore have an even length.
  std::string entry = format_entry(0, wide);
  std::size_t mark = entry.find(" \xE2\x80\xA6[+");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_LE(mark, max_line_bytes);
  EXPECT_EQ((mark - 13) % 2, 0u);
}

TEST(LogRing, BoundedByLinesAndBytes) {
  LogRing ring;
  for (int i = 0; i < 5001; ++i) ring.push("line " + std::to_string(i), normal_limits);
  Snapshot s = ring.snapshot();
  ASSERT_EQ(s.lines.size(), 5000u);
  EXPECT_EQ(s.lines.front(), "line 1");
  EXPECT_EQ(s.dropped, 1u);

  LogRing verbose;
  for (int i = 0; i < 20001; ++i) verbose.push("v" + std::to_string(i), verbose_limits);
  EXPECT_EQ(verbose.snapshot().lines.size(), 20000u);
  // Trimming counts as dropping too: 1 entry lost on the last push plus 15000 removed here gives
  // 15001.
  verbose.trim(normal_limits);
  EXPECT_EQ(verbose.snapshot().lines.size(), 5000u);
  EXPECT_EQ(verbose.snapshot().dropped, 15001u);

  LogRing bytes;
  // Two entries of 600 KiB make 1200 KiB, which passes the byte limit long before the line limit
  // matters.
  std::string big(600 * 1024, 'b');
  bytes.push(big, normal_limits);
  bytes.push(big, normal_limits);  // over 1 MiB: the older one goes
  EXPECT_EQ(bytes.snapshot().lines.size(), 1u);
  LogRing single;
  single.push(std::string(2 << 20, 's'), normal_limits);  // one entry always stays
  EXPECT_EQ(single.snapshot().lines.size(), 1u);
}

TEST(DebugSwitch, EnvironmentRule) {
  EXPECT_FALSE(env_switch_on(nullptr));
  EXPECT_FALSE(env_switch_on("0"));
  // Only an unset variable or exactly "0" means off; an empty value and "00" both turn the switch
  // on.
  for (const char* v : {"", "1", "yes", "00"}) EXPECT_TRUE(env_switch_on(v)) << v;
}

TEST(DebugSwitch, SinceKeptWhileOnAndClearedWhenOff) {
  DebugLogState on1 = debug_log_set(true);
  ASSERT_TRUE(on1.verbose);
  ASSERT_TRUE(on1.since);
  // The pause lets the clock move on, so a start time taken afresh by the second call would
  // differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  DebugLogState on2 = debug_log_set(true);
  EXPECT_EQ(on2.since, on1.since);
  DebugLogState off = debug_log_set(false);
  EXPECT_FALSE(off.verbose);
  EXPECT_FALSE(off.since);
  EXPECT_FALSE(off.from_env);
}

TEST(ChildStderr, CollectsEveryLineToTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto out = std::make_shared<SharedText>();
  std::thread reader(collect_child_stderr, p[0], out);
  std::string text = "first\r\nsecond\nlast";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  // The reader runs until end of file, so the write end has to be closed before this join or it
  // would wait forever.
  reader.join();
  // Line ends are normalised to a single newline, and the last line is kept although it was never
  // terminated.
  EXPECT_EQ(out->text, "first\nsecond\nlast");

  ASSERT_EQ(::pipe(p), 0);
  auto bad = std::make_shared<SharedText>();
  std::thread reader2(collect_child_stderr, p[0], bad);
  std::string mixed = "ok\nbad\xFF\nstill read\n";
  ASSERT_EQ(::write(p[1], mixed.data(), mixed.size()), static_cast<ssize_t>(mixed.size()));
  ::close(p[1]);
  reader2.join();
  // An invalid byte is replaced and does not stop the reading of later lines.
  EXPECT_EQ(bad->text, "ok\nbad\xEF\xBF\xBD\nstill read");

  // A child that writes without end leaves only its newest lines.
  ASSERT_EQ(::pipe(p), 0);
  auto chatty = std::make_shared<SharedText>();
  std::thread reader3(collect_child_stderr, p[0], chatty);
  const std::string line(99, 'x');
  // This writes 500,000 bytes, more than a pipe normally buffers, so the reader must already be
  // draining it or the writes would block.
  for (int i = 0; i < 5000; ++i) {
    std::string one = line + "\n";
    ASSERT_EQ(::write(p[1], one.data(), one.size()), static_cast<ssize_t>(one.size()));
  }
  ASSERT_EQ(::write(p[1], "last\n", 5), 5);
  ::close(p[1]);
  reader3.join();
  EXPECT_LE(chatty->text.size(), 256u << 10);
  // Old text is dropped in whole lines: what remains begins with a complete line, not the tail of
  // one.
  EXPECT_EQ(chatty->text.substr(0, line.size() + 1), line + "\n");
  EXPECT_EQ(chatty->text.substr(chatty->text.size() - 5), "\nlast");
}

// Last in this binary: takes over the process's standard error for good.
TEST(Capture, NativeLinesAndLibmpvOutputReachTheRingWithTags) {
  ::setenv("HV_CAST_DEBUG", "0", 1);
  stderr_capture_start();
  EXPECT_EQ(capture_status(), "captured (fd 2 and stderr, stdout joined)");
  EXPECT_FALSE(debug_log_state().verbose);

  // Three routes are tried: the program's own logger, the C stream and a direct write to
  // descriptor 2, which bypasses stdio buffering.
  hv::log::line("startup", "from the program");
  std::fprintf(stderr, "[diag] through the C stream\n");
  const char raw[] = "[cast] through fd 2\n";
  ASSERT_EQ(::write(2, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
  EXPECT_TRUE(ring_has("[startup] from the program"));
  EXPECT_TRUE(ring_has("[diag] through the C stream"));
  EXPECT_TRUE(ring_has("[cast] through fd 2"));

  // libmpv's own native output, written by its threads to standard error.
  hv::player_lib::LoadOutcome mpv = hv::player_lib::try_load(std::nullopt);
  ASSERT_NE(mpv.handle, nullptr) << mpv.error->message;
  using create_fn = void* (*)();
  using set_fn = int (*)(void*, const char*, const char*);
  using init_fn = int (*)(void*);
  using destroy_fn = void (*)(void*);
  using command_fn = int (*)(void*, const char**);
  // Must match the field order and types of libmpv's own event struct, because the pointer
  // returned by mpv_wait_event is read through it.
  struct Event {
    int event_id;
    int error;
    std::uint64_t reply_userdata;
    void* data;
  };
  using wait_fn = Event* (*)(void*, double);
  auto create = reinterpret_cast<create_fn>(::dlsym(mpv.handle, "mpv_create"));
  auto set = reinterpret_cast<set_fn>(::dlsym(mpv.handle, "mpv_set_option_string"));
  auto init = reinterpret_cast<init_fn>(::dlsym(mpv.handle, "mpv_initialize"));
  auto destroy = reinterpret_cast<destroy_fn>(::dlsym(mpv.handle, "mpv_terminate_destroy"));
  auto command = reinterpret_cast<command_fn>(::dlsym(mpv.handle, "mpv_command"));
  auto wait = reinterpret_cast<wait_fn>(::dlsym(mpv.handle, "mpv_wait_event"));
  ASSERT_TRUE(create && set && init && destroy && command && wait);
  void* ctx = create();
  ASSERT_NE(ctx, nullptr);
  set(ctx, "terminal", "yes");
  set(ctx, "vo", "null");
  set(ctx, "ao", "null");
  // Terminal output is off by default in libmpv, so it is enabled before initialisation; the null
  // outputs avoid needing a display or a sound device.
  ASSERT_EQ(init(ctx), 0);
  // Opening a file that is not there makes libmpv report an error itself.
  const char* load[] = {"loadfile", "/nonexistent/hv-missing-clip.mkv", nullptr};
  // Success here only means the command was accepted; the failure to open the file follows later
  // as an event.
  ASSERT_EQ(command(ctx, load), 0);
  // A wait that times out returns an event with id 0 and the loop goes on, for about 20 seconds at
  // most.
  for (int i = 0; i < 200; ++i) {
    Event* ev = wait(ctx, 0.1);
    if (ev->event_id == 7) break;  // end of file
  }
  destroy(ctx);
  EXPECT_TRUE(ring_has("hv-missing-clip.mkv")) << "no libmpv line in the ring";
  bool tagged = false;
  // Several lines may mention the file, so one with a bracket directly after the stamp is enough.
  for (const std::string& l : native_log_snapshot().lines)
    if (l.find("hv-missing-clip.mkv") != std::string::npos && body(l).rfind("[", 0) == 0) tagged = true;
  EXPECT_TRUE(tagged) << "libmpv's line carries no bracketed tag";
}
