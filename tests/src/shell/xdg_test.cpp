// Registration as the desktop sees it, checked with the real xdg-mime,
// desktop-file-validate and update-desktop-database in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "base/fs/atomic_file.h"
#include "src/shell/mime_types.h"
#include "src/shell/xdg.h"
#include "tests/src/shell/desktop_home.h"

using namespace hv::shell;
using namespace hv::shell::test;
namespace fs = std::filesystem;


// Walks through register, switch on and switch off with another player holding the defaults first,
// and asks xdg-mime after each stage. The defaults file must end up equal to its earlier content,
// not merely give the same answers.
TEST_F(Home, RegistrationBecomesTheDefaultAndRemovalGivesTheOldOneBack) {
  install_other_player();
  const auto before = slurp(config / "mimeapps.list");
  ASSERT_TRUE(before);

  Env env = Env::for_user(shipped_groups());
  ASSERT_EQ(register_shell_associations(env, exe), std::nullopt);
  // Registration is followed by this call before the tools are asked and mimeinfo.cache is read.
  notify_associations_changed(env);

  const fs::path desktop = apps / "app.halvane.desktop";
  ASSERT_TRUE(fs::exists(desktop));
  Output v = run("desktop-file-validate " + quote(desktop.string()));
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_EQ(v.out, "");
  EXPECT_EQ(query("video/mp4"), "app.halvane.desktop");
  EXPECT_EQ(query("video/x-matroska"), "app.halvane.desktop");
  EXPECT_EQ(query("x-scheme-handler/magnet"), "app.halvane.desktop");
  EXPECT_EQ(query("audio/mpeg"), "oldplayer.desktop");  // audio is only offered
  auto cache = slurp(apps / "mimeinfo.cache");
  ASSERT_TRUE(cache);
  // Both players are listed for audio, which is what being offered without becoming the default
  // means.
  EXPECT_NE(cache->find("audio/mpeg=app.halvane.desktop;oldplayer.desktop;"), std::string::npos) << *cache;
  // The URL scheme comes with the interface's handler switch only.
  EXPECT_NE(query("x-scheme-handler/halvane"), "app.halvane.desktop");
  ASSERT_EQ(shell_handler_set(env, exe, true), std::nullopt);
  EXPECT_EQ(query("x-scheme-handler/halvane"), "app.halvane.desktop");
  EXPECT_EQ(query("video/mp4"), "app.halvane.desktop");

  // No notify call follows the switch, so the switch itself must also bring mimeinfo.cache up to
  // date, as the last check shows.
  ASSERT_EQ(shell_handler_set(env, exe, false), std::nullopt);
  EXPECT_EQ(query("video/mp4"), "oldplayer.desktop");
  EXPECT_EQ(query("x-scheme-handler/magnet"), "oldplayer.desktop");
  EXPECT_EQ(slurp(config / "mimeapps.list"), before);
  EXPECT_FALSE(fs::exists(desktop));
  // The saved defaults are used up by the removal and must not remain.
  EXPECT_FALSE(fs::exists(config / "app.halvane" / "xdg-defaults"));
  cache = slurp(apps / "mimeinfo.cache");
  EXPECT_EQ(cache->find("app.halvane.desktop"), std::string::npos);
}

// Removal may undo only what is still ours. The user moves Matroska to the old player after
// registration, so that choice stays, while video/mp4 is still ours and goes back to its saved
// default.
TEST_F(Home, TheUsersLaterChoiceSurvivesRemoval) {
  install_other_player();
  Env env = Env::for_user(shipped_groups());
  ASSERT_EQ(register_shell_associations(env, exe), std::nullopt);
  notify_associations_changed(env);
  ASSERT_EQ(run("xdg-mime default oldplayer.desktop video/x-matroska").status, 0);
  unregister_shell_associations(env, exe);
  notify_associations_changed(env);
  EXPECT_EQ(query("video/x-matroska"), "oldplayer.desktop");
  EXPECT_EQ(query("video/mp4"), "oldplayer.desktop");
  EXPECT_FALSE(fs::exists(config / "app.halvane" / "xdg-defaults"));
}

