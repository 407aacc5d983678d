#pragma once
// Run-time loading of libmpv: "lib/" beside the executable, then beside it,
// then the system's. A failed load is kept, with the directly needed
// libraries that cannot be found, for the interface to explain.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::player_lib {

inline constexpr std::string_view library_file = "libmpv.so.2";

struct MpvLoadError {
  std::uint32_t code = 0;  // errno-style: 2 when the library was not found
  std::string message;     // the loader's text
  std::vector<std::string> missing;
};

struct LoadOutcome {
  void* handle = nullptr;           // never closed
  std::filesystem::path file;       // what was loaded or tried; empty for a system name
  std::optional<MpvLoadError> error;
};

// Loads libmpv for an executable in `exe_dir` (nothing when unknown: then
// only the system's copy is tried).
LoadOutcome try_load(const std::optional<std::filesystem::path>& exe_dir);

// Once per process, before any command: loads, and on failure writes
// "[libmpv] could not load libmpv.so.2: ..." and keeps the error.
void load_libmpv_library();
const std::optional<MpvLoadError>& libmpv_load_error();
void* libmpv_handle();  // null when the load failed or has not run

// The DT_NEEDED names and the run paths (DT_RUNPATH, else DT_RPATH) of an
// ELF shared object; both empty when the file is damaged or not ELF.
struct ElfDeps {
  std::vector<std::string> needed;
  std::vector<std::string> runpath;
};
ElfDeps read_elf_deps(std::string_view bytes);

// Folders searched for the needs of a library in `lib_dir` with `runpath`
// ($ORIGIN expanded): run paths, LD_LIBRARY_PATH, ld.so.conf, defaults.
std::vector<std::filesystem::path> library_search_dirs(const std::filesystem::path& lib_dir,
                                                       const std::vector<std::string>& runpath);

// The names neither loaded in the process nor present in any of `dirs`.
std::vector<std::string> missing_dependencies(const std::vector<std::string>& names,
                                              const std::vector<std::filesystem::path>& dirs);

}  // namespace hv::player_lib
