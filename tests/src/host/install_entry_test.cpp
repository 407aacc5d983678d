/*
 * Checks which registry key find_install_entry picks for a given program folder. Each case builds
 * a throwaway store under the temp directory, creates an uninstall key with or without an
 * InstallLocation value, runs the lookup and deletes the directory. The process id in the
 * directory name keeps parallel runs apart, and the wipe before use clears what an aborted run
 * left.
 */
#include "src/host/install_entry.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using hv::registry::Hive;

namespace {

const std::string kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Halvane";

struct Case {
  const char* name;
  Hive hive;
  const char* location;  // null: no value
  bool found;
};

TEST(InstallEntry, MatchesOnlyThisCopysFolder) {
  // One pair of quotes around the stored path is accepted; otherwise the text has to match
  // exactly, so a trailing slash or another letter case finds nothing.
  const Case cases[] = {
      {"exact", Hive::current_user, "/opt/halvane", true},
      {"quoted", Hive::local_machine, "\"/opt/halvane\"", true},
      {"trailing slash", Hive::current_user, "/opt/halvane/", false},
      {"other case", Hive::current_user, "/opt/Halvane", false},
      {"other copy", Hive::current_user, "/usr/lib/halvane", false},
      {"no value", Hive::current_user, nullptr, false},
  };
  for (const Case& c : cases) {
    fs::path dir = fs::temp_directory_path() / ("hv-install-entry-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto store = hv::registry::Store::open(dir / "registry");
    hv::registry::Key key;
    ASSERT_FALSE(store->create_key(c.hive, kKey, key));
    if (c.location != nullptr) ASSERT_FALSE(key.set_string("InstallLocation", c.location));
    auto entry = hv::host::find_install_entry(*store, hv::host::kProductName, "/opt/halvane");
    EXPECT_EQ(entry.has_value(), c.found) << c.name;
    if (entry) {
      EXPECT_EQ(entry->hive, c.hive) << c.name;
      EXPECT_EQ(entry->key_path, kKey);
    }
    // An empty product name finds nothing, even in the rows whose folder matches.
    EXPECT_FALSE(hv::host::find_install_entry(*store, "", "/opt/halvane")) << c.name;
    fs::remove_all(dir);
  }
}

TEST(InstallEntry, CurrentUserComesFirst) {
  fs::path dir = fs::temp_directory_path() / ("hv-install-order-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto store = hv::registry::Store::open(dir / "registry");
  // The local machine key is created first, so returning the oldest match would fail below.
  for (Hive h : {Hive::local_machine, Hive::current_user}) {
    hv::registry::Key key;
    ASSERT_FALSE(store->create_key(h, kKey, key));
    ASSERT_FALSE(key.set_string("InstallLocation", "/opt/halvane"));
  }
  EXPECT_EQ(hv::host::find_install_entry(*store, hv::host::kProductName, "/opt/halvane")->hive, Hive::current_user);
  fs::remove_all(dir);
}

}  // namespace
