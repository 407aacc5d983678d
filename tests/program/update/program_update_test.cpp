// The real program, copied into a folder of its own, finds a newer version
// on a signed release server on loopback, shows it in the title bar, and a
// click installs it in place: the payload is checked, staged and swapped in,
// and the program starts again from its folder.
#include <dirent.h>

#include "tests/src/update/check/release_signing.h"
#include "tests/src/update/files/release_payload.h"
#include "tests/support/loopback_server.h"
#include "tests/support/program_harness.h"
#include "tests/support/x_session.h"
#include "tests/support/x_pointer.h"

using namespace hv::test;

namespace {

// Where the page shows its update control, if it does.
const char* const update_watch = R"js((() => {
  const b = document.querySelector('.bar-btn.update');
  if (!b) return { button: null };
  const r = b.getBoundingClientRect();
  return { button: [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)], label: b.textContent };
})())js";

// Processes started from `exe` other than `not`, by id.
std::vector<pid_t> copies_of(const fs::path& exe, pid_t not_pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe && std::stoi(name) != not_pid) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

using ProgramUpdate = ProgramOnScreen;

TEST_F(ProgramUpdate, ANewerReleaseIsInstalledInPlaceAndTheProgramStartsAgain) {
  // A copy of its own: the update swaps files beside the executable.
  const fs::path app = t.path() / "app";
  const fs::path exe = fs::canonical(copy_program(app));

  SigningKey key;
  // An existing file changes; a new one would need the installer.
  const std::string note = "# Third-party notices of 1.53.0\n";
  const std::string zip = payload("1.53.0", {{"THIRD-PARTY-NOTICES.md", note}});
  LoopbackServer server([&](const HttpRequest& req, Conn& c) {
    if (req.target == "/latest.json")
      return c.respond(200, "{\"version\":\"1.53.0\",\"notes\":\"Faster start\",\"platforms\":{\"linux-x86_64-zip\":{\"url\":\"" +
                                server.url("/p.zip") + "\",\"signature\":\"" + key.signature_setting(zip) + "\"}}}");
    if (req.target == "/p.zip") return c.respond(200, zip);
    c.respond(404, "");
  });

  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_TEST_WATCH", update_watch},
      {"HV_UPDATE_ENDPOINT", server.url("/latest.json")}, {"HV_UPDATE_PUBKEY", key.key_setting()}});
  Proc first({exe.string()}, env, log);
  auto win = shown_window(x, report, first.pid);
  ASSERT_TRUE(win) << read_bytes(log);

  // The offer comes 3 s after the page starts.
  json offer;
  ASSERT_TRUE(wait_for(report, [&](const json& j) {
    if (j.value("event", "") != "watch" || !j["value"]["button"].is_array()) return false;
    offer = j["value"];
    return true;
  }, std::chrono::seconds(30))) << read_bytes(log);
  EXPECT_EQ(offer["label"], "Update 1.53.0");
  const fs::path shots = artifacts("update");
  Pointer ptr(x, *win, shots);
  ptr.shot("1-offer");
  ptr.click(offer["button"][0].get<int>(), offer["button"][1].get<int>());

  // Staged, swapped, and this copy ends so that the new one takes over.
  ASSERT_TRUE(first.wait_exit(std::chrono::seconds(60))) << read_bytes(log);
  EXPECT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << read_bytes(log);
  EXPECT_EQ(read_bytes(app / "THIRD-PARTY-NOTICES.md"), note);
  EXPECT_FALSE(fs::exists(app / ".update" / "swap.txt"));
  std::vector<pid_t> next;
  ASSERT_TRUE(eventually([&] { return !(next = copies_of(exe, first.pid)).empty(); }, std::chrono::seconds(20)))
      << read_bytes(log);
  const std::string cmdline = read_bytes(fs::path("/proc") / std::to_string(next[0]) / "cmdline");
  EXPECT_NE(cmdline.find("--after-update=" + std::to_string(first.pid)), std::string::npos) << cmdline;
  // The new copy shows its window again.
  EXPECT_TRUE(eventually([&] { return find_x_window(x.dpy(), next[0], "Halvane").has_value(); }, std::chrono::seconds(30)))
      << read_bytes(log);
  for (pid_t p : next) ::kill(p, SIGKILL);
}

// A second launch that only hands its file over leaves the update files
// alone: only the copy that keeps running finishes or clears an update (the
// update lock is per process, so the second copy could remove `.update` in
// the middle of the running one's commit).
TEST_F(ProgramUpdate, ASecondLaunchThatHandsOverLeavesTheUpdateFilesAlone) {
  const fs::path app = t.path() / "app";
  const fs::path exe = fs::canonical(copy_program(app));
  // The running copy's own clean-up at its start takes this leftover.
  write_bytes(app / "before.so.hv-old", "old");
  auto [report, log, env] = program_files(t.path(), x.name());
  Proc first({exe.string()}, env, log);
  ASSERT_TRUE(shown_window(x, report, first.pid)) << read_bytes(log);
  ASSERT_TRUE(eventually([&] { return !fs::exists(app / "before.so.hv-old"); })) << read_bytes(log);

  // Then a commit's staging folder and an old file appear, as while the
  // running copy updates, and a second launch hands a file over.
  write_bytes(app / ".update" / "swap.txt", "THIRD-PARTY-NOTICES.md\n");
  write_bytes(app / ".update" / "THIRD-PARTY-NOTICES.md", "new notices\n");
  write_bytes(app / "during.so.hv-old", "old");
  const fs::path clip = t.path() / "clip.mkv";
  write_bytes(clip, "x");
  const fs::path second_log = t.path() / "second.log";
  Proc second({exe.string(), clip.string()}, env, second_log);
  ASSERT_TRUE(second.wait_exit(std::chrono::seconds(60))) << read_bytes(second_log);
  EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << read_bytes(second_log);
  EXPECT_EQ(read_bytes(app / ".update" / "swap.txt"), "THIRD-PARTY-NOTICES.md\n");
  EXPECT_EQ(read_bytes(app / ".update" / "THIRD-PARTY-NOTICES.md"), "new notices\n");
  EXPECT_TRUE(fs::exists(app / "during.so.hv-old"));
  EXPECT_EQ(read_bytes(second_log).find("[update]"), std::string::npos) << read_bytes(second_log);
}
