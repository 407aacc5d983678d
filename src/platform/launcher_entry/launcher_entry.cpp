/*
 * Turns a progress state into a D-Bus signal for docks. from_status makes the Progress, and send
 * broadcasts it over a private session-bus connection that is opened at the first send, kept for
 * later ones and replaced once closed. One mutex is held for the whole of send, so threads send
 * one after another and a slow bus makes the others wait.
 */
#include "src/platform/launcher_entry/launcher_entry.h"

#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

namespace hv::launcher_entry {
namespace {

constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kObjectPath = "/app/halvane/LauncherEntry";

std::mutex mu;
GDBusConnection* connection = nullptr;  // under mu

// A connection of our own: the shared one would end the process when the
// bus goes away, and the secret store and the web engine use that one.
GDBusConnection* connected(std::string& error) {
  if (connection != nullptr && !g_dbus_connection_is_closed(connection)) return connection;
  // Also sets the pointer to null, so a failed reconnect below cannot leave the closed connection
  // behind.
  if (connection != nullptr) g_clear_object(&connection);
  // Only a bus that is there: without one the library would start a bus
  // of its own (X11 autolaunch) that outlives the program.
  const char* named = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  // An empty address variable counts as unset; then a "bus" entry must exist in the runtime
  // directory.
  if ((named == nullptr || *named == '\0') &&
      (runtime == nullptr || !g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS))) {
    error = "no session bus";
    return nullptr;
  }
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (address != nullptr) {
    connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
  }
  // One check covers both steps: err holds the message of the address lookup or, if that worked,
  // of the connection attempt.
  if (connection == nullptr) {
    error = err != nullptr ? err->message : "no session bus";
    g_clear_error(&err);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return connection;
}

}  // namespace

Progress from_status(std::string_view status, double percent) {
  if (status == "none") return {};
  // 25 gives 0.25 and 150 gives 1.0. The finite test comes first because clamp would pass a NaN
  // through.
  const double value = std::isfinite(percent) ? std::clamp(percent, 0.0, 100.0) / 100.0 : 0.0;
  return {true, value, status == "error"};
}

std::optional<std::string> send(std::string_view desktop_id, const Progress& p) {
  std::lock_guard lock(mu);
  std::string error;
  GDBusConnection* c = connected(error);
  if (c == nullptr) return error;
  const std::string uri = "application://" + std::string(desktop_id);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(p.value));
  g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(p.visible));
  g_variant_builder_add(&props, "{sv}", "urgent", g_variant_new_boolean(p.urgent));
  GError* err = nullptr;
  // The null destination makes this a broadcast. The call takes over the floating variant, which
  // has consumed the builder, so neither is freed here.
  const gboolean sent = g_dbus_connection_emit_signal(c, nullptr, kObjectPath, kInterface, "Update",
                                                      g_variant_new("(sa{sv})", uri.c_str(), &props), &err);
  // Emitting only queues the message; the flush waits for it to be written, which matters when the
  // program exits right after.
  if (sent) g_dbus_connection_flush_sync(c, nullptr, nullptr);
  if (sent) return std::nullopt;
  std::string text = err != nullptr ? err->message : "the signal was not sent";
  g_clear_error(&err);
  return text;
}

}  // namespace hv::launcher_entry
