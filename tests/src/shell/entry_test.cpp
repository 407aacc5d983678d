// The shell flags' work for this executable, with the groups of the
// embedded configuration, in a temporary home.
#include <gtest/gtest.h>

#include "src/shell/entry.h"
#include "tests/src/shell/desktop_home.h"

using namespace hv::shell;
using namespace hv::shell::test;

// Groups are compared by position, so their order counts too. This keeps shipped_groups, which
// other tests register with, equal to the configuration built into the program.
TEST(Entry, EmbeddedConfigurationHoldsTheShippedGroups) {
  auto r = read_embedded_associations();
  ASSERT_FALSE(r.error) << *r.error;
  auto shipped = shipped_groups();
  // Must stop the test on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(r.groups.size(), shipped.size());
  for (size_t i = 0; i < shipped.size(); ++i) {
    EXPECT_EQ(r.groups[i].ext, shipped[i].ext);
    EXPECT_EQ(r.groups[i].description, shipped[i].description);
    EXPECT_EQ(r.groups[i].rank, shipped[i].rank);
  }
}

TEST_F(Home, ShellFlagsRegisterThisExecutableAndGiveTheOldDefaultsBack) {
  install_other_player();
  // Taken once the other player holds its defaults, so the last comparison covers the whole file
  // and not just the two queried types.
  const auto before = slurp(config / "mimeapps.list");
  const std::string self = *current_exe_string();

  run_shell_flag(true);
  EXPECT_EQ(query("video/mp4"), "app.halvane.desktop");
  EXPECT_EQ(query("x-scheme-handler/magnet"), "app.halvane.desktop");
  const fs::path desktop = apps / "app.halvane.desktop";
  Output v = run("desktop-file-validate " + quote(desktop.string()));
  EXPECT_EQ(v.status, 0) << v.out;
  // The newlines on both sides pin a complete line, so extra quotes or arguments would fail.
  EXPECT_NE(slurp(desktop)->find("\nExec=" + self + " %U\n"), std::string::npos);
  // The value stored under the executable's own path is the number of the registration scheme.
  EXPECT_EQ(value(program_env(), "Software\\Halvane\\Associations", self), "3");

  run_shell_flag(false);
  EXPECT_EQ(query("video/mp4"), "oldplayer.desktop");
  EXPECT_EQ(query("x-scheme-handler/magnet"), "oldplayer.desktop");
  EXPECT_EQ(slurp(config / "mimeapps.list"), before);
  EXPECT_FALSE(fs::exists(desktop));
}
