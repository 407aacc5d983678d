#include "tests/support/keyring.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace hv::test {
namespace {

template <class Pred>
bool wait_for(Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace

KeyringSession::KeyringSession(ProcessHome& home) : home_(home) {
  namespace fs = std::filesystem;
  const fs::path run = home.path() / "keyring-run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  const fs::path socket = run / "bus";
  address_ = "unix:path=" + socket.string();
  home_.set("XDG_RUNTIME_DIR", run.string());
  home_.set("DBUS_SESSION_BUS_ADDRESS", address_);
  // A bus of our own with no service folders: asking for the secret service
  // before our keyring owns its name must not start another keyring (which
  // would have no login collection and prompt).
  const fs::path conf = run / "bus.conf";
  {
    std::ofstream out(conf);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>" << address_ << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  bus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + conf.string()});
  if (!wait_for([&] { return fs::exists(socket); }, std::chrono::seconds(10))) return;
  // The password on its input unlocks (and first creates) the login keyring,
  // which becomes the default collection without a prompt.
  keyring_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"sh", "-c",
                               "printf test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
      ChildOptions{{}, (home.path() / "keyring.log").string(), true});
  ready_ = wait_for(
      [&] {
        // Ready once the login collection is the default one: a store into
        // the default before that would ask for a new collection, with a
        // prompt nobody answers.
        if (run_command("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
                .out.find("boolean true") == std::string::npos)
          return false;
        return run_command("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                           "/org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null")
                   .out.find("/org/freedesktop/secrets/collection/login") != std::string::npos;
      },
      std::chrono::seconds(20));
}

KeyringSession::~KeyringSession() {
  keyring_.reset();
  bus_.reset();
}

CommandResult KeyringSession::secret_tool(const std::string& args) const {
  return run_command("secret-tool " + args + " 2>&1");
}

}  // namespace hv::test
