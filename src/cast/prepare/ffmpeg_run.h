#pragma once
// Running the external ffmpeg tool for a preparation: locating it, its
// machine-readable progress as fractions, its error output, and its
// cancellation from the CastService's preparation slot.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/host/services.h"

namespace hv::cast {

struct PrepareChild {
  pid_t pid = -1;
  // Set by the cancel that took, killed and reaped it.
  std::atomic<bool> cancelled{false};
};

struct FfmpegCommand {
  std::filesystem::path program;
  std::vector<std::string> args;            // without the program's name
  std::optional<std::filesystem::path> cwd;  // working folder of the run
};

using Progress = std::function<void(double fraction)>;

// Beside the executable, then the absolute folders of PATH.
std::optional<std::filesystem::path> find_ffmpeg_in(const std::filesystem::path& exe_dir, std::string_view path_var);
std::optional<std::filesystem::path> find_ffmpeg_binary();

// "-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1".
std::vector<std::string> ffmpeg_head_args();

// An input or output path as ffmpeg must read it: never an option, never a
// protocol.
std::string ffmpeg_file_arg(const std::string& path);

// The fraction to announce for one progress line, when the whole percent
// changed. `marker` starts at -1.
std::optional<double> ffmpeg_progress_fraction(std::string_view line, double duration, std::int64_t& marker);

// Runs ffmpeg to its end; an error text ("canceled", the last line of its
// error output, "ffmpeg failed", "ffmpeg: ..."), or none on exit code 0.
std::optional<std::string> run_cast_ffmpeg(hv::host::CastService& cast, FfmpegCommand cmd, double duration,
                                           const Progress& progress);

// Kills and reaps the running preparation's ffmpeg, if any.
void cast_prepare_cancel(hv::host::CastService& cast);

}  // namespace hv::cast
