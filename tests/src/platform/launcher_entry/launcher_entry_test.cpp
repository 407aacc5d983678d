// The taskbar progress as the docks read it: the launcher-entry signal on a
// session bus of the test's own (dbus-daemon), received by a listener on
// that bus; and the sender outliving the bus and finding the next one.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/launcher_entry/launcher_entry.h"
#include "tests/support/program_harness.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

using namespace hv::test;
using hv::launcher_entry::Progress;

namespace {

struct Update {
  std::string uri;
  std::optional<double> progress;
  std::optional<bool> visible, urgent;
};

// A session bus of the test's own at a fixed socket. It prints its address
// once it takes connections (the socket file shows before that).
class Bus {
 public:
  explicit Bus(const std::filesystem::path& socket) : address_("unix:path=" + socket.string()) {
    std::filesystem::remove(socket);
    static int made = 0;
    const std::string log = socket.string() + "." + std::to_string(++made) + ".log";
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + address_},
        ChildOptions{{}, log, false});
    up_ = eventually([&] { return read_bytes(log).find(address_) != std::string::npos; }, std::chrono::seconds(10));
  }
  bool up() const { return up_; }
  const std::string& address() const { return address_; }
  void stop() { daemon_.reset(); }

 private:
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  bool up_ = false;
};

// Listens for the signal on the bus, as a dock does.
class Listener {
 public:
  explicit Listener(const std::string& address) {
    GError* err = nullptr;
    c_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (c_ == nullptr) {
      error_ = err ? err->message : "no connection";
      g_clear_error(&err);
      return;
    }
    g_dbus_connection_set_exit_on_close(c_, FALSE);
    id_ = g_dbus_connection_signal_subscribe(c_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Listener::on_signal, this, nullptr);
  }
  ~Listener() {
    if (c_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(c_, id_);
    g_object_unref(c_);
  }
  const std::string& error() const { return error_; }
  // Waits for the next update (the subscription's match rule must be on the
  // bus first: a ping round trip sees to that).
  std::optional<Update> next() {
    std::size_t want = seen_.size() + 1;
    if (!eventually([&] { return seen_.size() >= want; }, std::chrono::seconds(10),
                    [] { g_main_context_iteration(nullptr, FALSE); }))
      return std::nullopt;
    return seen_[want - 1];
  }
  void settle() {
    GVariant* r = g_dbus_connection_call_sync(c_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  }

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer self) {
    Update u;
    const gchar* uri = nullptr;
    GVariant* props = nullptr;
    g_variant_get(params, "(&s@a{sv})", &uri, &props);
    u.uri = uri;
    double d = 0;
    gboolean b = FALSE;
    if (g_variant_lookup(props, "progress", "d", &d)) u.progress = d;
    if (g_variant_lookup(props, "progress-visible", "b", &b)) u.visible = b;
    if (g_variant_lookup(props, "urgent", "b", &b)) u.urgent = b;
    g_variant_unref(props);
    static_cast<Listener*>(self)->seen_.push_back(u);
  }
  GDBusConnection* c_ = nullptr;
  guint id_ = 0;
  std::string error_;
  std::vector<Update> seen_;
};

}  // namespace

TEST(LauncherEntry, StatesOfThePage) {
  using hv::launcher_entry::from_status;
  struct Case {
    const char* status;
    double percent;
    Progress want;
  } cases[] = {
      {"none", 40, {false, 0, false}},       {"normal", 40, {true, 0.4, false}},
      {"paused", 100, {true, 1.0, false}},   {"normal", 250, {true, 1.0, false}},
      {"normal", -3, {true, 0, false}},      {"error", 50, {true, 0.5, true}},
      {"indeterminate", 0, {true, 0, false}}, {"normal", std::nan(""), {true, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(from_status(c.status, c.percent), c.want) << c.status << " " << c.percent;
}

// Without a bus none is started (the library would launch one that
// outlives the program).
TEST(LauncherEntry, NoBusNoSignal) {
  TempDir runtime;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_EQ(hv::launcher_entry::send("app.halvane.desktop", {true, 0.5, false}), "no session bus");
}

TEST(LauncherEntry, TheSignalReachesTheBusAndOutlivesIt) {
  TempDir dir;
  const auto socket = dir.path() / "bus";
  auto bus = std::make_unique<Bus>(socket);
  ASSERT_TRUE(bus->up()) << "dbus-daemon did not come up";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  {
    Listener dock(bus->address());
    ASSERT_EQ(dock.error(), "");
    dock.settle();
    ASSERT_EQ(hv::launcher_entry::send("app.halvane.desktop", {true, 0.25, false}), std::nullopt);
    auto u = dock.next();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->uri, "application://app.halvane.desktop");
    EXPECT_EQ(u->progress, 0.25);
    EXPECT_EQ(u->visible, true);
    EXPECT_EQ(u->urgent, false);
    ASSERT_EQ(hv::launcher_entry::send("app.halvane.desktop", {}), std::nullopt);
    u = dock.next();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->visible, false);
  }
  // The bus goes: this process stays, and says so.
  bus->stop();
  EXPECT_TRUE(eventually([] { return hv::launcher_entry::send("app.halvane.desktop", {true, 0.5, false}).has_value(); },
                         std::chrono::seconds(10)));
  // A new bus at the same address is found again.
  bus = std::make_unique<Bus>(socket);
  ASSERT_TRUE(bus->up());
  Listener dock(bus->address());
  ASSERT_EQ(dock.error(), "");
  dock.settle();
  ASSERT_EQ(hv::launcher_entry::send("app.halvane.desktop", {true, 0.75, true}), std::nullopt);
  auto u = dock.next();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->progress, 0.75);
  EXPECT_EQ(u->urgent, true);
}
