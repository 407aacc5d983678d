// The real program updates itself in place from a release server of the
// test's own: the staged files are swapped in and the copy that starts
// afterwards is the new executable (it answers the new version), not the old
// file the running one was renamed to.
#include <map>

#include "tests/src/update/check/release_signing.h"
#include "tests/src/update/files/release_payload.h"
#include "tests/support/loopback_server.h"
#include "tests/support/program_harness.h"
#include "tests/support/x_session.h"

using namespace hv::test;

namespace {

// Once: prepare, then commit, as the update button does.
const char* const update_watch = R"js((async () => {
  if (window.__hvUpdate) return window.__hvUpdate;
  window.__hvUpdate = 'started';
  const hv = window.webkit.messageHandlers.hv;
  const call = (cmd) => hv.postMessage(cmd + '\n{}');
  try {
    window.__hvUpdate = 'prepared ' + await call('update_prepare');
    window.__hvUpdate = 'committed ' + await call('update_commit');
  } catch (e) { window.__hvUpdate = 'failed ' + e; }
  return window.__hvUpdate;
})())js";

}  // namespace

using UpdateSwap = ProgramOnScreen;

TEST_F(UpdateSwap, TheRelaunchedCopyIsTheNewProgram) {
  const fs::path install = t.path() / "app";
  fs::create_directories(install);
  fs::copy_file(program(), install / "halvane");
  std::map<std::string, std::string> files;
  const fs::path lua = program().parent_path() / "lua";
  for (const auto& e : fs::directory_iterator(lua)) {
    fs::create_directories(install / "lua");
    fs::copy_file(e.path(), install / "lua" / e.path().filename());
    files["lua/" + e.path().filename().string()] = read_bytes(e.path());
  }
  const fs::path mark = t.path() / "relaunched.txt";
  files["halvane"] = "#!/bin/sh\necho \"halvane 1.53.0 $*\" >> '" + mark.string() + "'\n";

  SigningKey key;
  const std::string zip = payload("1.53.0", files);
  std::string record;
  LoopbackServer server([&](const HttpRequest& req, Conn& c) {
    if (req.target == "/latest.json") return c.respond(200, record);
    if (req.target == "/p.zip") return c.respond(200, zip);
    c.respond(404, "");
  });
  record = R"({"version":"1.53.0","platforms":{"linux-x86_64-zip":{"url":")" + server.url("/p.zip") +
           R"(","signature":")" + key.signature_setting(zip) + "\"}}}";

  auto [report, log, env] = program_files(t.path(), x.name(), {{"HV_UPDATE_ENDPOINT", server.url("/latest.json")},
      {"HV_UPDATE_PUBKEY", key.key_setting()}, {"HV_TEST_WATCH", update_watch}});
  Proc old_copy({(install / "halvane").string()}, env, log, install);

  // The running copy ends by itself once it has started the new one.
  ASSERT_TRUE(old_copy.wait_exit(std::chrono::seconds(90))) << read_bytes(log);
  EXPECT_TRUE(WIFEXITED(old_copy.status) && WEXITSTATUS(old_copy.status) == 0) << read_bytes(log);
  ASSERT_TRUE(eventually([&] { return fs::exists(mark); }, std::chrono::seconds(20))) << read_bytes(log);
  EXPECT_EQ(read_bytes(mark), "halvane 1.53.0 --after-update=" + std::to_string(old_copy.pid) + "\n");
  EXPECT_EQ(read_bytes(install / "halvane"), files["halvane"]);
  EXPECT_TRUE(fs::exists(install / "halvane.hv-old"));
  EXPECT_FALSE(fs::exists(install / ".update"));
  EXPECT_NE(read_bytes(log).find("[update] swapped 1 file(s), relaunching"), std::string::npos) << read_bytes(log);
}
