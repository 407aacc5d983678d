#pragma once
// The native half of the problem report: what diag_collect gathers, the
// private values the page masks before it shows the text, the file libmpv
// logs to, and writing the finished report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"
#include "base/json/result.h"
#include "src/records/playback.h"

namespace hv::diag {

struct DiagSecret {
  std::string kind;  // "home", "user", "host" or "device"
  std::string value;
};

struct MpvLogTail {
  std::string source;  // "mpv.conf" or "player"
  std::string tail;
  std::uint64_t total = 0;
  std::uint64_t shown = 0;
};

struct DiagReport {
  std::vector<std::string> native;
  std::uint64_t native_dropped = 0;
  std::string capture;
  std::optional<MpvLogTail> mpv_log;
  std::string os;
  std::string arch;
  bool translated = false;
  bool portable = false;
  bool installed = false;
  std::string ffmpeg;
  std::vector<DiagSecret> secrets;
  hv::records::DebugLogState state;
};

inline constexpr std::size_t kMaxSecrets = 512;

// Any thread. Trimmed; fewer than three characters, a repeat of a stored
// pair, or a full list store nothing.
void diag_register_secret(std::string_view kind, std::string_view value);
std::vector<DiagSecret> diag_secrets();

// "<cache>/logs/mpv.log", the folder created with its parents.
hv::json::Result<std::filesystem::path> mpv_log_path(const std::optional<std::filesystem::path>& cache_dir,
                                                     std::string_view cache_dir_error = {});

// The end of a log file: at most `window` bytes, cut after the first line
// break when the read began inside the file. Nothing when it cannot be read.
std::optional<MpvLogTail> read_log_tail(const std::filesystem::path& file, std::string source,
                                        std::uint64_t window);

// Where the report reads libmpv's log from: the last "log-file" of mpv.conf
// ("~/" taken from HOME) unless the page refused the file, else the player's
// own log.
struct LogSource {
  std::optional<std::filesystem::path> path;
  std::string source;
};
LogSource log_source(bool conf_refused, const std::optional<std::vector<std::pair<std::string, std::string>>>& conf,
                     const char* home, const hv::json::Result<std::filesystem::path>& own_log);

// The system's name, version and build ("Debian GNU/Linux 12 (bookworm)
// (kernel 6.1.0-18-amd64)"); "Linux" when nothing can be read.
std::string os_text(const std::filesystem::path& os_release = "/etc/os-release");

// What the report needs from the rest of the program.
struct Inputs {
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> cache_dir;
  std::string cache_dir_error;
  bool portable = false;
  bool installed = false;
};
DiagReport diag_collect(bool conf_refused, const Inputs& in);

// Writes the text to the file whole: a new file that replaces what the path
// held (a link there is replaced, not followed). The system's error text, or
// nothing.
std::optional<std::string> diag_save(const std::string& path, std::string_view text);

}  // namespace hv::diag

HV_JSON_WRITE_CODEC(hv::diag::DiagSecret);
HV_JSON_WRITE_CODEC(hv::diag::MpvLogTail);
HV_JSON_WRITE_CODEC(hv::diag::DiagReport);
