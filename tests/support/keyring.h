#pragma once
// A private D-Bus session with an unlocked gnome-keyring in it, for tests of
// what the program keeps in the Secret Service. While the object lives this
// process's DBUS_SESSION_BUS_ADDRESS points at it; `secret_tool` runs the
// real client against the same keyring.
#include <memory>
#include <string>

#include "tests/support/home.h"
#include "tests/support/spawn.h"

namespace hv::test {

class KeyringSession {
 public:
  // Needs a ProcessHome (the keyring files go into its data folder).
  explicit KeyringSession(ProcessHome& home);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  bool ready() const { return ready_; }
  const std::string& bus_address() const { return address_; }
  // `secret-tool <args>` inside this session.
  CommandResult secret_tool(const std::string& args) const;

 private:
  ProcessHome& home_;
  std::string address_;
  std::unique_ptr<ChildProcess> bus_, keyring_;
  bool ready_ = false;
};

}  // namespace hv::test
