/*
 * Replaces installed files with staged ones through renames, remembering each move so that a
 * failed swap can be taken back. apply_staged_update takes the staged set, journals its paths in
 * swap.txt, swaps, drops the journal and the staging folder, then calls the hooks. At the next
 * start, finish_interrupted_update_swap replays a journal left behind through the same
 * swap_staged_files and sweeps the old files. Commit and finisher both hold update_lock(), so they
 * cannot work on the folders at once. Errors travel as optional text, and an empty optional means
 * success.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/fs/atomic_file.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "src/update/files/update_files.h"
#include "base/utf8/utf8.h"

extern char** environ;

namespace hv::update_files {

namespace {

// lstat does not follow links, so a dangling symlink still counts as present and gets renamed
// aside like a file.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Each pair is (where the file is now, where it belongs). The walk runs newest first because a new
// file must leave the installed name before the old one can return to it; a failed rename is
// counted and the rest are still tried.
std::string undo_swap(const std::vector<std::pair<fs::path, fs::path>>& undo, const std::string& error) {
  std::size_t failed = 0;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it)
    if (rename_with_retry(it->first, it->second)) ++failed;
  if (failed != 0) {
    hv::log::line("update", "rollback left " + std::to_string(failed) + " file(s) out of place");
    return "the swap failed and could not be fully undone (" + error + ")";
  }
  return "the swap failed and was undone (" + error + ")";
}

}  // namespace

// For app the names tried are app.hv-old, app.hv-old-2 and so on. At n == 100 the candidate is
// app.hv-old-99, returned even when taken, which bounds the search.
fs::path old_file_path(const fs::path& installed) {
  fs::path candidate = installed.string() + ".hv-old";
  for (int n = 2;; ++n) {
    if (!exists_no_follow(candidate) || n == 100) return candidate;
    candidate = installed.string() + ".hv-old-" + std::to_string(n);
  }
}

// Ten tries with nine pauses of 120 ms: a lasting failure blocks the caller for about 1.1 seconds.
std::optional<std::string> rename_with_retry(const fs::path& from, const fs::path& to) {
  int err = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
    // Copied at once, since the sleep may change errno.
    err = errno;
    if (attempt < 9) std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  return std::string(std::strerror(err));
}

// A folder goes with its contents, a link to a folder only as a link. A path that does not exist
// gives false, because fs::remove reports that nothing was removed.
bool remove_path(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec) && !fs::is_symlink(path, ec)) {
    fs::remove_all(path, ec);
    return !ec;
  }
  return fs::remove(path, ec) && !ec;
}

std::optional<std::string> swap_staged_files(const fs::path& install, const fs::path& staging,
                                             const std::vector<std::string>& paths) {
  std::vector<std::pair<fs::path, fs::path>> undo;
  for (const std::string& p : paths) {
    auto rel = check_relative_path(p);
    if (!rel) return rel.error();
    const fs::path installed = install / *rel, staged = staging / *rel;
    // Nothing staged means the file was already moved, which lets a replay run over the whole
    // journal. If the first run stopped between the two renames, the installed name is absent and
    // the else branch moves the staged file in.
    if (!exists_no_follow(staged)) continue;
    if (exists_no_follow(installed)) {
      const fs::path old = old_file_path(installed);
      if (auto err = rename_with_retry(installed, old)) return undo_swap(undo, installed.string() + ": " + *err);
      // Recorded before the staged file moves, so a failure of the next rename also brings this
      // old file back.
      undo.emplace_back(old, installed);
    } else {
      std::error_code ec;
      // The error is not read here: without the folder the rename below fails and reports it.
      fs::create_directories(installed.parent_path(), ec);
    }
    if (auto err = rename_with_retry(staged, installed)) return undo_swap(undo, installed.string() + ": " + *err);
    undo.emplace_back(installed, staged);
  }
  return std::nullopt;
}

// The counters are added to, never reset, so the recursion shares one total and the caller starts
// them at zero. in_use counts whatever could not be removed, for any reason. Linked folders are
// not entered, and .update is left to the caller.
void sweep_old_files(const fs::path& folder, std::uint64_t& removed, std::uint64_t& in_use) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = hv::utf8::lossy(it->path().filename().native());
    std::error_code sec;
    if (is_old_file_name(name)) {
      (remove_path(it->path()) ? removed : in_use) += 1;
    } else if (name != ".update" && it->is_directory(sec) && !it->is_symlink(sec)) {
      sweep_old_files(it->path(), removed, in_use);
    }
  }
}

std::vector<std::string> collect_nonempty_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // After a final line feed start equals the size, which substr accepts; the empty piece is
  // dropped. "a\n\nb" gives a and b.
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view raw = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    std::string line(hv::text::trim(raw));
    if (!line.empty()) out.push_back(std::move(line));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::string job_failure(std::string_view step) {
  std::string why = "the job stopped";
  try {
    // Rethrows the exception being handled to reach its text; with none active, a bare throw
    // terminates the process.
    throw;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  return std::string(step) + ": " + why;
}

namespace {

std::optional<std::string> apply_locked(const CommitHooks& hooks) {
  // Held to the end: through the relaunch when files were swapped.
  std::unique_lock lk(update_lock());
  std::optional<PendingSwap> swap = take_staged();
  if (!swap) return std::string("nothing has been staged");
  // The journal belongs on disk before the first rename, so that a process dying in the swap
  // leaves its list behind, one path per line.
  const fs::path journal = swap->staging / "swap.txt";
  std::string list;
  for (std::size_t i = 0; i < swap->paths.size(); ++i) list += (i ? "\n" : "") + swap->paths[i];
  (void)hv::fs::write_file_atomic(journal, list);
  // Read before the swap: afterwards the link names the renamed old file.
  std::error_code exe_error;
  const fs::path self = fs::read_symlink("/proc/self/exe", exe_error);
  std::optional<std::string> failed = swap_staged_files(swap->install, swap->staging, swap->paths);
  std::error_code ec;
  fs::remove(journal, ec);
  // Runs after a failed swap too, dropping the files the undo moved back, so another attempt needs
  // new staging.
  fs::remove_all(swap->staging, ec);
  if (failed) return failed;

  // The files are in place by now, so a failure to list or record them is logged and not returned.
  auto installed = list_installed_files(swap->install);
  std::optional<std::string> entry_error;
  if (!installed) {
    entry_error = installed.error();
  } else {
    std::uint64_t kib = 0;
    for (const std::string& p : *installed) {
      struct stat st {};
      // Each file is rounded down before adding: 1500 bytes add 1 KiB, 900 add 0.
      if (::lstat((swap->install / p).c_str(), &st) == 0) kib += std::uint64_t(st.st_size) / 1024;
    }
    if (hooks.record_install) entry_error = hooks.record_install(swap->install, swap->version, std::uint32_t(kib));
  }
  if (entry_error) hv::log::line("update", "could not update the uninstall entry: " + *entry_error);

  // Tested after record_install, so the version is recorded even when no file differed.
  if (swap->paths.empty()) {
    hv::log::line("update", "nothing to swap; the installation already matches " + swap->version);
    return std::nullopt;
  }
  if (!hooks.relaunch) return std::nullopt;
  if (exe_error) return "current_exe: " + exe_error.message();
  if (!self.has_filename()) return std::string("the executable has no name");
  return hooks.relaunch(swap->install / self.filename(), swap->paths.size());
}

}  // namespace

std::optional<std::string> apply_staged_update(const CommitHooks& hooks) {
  try {
    return apply_locked(hooks);
  } catch (...) {
    return job_failure("applying the update");
  }
}

std::optional<std::uint32_t> after_update_pid(const std::vector<std::string>& args) {
  constexpr std::string_view prefix = "--after-update=";
  for (const std::string& a : args) {
    if (!hv::utf8::valid(a) || a.rfind(prefix, 0) != 0) continue;
    std::string_view rest = std::string_view(a).substr(prefix.size());
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    // Ten digits hold the largest 32-bit value, 4294967295, and keep v far from overflowing. A
    // malformed argument is passed over and later ones are still tried.
    if (rest.empty() || rest.size() > 10) continue;
    std::uint64_t v = 0;
    bool ok = true;
    for (char c : rest) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + std::uint64_t(c - '0');
    }
    if (ok && v <= 0xFFFFFFFFu) return std::uint32_t(v);
  }
  return std::nullopt;
}

void wait_previous_copy(const std::vector<std::string>& args) {
  std::optional<std::uint32_t> pid = after_update_pid(args);
  // pid_t is signed, so larger values would turn negative in the cast.
  if (!pid || *pid == 0 || *pid > 0x7FFFFFFFu) return;
  int fd = int(::syscall(SYS_pidfd_open, pid_t(*pid), 0));
  if (fd < 0) return;  // already gone
  // A pidfd becomes readable when its process ends, and unlike waitpid this works for a process
  // that is not our child.
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 15000);
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  if (r <= 0) hv::log::line("update", "the previous copy (pid " + std::to_string(*pid) + ") is still running");
}

void finish_interrupted_update_swap(const fs::path& install) {
  std::lock_guard lk(update_lock());
  const fs::path staging = install / ".update";
  const fs::path journal = staging / "swap.txt";
  std::string text;
  // An empty result from read_file means the journal was read; the limit is 16 MiB.
  if (!hv::fs::read_file(journal, text, 16u << 20)) {
    std::vector<std::string> lines = collect_nonempty_lines(text);
    hv::log::line("update", "an interrupted swap left " + std::to_string(lines.size()) + " file(s) to finish");
    if (auto err = swap_staged_files(install, staging, lines))
      hv::log::line("update", "could not finish the swap: " + *err);
    else
      hv::log::line("update", "the interrupted swap is finished");
    std::error_code ec;
    // Removed whether or not the replay succeeded, so the next start does not repeat it.
    fs::remove(journal, ec);
  }
  std::uint64_t removed = 0, in_use = 0;
  sweep_old_files(install, removed, in_use);
  // Also clears a staging folder that had no journal, meaning an update staged but never
  // committed.
  if (exists_no_follow(staging) && !remove_path(staging)) ++in_use;
  if (removed != 0 || in_use != 0)
    hv::log::line("update", "swept " + std::to_string(removed) + " leftover(s), " + std::to_string(in_use) +
                                " still in use");
}

std::optional<std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                          const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::string prog = program.string();
  // argv needs writable strings, and its pointers lead into prog and copy, so both must stay
  // unchanged until the spawn returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv{prog.data()};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return std::string(std::strerror(rc));
  return std::nullopt;
}

void start_swap_finisher(const std::optional<fs::path>& install) {
  if (!install) return;
  try {
    // The path is copied into the thread, which outlives this call.
    std::thread([dir = *install] { finish_interrupted_update_swap(dir); }).detach();
  } catch (const std::system_error&) {
    hv::log::line("update", "cannot start the swap finisher");
  }
}

}  // namespace hv::update_files
