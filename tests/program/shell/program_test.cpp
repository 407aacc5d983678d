// The shell flags of the real executable: it registers or unregisters and
// ends, without a display and without a window.
#include <gtest/gtest.h>

#include "tests/src/shell/desktop_home.h"

using namespace hv::shell::test;

TEST_F(Home, HalvaneShellFlagsRegisterAndRestoreWithoutAWindow) {
  install_other_player();
  const auto before = slurp(config / "mimeapps.list");
  const std::string halvane = quote(HV_HALVANE_EXE);

  Output reg = run(halvane + " --register-shell");
  ASSERT_EQ(reg.status, 0) << reg.out;
  EXPECT_EQ(query("video/mp4"), "app.halvane.desktop");
  EXPECT_EQ(query("x-scheme-handler/magnet"), "app.halvane.desktop");
  Output v = run("desktop-file-validate " + quote((apps / "app.halvane.desktop").string()));
  EXPECT_EQ(v.status, 0) << v.out;

  Output unreg = run(halvane + " --unregister-shell");
  ASSERT_EQ(unreg.status, 0) << unreg.out;
  EXPECT_EQ(query("video/mp4"), "oldplayer.desktop");
  EXPECT_EQ(query("x-scheme-handler/magnet"), "oldplayer.desktop");
  EXPECT_EQ(slurp(config / "mimeapps.list"), before);
  EXPECT_FALSE(fs::exists(apps / "app.halvane.desktop"));
}
