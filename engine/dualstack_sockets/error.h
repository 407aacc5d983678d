/*
 * Gives socket failures one exception type: a kind that names the failed step and, where there is
 * one, the system error behind it. Both can be read back through accessors, and clone and rethrow
 * pass the error on with its concrete type.
 */
#pragma once
// Errors of the socket layer.
#include <cstdint>
#include <string>
#include <system_error>

#include "engine/errors/error.h"

namespace hv::engine {

enum class DualstackErrorKind : std::uint8_t {
  SocketFromFd,
  SocketNew,
  Bind,
  OnlyV6,
  ReuseAddress,
  LocalAddr,
  AsSocket,
  SetNonblocking,
  LocalBindAddrMismatch,
  Listen,
  RuntimeFromStd,
  MulticastJoinFail,
  ProvidedLinkLocalAddrIsntLinkLocal,
  NoNics,
  ProvidedSiteLocalAddrIsNotSiteLocal,
  ReusePort,
  Writeable,
  SetMulticastIpv6,
  SetMulticastIpv4,
  SendMulticastMsgProtocolMismatch,
  Send,
  BindDeviceNotSupported,
  BindDeviceInvalid,
  BindDeviceInvalidError,
  BindDeviceSetDeviceError,
  Connect,
};

const char* dualstack_error_kind_name(DualstackErrorKind kind);

class DualstackError : public Error {
 public:
  // A kind without a system error.
  explicit DualstackError(DualstackErrorKind kind);
  // A kind with its system error (for OnlyV6 use only_v6()).
  DualstackError(DualstackErrorKind kind, std::error_code sys);
  static DualstackError only_v6(bool value, std::error_code sys);
  // Reads errno at the moment of the call, so it has to come directly after the failed system
  // call; a log line in between could overwrite the value.
  static DualstackError from_errno(DualstackErrorKind kind) {
    return DualstackError(kind, std::error_code(errno, std::generic_category()));
  }

  DualstackErrorKind kind() const noexcept { return kind_; }
  const std::error_code& sys() const noexcept { return sys_; }
  std::string debug() const override;
  ErrorPtr clone() const override { return std::make_shared<DualstackError>(*this); }
  // Throws a copy typed as DualstackError, so a handler for this type still matches when the
  // holder has only an ErrorPtr.
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  DualstackErrorKind kind_;
  std::error_code sys_;
  bool value_ = false;
};

}  // namespace hv::engine
