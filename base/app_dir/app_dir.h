#pragma once
// Where the program keeps its files. A regular file ".portable" beside the
// executable puts everything in ".data/{config,data,cache}" there; otherwise
// the XDG base folders with the identifier "app.halvane" are used.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hv::app_dir {

enum class Kind { config, data, cache };

// The kind's subfolder inside the portable root: "config", "data", "cache".
std::string_view subfolder_name(Kind kind);

inline constexpr std::string_view identifier = "app.halvane";

// A folder, or the text saying why there is none.
struct DirResult {
  std::optional<std::filesystem::path> path;
  std::string error;
  bool ok() const { return path.has_value(); }
};

// The folder holding the running executable.
DirResult exe_dir();

// The portable root "<exe dir>/.data" when a regular file ".portable" lies
// in `exe_dir`; a folder of that name does not count. Never creates anything.
std::optional<std::filesystem::path> find_portable_root(const std::filesystem::path& exe_dir);

// find_portable_root for this process, decided once on first use; writes
// "[portable] state in <root>" when portable.
const std::optional<std::filesystem::path>& portable_root();

using EnvLookup = std::function<const char*(const char*)>;

// Where a kind's folder is, without creating it: the portable root's
// subfolder, else the XDG folder (config, data, cache) joined with the
// identifier. An unresolvable home gives the error "unknown path".
DirResult resolve(Kind kind, const std::optional<std::filesystem::path>& portable,
                  const EnvLookup& env);

// Creates `dir` and its parents; the error reads "cannot create <dir>: <why>".
DirResult ensure(const std::filesystem::path& dir);

// The kind's folder for this process, created on demand.
DirResult app_dir(Kind kind);

// The folder where this copy keeps its state, not created: the portable
// root, else the config folder; the error text when it cannot be resolved.
std::string state_location();

}  // namespace hv::app_dir
