/*
 * Checks the registry side of registration against a store in a temporary directory. Tests seed
 * values that other programs or copies would have left, register an executable path, and read the
 * layout back; removal must then restore the earlier state without touching what others own.
 * Further tests cover the startup refresh, the URL scheme switch and its environment variable.
 * Register and switch calls return an optional message, so nullopt means success.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fs/atomic_file.h"
#include "tests/src/shell/fixture.h"

using namespace hv::shell;
using namespace hv::shell::test;
namespace fs = std::filesystem;

namespace {

const std::string kExe = "/opt/halvane/halvane";
// The stored form of an open command: the quoted executable, then the quoted %1 placeholder.
// Ownership of a class is judged by such a command, so tests seed this exact form.
const std::string kCmd = "\"/opt/halvane/halvane\" \"%1\"";

std::string slurp(const fs::path& p) {
  std::string s;
  // The error is dropped here, so an unreadable file gives an empty string, unlike the slurp of
  // the desktop fixture.
  hv::fs::read_file(p, s);
  return s;
}

class Registration : public ::testing::Test {
 protected:
  TempDir dir;
  // Needs dir to be constructed first, and is destroyed before it.
  Env env = env_in(dir.path());
};

}  // namespace

TEST_F(Registration, WritesTheLayoutAndRemovalRestoresTheOtherProgramsDefault) {
  set(env, "Software\\Classes\\.mp4", "", "OtherPlayer.mp4");
  ASSERT_EQ(register_shell_associations(env, kExe), std::nullopt);

  // The .mp4 rows show a takeover: the default OtherPlayer.mp4 moves to the value
  // Halvane.mp4_backup and Halvane.mp4 takes its place. The .mkv key had no default, so its backup
  // is an empty string, which removal reads as "delete" and not as "restore".
  struct Case {
    std::string key, name, data;
  } cases[] = {
      {"Software\\Classes\\Halvane.mp4", "", "MP4 video file"},
      {"Software\\Classes\\Halvane.mp4\\DefaultIcon", "", kExe + ",0"},
      {"Software\\Classes\\Halvane.mp4\\shell", "", "open"},
      {"Software\\Classes\\Halvane.mp4\\shell\\open", "", "Open with Halvane"},
      {"Software\\Classes\\Halvane.mp4\\shell\\open\\command", "", kCmd},
      {"Software\\Classes\\.mp4\\OpenWithProgids", "Halvane.mp4", ""},
      {"Software\\Classes\\.mp4", "Halvane.mp4_backup", "OtherPlayer.mp4"},
      {"Software\\Classes\\.mp4", "", "Halvane.mp4"},
      {"Software\\Classes\\.mkv", "Halvane.mkv_backup", ""},
      {"Software\\Classes\\Halvane.mp3", "", "MP3 audio file"},
      {"Software\\Classes\\.mp3\\OpenWithProgids", "Halvane.mp3", ""},
      {"Software\\Halvane\\Capabilities", "ApplicationName", "Halvane"},
      {"Software\\Halvane\\Capabilities", "ApplicationDescription", "Halvane"},
      {"Software\\Halvane\\Capabilities\\FileAssociations", ".mp4", "Halvane.mp4"},
      {"Software\\Halvane\\Capabilities\\FileAssociations", ".mp3", "Halvane.mp3"},
      {"Software\\Halvane\\Capabilities\\URLAssociations", "magnet", "Halvane.Magnet"},
      {"Software\\Classes\\Halvane.Magnet", "", "Magnet link"},
      {"Software\\Classes\\Halvane.Magnet\\shell\\open\\command", "", kCmd},
      {"Software\\RegisteredApplications", "Halvane", "Software\\Halvane\\Capabilities"},
      {"Software\\Halvane\\Associations", kExe, "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(value(env, c.key, c.name), c.data) << c.key << " / " << c.name;
  // Audio files are only offered, never taken over.
  EXPECT_EQ(value(env, "Software\\Classes\\.mp3"), std::nullopt);
  // With no takeover there is nothing to restore, so no backup value may appear either.
  EXPECT_EQ(value(env, "Software\\Classes\\.mp3", "Halvane.mp3_backup"), std::nullopt);

  // A second run changes nothing at all.
  const std::string before = slurp(dir.path() / "config" / "registry");
  // By now the default of .mp4 is Halvane.mp4. Backing that up again would lose OtherPlayer.mp4,
  // and the byte comparison would show it.
  ASSERT_EQ(register_shell_associations(env, kExe), std::nullopt);
  EXPECT_EQ(slurp(dir.path() / "config" / "registry"), before);

  set(env, "Software\\Halvane\\Associations", "/other/copy", "3");
  // Removal is per executable path: the marker of kExe goes, while the one just set for
  // /other/copy has to survive.
  unregister_shell_associations(env, kExe);
  EXPECT_EQ(value(env, "Software\\Classes\\.mp4"), "OtherPlayer.mp4");
  EXPECT_EQ(value(env, "Software\\Classes\\.mp4", "Halvane.mp4_backup"), std::nullopt);
  EXPECT_EQ(value(env, "Software\\Classes\\.mp4\\OpenWithProgids", "Halvane.mp4"), std::nullopt);
  EXPECT_EQ(value(env, "Software\\Classes\\.mkv"), std::nullopt);  // an empty backup deletes our default
  EXPECT_FALSE(key_exists(env, "Software\\Classes\\Halvane.mp4"));
  EXPECT_FALSE(key_exists(env, "Software\\Classes\\Halvane.Magnet"));
  EXPECT_FALSE(key_exists(env, "Software\\Halvane\\Capabilities"));
  EXPECT_EQ(value(env, "Software\\RegisteredApplications", "Halvane"), std::nullopt);
  EXPECT_EQ(value(env, "Software\\Halvane\\Associations", kExe), std::nullopt);
  EXPECT_EQ(value(env, "Software\\Halvane\\Associations", "/other/copy"), "3");
}

// "Video" is a class that an installer may have put on extensions, with the earlier default in
// Video_backup. Registration must look through it: .mkv backs up Other.mkv and not Video, while
// .avi has no Video_backup and gets an empty backup. An own class, as on .webm, also counts as no
// earlier default, whatever its letter case.
TEST_F(Registration, InstallerVideoClassBackupsAndRelease) {
  set(env, "Software\\Classes\\.mkv", "", "Video");
  set(env, "Software\\Classes\\.mkv", "Video_backup", "Other.mkv");
  set(env, "Software\\Classes\\.avi", "", "Video");
  set(env, "Software\\Classes\\.webm", "", "halvane.webm.old");  // an own class in other case
  set(env, "Software\\Classes\\Video\\shell\\open\\command", "", "\"/OPT/HALVANE/HALVANE\" \"%1\"");
  set(env, "Software\\Classes\\Video", "hv-previous-command", "\"/usr/bin/old\" \"%1\"");
  // The command under Video differs from kExe in letter case alone and is still recognised as this
  // program's.
  ASSERT_EQ(register_shell_associations(env, kExe), std::nullopt);
  EXPECT_EQ(value(env, "Software\\Classes\\.mkv", "Halvane.mkv_backup"), "Other.mkv");
  EXPECT_EQ(value(env, "Software\\Classes\\.avi", "Halvane.avi_backup"), "");
  EXPECT_EQ(value(env, "Software\\Classes\\.webm", "Halvane.webm_backup"), "");
  // The installer's class is given back to the command it replaced.
  EXPECT_EQ(value(env, "Software\\Classes\\Video\\shell\\open\\command"), "\"/usr/bin/old\" \"%1\"");
  EXPECT_EQ(value(env, "Software\\Classes\\Video", "hv-previous-command"), std::nullopt);

  unregister_shell_associations(env, kExe);
  // The value restored is the one from before the installer, so Video does not return.
  EXPECT_EQ(value(env, "Software\\Classes\\.mkv"), "Other.mkv");
  EXPECT_EQ(value(env, "Software\\Classes\\.avi"), std::nullopt);

  // Without a previous command the installer's class goes entirely.
  set(env, "Software\\Classes\\Video\\shell\\open\\command", "", kCmd);
  ASSERT_EQ(register_shell_associations(env, kExe), std::nullopt);
  EXPECT_FALSE(key_exists(env, "Software\\Classes\\Video"));
}

// Follows one class through three copies of the program and a foreign change. hv-previous-command
// holds the command to give back on removal, and once it is filled a later copy must not replace
// it.
TEST_F(Registration, ForeignAndOlderCommandsAreKept) {
  // Another copy registered first: its command is kept and given back.
  ASSERT_EQ(register_shell_associations(env, "/old/halvane"), std::nullopt);
  ASSERT_EQ(register_shell_associations(env, kExe), std::nullopt);
  EXPECT_EQ(value(env, "Software\\Classes\\Halvane.mp4", "hv-previous-command"), "\"/old/halvane\" \"%1\"");
  // The command being replaced now is that of kExe, yet the kept one stays /old/halvane.
  ASSERT_EQ(register_shell_associations(env, "/third/halvane"), std::nullopt);
  EXPECT_EQ(value(env, "Software\\Classes\\Halvane.mp4", "hv-previous-command"), "\"/old/halvane\" \"%1\"");

  // Another program changed the mp4 class: removal leaves it and .mp4 alone.
  set(env, "Software\\Classes\\Halvane.mp4\\shell\\open\\command", "", "\"/usr/bin/intruder\" \"%1\"");
  // The mp4 command no longer names /third/halvane, so the class, its default, its backup and its
  // OpenWithProgids entry all stay. The backup is "" because .mp4 had no default at the first
  // registration.
  unregister_shell_associations(env, "/third/halvane");
  EXPECT_EQ(value(env, "Software\\Classes\\Halvane.mp4\\shell\\open\\command"), "\"/usr/bin/intruder\" \"%1\"");
  EXPECT_EQ(value(env, "Software\\Classes\\.mp4"), "Halvane.mp4");
  EXPECT_EQ(value(env, "Software\\Classes\\.mp4", "Halvane.mp4_backup"), "");
  EXPECT_EQ(value(env, "Software\\Classes\\.mp4\\OpenWithProgids", "Halvane.mp4"), "");
  // The others were restored to the older copy's command, so the capabilities stay.
  EXPECT_EQ(value(env, "Software\\Classes\\Halvane.mkv\\shell\\open\\command"), "\"/old/halvane\" \"%1\"");
  // Giving the command back uses up the kept value.
  EXPECT_EQ(value(env, "Software\\Classes\\Halvane.mkv", "hv-previous-command"), std::nullopt);
  EXPECT_TRUE(key_exists(env, "Software\\Halvane\\Capabilities"));
  EXPECT_EQ(value(env, "Software\\RegisteredApplications", "Halvane"), "Software\\Halvane\\Capabilities");
  // The marker of the removed copy goes even though the capabilities remain.
  EXPECT_EQ(value(env, "Software\\Halvane\\Associations", "/third/halvane"), std::nullopt);
}

// Without a description the type is named "XYZ file"; with one, the upper-case extension is
// followed by the description in lower case, so "Odd Kind" gives "ABC odd kind". Class names use
// the extension in lower case.
TEST_F(Registration, GroupDescriptionsAndRanks) {
  // "alternate" does not match "Alternate", so the first group takes over its default and the
  // second is just offered.
  env.groups = {{{"XYZ"}, std::nullopt, "alternate"}, {{"abc"}, "Odd Kind", "Alternate"}};
  ASSERT_EQ(register_shell_associations(env, kExe), std::nullopt);
  EXPECT_EQ(value(env, "Software\\Classes\\Halvane.xyz"), "XYZ file");
  EXPECT_EQ(value(env, "Software\\Classes\\.XYZ"), "Halvane.xyz");  // rank is case-sensitive
  EXPECT_EQ(value(env, "Software\\Classes\\Halvane.abc"), "ABC odd kind");
  EXPECT_EQ(value(env, "Software\\Classes\\.abc"), std::nullopt);
}

TEST_F(Registration, FailuresNameWhatFailed) {
  // A regular file stands where the store needs a directory, so opening the store passes but
  // writing to it fails.
  std::ofstream(dir.path() / "blocker") << "x";
  env.registry = hv::registry::Store::open(dir.path() / "blocker" / "registry");
  auto e = register_shell_associations(env, kExe);
  ASSERT_TRUE(e);
  // The message starts with the key that could not be written; the handler switch names its own
  // step instead.
  EXPECT_TRUE(e->starts_with("Software\\Halvane\\Capabilities: ")) << *e;
  EXPECT_TRUE(shell_handler_set(env, kExe, true)->starts_with("the protocol: "));
  // A store that cannot be read counts as "not the handler" and raises no error.
  EXPECT_FALSE(shell_handler_state(env, kExe));
}

// The refresh registers when the copy is installed and has no marker, when its marker is older
// than the current scheme, or when the installer's class names it. In other cases it must write
// nothing and print nothing.
TEST_F(Registration, StartupRefresh) {
  auto refresh = [&](bool installed) {
    ::testing::internal::CaptureStderr();
    // The installed state is passed as a callable, so each case can choose its answer.
    refresh_shell_registration(env, kExe, [&] { return installed; });
    return ::testing::internal::GetCapturedStderr();
  };
  env.desktop_database_tool.clear();
  // A portable copy that never registered stays unregistered.
  EXPECT_EQ(refresh(false), "");
  EXPECT_FALSE(key_exists(env, "Software\\Halvane\\Capabilities"));
  // An installed copy registers.
  EXPECT_EQ(refresh(true), "[shell] registration brought up to scheme 3\n");
  EXPECT_EQ(value(env, "Software\\Halvane\\Associations", kExe), "3");
  // Up to date: nothing, silently.
  EXPECT_EQ(refresh(true), "");
  // An older layout is brought up to date, installed or not.
  set(env, "Software\\Halvane\\Associations", kExe, "2");
  // The marker 2 is below scheme 3, which is enough even though this copy reports itself as not
  // installed.
  EXPECT_EQ(refresh(false), "[shell] registration brought up to scheme 3\n");
  EXPECT_EQ(value(env, "Software\\Halvane\\Associations", kExe), "3");
  // A missing marker with the installer's class naming this copy.
  TempDir other;
  // A fresh store drops the marker written above, so the Video command is the sole sign that this
  // copy was registered.
  env = env_in(other.path());
  env.desktop_database_tool.clear();
  set(env, "Software\\Classes\\Video\\shell\\open\\command", "", kCmd);
  EXPECT_EQ(refresh(false), "[shell] registration brought up to scheme 3\n");
  // The refresh never registers the URL scheme.
  EXPECT_FALSE(key_exists(env, "Software\\Classes\\halvane"));
}

// Switching on writes the scheme class and the file associations together; switching off removes
// both. The state is true just for the path named in the scheme's open command.
TEST_F(Registration, HandlerSwitchAndState) {
  env.desktop_database_tool.clear();
  EXPECT_FALSE(shell_handler_state(env, kExe));
  ASSERT_EQ(shell_handler_set(env, kExe, true), std::nullopt);
  EXPECT_EQ(value(env, "Software\\Classes\\halvane"), "URL:app.halvane protocol");
  EXPECT_EQ(value(env, "Software\\Classes\\halvane", "URL Protocol"), "");
  EXPECT_EQ(value(env, "Software\\Classes\\halvane\\shell\\open\\command"), kCmd);
  EXPECT_EQ(value(env, "Software\\Halvane\\Associations", kExe), "3");
  EXPECT_TRUE(shell_handler_state(env, kExe));
  EXPECT_FALSE(shell_handler_state(env, "/other/halvane"));

  // The scheme class of the machine goes too.
  set(env, "Software\\Classes\\halvane\\shell\\open\\command", "", "\"/other/halvane\" \"%1\"");
  // The command now names another copy, so the state turns false although the class exists.
  EXPECT_FALSE(shell_handler_state(env, kExe));
  hv::registry::Key machine;
  ASSERT_FALSE(env.registry->create_key(hv::registry::Hive::local_machine, "Software\\Classes\\halvane", machine));
  // Switching off deletes the scheme class even though its command names /other/halvane.
  ASSERT_EQ(shell_handler_set(env, kExe, false), std::nullopt);
  EXPECT_FALSE(key_exists(env, "Software\\Classes\\halvane"));
  EXPECT_FALSE(key_exists(env, "Software\\Classes\\Halvane.mp4"));
  // An unequal empty error code means that opening the key failed, so the machine's class is gone.
  EXPECT_NE(env.registry->open_key(hv::registry::Hive::local_machine, "Software\\Classes\\halvane",
                                   hv::registry::Access::read, machine),
            std::error_code());
  EXPECT_FALSE(shell_handler_state(env, kExe));
}

// Only the exact text "on" among these values switches the handler on. "ON" and "1" switch it off,
// and the log line repeats the value as given, not the resulting state.
TEST_F(Registration, HandlerSwitchFromTheEnvironment) {
  env.desktop_database_tool.clear();
  auto run = [&](const char* v) {
    ::setenv("HV_SHELL_HANDLER", v, 1);
    ::testing::internal::CaptureStderr();
    // The running test binary stands in for the program.
    shell_handler_from_environment(env);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string self = *current_exe_string();
  EXPECT_EQ(run("on"), "[shell] handler set to on by HV_SHELL_HANDLER\n");
  EXPECT_TRUE(shell_handler_state(env, self));
  EXPECT_EQ(run("ON"), "[shell] handler set to ON by HV_SHELL_HANDLER\n");
  EXPECT_FALSE(shell_handler_state(env, self));
  // Switched on again first, so that the next call with "1" has something to switch off.
  EXPECT_EQ(run("on"), "[shell] handler set to on by HV_SHELL_HANDLER\n");
  EXPECT_EQ(run("1"), "[shell] handler set to 1 by HV_SHELL_HANDLER\n");
  EXPECT_FALSE(shell_handler_state(env, self));
  ::unsetenv("HV_SHELL_HANDLER");
  ::testing::internal::CaptureStderr();
  // With the variable unset the call must stay silent.
  shell_handler_from_environment(env);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Associations, UsableGroupsDropEmptyOnesAndLogFailures) {
  AssociationReading ok{{{{}, "Empty", std::nullopt}, {{"mp4"}, std::nullopt, std::nullopt}}, std::nullopt};
  auto groups = usable_groups(ok);
  // The group without extensions is dropped and the mp4 one kept, so one of two remains.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].ext, std::vector<std::string>{"mp4"});
  ::testing::internal::CaptureStderr();
  // A failed reading gives no groups and one log line with the reason, not an error to the caller.
  EXPECT_TRUE(usable_groups({{}, "missing field `bundle`"}).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[shell] cannot read the file associations: missing field `bundle`\n");
}

TEST(Associations, CurrentExeIsThisBinary) {
  auto exe = current_exe_string();
  ASSERT_TRUE(exe.ok());
  // equivalent compares the files themselves, so a differently spelled path to the same binary
  // passes.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}
