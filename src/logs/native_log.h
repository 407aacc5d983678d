#pragma once
// Native log capture: standard error becomes a pipe read by the thread
// "stderr-ring", which echoes the bytes to where standard error pointed
// before and keeps the recent lines, time-stamped, in a bounded ring.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::logs {

inline constexpr std::size_t max_line_bytes = 4096;

// Cuts a byte stream into lines: CR and LF end a line, empty lines are never
// produced, and a physical line keeps its first 4096 bytes plus " …".
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> commit) : commit_(std::move(commit)) {}
  void feed(std::string_view chunk);

 private:
  std::function<void(std::string_view)> commit_;
  std::string buffer_;
  bool cut_ = false;
};

// A committed line as stored: "hh:mm:ss.mmm " (UTC time of day of
// `epoch_ms`) and the text decoded as UTF-8 (U+FFFD for bad bytes) without
// trailing white space; an entry above 4096 bytes is cut at a character
// boundary and marked " …[+N bytes]". Empty when the text is blank.
std::string format_entry(std::uint64_t epoch_ms, std::string_view raw_line);

struct RingLimits {
  std::size_t lines;
  std::uint64_t bytes;
};
inline constexpr RingLimits normal_limits{5000, 1u << 20};
inline constexpr RingLimits verbose_limits{20000, 4u << 20};

struct Snapshot {
  std::vector<std::string> lines;  // oldest first
  std::uint64_t dropped = 0;
};

// The most recent entries, bounded by lines and bytes.
class LogRing {
 public:
  void push(std::string entry, RingLimits limits);
  void trim(RingLimits limits);
  Snapshot snapshot() const;

 private:
  void trim_locked(RingLimits limits);
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::uint64_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
};

// The process's ring and the limits of the current verbose state.
RingLimits current_limits();
void store_line(std::string_view raw_line);  // what the pump does per line

// Takes over standard error (fd 2 and the C stream), joins standard output
// to it, and starts the pump.
// Reads HV_CAST_DEBUG first. Never fails: the outcome is capture_status().
void stderr_capture_start();

// Copies of the process's ring ({} and 0 before the first line).
Snapshot native_log_snapshot();
std::string capture_status();

// Waits (up to `timeout_ms`) until every byte written to standard error so
// far has been taken by the pump; for a process about to end.
void stderr_capture_drain(int timeout_ms);

// The verbose switch.
struct DebugLogState {
  bool verbose = false;
  std::optional<std::uint64_t> since;  // ms since the epoch it was turned on
  bool from_env = false;
};
bool verbose_logging();
DebugLogState debug_log_state();
// Applies the switch; off trims the ring back to the normal limits.
void debug_log_switch(bool on);
// The command body: switch, log "[logs] verbose log on|off", state after.
DebugLogState debug_log_set(bool on);
// HV_CAST_DEBUG's rule: present and anything but "0" (empty counts as on).
bool env_switch_on(const char* value);

// Thread body collecting a child's standard error into `out` (lines joined
// by LF, a CR before the LF dropped) until end of stream or a read error.
// A line that is not UTF-8 is kept with U+FFFD for its bad bytes: stopping
// would close the pipe under the child, which dies of it at its next line.
// Only the newest lines are kept once the text passes 256 KiB.
// Closes `read_fd`; a negative fd ends at once.
struct SharedText {
  std::mutex mutex;
  std::string text;
};
void collect_child_stderr(int read_fd, std::shared_ptr<SharedText> out);

}  // namespace hv::logs
