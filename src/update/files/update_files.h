#pragma once
// The files of an in-place update. A payload (a zip with
// "update-manifest.json" and the release under one top folder) is checked
// against its manifest and the installation, and only the files that differ
// are staged in ".update" beside the executable. The commit renames each
// replaced file to an old-file name, moves the staged file in, and undoes
// everything on a failed rename; a journal lets the next start finish a swap
// that was cut short, then old files are swept.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/result.h"
#include "src/records/update.h"

namespace hv::update_files {

namespace fs = std::filesystem;

// ---- manifest and installed files ----
std::optional<std::string> validate_manifest(const hv::records::Manifest& m);
// The path as components joined by "/", or the refusal.
hv::json::Result<std::string> check_relative_path(std::string_view manifest_path);
bool is_old_file_name(std::string_view name);
bool is_skipped_top_level_name(std::string_view name);
// "/"-separated, sorted by bytes; dot names, the uninstaller and old files
// left out at the top, old files everywhere; links listed, not followed.
hv::json::Result<std::vector<std::string>> list_installed_files(const fs::path& install);
// The installed paths the manifest does not carry (sorted; names compared
// exactly, as the file system and the swap do), or
// the refusal when the payload would add files.
hv::json::Result<std::vector<std::string>> compare_file_sets(const std::vector<std::string>& installed,
                                                             const std::vector<std::string>& manifest_paths);
std::string lower(std::string_view s);  // full Unicode lower-casing

// ---- staging ----
struct PendingSwap {
  fs::path install;
  fs::path staging;
  std::string version;
  std::vector<std::string> paths;  // manifest paths, in manifest order
};

// Serialises staging, commit and the start-up finisher.
std::mutex& update_lock();
// The staged set between preparation and commit.
void store_staged(PendingSwap swap);
std::optional<PendingSwap> take_staged();

hv::json::Result<PendingSwap> stage_update(std::string_view payload, const fs::path& install,
                                           const fs::path& staging, const std::string& announced_version);
// stage_update under update_lock; the staging folder is removed on failure.
hv::json::Result<PendingSwap> run_staging_job(std::string_view payload, const fs::path& install,
                                              const fs::path& staging, const std::string& announced_version);
hv::json::Result<std::string> sha256_file_hex(const fs::path& file);
// The download's progress events: percent after each chunk when it changed.
struct DownloadProgress {
  std::uint64_t total = 0, received = 0, last = UINT64_MAX;
  std::optional<std::uint64_t> chunk(std::size_t len, std::optional<std::uint64_t> expected);
};

// ---- swap ----
fs::path old_file_path(const fs::path& installed);
std::optional<std::string> rename_with_retry(const fs::path& from, const fs::path& to);
bool remove_path(const fs::path& path);
std::optional<std::string> swap_staged_files(const fs::path& install, const fs::path& staging,
                                             const std::vector<std::string>& paths);
void sweep_old_files(const fs::path& folder, std::uint64_t& removed, std::uint64_t& in_use);
std::vector<std::string> collect_nonempty_lines(std::string_view text);

// The commit without the relaunch: nothing on success with nothing to swap;
// `relaunch` is called (and should not return) when files were swapped; the
// uninstall entry is brought up to date through `record_install`.
struct CommitHooks {
  // (install folder, version, KiB) -> an error text or nothing
  std::function<std::optional<std::string>(const fs::path&, const std::string&, std::uint32_t)> record_install;
  // (the program to start: the install folder joined with the running
  // executable's name as it was before the swap, the number swapped)
  std::function<std::optional<std::string>(const fs::path& program, std::size_t swapped)> relaunch;
};
// A job that could not finish (it threw) answers "applying the update: {}".
std::optional<std::string> apply_staged_update(const CommitHooks& hooks);

// What a blocking job that threw leaves to say: `step` + ": " + its text.
// Only inside a catch block.
std::string job_failure(std::string_view step);

// Starts `program` with `args` in `cwd`, not waited for. An error text.
std::optional<std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& args,
                                          const fs::path& cwd);

// Start-up: the previous copy's id from "--after-update=<pid>".
std::optional<std::uint32_t> after_update_pid(const std::vector<std::string>& args);
// Waits up to 15 s for that copy to end.
void wait_previous_copy(const std::vector<std::string>& args);
// Finishes a journaled swap and sweeps old files and the staging folder.
void finish_interrupted_update_swap(const fs::path& install);
// Runs the above on a thread of its own.
void start_swap_finisher(const std::optional<fs::path>& install);

}  // namespace hv::update_files
