/*
 * Finds the tool's executable and asks it for its version. ytdlp_candidates turns a SearchEnv into
 * an ordered list of paths, and find_ytdlp takes the first that is an executable regular file.
 * tool_version runs a program with --version under a time limit, and cached_tool_version remembers
 * the answer for as long as the file looks unchanged.
 */
#include "src/ytdlp/locate/locate.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "src/media/util/folders.h"
#include "base/utf8/utf8.h"

extern char** environ;

namespace hv::ytdlp {
namespace fs = std::filesystem;

// An empty HOME counts as unset; an empty PATH is kept, since splitting it yields no absolute
// entry.
SearchEnv SearchEnv::from_process(std::optional<fs::path> data_dir, std::optional<fs::path> exe_dir) {
  SearchEnv e;
  e.data_dir = std::move(data_dir);
  e.exe_dir = std::move(exe_dir);
  if (const char* p = std::getenv("PATH")) e.path_var = p;
  if (const char* h = std::getenv("HOME"); h && *h) e.home = h;
  return e;
}

std::optional<fs::path> managed_ytdlp_path(const std::optional<fs::path>& data_dir) {
  if (!data_dir || data_dir->empty()) return std::nullopt;
  return *data_dir / "bin" / kToolFileName;
}

// The order is the priority: the managed copy, the program's own folder, PATH from left to right,
// then the two home folders. Nothing is checked on disk here, and duplicates stay.
std::vector<fs::path> ytdlp_candidates(const SearchEnv& env) {
  std::vector<fs::path> out;
  if (auto m = managed_ytdlp_path(env.data_dir)) out.push_back(*m);
  if (env.exe_dir && !env.exe_dir->empty()) out.push_back(*env.exe_dir / kToolFileName);
  if (env.path_var) {
    std::string_view rest = *env.path_var;
    while (true) {
      auto colon = rest.find(':');
      // Without a colon the count is npos, which takes the whole rest. "/usr/bin::bin" adds just
      // the /usr/bin candidate.
      std::string_view entry = rest.substr(0, colon);
      // Relative entries (and the empty one, meaning the current folder)
      // would make the answer depend on where the program was started.
      if (!entry.empty() && entry.front() == '/') out.push_back(fs::path(entry) / kToolFileName);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (env.home && !env.home->empty()) {
    out.push_back(fs::path(*env.home) / "bin" / kToolFileName);
    out.push_back(fs::path(*env.home) / ".local/bin" / kToolFileName);
  }
  return out;
}

std::optional<std::string> find_ytdlp(const SearchEnv& env) {
  for (const auto& c : ytdlp_candidates(env)) {
    std::error_code ec;
    if (!fs::is_regular_file(c, ec) || ::access(c.c_str(), X_OK) != 0) continue;
    std::string text = c.string();
    // The first executable match decides: if its path is not valid UTF-8 the search ends with no
    // result, and later candidates are not tried.
    if (!hv::utf8::valid(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

// Compares the paths part by part without touching the disk, so a doubled slash makes no
// difference but a symlink to the managed copy does not match.
bool is_managed_copy(const fs::path& found, const std::optional<fs::path>& managed) {
  if (!managed) return false;
  return std::equal(found.begin(), found.end(), managed->begin(), managed->end());
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr std::size_t kMaxOutput = 64u << 10;

}  // namespace

// Gives the trimmed standard output of a run that exits with 0 within the limit; a failed start, a
// timeout, another exit status or blank output gives none.
std::optional<std::string> tool_version(const fs::path& program, std::chrono::milliseconds limit) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
  // inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string prog = program.string();
  char arg1[] = "--version";
  char* argv[] = {prog.data(), arg1, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  // The parent's write end is closed next, because read reports end of output only once no process
  // holds one.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  std::string text;
  bool timed_out = false;
  // One deadline covers both reading the output and waiting for the exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    // A poll that ran out is no failure; the loop's head decides whether time is left.
    if (r <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    // Kept up to the cap; the rest is drained so the tool can finish.
    if (text.size() < kMaxOutput) text.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kMaxOutput - text.size()));
  }
  ::close(out[0]);
  int status = 0;
  // The killed child is still waited for, so it does not remain as a zombie.
  if (timed_out) {
    ::kill(pid, SIGKILL);  // our own child, by its id
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // Output ended; the tool may still be exiting. Give it the time that is left.
  for (;;) {
    // waitpid takes no time limit, so it is asked without blocking every 10 ms until the deadline.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    ::usleep(10000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // The tool may print any bytes and the cap can split a character, so invalid parts are replaced
  // before trimming.
  std::string decoded = hv::utf8::lossy(text);
  std::string_view v = decoded;
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> cached_tool_version(const std::filesystem::path& program) {
  struct ::stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  using Key = std::tuple<std::string, long long, long long, long long>;
  // Size and modification time are part of the key, so a replaced or updated file is asked again.
  const Key key{program.string(), (long long)st.st_size, (long long)st.st_mtim.tv_sec, (long long)st.st_mtim.tv_nsec};
  static std::mutex m;
  static std::map<Key, std::optional<std::string>> known;
  {
    std::lock_guard lock(m);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  // Run without the lock, so a slow tool does not hold up other lookups. Two callers may then both
  // run it, and the later result is kept. A failure is remembered too, until the key changes.
  std::optional<std::string> v = tool_version(program);
  std::lock_guard lock(m);
  known[key] = v;
  return v;
}

}  // namespace hv::ytdlp
