/*
 * Gives tests a throwaway home in which the real xdg tools can be run and their answers read.
 * SetUp puts a runnable copy of /bin/true there as the executable to register. A test then calls
 * install_other_player to create competing defaults, changes the registration, and checks the
 * result with query or by comparing slurp of a file before and after.
 */
#pragma once
// A temporary home with nothing from the machine's or the session's desktop,
// and the real desktop tools run inside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/fs/atomic_file.h"
#include "tests/src/shell/fixture.h"
#include "tests/support/home.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace hv::shell::test {

namespace fs = std::filesystem;
using hv::test::write_bytes;
using Output = hv::test::CommandResult;

// Runs `cmd` through the shell with its errors in the output.
inline Output run(const std::string& cmd) { return hv::test::run_command(cmd + " 2>&1"); }

inline std::string quote(const std::string& s) {
  std::string q = "'";
  // A single quote closes the string, adds an escaped quote and reopens it, so a'b becomes
  // 'a'\''b'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::optional<std::string> slurp(const fs::path& p) {
  std::string s;
  // A missing file gives nullopt and an empty one an empty string, so comparing two results tells
  // them apart.
  if (hv::fs::read_file(p, s)) return std::nullopt;
  return s;
}

class Home : public ::testing::Test {
 protected:
  hv::test::ProcessHome home{{.system_dirs = true, .no_desktop = true}};
  // Members initialise in declaration order, so home must stay above the paths taken from it.
  fs::path config = home.config(), data = home.data(), apps = data / "applications";
  std::string exe = (home.path() / "bin" / "halvane").string();

  void SetUp() override {
    fs::create_directories(home.path() / "bin");
    fs::copy_file("/bin/true", exe);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  std::string query(const std::string& type) {
    Output r = run("xdg-mime query default " + type);
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  void install_other_player() {
    write_bytes(apps / "oldplayer.desktop",
                "[Desktop Entry]\nType=Application\nName=Old Player\nExec=/bin/true %U\n"
                "MimeType=video/mp4;video/x-matroska;audio/mpeg;x-scheme-handler/magnet;\n");
    // Matroska is in the entry's MimeType but gets no explicit default here, unlike these three
    // types.
    ASSERT_EQ(run("xdg-mime default oldplayer.desktop video/mp4 x-scheme-handler/magnet audio/mpeg").status, 0);
    ASSERT_EQ(query("video/mp4"), "oldplayer.desktop");
  }
};

}  // namespace hv::shell::test
