/*
 * Finds the ffmpeg tool, runs it as a child process, and turns its progress lines into fractions
 * and its last error line into the result. The run blocks its caller, who reads standard output
 * while a second thread drains standard error, so that neither pipe fills up and stalls the child.
 * The child is published in `cast.prepare_job`, and `prepare_mutex` settles who reaps it: a cancel
 * that takes it from the slot, or otherwise the run itself.
 */
#include "src/cast/prepare/ffmpeg_run.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/app_dir/app_dir.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/logs/native_log.h"
#include "src/platform/child_process/child_process.h"

namespace fs = std::filesystem;

namespace hv::cast {
namespace {

// Line by line through an 8 KiB buffer, "\n" and a "\r" before it removed.
// Lines that are not UTF-8 are decoded lossily: stopping would leave the
// child writing into a pipe nobody reads. (Standard error is read the same
// way, by the log's collector.)
template <class F>
void read_lines(int fd, F&& on_line) {
  char buf[8192];
  std::string pending;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; the stream has not ended.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line(hv::utf8::lossy(line));
    }
    // An unfinished line stays for the next read: "ab" followed by "c\n" is reported as "abc".
    pending.erase(0, start);
  }
  // The stream may end without a final newline; that last line still counts.
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    on_line(hv::utf8::lossy(line));
  }
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  s = hv::text::trim(s);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The negative range reaches one further. For 9223372036854775807 the last step compares
  // 922337203685477580 with (limit - 7) / 10, which is equal, so it passes; a final 8 is accepted
  // only after a minus sign.
  const std::uint64_t limit = neg ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Checked before it is computed: a 20-digit number would wrap.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negated while unsigned, because the magnitude of the lowest value does not fit in a signed
  // number.
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

bool is_exec_file(const fs::path& p) {
  std::error_code ec;
  // The file type is tested too, since folders commonly carry the execute permission.
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> find_ffmpeg_in(const fs::path& exe_dir, std::string_view path_var) {
  // With an empty `exe_dir` the path would be a bare "ffmpeg", looked up in the current folder.
  if (!exe_dir.empty() && is_exec_file(exe_dir / "ffmpeg")) return exe_dir / "ffmpeg";
  while (!path_var.empty()) {
    auto colon = path_var.find(':');
    std::string_view dir = path_var.substr(0, colon);
    // Moved on before the checks below, so that `continue` cannot repeat the same entry.
    path_var = colon == std::string_view::npos ? std::string_view{} : path_var.substr(colon + 1);
    // A relative entry would resolve against whatever folder we run in.
    if (dir.empty() || dir.front() != '/') continue;
    fs::path p = fs::path(std::string(dir)) / "ffmpeg";
    if (is_exec_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_ffmpeg_binary() {
  auto exe = hv::app_dir::exe_dir();
  const char* path = std::getenv("PATH");
  return find_ffmpeg_in(exe.ok() ? *exe.path : fs::path(), path ? path : "");
}

std::vector<std::string> ffmpeg_head_args() {
  return {"-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1"};
}

// "-x.mp4" becomes "file:-x.mp4", and a colon within the name is not read as the end of a
// protocol.
std::string ffmpeg_file_arg(const std::string& path) { return "file:" + path; }

std::optional<double> ffmpeg_progress_fraction(std::string_view line, double duration, std::int64_t& marker) {
  if (line.size() < 12) return std::nullopt;
  const std::string_view key = line.substr(0, 12);
  // Both keys are 12 characters long, and both values are read as microseconds.
  if (key != "out_time_us=" && key != "out_time_ms=") return std::nullopt;
  auto v = parse_i64(line.substr(12));
  // Written as a negation so that a NaN duration is refused along with zero and negative ones.
  if (!v || !(duration > 0)) return std::nullopt;
  double fraction = static_cast<double>(*v) / 1'000'000.0 / duration;
  if (std::isnan(fraction)) fraction = 0;
  fraction = std::clamp(fraction, 0.0, 1.0);
  // With a duration of 200 s, "out_time_us=50000000" gives 0.25 and percent 25. At 50.5 s the
  // percent is still 25, so nothing is announced. A marker of -1 lets 0 percent through once.
  const auto percent = static_cast<std::int64_t>(fraction * 100);
  if (percent == marker) return std::nullopt;
  marker = percent;
  return fraction;
}

std::optional<std::string> run_cast_ffmpeg(hv::host::CastService& cast, FfmpegCommand cmd, double duration,
                                           const Progress& progress) {
  std::vector<std::string> argv{cmd.program.filename().string()};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto spawned = hv::child_process::spawn_piped(cmd.program, argv, cmd.cwd);
  if (!spawned) return "ffmpeg: " + spawned.error();
  auto child = std::make_shared<PrepareChild>();
  child->pid = spawned->pid;
  {
    // From here on a cancel can find the child, even before its first line is read.
    std::lock_guard lk(cast.prepare_mutex);
    cast.prepare_job = child;
  }
  auto collected = std::make_shared<hv::logs::SharedText>();
  const int err_fd = spawned->err;
  std::thread reader;
  try {
    reader = std::thread(hv::logs::collect_child_stderr, err_fd, collected);
  } catch (const std::system_error& e) {
    // No thread to read its errors: the child goes, the command fails.
    bool reap = false;
    {
      std::lock_guard lk(cast.prepare_mutex);
      if (cast.prepare_job == child) {
        cast.prepare_job.reset();
        reap = true;  // else a cancel took it and reaps it
      }
    }
    if (reap) hv::child_process::kill_and_reap(child->pid);
    ::close(err_fd);
    ::close(spawned->out);
    return std::string("ffmpeg: cannot start a thread: ") + e.what();
  }
  std::int64_t marker = -1;
  // Returns when the output pipe closes, which is also how a killed child ends the loop.
  read_lines(spawned->out, [&](const std::string& line) {
    if (auto f = ffmpeg_progress_fraction(line, duration, marker); f && progress) progress(*f);
  });
  ::close(spawned->out);
  bool mine = false;
  {
    // Emptying the slot before waiting keeps a later cancel from killing a process number that has
    // already been reaped and may belong to another process.
    std::lock_guard lk(cast.prepare_mutex);
    if (cast.prepare_job == child) {
      cast.prepare_job.reset();
      mine = true;
    }
  }
  // Both conditions are needed: if the slot merely holds another child by now, nobody has reaped
  // this one and the run must still wait for it.
  if (!mine && child->cancelled.load()) {
    // The cancel has killed and reaped it.
    reader.join();
    return std::string("canceled");
  }
  auto code = hv::child_process::wait_exit(child->pid);
  // The collector must finish before its text is read, or the last error line could be missing.
  reader.join();
  if (!code) return "ffmpeg: " + code.error();
  if (*code == 0) return std::nullopt;
  // Newlines at the end are cut first, so "a\nb\n\n" gives "b" and not an empty text.
  std::lock_guard lk(collected->mutex);
  std::string_view text = collected->text;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return std::string("ffmpeg failed");
  auto nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

void cast_prepare_cancel(hv::host::CastService& cast) {
  std::shared_ptr<PrepareChild> child;
  {
    std::lock_guard lk(cast.prepare_mutex);
    child = std::move(cast.prepare_job);
    cast.prepare_job.reset();
    // Under the lock: the run decides who reaps by this flag.
    if (child) child->cancelled.store(true);
  }
  if (!child) return;
  // Done outside the lock, so that the run can take the mutex while the child is being reaped.
  hv::child_process::kill_and_reap(child->pid);
}

}  // namespace hv::cast
