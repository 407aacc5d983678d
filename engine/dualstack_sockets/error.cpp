/*
 * Builds the errors of the socket layer, with a message for people and a debug form that names the
 * kind. text_of gives the wording of a kind and tells whether the system's message is appended;
 * kNames gives the identifier that debug() prints. The constructors cover the general case, while
 * only_v6 builds its message itself because the text has to include the value being set.
 */
#include "engine/dualstack_sockets/error.h"

namespace hv::engine {

namespace {
// Indexed by the numeric value of DualstackErrorKind, so the order must match the enum. A new kind
// needs its name at the same position here and a case in text_of.
const char* const kNames[] = {
    "SocketFromFd", "SocketNew", "Bind", "OnlyV6", "ReuseAddress", "LocalAddr", "AsSocket", "SetNonblocking",
    "LocalBindAddrMismatch", "Listen", "RuntimeFromStd", "MulticastJoinFail", "ProvidedLinkLocalAddrIsntLinkLocal",
    "NoNics", "ProvidedSiteLocalAddrIsNotSiteLocal", "ReusePort", "Writeable", "SetMulticastIpv6",
    "SetMulticastIpv4", "SendMulticastMsgProtocolMismatch", "Send", "BindDeviceNotSupported", "BindDeviceInvalid",
    "BindDeviceInvalidError", "BindDeviceSetDeviceError", "Connect",
};

// Text of each kind; with_cause: the system message follows the text.
struct Text {
  // Where with_cause is true the system message is appended directly, so the text has to bring its
  // own ": " at the end.
  const char* text;
  bool with_cause;
};
Text text_of(DualstackErrorKind k) {
  using K = DualstackErrorKind;
  // There is no default case, so a compiler with switch warnings enabled can point out a kind left
  // without a text. The return after the switch covers values outside the enum.
  switch (k) {
    case K::SocketFromFd: return {"error taking ownership of a socket from a file descriptor: ", true};
    case K::SocketNew: return {"error creating socket: ", true};
    case K::Bind: return {"error binding: ", true};
    // Ends in "=" because the value comes next; only_v6 writes the full message, and the general
    // constructor would put the system text right after the sign.
    case K::OnlyV6: return {"error setting only_v6=", true};
    case K::ReuseAddress: return {"error setting SO_REUSEADDR: ", true};
    case K::LocalAddr: return {"error getting local_addr(): ", true};
    case K::AsSocket: return {"as_socket() returned None", false};
    case K::SetNonblocking: return {"error setting nonblocking=true: ", true};
    case K::LocalBindAddrMismatch: return {"mismatch between local_addr and requested bind_addr", false};
    case K::Listen: return {"error listening", false};
    case K::RuntimeFromStd: return {"error handing the bound socket over to the async runtime", false};
    case K::MulticastJoinFail: return {"did not join any multicast groups", false};
    case K::ProvidedLinkLocalAddrIsntLinkLocal: return {"provided link-local address is not link-local", false};
    case K::NoNics: return {"no network interfaces found", false};
    case K::ProvidedSiteLocalAddrIsNotSiteLocal: return {"provided site-local address is not site-local", false};
    case K::ReusePort: return {"error setting SO_REUSEPORT", false};
    case K::Writeable: return {"error waiting for socket to become writeable", false};
    case K::SetMulticastIpv6: return {"error calling set_multicast_if_v6", false};
    case K::SetMulticastIpv4: return {"error calling set_multicast_if_v4", false};
    case K::SendMulticastMsgProtocolMismatch: return {"send_multicast_msg called with conflicting parameters", false};
    case K::Send: return {"error sending: ", true};
    case K::BindDeviceNotSupported: return {"binding to device is not supported on your OS", false};
    case K::BindDeviceInvalid: return {"invalid bind device", false};
    case K::BindDeviceInvalidError: return {"invalid bind device: ", true};
    case K::BindDeviceSetDeviceError: return {"error setting bind device: ", true};
    case K::Connect: return {"error connecting: ", true};
  }
  return {"socket error", false};
}

// On Linux, an address in use gives: Os { code: 98, message: "Address already in use" }.
std::string io_debug(const std::error_code& c) {
  return "Os { code: " + std::to_string(c.value()) + ", message: \"" + c.message() + "\" }";
}
}  // namespace

// The lookup has no bounds test, so `kind` must be one of the listed enumerators.
const char* dualstack_error_kind_name(DualstackErrorKind kind) { return kNames[static_cast<int>(kind)]; }

// Suits kinds whose text stands alone, such as NoNics; for a kind with a cause the message would
// stop at the colon.
DualstackError::DualstackError(DualstackErrorKind kind) : Error(text_of(kind).text), kind_(kind) {}

// The code is kept even when the text leaves it out: Listen reads just "error listening", but
// debug() still shows the system error.
DualstackError::DualstackError(DualstackErrorKind kind, std::error_code sys)
    : Error(std::string(text_of(kind).text) + (text_of(kind).with_cause ? sys.message() : std::string())),
      kind_(kind),
      sys_(sys) {}

// Starts from the plain constructor and replaces its unfinished message, giving for example "error
// setting only_v6=true: " and the system text. value_ is stored for debug(), and the system error
// is also attached as the cause.
DualstackError DualstackError::only_v6(bool value, std::error_code sys) {
  DualstackError e(DualstackErrorKind::OnlyV6);
  e.message_ = std::string("error setting only_v6=") + (value ? "true" : "false") + ": " + sys.message();
  e.sys_ = sys;
  e.value_ = value;
  e.cause_ = std::make_shared<IoError>(sys);
  return e;
}

// Three shapes: OnlyV6 prints its value and source as named fields, a kind with a nonzero system
// code prints as Bind(Os { … }), and one without prints as the bare name, such as NoNics.
std::string DualstackError::debug() const {
  std::string name = dualstack_error_kind_name(kind_);
  if (kind_ == DualstackErrorKind::OnlyV6)
    return name + " { value: " + (value_ ? "true" : "false") + ", source: " + io_debug(sys_) + " }";
  if (sys_) return name + "(" + io_debug(sys_) + ")";
  return name;
}

}  // namespace hv::engine
