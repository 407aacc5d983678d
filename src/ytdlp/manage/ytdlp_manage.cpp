/*
 * Downloads the tool or lets an installed copy update itself, then runs the result once to learn
 * its version. An install holds the whole download in memory, compares it with the published sum,
 * writes it to a neighbouring part file and renames that over the managed path. An update starts
 * the managed copy as a child process and turns the end of its error output into the failure text.
 * No state is kept between calls, and failures come back as Failure text for the caller to show.
 */
#include "src/ytdlp/manage/ytdlp_manage.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include "base/digest/digest.h"
#include "base/http/client.h"
#include "base/fs/atomic_file.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"
#include "src/ytdlp/locate/locate.h"

extern char** environ;

namespace hv::ytdlp_manage {
namespace fs = std::filesystem;
using hv::json::Failure;

namespace {

// "<sum>  <name>" lines; a "*" before the name marks binary mode.
std::optional<std::string> sum_for(const std::string& list, const std::string& name) {
  // For "ab12  *yt-dlp\r" the loop drops the carriage return, takes "ab12" as the sum and compares
  // "yt-dlp" with the name. The whole name must match, so a line for "yt-dlp.exe" is passed over.
  // Lines without a blank or without a name are skipped.
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t sp = line.find_first_of(" \t");
    if (sp == std::string::npos) continue;
    std::string sum = line.substr(0, sp);
    std::size_t start = line.find_first_not_of(" \t", sp);
    if (start == std::string::npos) continue;
    std::string file = line.substr(start);
    if (!file.empty() && file.front() == '*') file.erase(0, 1);
    if (file == name) return sum;
  }
  return std::nullopt;
}

hv::http::Client download_client() {
  hv::http::ClientOptions o;
  o.user_agent = "Halvane";
  o.env_proxies = hv::http::proxies_from_environment();
  // The cap is 256 MiB; the request for the checksum list sets a smaller one of its own.
  o.max_body_bytes = kMaxToolBytes;
  return hv::http::Client(o);
}

std::string status_text(long status) { return "the server answered with status " + std::to_string(status); }

// Runs `program -U` with no input; exit status and standard error.
struct Run {
  int status = -1;
  std::string err;
};
hv::json::Result<Run> run_update(const fs::path& program) {
  int errp[2];
  // Close-on-exec keeps both pipe ends out of other children. The copy that adddup2 makes at
  // descriptor 2 does not carry the flag, so the tool still gets its standard error.
  if (::pipe2(errp, O_CLOEXEC) != 0) return Failure{std::strerror(errno)};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  std::string prog = program.string();
  char arg[] = "-U";
  char* argv[] = {prog.data(), arg, nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(errp[1]);
  // posix_spawn returns the error number instead of setting errno. The write end is closed in this
  // process before this test, because the read loop below would otherwise never see end of file.
  if (rc != 0) {
    ::close(errp[0]);
    return Failure{std::strerror(rc)};
  }
  Run r;
  char buf[4096];
  for (;;) {
    // The pipe is drained to its end before waitpid; waiting first could hang once the child
    // filled the pipe.
    ssize_t n = ::read(errp[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The last lines are what matter; keep a bounded tail.
    r.err.append(buf, std::size_t(n));
    // Trimming starts above 1 MiB and keeps the last 64 KiB, so the text is not shifted on every
    // read.
    if (r.err.size() > (1u << 20)) r.err.erase(0, r.err.size() - (64u << 10));
  }
  ::close(errp[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as -1, which ytdlp_update treats like any other non-zero
  // status.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace

Source Source::from_environment() {
  Source s;
  // The asset and checksum names are appended with nothing between, so the value must end with a
  // slash.
  if (const char* v = std::getenv("HV_YTDLP_DOWNLOAD"); v && *v) s.base = v;
  return s;
}

std::optional<std::uint64_t> next_percent(std::uint64_t received, std::optional<std::uint64_t> total,
                                          std::uint64_t& last) {
  // With a total of 1000, 9 bytes give 0, which equals the starting `last`, so nothing is
  // reported; 10 bytes give 1. A large chunk may jump from 1 to 5, and the values between are
  // skipped.
  if (!total || *total == 0) return std::nullopt;
  std::uint64_t p = received * 100 / *total;
  if (p == last) return std::nullopt;
  last = p;
  return p;
}

hv::json::Result<std::string> ytdlp_install(const std::optional<fs::path>& managed, const Source& source,
                                            const Progress& progress) {
  if (!managed) return Failure{"no app data directory"};
  hv::http::Client client = download_client();
  std::string body;
  std::uint64_t last = 0;
  long bad_status = 0;
  hv::http::Request req;
  req.url = source.base + source.asset;
  req.on_data = [&](const hv::http::Response& head, std::string_view chunk) {
    // The body of an error answer must not be collected as if it were the tool. The status is kept
    // here so that it can be reported instead of the broken-off transfer.
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    std::optional<std::uint64_t> total = head.content_length();
    // The length is the server's claim, so it is held against the cap before memory is reserved
    // for it.
    if (body.empty() && total && *total <= kMaxToolBytes) body.reserve(std::size_t(*total));
    body.append(chunk);
    // The callback may be empty, and calling an empty std::function throws.
    if (auto p = next_percent(body.size(), total, last); p && progress) progress(*p);
    return true;
  };
  hv::http::Result r = client.send(req);
  // Also covers an error answer whose body was empty, for which the data callback had nothing to
  // do.
  if (r && (r.response().status < 200 || r.response().status > 299)) bad_status = r.response().status;
  if (bad_status != 0) return Failure{status_text(bad_status)};
  if (!r) return Failure{r.error().message};

  // Checked before anything is written.
  hv::http::Request sums;
  sums.url = source.base + source.checksums;
  sums.max_body_bytes = 1u << 20;
  hv::http::Result s = client.send(sums);
  if (!s || s.response().status < 200 || s.response().status > 299)
    return Failure{"the download cannot be checked: the published checksums cannot be fetched"};
  std::optional<std::string> want = sum_for(s.response().body, source.asset);
  if (!want) return Failure{"the download cannot be checked: the published checksums do not list " + source.asset};
  // Only the published sum is lowered, so the match relies on sha256_hex giving lower-case digits.
  if (hv::text::ascii_lower(*want) != hv::digest::sha256_hex(body)) return Failure{"the download does not match its published checksum"};

  std::error_code ec;
  fs::create_directories(managed->parent_path(), ec);
  if (ec) return Failure{ec.message()};
  fs::path part = *managed;
  // "yt-dlp" becomes "yt-dlp.part" in the same folder, so the rename stays within one file system
  // and replaces the old copy in one step. O_NOFOLLOW makes the open fail if that name is a
  // symbolic link.
  part.replace_extension("part");
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return Failure{std::strerror(errno)};
  std::size_t done = 0;
  while (done < body.size()) {
    // write may take fewer bytes than offered, so the loop goes on from `done`.
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken first because close and unlink may change errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      ::unlink(part.c_str());
      return Failure{e};
    }
    done += std::size_t(n);
  }
  // Runnable whatever the umask left.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    ::unlink(part.c_str());
    return Failure{e};
  }
  ::close(fd);
  fs::rename(part, *managed, ec);
  if (ec) return Failure{ec.message()};
  std::optional<std::string> version = hv::ytdlp::tool_version(*managed);
  if (!version) {
    fs::remove(*managed, ec);
    return Failure{"the downloaded file does not run"};
  }
  return *version;
}

hv::json::Result<std::string> ytdlp_update(const std::optional<fs::path>& managed) {
  if (!managed) return Failure{"no app data directory"};
  std::error_code ec;
  if (!fs::is_regular_file(*managed, ec)) return Failure{"not our copy"};
  auto run = run_update(*managed);
  if (!run) return Failure{run.error()};
  if (run->status != 0) {
    // The tail may have been cut inside a character, so the bytes are made valid UTF-8 first. From
    // "WARNING: a\nERROR: b\n" the caller gets "ERROR: b".
    std::string err = hv::utf8::lossy(run->err);
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    if (err.empty()) return Failure{"update failed"};
    std::size_t lf = err.rfind('\n');
    std::string line = lf == std::string::npos ? err : err.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return Failure{line.empty() ? "update failed" : line};
  }
  // The program is asked again even if the update found nothing new, so the answer is the version
  // now on disk.
  std::optional<std::string> version = hv::ytdlp::tool_version(*managed);
  if (!version) return Failure{"yt-dlp stopped running after the update"};
  return *version;
}

}  // namespace hv::ytdlp_manage
