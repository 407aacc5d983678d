/*
 * Builds the DHT node's error values. Each factory composes two strings up front, a display text
 * and a debug form, and hands them with an optional cause to the private constructor, so later
 * calls to message() and debug() only return stored text. Factories that take an ErrorPtr read it
 * through chain_of() and debug_of(), which supply a fixed text for null, and move it into the new
 * error last.
 */
#include "engine/errors/dht_error.h"

#include <cstdio>

namespace hv::engine {

namespace {
// Indexed by the numeric value of the kind, so the names must stand in the order of DhtErrorKind;
// a kind added in the middle of the enum needs its name at the same place here.
const char* const kNames[] = {
    "Bind", "BootstrapFailed", "TaskFailed", "TaskQuit", "NoSuccessfulLookups", "DhtDead", "ReceiverDead",
    "ErrorResponse", "ResponseTimeout", "BadTransactionId", "RequestNotFound", "BootstrapLookup", "Send",
    "Recv", "Serialize",
};
// Takes the whole chain rather than the top message, so a text built from it names the root cause
// too.
std::string chain_of(const ErrorPtr& e) { return e ? e->chain() : std::string("unknown error"); }
std::string debug_of(const ErrorPtr& e) { return e ? e->debug() : std::string("None"); }
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

// Precondition: kind is a declared enumerator, since its value is used directly as the index.
const char* dht_error_kind_name(DhtErrorKind kind) { return kNames[static_cast<int>(kind)]; }

std::string format_duration_short(std::chrono::nanoseconds d) {
  // The tests below pick the largest unit that leaves a whole part of at least 1. A negative
  // duration passes none of them and is printed in plain nanoseconds.
  long long ns = d.count();
  auto fmt = [](long long whole, long long frac, int digits, const char* unit) {
    std::string s = std::to_string(whole);
    if (frac) {
      char buf[16];
      // Zero padding to the unit's digit count keeps the place value of the fraction: 1000500 ns
      // is 1 ms and 500, padded to "000500", trimmed to "0005" and shown as "1.0005ms".
      std::snprintf(buf, sizeof buf, "%0*lld", digits, frac);
      std::string f = buf;
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + unit;
  };
  if (ns >= 1000000000LL) return fmt(ns / 1000000000LL, ns % 1000000000LL, 9, "s");
  if (ns >= 1000000LL) return fmt(ns / 1000000LL, ns % 1000000LL, 6, "ms");
  // The unit starts with the micro sign in UTF-8, two bytes; the second escape ends at the s,
  // which is no hex digit.
  if (ns >= 1000LL) return fmt(ns / 1000LL, ns % 1000LL, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

DhtError DhtError::bind(ErrorPtr e) {
  // Both strings are made before e is moved into the error; a moved-from pointer would read as
  // null and lose the cause's text.
  std::string text = "error binding UDP socket: " + chain_of(e);
  std::string debug = "Bind(" + debug_of(e) + ")";
  return DhtError(DhtErrorKind::Bind, std::move(text), std::move(e), std::move(debug));
}
DhtError DhtError::bootstrap_failed() {
  return DhtError(DhtErrorKind::BootstrapFailed, "bootstrapping failed", nullptr, "BootstrapFailed");
}
DhtError DhtError::task_failed(std::string task_name, const DhtError& inner) {
  // The text carries the debug form of inner, not its message: task "ping" with a dht_dead() error
  // reads "ping failed: DhtDead". Since inner is only borrowed, clone() gives the new error its
  // own shared copy as cause.
  std::string text = task_name + " failed: " + inner.debug();
  std::string debug = "TaskFailed(" + quoted(task_name) + ", " + inner.debug() + ")";
  return DhtError(DhtErrorKind::TaskFailed, std::move(text), inner.clone(), std::move(debug), std::move(task_name));
}
DhtError DhtError::task_quit(std::string task_name) {
  std::string text = task_name + " finished unexpectedly with no error";
  std::string debug = "TaskQuit(" + quoted(task_name) + ")";
  return DhtError(DhtErrorKind::TaskQuit, std::move(text), nullptr, std::move(debug), std::move(task_name));
}
DhtError DhtError::no_successful_lookups(std::uint64_t errors) {
  std::string n = std::to_string(errors);
  return DhtError(DhtErrorKind::NoSuccessfulLookups, "no successful lookups, " + n + " errors", nullptr,
                  "NoSuccessfulLookups { errors: " + n + " }");
}
DhtError DhtError::dht_dead() { return DhtError(DhtErrorKind::DhtDead, "dht is dead", nullptr, "DhtDead"); }
DhtError DhtError::receiver_dead() {
  return DhtError(DhtErrorKind::ReceiverDead, "receiver is dead", nullptr, "ReceiverDead");
}
DhtError DhtError::error_response() {
  return DhtError(DhtErrorKind::ErrorResponse, "error response", nullptr, "ErrorResponse");
}
DhtError DhtError::response_timeout(std::chrono::nanoseconds after) {
  std::string d = format_duration_short(after);
  return DhtError(DhtErrorKind::ResponseTimeout, "timeout at " + d, nullptr, "ResponseTimeout(" + d + ")");
}
DhtError DhtError::bad_transaction_id() {
  return DhtError(DhtErrorKind::BadTransactionId, "bad transaction id", nullptr, "BadTransactionId");
}
DhtError DhtError::request_not_found() {
  return DhtError(DhtErrorKind::RequestNotFound, "outstanding request not found", nullptr, "RequestNotFound");
}
DhtError DhtError::bootstrap_lookup(std::string hostname, ErrorPtr io) {
  std::string text = "error looking up " + hostname + ": " + chain_of(io);
  // hostname is moved only after both strings have used it, and stays readable through name().
  std::string debug = "BootstrapLookup(LookupError { hostname: " + quoted(hostname) + ", err: " + debug_of(io) + " })";
  return DhtError(DhtErrorKind::BootstrapLookup, std::move(text), std::move(io), std::move(debug),
                  std::move(hostname));
}
DhtError DhtError::send(ErrorPtr io) {
  std::string text = "error sending: " + chain_of(io);
  std::string debug = "Send(" + debug_of(io) + ")";
  return DhtError(DhtErrorKind::Send, std::move(text), std::move(io), std::move(debug));
}
DhtError DhtError::recv(ErrorPtr io) {
  std::string text = "error in recv: " + chain_of(io);
  std::string debug = "Recv(" + debug_of(io) + ")";
  return DhtError(DhtErrorKind::Recv, std::move(text), std::move(io), std::move(debug));
}
DhtError DhtError::serialize(ErrorPtr e) {
  std::string text = "bencode serialize error: " + chain_of(e);
  std::string debug = "Serialize(" + debug_of(e) + ")";
  return DhtError(DhtErrorKind::Serialize, std::move(text), std::move(e), std::move(debug));
}

}  // namespace hv::engine