// Each starting content has to return unchanged after a register and unregister round: no file, an
// empty file, no final newline, comments, spaces around the equals sign, and a list without a
// video entry.
TEST_F(Home, DefaultsFileComesBackByteForByte) {
  const std::optional<std::string> cases[] = {
      std::nullopt,
      "",
      "[Added Associations]\nimage/png=viewer.desktop;",
      "# mine\n[Default Applications]\nvideo/mp4 = old.desktop;\n\n[Added Associations]\nx/y=z.desktop;\n",
      "[Default Applications]\ntext/plain=edit.desktop;",
  };
  Env env = Env::for_user(shipped_groups());
  env.desktop_database_tool.clear();
  for (const auto& initial : cases) {
    // Clears the previous round's file, so the nullopt case really starts without one.
    fs::remove(config / "mimeapps.list");
    if (initial) write_bytes(config / "mimeapps.list", *initial);
    ASSERT_EQ(register_shell_associations(env, exe), std::nullopt);
    notify_associations_changed(env);
    EXPECT_EQ(query("video/mp4"), "app.halvane.desktop") << initial.value_or("<none>");
    unregister_shell_associations(env, exe);
    notify_associations_changed(env);
    // nullopt equals only nullopt here, so an empty file left behind where none existed fails.
    EXPECT_EQ(slurp(config / "mimeapps.list"), initial) << initial.value_or("<none>");
  }
}

TEST(DesktopEntry, ExecArgumentsAreQuotedOnlyWhenNeeded) {
  // A space calls for quotes and a percent sign is doubled without them. In the last case escaping
  // happens twice, once for the quoted argument and once for the entry's string value: a double
  // quote ends up behind two backslashes, and one backslash becomes four.
  struct Case {
    std::string exe, exec;
  } cases[] = {
      {"/opt/halvane/halvane", "/opt/halvane/halvane"},
      {"/opt/My Apps/halvane", "\"/opt/My Apps/halvane\""},
      {"/opt/100%/halvane", "/opt/100%%/halvane"},
      {"/opt/a\"b$c`d\\e/halvane", "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/halvane\""},
  };
  TempDir d;
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_exec_argument(c.exe), c.exec);
    fs::path f = d.path() / "app.halvane.desktop";
    write_bytes(f, desktop_entry_text(c.exe, {"video/mp4", "x-scheme-handler/magnet"}));
    // The expected strings are checked by the real validator too, so a wrong table entry cannot
    // pass by agreeing with the code alone.
    Output v = run("desktop-file-validate " + quote(f.string()));
    EXPECT_EQ(v.status, 0) << c.exe << ": " << v.out;
  }
}

// The check runs one way: each type we claim must be known for that extension, but the database
// may list more.
TEST(DesktopEntry, MediaTypesAgreeWithTheSharedMimeDatabase) {
  // *.ext -> types, as the machine's database has them.
  std::map<std::string, std::set<std::string>> db;
  std::ifstream globs("/usr/share/mime/globs2");
  ASSERT_TRUE(globs) << "shared-mime-info is needed";
  for (std::string line; std::getline(globs, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Fields are weight, type and glob. In 50:video/mp4:*.mp4 the colons are at 2 and 12, giving
    // video/mp4 and *.mp4. Without a third colon the length runs past the end and substr stops at
    // the line's end.
    size_t a = line.find(':'), b = line.find(':', a + 1);
    std::string glob = line.substr(b + 1, line.find(':', b + 1) - b - 1);
    if (glob.starts_with("*.")) db[glob.substr(2)].insert(line.substr(a + 1, b - a - 1));
  }
  for (const auto& group : shipped_groups()) {
    for (const auto& ext : group.ext) {
      auto ours = mime_types_for_extension(ext);
      ASSERT_FALSE(ours.empty()) << ext;
      // Extensions unknown to the machine's database cannot be compared and are passed over, after
      // checking that we have a type for them.
      if (!db.count(ext)) continue;
      for (auto t : ours) {
        if (db[ext].count(std::string(t))) continue;
        ADD_FAILURE() << ext << ": " << t << " is not a type of *." << ext;
      }
    }
  }
  // The lookup ignores letter case and gives the transport stream type alone.
  EXPECT_EQ(mime_types_for_extension("TS"), std::vector<std::string_view>{"video/mp2t"});
}
