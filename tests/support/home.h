#pragma once
// A temporary home with nothing from the machine's or the session's desktop,
// and the real desktop tools run inside it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "base/fs/atomic_file.h"
#include "tests/src/shell/fixture.h"

namespace hv::shell::test {

namespace fs = std::filesystem;

struct Output {
  int status;
  std::string out;
};

inline Output run(const std::string& cmd) {
  Output r{-1, {}};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::optional<std::string> slurp(const fs::path& p) {
  std::string s;
  if (hv::fs::read_file(p, s)) return std::nullopt;
  return s;
}

inline void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class Home : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path config = dir.path / "config", data = dir.path / "data", apps = data / "applications";
  std::string exe = (dir.path / "bin" / "halvane").string();

  void SetUp() override {
    ::setenv("HOME", dir.path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir.path / "etc").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir.path / "share").c_str(), 1);
    for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "MATE_DESKTOP_SESSION_ID", "XDG_MENU_PREFIX", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"})
      ::unsetenv(v);
    fs::create_directories(dir.path / "bin");
    fs::copy_file("/bin/true", exe);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  std::string query(const std::string& type) {
    Output r = run("xdg-mime query default " + type);
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  void install_other_player() {
    spit(apps / "oldplayer.desktop",
         "[Desktop Entry]\nType=Application\nName=Old Player\nExec=/bin/true %U\n"
         "MimeType=video/mp4;video/x-matroska;audio/mpeg;x-scheme-handler/magnet;\n");
    ASSERT_EQ(run("xdg-mime default oldplayer.desktop video/mp4 x-scheme-handler/magnet audio/mpeg").status, 0);
    ASSERT_EQ(query("video/mp4"), "oldplayer.desktop");
  }
};


}  // namespace hv::shell::test
