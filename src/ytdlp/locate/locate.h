#pragma once
// Finding the yt-dlp copy to use and handing it to the player and to child
// processes. This process's own environment is never changed (setenv races
// with every thread that reads the environment); children get the tool
// through their own options and environment instead.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hv::ytdlp {

inline constexpr const char* kToolFileName = "yt-dlp";

// What the search reads, gathered once so that it can be given in tests.
struct SearchEnv {
  std::optional<std::filesystem::path> data_dir;  // the application's data folder, if known
  std::optional<std::filesystem::path> exe_dir;   // the folder of the running executable
  std::optional<std::string> path_var;            // PATH
  std::optional<std::string> home;                // HOME

  // Reads PATH and HOME of this process (reading only).
  static SearchEnv from_process(std::optional<std::filesystem::path> data_dir,
                                std::optional<std::filesystem::path> exe_dir);
};

// The data folder joined with "bin" and the tool's file name; nothing
// without a data folder. Creates nothing.
std::optional<std::filesystem::path> managed_ytdlp_path(const std::optional<std::filesystem::path>& data_dir);

// In order: the managed copy, the copy beside the executable, each absolute
// PATH entry, then HOME's "bin" and ".local/bin".
std::vector<std::filesystem::path> ytdlp_candidates(const SearchEnv& env);

// The first candidate that is an existing regular file we may run (links
// followed), as UTF-8 text; nothing when there is none or its path is not
// valid UTF-8.
std::optional<std::string> find_ytdlp(const SearchEnv& env);

// Whether the found copy is the managed one (compared component by
// component; an unknown managed path never matches).
bool is_managed_copy(const std::filesystem::path& found, const std::optional<std::filesystem::path>& managed);

// Runs `program --version` (no input, at most `limit`) and answers its
// trimmed standard output when it exits with 0 and printed something.
std::optional<std::string> tool_version(const std::filesystem::path& program,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// tool_version, run once per program file: the answer is kept until the
// file's size or modification time changes (an update replaces it).
std::optional<std::string> cached_tool_version(const std::filesystem::path& program);

}  // namespace hv::ytdlp
