/*
 * Gathers a diagnostic report (recent log lines, the tail of the player's log, system and build
 * facts) and writes report text to a file. Names that identify the user or machine go into a
 * shared, mutex-guarded list, which diag_collect() fills before copying it into the report. Log
 * text has its URLs redacted on the way in. The record tables at the end give the JSON names under
 * which the report is written.
 */
#include "src/diag/diag.h"

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/json/record.h"
#include "base/log/redact.h"
#include "base/text/text.h"
#include "src/logs/native_log.h"
#include "base/utf8/utf8.h"
#include "src/mpv_conf/mpv_conf.h"

namespace hv::diag {
namespace fs = std::filesystem;
using hv::json::Failure;

namespace {

// Guards the list below; secrets() itself takes no lock, so its callers must hold this one.
std::mutex secrets_mutex;
std::vector<DiagSecret>& secrets() {
  static std::vector<DiagSecret> list;
  return list;
}

// Counts code points, not bytes, by skipping UTF-8 continuation bytes: "é" counts as one.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void register_env(const char* var, std::string_view kind) {
  const char* v = std::getenv(var);
  if (v == nullptr || !hv::utf8::valid(v)) return;
  diag_register_secret(kind, v);
}

// A name such as "box.local" is registered both as "box" and in full, since either form can turn
// up in a log.
void register_host(std::string_view host) {
  if (!hv::utf8::valid(host)) return;
  constexpr std::string_view local = ".local";
  if (host.size() > local.size() && host.substr(host.size() - local.size()) == local)
    diag_register_secret("host", host.substr(0, host.size() - local.size()));
  diag_register_secret("host", host);
}

}  // namespace

void diag_register_secret(std::string_view kind, std::string_view value) {
  std::string_view v = hv::text::trim_unicode(value);
  // Very short values would match ordinary text all over a log, so fewer than three characters are
  // ignored.
  if (scalar_count(v) < 3) return;
  std::lock_guard lock(secrets_mutex);
  auto& list = secrets();
  // A full list drops further values silently. The same value may appear again under another kind,
  // but not twice under one.
  if (list.size() >= kMaxSecrets) return;
  for (const DiagSecret& s : list)
    if (s.kind == kind && s.value == v) return;
  list.push_back({std::string(kind), std::string(v)});
}

// Returns a copy made under the lock, so the caller can read it while others register.
std::vector<DiagSecret> diag_secrets() {
  std::lock_guard lock(secrets_mutex);
  return secrets();
}

// Creates the folder as a side effect, so a path that is returned has an existing parent.
hv::json::Result<fs::path> mpv_log_path(const std::optional<fs::path>& cache_dir, std::string_view cache_dir_error) {
  if (!cache_dir) return Failure{std::string(cache_dir_error.empty() ? "unknown path" : cache_dir_error)};
  fs::path dir = *cache_dir / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failure{"cannot create " + dir.string() + ": " + ec.message()};
  return dir / "mpv.log";
}

// Nothing is returned when opening, seeking or reading fails; an empty file gives an empty tail
// instead.
std::optional<MpvLogTail> read_log_tail(const fs::path& file, std::string source, std::uint64_t window) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<MpvLogTail> out;
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size >= 0) {
    const std::uint64_t total = static_cast<std::uint64_t>(size);
    // For a file of 300000 bytes and a window of 262144, reading starts at 37856.
    const std::uint64_t start = total > window ? total - window : 0;
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) == static_cast<off_t>(start)) {
      std::string bytes;
      bytes.resize(static_cast<std::size_t>(std::min(window, total - start)));
      std::size_t got = 0;
      bool failed = false;
      while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        // Zero means the file ended early, for example because it was cut meanwhile; what was read
        // is kept.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (!failed) {
        bytes.resize(got);
        // The start may fall inside a multi-byte character, so the bytes are made valid UTF-8
        // before they are searched.
        std::string text = hv::utf8::lossy(bytes);
        if (total > window) {
          // A cut file most likely begins in mid-line, so the text up to the first line feed goes.
          // Without a line feed all of it stays.
          std::size_t lf = text.find('\n');
          if (lf != std::string::npos) text.erase(0, lf + 1);
        }
        out = MpvLogTail{std::move(source), text, total, text.size()};
      }
    }
  }
  ::close(fd);
  return out;
}

// A log-file setting in the user's configuration wins over the program's own log. The source is
// named even when no path results, as with "~/" and no home folder.
LogSource log_source(bool conf_refused, const std::optional<std::vector<std::pair<std::string, std::string>>>& conf,
                     const char* home, const hv::json::Result<fs::path>& own_log) {
  if (!conf_refused && conf) {
    const std::string* value = nullptr;
    // Runs through to the end, so the last log-file entry counts.
    for (const auto& [k, v] : *conf)
      if (k == "log-file") value = &v;
    if (value != nullptr) {
      if (value->rfind("~/", 0) == 0) {
        if (home == nullptr) return {std::nullopt, "mpv.conf"};
        return {fs::path(home) / value->substr(2), "mpv.conf"};
      }
      return {fs::path(*value), "mpv.conf"};
    }
  }
  if (!own_log) return {std::nullopt, "player"};
  return {*own_log, "player"};
}

