// What the opener hands to the desktop, and what it refuses.
#include "src/platform/opener/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using hv::test::TempDir;

TEST(Opener, OnlyWebLinksGoToTheBrowser) {
  for (const char* ok : {"http://example.org/", "HTTPS://example.org/a", "mailto:a@b.c", "tel:+4930123"})
    EXPECT_TRUE(hv::opener::is_web_link(ok)) << ok;
  // The check goes by the scheme: upper case "HTTPS" passes above, while a bare path, the app's
  // own scheme and the empty string do not count as web links.
  for (const char* no : {"file:///etc/passwd", "halvane://join/x", "javascript:alert(1)", "/home/a", "ftp://x", ""})
    EXPECT_FALSE(hv::opener::is_web_link(no)) << no;
  // A set value is the error, so a refused link has to give one.
  EXPECT_TRUE(hv::opener::open_url("file:///bin/sh").has_value());
  EXPECT_EQ(hv::opener::reveal("/nonexistent/x.mkv"), "/nonexistent/x.mkv: not found");
}

TEST(Opener, DefaultAppsSettingsOfTheDesktopOrNone) {
  TempDir d;
  auto tool = [&](const char* name) {
    fs::path p = d.path() / name;
    // The stream is a temporary that closes at the end of this statement, so the script is on disk
    // before chmod makes it executable.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  const std::string gnome = tool("gnome-control-center");
  const std::string xfce = tool("xfce4-mime-settings");
  // The folder with the tools comes second, after a relative entry, and the expected commands
  // carry its absolute paths.
  const std::string path = "relative:" + d.path().string();
  // One matching name in the colon-separated desktop list is enough.
  EXPECT_EQ(hv::opener::default_apps_command("ubuntu:GNOME", path), (std::vector<std::string>{gnome, "default-apps"}));
  EXPECT_EQ(hv::opener::default_apps_command("XFCE", path), (std::vector<std::string>{xfce}));
  EXPECT_TRUE(hv::opener::default_apps_command("KDE", path).empty());  // none of its tools here
  EXPECT_TRUE(hv::opener::default_apps_command("", path).empty());
  // GNOME's tool exists, but this path has only the relative entry, so nothing is found.
  EXPECT_TRUE(hv::opener::default_apps_command("GNOME", "relative").empty());
}
