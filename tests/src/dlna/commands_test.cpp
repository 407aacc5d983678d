// The DLNA commands and cast_diagnose through the real dispatcher, with no
// renderer anywhere: what the interface gets before anything is selected.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "src/commands/dispatch.h"
#include "src/host/services.h"
#include "src/host/open_requests.h"
#include "tests/support/home.h"

namespace {

using hv::commands::Call;
using hv::commands::Env;
using hv::commands::Reply;

// Sends commands by name with JSON arguments through the dispatcher and compares the reply bodies
// as text, so key order, number form and error wording all count. Each test builds its own
// registry of services, and a helper turns the dispatcher's callback into a blocking result. The
// first test runs a table of commands while no device is connected. The second connects a device
// whose port nobody answers on and goes on through status, control, discovery and disconnect; the
// order matters there, since the replies depend on the connection made first.
struct World {
  hv::test::ProcessHome home;
  // Declared after home, so the registry is destroyed first, while the home still exists.
  hv::host::ServiceRegistry registry;
  World() { hv::host::register_services(registry, nullptr); }
};

Reply call(World& w, const std::string& name, const std::string& args = "{}") {
  // The callback holds its own reference to the promise, so set_value can finish on another thread
  // even after the waiting thread has woken up and returned.
  auto p = std::make_shared<std::promise<Reply>>();
  auto f = p->get_future();
  bool handled = hv::commands::app_invoke_handler(Call{name, args, false, Env{&w.registry, "main", true}},
                                                  [p](Reply r) { p->set_value(std::move(r)); });
  EXPECT_TRUE(handled) << name;
  EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
  return f.get();
}

}  // namespace

TEST(DlnaCommands, AnswersWithNothingSelected) {
  World w;
  // The two load rows show that the connection is checked before the path: a missing file still
  // gives "not connected". The cast_diagnose rows stop after one failed address check, because a
  // host name and an octet of 300 are not IPv4 addresses.
  struct Case {
    const char* name;
    const char* args;
    Reply::Kind kind;
    const char* body;
  } cases[] = {
      {"dlna_status", "{}", Reply::Kind::Json,
       R"({"state":"idle","error":null,"time":0.0,"duration":0.0,"volume":0.0,"muted":false,"volume_known":false,"volume_fixed":false,"fetches":0,"device":null})"},
      {"dlna_devices", "{}", Reply::Kind::Json, "[]"},
      {"dlna_discover_stop", "{}", Reply::Kind::Json, "null"},
      {"dlna_disconnect", "{}", Reply::Kind::Json, "0.0"},
      {"dlna_control", R"({"action":"pause","value":null})", Reply::Kind::Error, "not connected"},
      {"dlna_load", R"({"path":"/nonexistent.mkv","position":0,"title":null,"hidden":false,"subtitle":null})",
       Reply::Kind::Error, "not connected"},
      {"dlna_load_url",
       R"({"url":"http://10.0.0.1/x.mp4","mime":"video/mp4","size":0,"duration":0,"position":0,"title":null,"subtitle":null})",
       Reply::Kind::Error, "not connected"},
      {"cast_diagnose", R"({"ip":"tv.local","castPort":null,"dlnaLocation":null})", Reply::Kind::Json,
       R"([{"id":"address","state":"fail","detail":"tv.local"}])"},
      {"cast_diagnose", R"({"ip":"10.0.0.300","castPort":8009,"dlnaLocation":null})", Reply::Kind::Json,
       R"([{"id":"address","state":"fail","detail":"10.0.0.300"}])"},
  };
  for (const auto& c : cases) {
    Reply r = call(w, c.name, c.args);
    EXPECT_EQ(r.kind, c.kind) << c.name << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST(DlnaCommands, ConnectThenStatusAndDiscoveryHints) {
  World w;
  Reply r = call(w, "dlna_connect",
                 R"({"device":{"id":"u","name":"Den TV","model":"M","ip":"127.0.0.1","control_url":"http://127.0.0.1:9/avt","rendering_url":null,"mimes":[]}})");
  EXPECT_EQ(r.body, "null");
  r = call(w, "dlna_status");
  EXPECT_NE(r.body.find(R"("state":"connecting")"), std::string::npos) << r.body;
  // The trailing comma closes the number, so 1.05 would not match. The device has no rendering
  // URL, hence the fixed full volume here and the refused volume action below.
  EXPECT_NE(r.body.find(R"("volume":1.0,)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("volume_fixed":true)"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("device":"Den TV")"), std::string::npos) << r.body;
  EXPECT_EQ(call(w, "dlna_control", R"({"action":"volume","value":0.5})").body, "device has no volume control");
  // Action names are compared with case: "pause" is known in the test above, "Play" is not.
  EXPECT_EQ(call(w, "dlna_control", R"({"action":"Play","value":null})").body, "unknown action Play");
  // The path exists but is a directory, and it gets the same answer as a missing file.
  EXPECT_EQ(call(w, "dlna_load", R"({"path":"/","position":0,"title":null,"hidden":false,"subtitle":null})").body,
            "no such file");
  // Hints that are no IPv4 address do not make the start fail, and a second start without a stop
  // between is accepted too.
  EXPECT_EQ(call(w, "dlna_discover_start", R"({"hints":["10.0.0.2","tv.local","fe80::1","1.2.3"]})").body, "null");
  EXPECT_EQ(call(w, "dlna_discover_start", R"({"hints":null})").body, "null");
  EXPECT_EQ(call(w, "dlna_discover_stop").body, "null");
  EXPECT_EQ(call(w, "dlna_devices").body, "[]");
  EXPECT_EQ(call(w, "dlna_disconnect").body, "0.0");  // Stop to a port nobody answers; the stored position
  EXPECT_NE(call(w, "dlna_status").body.find(R"("state":"idle")"), std::string::npos);
}
