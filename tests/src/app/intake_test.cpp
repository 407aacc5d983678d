/*
 * Tests how a launch's arguments and environment are sorted into files, links, flags and switches,
 * and how files wait in PendingOpen until someone takes them. The Intake tests pass text through a
 * function and compare the answer, while the PendingOpen tests drive one object through a
 * sequence, because its answers depend on the calls before. That object gets its announcer and its
 * reader of the launch arguments as callbacks, so a test can count how often each one runs. The
 * service test checks the order of registration and that the registry hands back the very object
 * it was given.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "src/app/intake.h"
#include "src/app/pending_open.h"
#include "src/host/services.h"
#include "src/app/startup.h"
#include "tests/support/temp_dir.h"

using hv::test::TempDir;

namespace fs = std::filesystem;
using namespace hv::app;
using namespace hv::host;

namespace {

}  // namespace

// The scheme matches in upper or lower case, but the question mark must follow the colon directly
// and not even a blank may come first. Nothing has to follow the question mark.
TEST(Intake, MagnetAndWebLinks) {
  EXPECT_TRUE(is_magnet_link("magnet:?xt=urn:btih:abc"));
  EXPECT_TRUE(is_magnet_link("MAGNET:?xt"));
  EXPECT_TRUE(is_magnet_link("magnet:?"));
  EXPECT_FALSE(is_magnet_link("magnet:"));
  EXPECT_FALSE(is_magnet_link("magnet:x?"));
  EXPECT_FALSE(is_magnet_link(" magnet:?"));
  EXPECT_TRUE(is_web_link("HTTPS://Example.org/A"));
  EXPECT_TRUE(is_web_link("http://x"));
  EXPECT_FALSE(is_web_link("ftp://x"));
  EXPECT_FALSE(is_web_link("https:/x"));
}

// An empty `want` means that the argument is dropped. Magnets and the program's own links are
// dropped here because collect_launch_links gathers them.
TEST(Intake, FilterArguments) {
  TempDir dir;
  std::ofstream(dir.path() / "clip.mkv") << "x";
  fs::create_directory(dir.path() / "folder");
  // A file named like the magnet does not turn the magnet into a path.
  std::ofstream(dir.path() / "magnet:?xt=urn:btih:1") << "x";
  std::string abs = (dir.path() / "clip.mkv").string();
  std::string cwd = dir.path().string();
  struct Case {
    std::string arg;
    std::optional<std::string> cwd;
    std::optional<std::string> want;
  } cases[] = {
      {"HTTPS://Example.org/V?x=1", std::nullopt, "HTTPS://Example.org/V?x=1"},  // kept as given
      {"-f", cwd, std::nullopt},
      {"--after-update=12", cwd, std::nullopt},
      {"-clip.mkv", cwd, std::nullopt},
      {abs, std::nullopt, abs},
      {"clip.mkv", cwd, abs},                                // relative to the launch's folder
      {"clip.mkv", std::nullopt, std::nullopt},              // relative with no folder
      {"folder", cwd, (dir.path() / "folder").string()},        // a folder passes too
      {"missing.mkv", cwd, (dir.path() / "missing.mkv").string()},  // kept: its open fails with a message
      {"halvane://open?x", cwd, std::nullopt},
      {"magnet:?xt=urn:btih:1", cwd, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_cli_args(c.arg, c.cwd), c.want) << c.arg;

  // A Linux file name may hold the byte FF, which UTF-8 does not allow. The answer carries U+FFFD
  // (EF BF BD) in its place, so its text differs from the name on disk.
  std::string bad = (dir.path() / "bad\xff.mkv").string();
  std::ofstream(bad) << "x";
  EXPECT_EQ(filter_cli_args(bad, std::nullopt), (dir.path() / "bad\xEF\xBF\xBD.mkv").string());
}

TEST(Intake, LaunchLinksKeepOrderAndCase) {
  std::vector<std::string> args = {"Halvane://x", "halvane://a", "-f", "MAGNET:?xt=1", "/x", "magnet:?xt=2"};
  // Both kinds of link share one list in argument order, and the magnet keeps its capitals.
  EXPECT_EQ(collect_launch_links(args), (std::vector<std::string>{"halvane://a", "MAGNET:?xt=1", "magnet:?xt=2"}));
}

TEST(Intake, FullscreenAndShellFlags) {
  EXPECT_TRUE(has_fullscreen_flag({"/a", "-f"}));
  EXPECT_TRUE(has_fullscreen_flag({"--fs"}));
  EXPECT_TRUE(has_fullscreen_flag({"x", "--fullscreen", "y"}));
  // Flags are compared as whole arguments, case included, so a value after "=" makes a different
  // argument.
  EXPECT_FALSE(has_fullscreen_flag({"-F", "--full", "--FS", "--fullscreen=1"}));

  // Registering wins over unregistering, even when it comes second on the command line.
  EXPECT_EQ(shell_flag({"--unregister-shell", "--register-shell"}), ShellFlag::register_shell);
  EXPECT_EQ(shell_flag({"--unregister-shell"}), ShellFlag::unregister_shell);
  EXPECT_EQ(shell_flag({"--register-shell=1", "--Register-Shell", "--unregister-shell=x"}), ShellFlag::none);
}

TEST(PendingOpen, FirstLaunchFilesComeOnceThenOnlyLaterOnes) {
  TempDir dir;
  std::ofstream(dir.path() / "a.mkv") << "x";
  std::ofstream(dir.path() / "b.mkv") << "x";
  int reads = 0;
  PendingOpen p(false, nullptr, [&] {
    ++reads;
    // The list begins with the program's own path, which is not handed out as a file. The relative
    // "a.mkv" is joined to the folder given beside the list, and "-f" is dropped.
    return PendingOpen::ProcessArgs{{"/usr/bin/halvane", "a.mkv", "-f", "https://x/v"}, dir.path().string()};
  });
  // Appended before the first take, yet it comes out after the files of the launch itself.
  p.append_pending_files({(dir.path() / "b.mkv").string()});
  EXPECT_EQ(p.take_pending_files(),
            (std::vector<std::string>{(dir.path() / "a.mkv").string(), "https://x/v", (dir.path() / "b.mkv").string()}));
  EXPECT_EQ(p.take_pending_files(), std::vector<std::string>{});
  // The second take did not read the launch arguments again, or "a.mkv" would have come back.
  EXPECT_EQ(reads, 1);
}

TEST(PendingOpen, SecondLaunchWithFullscreenAndFileAnnouncesTwiceAndHandsOutOnce) {
  int announced = 0;
  PendingOpen p(false, [&] { ++announced; }, [] { return PendingOpen::ProcessArgs{}; });
  // Before the page is ready nothing is announced, but it waits.
  p.request_fullscreen();
  p.append_pending_files({"/x.mkv"});
  EXPECT_EQ(announced, 0);
  // Two things are waiting, a fullscreen request and a file, but becoming ready announces them
  // together: 0 goes to 1.
  p.open_file_ready();
  EXPECT_EQ(announced, 1);
  p.request_fullscreen();
  p.append_pending_files({"/y.mkv"});
  p.append_pending_files({});  // an empty list does nothing
  // Once the page is ready, the request and the file announce themselves separately: 1 + 1 + 1 =
  // 3.
  EXPECT_EQ(announced, 3);
  EXPECT_TRUE(p.take_fullscreen_request());
  // Two requests were made, but they are kept as one flag, which the first take clears.
  EXPECT_FALSE(p.take_fullscreen_request());
  EXPECT_EQ(p.take_pending_files(), (std::vector<std::string>{"/x.mkv", "/y.mkv"}));
  EXPECT_TRUE(p.take_pending_files().empty());
}

TEST(PendingOpen, ReadyWithNothingWaitingStaysQuiet) {
  int announced = 0;
  PendingOpen quiet(false, [&] { ++announced; }, nullptr);
  quiet.open_file_ready();
  EXPECT_EQ(announced, 0);
  // The first argument starts the object with a fullscreen request waiting, so there is something
  // to announce without any file.
  PendingOpen fs_at_start(true, [&] { ++announced; }, nullptr);
  fs_at_start.open_file_ready();
  EXPECT_EQ(announced, 1);
}

TEST(PendingOpen, LaunchMagnetIsAnsweredOnce) {
  std::vector<std::string> args = {"/bin/halvane", "magnet:", "MAGNET:?xt=first", "magnet:?xt=second"};
  EXPECT_EQ(take_launch_magnet(args), "MAGNET:?xt=first");
  // The list still offers a second magnet, but the launch gets one answer, not one for each
  // magnet.
  EXPECT_EQ(take_launch_magnet(args), std::nullopt);
}

TEST(PendingOpen, OwnLinksOfTheLaunchAreListed) {
  std::vector<std::string> args = {"halvane://join/ABC123", "/v/a.mkv", "halvane://join/XYZ987", "magnet:?xt=x"};
  // The first entry stands where the program's path does, so it is not listed although it looks
  // like a link.
  EXPECT_EQ(hv::host::launch_own_links(args), (std::vector<std::string>{"halvane://join/XYZ987"}));
}

TEST(Services, RegisteredInOrderWithTheirStartingContents) {
  ServiceRegistry reg;
  auto pending = std::make_shared<PendingOpen>(true, nullptr, nullptr);
  register_services(reg, pending);
  // The whole order is compared, so adding or moving a registration means changing this list too.
  std::vector<std::type_index> want = {typeid(StepState),      typeid(ThumbState),  typeid(OpenRequests),
                                       typeid(TorrentService), typeid(CastService), typeid(DlnaService)};
  EXPECT_EQ(reg.order(), want);
  EXPECT_EQ(reg.get<OpenRequests>(), pending.get());
  EXPECT_TRUE(pending->fullscreen_waiting());
  EXPECT_EQ(reg.get<StepState>()->shared().slot, nullptr);
  ThumbState* thumbs = reg.get<ThumbState>();
  EXPECT_EQ(thumbs->session->data.interval, 5.0);
  EXPECT_EQ(thumbs->session->data.duration, 0.0);
  EXPECT_TRUE(thumbs->session->data.source.empty());
  EXPECT_EQ(*thumbs->generation, 0u);
  EXPECT_EQ(reg.get<TorrentService>()->service, nullptr);
  EXPECT_EQ(reg.get<CastService>()->session, nullptr);
  EXPECT_EQ(reg.get<DlnaService>()->session, nullptr);
  // The death test runs the call in a child process, so the abort does not end this one. A
  // CastService is already registered, which makes this the second of its type.
  EXPECT_DEATH(reg.manage(std::make_shared<CastService>()), "registered twice");
}

TEST(Setup, EnvironmentSwitches) {
  // Static, because a lambda can become a plain function pointer only if it captures nothing.
  static std::map<std::string, std::string> env;
  auto lookup = +[](const char* name) -> const char* {
    auto it = env.find(name);
    // Null for an unset name and "" for an empty value must stay apart, since the probe switch
    // goes by presence.
    return it == env.end() ? nullptr : it->second.c_str();
  };
  env = {{"HV_DLNA_PROBE", ""}, {"HV_DLNA_TARGET", "t"}, {"HV_SHELL_HANDLER", "ON"}};
  SetupSwitches s = read_setup_switches(lookup);
  EXPECT_TRUE(s.dlna_probe);  // even empty
  EXPECT_FALSE(s.dlna_play);
  EXPECT_FALSE(s.dlna_target);  // read only with HV_DLNA_PLAY
  EXPECT_EQ(s.shell_handler, "ON");
  // The value is passed on as written, and only the exact lower-case "on" turns the handler on.
  EXPECT_FALSE(shell_handler_on(*s.shell_handler));
  EXPECT_TRUE(shell_handler_on("on"));
  for (const char* v : {"1", "true", "On", ""}) EXPECT_FALSE(shell_handler_on(v));
  env = {{"HV_DLNA_PLAY", "/v.mkv"}, {"HV_DLNA_TARGET", "Room"}};
  s = read_setup_switches(lookup);
  EXPECT_FALSE(s.dlna_probe);
  EXPECT_EQ(s.dlna_play, "/v.mkv");
  EXPECT_EQ(s.dlna_target, "Room");
  EXPECT_FALSE(s.shell_handler);
  // Values that are not UTF-8 count as unset.
  env = {{"HV_DLNA_PROBE", "\xff"}, {"HV_DLNA_PLAY", "/v\xe9.mkv"}};
  s = read_setup_switches(lookup);
  EXPECT_FALSE(s.dlna_probe);
  EXPECT_FALSE(s.dlna_play);
  env = {{"HV_DLNA_PLAY", "/v.mkv"}, {"HV_DLNA_TARGET", "10.0.0.\xc0"}};
  s = read_setup_switches(lookup);
  EXPECT_EQ(s.dlna_play, "/v.mkv");
  // A target that is not UTF-8 is dropped by itself and leaves the play switch standing.
  EXPECT_FALSE(s.dlna_target);
}
