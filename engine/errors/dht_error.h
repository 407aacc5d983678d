/*
 * Declares an error type whose kind, texts and name are set at construction. The constructor is
 * private, so new values come from the static factories, each of which pairs one kind with its own
 * wording. Callers tell errors apart by kind(), while clone() and rethrow() let a value travel as
 * a shared ErrorPtr and be thrown again as a DhtError.
 */
#pragma once
// Errors of the DHT node.
#include <chrono>
#include <cstdint>
#include <string>

#include "engine/errors/error.h"

namespace hv::engine {

// The numeric values index the name table, so the order here and there must change together.
enum class DhtErrorKind : std::uint8_t {
  Bind,
  BootstrapFailed,
  TaskFailed,
  TaskQuit,
  NoSuccessfulLookups,
  DhtDead,
  ReceiverDead,
  ErrorResponse,
  ResponseTimeout,
  BadTransactionId,
  RequestNotFound,
  BootstrapLookup,
  Send,
  Recv,
  Serialize,
};

const char* dht_error_kind_name(DhtErrorKind kind);

class DhtError : public Error {
 public:
  DhtErrorKind kind() const noexcept { return kind_; }
  std::string debug() const override { return debug_; }
  // Overridden along with rethrow() because copying or throwing *this uses the static type: the
  // base versions would cut the object down to a plain Error and lose the kind.
  ErrorPtr clone() const override { return std::make_shared<DhtError>(*this); }
  [[noreturn]] void rethrow() const override { throw *this; }

  static DhtError bind(ErrorPtr dualstack_error);
  static DhtError bootstrap_failed();
  static DhtError task_failed(std::string task_name, const DhtError& inner);
  static DhtError task_quit(std::string task_name);
  static DhtError no_successful_lookups(std::uint64_t errors);
  static DhtError dht_dead();
  static DhtError receiver_dead();
  static DhtError error_response();
  static DhtError response_timeout(std::chrono::nanoseconds after);
  static DhtError bad_transaction_id();
  static DhtError request_not_found();
  // hostname is the host:port text that was resolved; io is the resolver's error.
  static DhtError bootstrap_lookup(std::string hostname, ErrorPtr io);
  static DhtError send(ErrorPtr io);
  static DhtError recv(ErrorPtr io);
  static DhtError serialize(ErrorPtr encoder_error);

  // Payload of TaskFailed, TaskQuit; host of BootstrapLookup.
  const std::string& name() const noexcept { return name_; }

 private:
  DhtError(DhtErrorKind kind, std::string message, ErrorPtr cause, std::string debug, std::string name = {})
      : Error(std::move(message), std::move(cause)), kind_(kind), debug_(std::move(debug)), name_(std::move(name)) {}
  DhtErrorKind kind_;
  std::string debug_;
  std::string name_;
};

// Short duration form: "10s", "1.5s", "250ms", "3us", "7ns".
std::string format_duration_short(std::chrono::nanoseconds d);

}  // namespace hv::engine