// Takes the last PRETTY_NAME line and strips one pair of matching quotes. A missing, empty or
// invalid name becomes "Linux".
std::string os_text(const fs::path& os_release) {
  std::string name;
  std::ifstream in(os_release);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    name = line.substr(12);
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
      name = name.substr(1, name.size() - 2);
  }
  if (name.empty() || !hv::utf8::valid(name)) name = "Linux";
  struct utsname u {};
  if (::uname(&u) == 0) name += std::string(" (kernel ") + u.release + ")";
  return name;
}

// The names are registered first, so that diag_secrets() further down returns them too.
DiagReport diag_collect(bool conf_refused, const Inputs& in) {
  register_env("HOME", "home");
  register_env("USERPROFILE", "home");
  register_env("USER", "user");
  register_env("USERNAME", "user");
  register_env("LOGNAME", "user");
  if (const char* v = std::getenv("COMPUTERNAME")) register_host(v);
  // The variable is rarely set here: the machine's own name is private too.
  char hostname[256] = {};
  if (::gethostname(hostname, sizeof hostname - 1) == 0) register_host(hostname);

  DiagReport r;
  hv::logs::Snapshot snap = hv::logs::native_log_snapshot();
  r.native = std::move(snap.lines);
  // Lines written past the logger (other libraries' own) may hold passkeys too.
  for (std::string& line : r.native) line = hv::log::redact_urls(line);
  r.native_dropped = snap.dropped;
  const unsigned v = avcodec_version();
  r.capture = hv::logs::capture_status();

  const hv::logs::DebugLogState dbg = hv::logs::debug_log_state();
  std::optional<hv::mpv_conf::Options> conf;
  if (!conf_refused) {
    auto c = hv::mpv_conf::user_mpv_conf(in.config_dir, "unknown path");
    if (c) conf = std::move(c->options);
  }
  LogSource src = log_source(conf_refused, conf, std::getenv("HOME"), mpv_log_path(in.cache_dir, in.cache_dir_error));
  // Verbose logging gets a window of 1 MiB, otherwise 256 KiB.
  if (src.path) r.mpv_log = read_log_tail(*src.path, src.source, dbg.verbose ? (1u << 20) : (256u << 10));
  if (r.mpv_log) r.mpv_log->tail = hv::log::redact_urls(r.mpv_log->tail);

  r.os = os_text();
#if defined(__x86_64__)
  r.arch = "x86_64";
#elif defined(__aarch64__)
  r.arch = "aarch64";
#else
  r.arch = "unknown";
#endif
  r.translated = false;  // nothing on this system runs the program translated
  r.portable = in.portable;
  r.installed = in.installed;
  // libavcodec packs its version into one integer, with 8 bits each for minor and micro: 0x010203
  // reads as 1.2.3.
  r.ffmpeg = "libavcodec " + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 255) + "." +
             std::to_string(v & 255);
  r.secrets = diag_secrets();
  r.state = hv::records::DebugLogState{dbg.verbose, dbg.since.value_or(0), dbg.from_env};
  return r;
}

std::optional<std::string> diag_save(const std::string& path, std::string_view text) {
  // A fresh file beside the target, renamed over it: a link at the path is
  // replaced, never followed, and no other file is truncated.
  std::string temp = path + ".XXXXXX";
  // Replaces the X's with a unique suffix and creates the file for the owner alone; being in the
  // same folder, it can be renamed over the target.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    // The error number came in by value, because close() and unlink() may overwrite errno.
    return std::string(std::strerror(err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop continues from `done`.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data is forced to disk before the rename, so that a crash does not leave the target
  // replaced by an incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // From here on fail() must not be used: it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::string(std::strerror(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::string(std::strerror(err));
  }
  return std::nullopt;
}

namespace {
using json::field;
using json::record;
// Maps members to JSON keys; a member added to a struct is not written until it is listed here.
constexpr auto kDiagSecret =
    record<DiagSecret>("DiagSecret", field<&DiagSecret::kind>("kind"), field<&DiagSecret::value>("value"));
constexpr auto kMpvLogTail =
    record<MpvLogTail>("MpvLogTail", field<&MpvLogTail::source>("source"), field<&MpvLogTail::tail>("tail"),
                       field<&MpvLogTail::total>("total"), field<&MpvLogTail::shown>("shown"));
constexpr auto kDiagReport = record<DiagReport>(
    "DiagReport", field<&DiagReport::native>("native"), field<&DiagReport::native_dropped>("native_dropped"),
    field<&DiagReport::capture>("capture"), field<&DiagReport::mpv_log>("mpv_log"), field<&DiagReport::os>("os"),
    field<&DiagReport::arch>("arch"), field<&DiagReport::translated>("translated"),
    field<&DiagReport::portable>("portable"), field<&DiagReport::installed>("installed"),
    field<&DiagReport::ffmpeg>("ffmpeg"), field<&DiagReport::secrets>("secrets"), field<&DiagReport::state>("state"));
}  // namespace

}  // namespace hv::diag

using namespace hv::diag;
HV_JSON_DEFINE_WRITE_CODEC(DiagSecret, kDiagSecret)
HV_JSON_DEFINE_WRITE_CODEC(MpvLogTail, kMpvLogTail)
HV_JSON_DEFINE_WRITE_CODEC(DiagReport, kDiagReport)
