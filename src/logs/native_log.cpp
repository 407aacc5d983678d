/*
 * Turns what is written to descriptor 2, and to descriptor 1 when it can be joined, into
 * time-stamped entries in a bounded in-memory ring. stderr_capture_start puts a pipe under those
 * descriptors and starts a detached thread in pump, which echoes each chunk, splits it into lines
 * and passes them to store_line. The debug flag picks the ring's limits at each push, and
 * switching it off also trims what is already held. The ring and the status text have separate
 * mutexes, while the pump's byte counter is atomic so that a drain can watch it.
 * collect_child_stderr fills a caller's buffer instead of the ring.
 */
#include "src/logs/native_log.h"
#include "base/utf8/utf8.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log/log.h"
#include "base/text/text.h"

namespace hv::logs {
namespace {

std::uint64_t now_epoch_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// An unfinished line stays in buffer_ between calls, so a line may span chunks. With CRLF the CR
// commits the line and the LF finds an empty buffer, which gives one line, not two.
void LineSplitter::feed(std::string_view chunk) {
  for (char ch : chunk) {
    if (ch == '\r' || ch == '\n') {
      if (!buffer_.empty()) commit_(buffer_);
      buffer_.clear();
      cut_ = false;
    } else if (buffer_.size() < max_line_bytes) {
      buffer_.push_back(ch);
    } else if (!cut_) {
      // The mark takes the buffer from 4096 to 4100 bytes; cut_ then stops a second mark until CR
      // or LF starts a new line.
      buffer_.append(" \xE2\x80\xA6");
      cut_ = true;
    }
  }
}

std::string format_entry(std::uint64_t epoch_ms, std::string_view raw_line) {
  std::string text = hv::utf8::lossy(raw_line);
  text.resize(hv::text::trim_unicode_end(text).size());
  if (text.empty()) return {};
  // Keeps the time within the day: 90,061,001 ms leaves 3,661,001, which prints as 01:01:01.001.
  std::uint64_t ms = epoch_ms % 86'400'000ull;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u.%03u ", unsigned(ms / 3'600'000),
                unsigned(ms / 60'000 % 60), unsigned(ms / 1000 % 60), unsigned(ms % 1000));
  std::string entry = stamp + text;
  if (entry.size() > max_line_bytes) {
    // entry[keep] is the first byte to go. While it is a UTF-8 continuation byte the cut moves
    // back, so a three-byte character at 4094 to 4096 is dropped whole and keep ends at 4094. The
    // 13-byte stamp counts towards the limit, the suffix does not.
    std::size_t keep = max_line_bytes;
    while (keep > 0 && (static_cast<unsigned char>(entry[keep]) & 0xC0) == 0x80) --keep;
    std::size_t cut = entry.size() - keep;
    entry.resize(keep);
    entry += " \xE2\x80\xA6[+" + std::to_string(cut) + " bytes]";
  }
  return entry;
}

void LogRing::push(std::string entry, RingLimits limits) {
  std::lock_guard lock(mutex_);
  bytes_ += entry.size();
  lines_.push_back(std::move(entry));
  trim_locked(limits);
}

void LogRing::trim(RingLimits limits) {
  std::lock_guard lock(mutex_);
  trim_locked(limits);
}

void LogRing::trim_locked(RingLimits limits) {
  // The line limit is strict, but the byte limit spares the last entry, so one entry larger than
  // limits.bytes is still kept. Going from 20000 lines to a limit of 5000 adds 15000 to dropped_.
  while (lines_.size() > limits.lines || (lines_.size() >= 2 && bytes_ > limits.bytes)) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    ++dropped_;
  }
}

Snapshot LogRing::snapshot() const {
  std::lock_guard lock(mutex_);
  return {std::vector<std::string>(lines_.begin(), lines_.end()), dropped_};
}

namespace {

struct Capture {
  std::mutex status_mutex;
  std::string status;
  // Zero stands for "not set"; debug_log_state then leaves its optional empty.
  std::atomic<std::uint64_t> since{0};
  std::atomic<bool> from_env{false};
  int pipe_read = -1;
  std::atomic<std::uint64_t> taken{0};  // bytes the pump has read
};

// The detached pump can still be running while static destructors run at exit, so the objects it
// uses must outlive them.
Capture& capture() {
  static Capture* c = new Capture;  // lives to the end, never destroyed
  return *c;
}

LogRing& ring() {
  static LogRing* r = new LogRing;
  return *r;
}

void set_status(std::string text) {
  std::lock_guard lock(capture().status_mutex);
  capture().status = std::move(text);
}

void pump(int read_fd, int echo_fd) {
  LineSplitter splitter([](std::string_view line) { store_line(line); });
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (echo_fd >= 0) {
      const char* p = buf;
      std::size_t left = static_cast<std::size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(echo_fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        // A failed echo ends only the echo. Reading must go on, or writers to the pipe would block
        // once it is full.
        if (w <= 0) {
          ::close(echo_fd);
          echo_fd = -1;
          break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    // Counted after feed, so a drain that sees the new value knows the chunk's finished lines have
    // already been through store_line.
    capture().taken.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
  }
  ::close(read_fd);
  if (echo_fd >= 0) ::close(echo_fd);
}

}  // namespace

bool verbose_logging() { return hv::log::debug_enabled(); }

RingLimits current_limits() { return verbose_logging() ? verbose_limits : normal_limits; }

void store_line(std::string_view raw_line) {
  std::string entry = format_entry(now_epoch_ms(), raw_line);
  if (!entry.empty()) ring().push(std::move(entry), current_limits());
}

bool env_switch_on(const char* value) {
  return value != nullptr && std::string_view(value) != "0";
}

void stderr_capture_start() {
  Capture& c = capture();
  if (env_switch_on(std::getenv("HV_CAST_DEBUG"))) {
    c.from_env = true;
    // Stamped only when debug was off before, so an earlier start time is not overwritten.
    if (!hv::log::debug_enabled()) c.since = now_epoch_ms();
    hv::log::set_debug_enabled(true);
  } else {
    hv::log::set_debug_enabled(false);
  }

  int echo_fd = -1;
  // F_GETFD tells whether descriptor 2 is open at all; if not, echo_fd stays -1 and the pump only
  // stores. The copy is numbered 3 or higher to keep it out of the standard descriptors that dup2
  // replaces below.
  if (::fcntl(STDERR_FILENO, F_GETFD) != -1) echo_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    set_status(std::string("not captured: pipe: ") + std::strerror(errno));
    if (echo_fd >= 0) ::close(echo_fd);
    return;
  }
  // fd 2 itself stays inheritable, so child processes write into the pipe too.
  if (::dup2(fds[1], STDERR_FILENO) < 0) {
    set_status(std::string("not captured: dup2: ") + std::strerror(errno));
    ::close(fds[0]);
    ::close(fds[1]);
    if (echo_fd >= 0) ::close(echo_fd);
    return;
  }
  // Libraries print to standard output too (libmpv's terminal output goes
  // there on this platform); the program itself has no use for it, so it
  // joins the same stream.
  bool joined = ::dup2(fds[1], STDOUT_FILENO) >= 0;
  ::close(fds[1]);
  // Unbuffered, so C stream output reaches the pipe at once. Standard output would be fully
  // buffered on a pipe, hence line buffering for it.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  if (joined) std::setvbuf(stdout, nullptr, _IOLBF, 0);
  c.pipe_read = fds[0];

  try {
    std::thread t([read_fd = fds[0], echo_fd] {
      pthread_setname_np(pthread_self(), "stderr-ring");
      pump(read_fd, echo_fd);
    });
    t.detach();
  } catch (const std::system_error& e) {
    // Nobody reads the pipe: give standard error back.
    if (echo_fd >= 0) {
      ::dup2(echo_fd, STDERR_FILENO);
      ::close(echo_fd);
    }
    ::close(fds[0]);
    c.pipe_read = -1;
    set_status(std::string("not captured: thread: ") + e.what());
    return;
  }
  set_status(joined ? "captured (fd 2 and stderr, stdout joined)" : "captured (fd 2 and stderr)");
}

void stderr_capture_drain(int timeout_ms) {
  Capture& c = capture();
  if (c.pipe_read < 0) return;
  // The steady clock keeps the wait bounded when the system time changes. The loop polls every 2
  // ms while bytes are pending, and returns early once the pipe is empty and the counter has not
  // moved for 5 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int pending = 0;
    if (::ioctl(c.pipe_read, FIONREAD, &pending) != 0 || pending == 0) {
      // The pump may still hold a chunk it read; give it a moment to finish.
      std::uint64_t before = c.taken.load(std::memory_order_acquire);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (c.taken.load(std::memory_order_acquire) == before) return;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Snapshot native_log_snapshot() { return ring().snapshot(); }

std::string capture_status() {
  std::lock_guard lock(capture().status_mutex);
  return capture().status;
}

DebugLogState debug_log_state() {
  DebugLogState s;
  s.verbose = verbose_logging();
  std::uint64_t since = capture().since.load();
  if (since != 0) s.since = since;
  s.from_env = capture().from_env.load();
  return s;
}

// Switching on twice keeps the first start time. Switching off lowers the flag before trimming, so
// pushes that begin later use the normal limits as well.
void debug_log_switch(bool on) {
  bool was = hv::log::debug_enabled();
  hv::log::set_debug_enabled(on);
  if (on) {
    if (!was) capture().since = now_epoch_ms();
    return;
  }
  capture().since = 0;
  capture().from_env = false;
  ring().trim(normal_limits);
}

DebugLogState debug_log_set(bool on) {
  debug_log_switch(on);
  hv::log::line("logs", on ? "verbose log on" : "verbose log off");
  return debug_log_state();
}

void collect_child_stderr(int read_fd, std::shared_ptr<SharedText> out) {
  if (read_fd < 0) return;
  constexpr std::size_t keep_at_most = 256u << 10, keep_after_cut = 64u << 10;
  std::string pending;
  char buf[8192];
  auto add = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Decoding whole lines, not chunks, keeps a character intact when two reads split it. It is
    // done before the lock is taken, so readers of out wait less.
    std::string text = hv::utf8::lossy(line);
    std::lock_guard lock(out->mutex);
    if (!out->text.empty()) out->text.push_back('\n');
    out->text += text;
    if (out->text.size() > keep_at_most) {
      // At a line's start, so the text stays whole lines of valid UTF-8.
      std::size_t cut = out->text.find('\n', out->text.size() - keep_after_cut);
      out->text.erase(0, cut == std::string::npos ? out->text.size() : cut + 1);
    }
  };
  for (;;) {
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last line may lack an LF; it is added here rather than lost.
      if (!pending.empty()) add(pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    // From "ab", LF, "cd" the loop adds "ab" and leaves "cd" for the next read. The consumed part
    // is erased once, after the loop.
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      add(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
  }
  ::close(read_fd);
}

}  // namespace hv::logs
