/*
 * Supplies the shell tests with an environment confined to one directory and with short accessors
 * for its registry. env_in builds the Env whose store, applications directory, defaults list and
 * backup all lie below the given directory. Tests seed that store with set, run the code under
 * test on the same Env, and look at the outcome through value and key_exists.
 */
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "src/platform/registry/registry.h"
#include "src/shell/shell.h"
#include "tests/support/temp_dir.h"

namespace hv::shell::test {

using hv::test::TempDir;

// The groups of the shipped configuration.
inline std::vector<AssociationGroup> shipped_groups() {
  // The rank decides what registration does: the video group has none and takes over the default,
  // while "Alternate" leaves audio merely offered.
  return {
      {{"mp4", "m4v", "mkv", "mk3d", "webm", "avi", "divx", "mov", "wmv", "asf", "flv",
        "f4v", "ts", "m2ts", "mts", "m2t", "mpg", "mpeg", "m2v", "vob", "evo", "ogv",
        "ogm", "3gp", "3g2", "rm", "rmvb", "mxf", "dv", "wtv", "y4m"},
       "Video file",
       std::nullopt},
      {{"mp3", "m4a", "m4b", "aac", "flac", "wav", "w64", "ogg", "oga", "opus", "wma", "aif",
        "aiff", "mka", "ac3", "eac3", "dts", "wv", "ape", "mp2", "mpc", "tta", "tak", "amr",
        "au", "caf", "dsf", "dff", "ra", "weba"},
       "Audio file",
       "Alternate"},
  };
}

inline Env env_in(const std::filesystem::path& dir) {
  Env env;
  env.registry = hv::registry::Store::open(dir / "config" / "registry");
  env.groups = shipped_groups();
  env.applications_dir = dir / "data" / "applications";
  env.mimeapps_list = dir / "config" / "mimeapps.list";
  env.defaults_backup = dir / "config" / "xdg-defaults";
  return env;
}

// A value as text, or nothing when the key or value is missing.
inline std::optional<std::string> value(const Env& env, const std::string& key, const std::string& name = "",
                                        hv::registry::Hive hive = hv::registry::Hive::current_user) {
  hv::registry::Key k;
  if (env.registry->open_key(hive, key, hv::registry::Access::read, k)) return std::nullopt;
  std::string v;
  // A value that exists but is empty comes back as "", not nullopt. Tests depend on this to tell
  // an empty backup from an absent one.
  if (k.get_string(name, v)) return std::nullopt;
  return v;
}

inline bool key_exists(const Env& env, const std::string& key) {
  hv::registry::Key k;
  // open_key returns an error that is false on success, hence the negation.
  return !env.registry->open_key(hv::registry::Hive::current_user, key, hv::registry::Access::read, k);
}

inline void set(const Env& env, const std::string& key, const std::string& name, const std::string& data) {
  hv::registry::Key k;
  // A failed write aborts the whole test binary, not just the running test. An empty name in set
  // or value means the key's default value.
  if (env.registry->create_key(hv::registry::Hive::current_user, key, k)) std::abort();
  if (k.set_string(name, data)) std::abort();
}

}  // namespace hv::shell::test
