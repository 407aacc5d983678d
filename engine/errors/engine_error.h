/*
 * Declares an error type that callers sort by kind() and build through named factories. Most
 * factories are thin: those for kinds with a carried error pass it to carrying(), those for kinds
 * without a value call simple(), and both take the wording from one table. Because the constructor
 * and carrying() are private, outside code can't pair a kind with a foreign text or cause. The
 * finished value holds its own strings, so it can be copied, shared as an ErrorPtr and thrown
 * again without looking at the table.
 */
#pragma once
// The one error type of peer connections, dials, rate limits and many torrent
// and session operations. Each kind has a fixed text, debug form and cause.
#include <cstdint>
#include <string>

#include "engine/errors/error.h"

namespace hv::engine {

// The numeric value is the row index in the kind table, where a compile-time check enforces the
// same order. Add a kind here and its row there in one change.
enum class EngineErrorKind : std::uint8_t {
  SocksConnect,
  TcpConnect,
  UtpConnect,
  ConnectDisabled,
  // Holds the failures of both transports at once, unlike TcpConnect and UtpConnect, which hold
  // one each.
  Connect,
  UtpDisabled,
  TcpDisabled,
  WrongInfoHash,
  ConnectingToOurselves,
  MseForced,
  WriteHandshake,
  ReadHandshake,
  Write,
  Read,
  Timeout,
  PeerDisconnectedReadingHandshake,
  PeerDisconnected,
  ProtoSerialize,
  DeserializeHandshake,
  Deserialize,
  Anyhow,
  ReadChunk,
  Disconnect,
  DisconnectWithSource,
  BugReadBufMakeContiguous,
  ReadBufFull,
  TorrentIsNotLive,
  PeerTaskDead,
  ChunkTrackerEmpty,
  RateLimitInsufficientCapacity,
  SemaphoreAcquireError,
  BugPeerNotFound,
  BugInvalidPeerState,
  FsFileIsNone,
  SessionDestroyed,
  CoreRequest,
};

const char* engine_error_kind_name(EngineErrorKind kind);

class EngineError : public Error {
 public:
  // Code that reacts to an error should test this rather than the message, which can include text
  // of a carried error.
  EngineErrorKind kind() const noexcept { return kind_; }
  std::string debug() const override { return debug_; }
  // Needs its own override, as does rethrow(): copying or throwing *this uses the static type, so
  // the inherited versions would yield a plain Error without kind or debug form.
  ErrorPtr clone() const override { return std::make_shared<EngineError>(*this); }
  [[noreturn]] void rethrow() const override { throw *this; }

  // Kinds that carry an error; how it shows in their text is in the kind table.
  static EngineError socks_connect(ErrorPtr e) { return carrying(EngineErrorKind::SocksConnect, std::move(e)); }
  // ErrorPtr arguments are taken by value and moved on, so passing one with std::move avoids
  // touching the reference count.
  static EngineError tcp_connect(ErrorPtr dualstack_error) {
    return carrying(EngineErrorKind::TcpConnect, std::move(dualstack_error));
  }
  static EngineError utp_connect(ErrorPtr e) { return carrying(EngineErrorKind::UtpConnect, std::move(e)); }
  // Either pointer may be null; its place in the text then reads "unknown error".
  static EngineError connect(ErrorPtr tcp, ErrorPtr utp);
  static EngineError write_handshake(ErrorPtr io) { return carrying(EngineErrorKind::WriteHandshake, std::move(io)); }
  static EngineError read_handshake(ErrorPtr io) { return carrying(EngineErrorKind::ReadHandshake, std::move(io)); }
  static EngineError write(ErrorPtr io) { return carrying(EngineErrorKind::Write, std::move(io)); }
  static EngineError read(ErrorPtr io) { return carrying(EngineErrorKind::Read, std::move(io)); }
  // Adds no words of its own: the message is that of e, and only kind() and the debug form show
  // the wrapping. anyhow() behaves the same way.
  static EngineError proto_serialize(ErrorPtr e) { return carrying(EngineErrorKind::ProtoSerialize, std::move(e)); }
  static EngineError deserialize_handshake(ErrorPtr e) {
    return carrying(EngineErrorKind::DeserializeHandshake, std::move(e));
  }
  static EngineError deserialize(ErrorPtr e) { return carrying(EngineErrorKind::Deserialize, std::move(e)); }
  static EngineError anyhow(ErrorPtr e) { return carrying(EngineErrorKind::Anyhow, std::move(e)); }
  static EngineError read_chunk(ErrorPtr e) { return carrying(EngineErrorKind::ReadChunk, std::move(e)); }
  // Keeps the reason as cause, where disconnect() has none.
  static EngineError disconnect_with_source(ErrorPtr e) {
    return carrying(EngineErrorKind::DisconnectWithSource, std::move(e));
  }
  static EngineError rate_limit_insufficient_capacity(ErrorPtr capacity_error) {
    return carrying(EngineErrorKind::RateLimitInsufficientCapacity, std::move(capacity_error));
  }
  // The message is the fixed "semaphore closed"; e is found through cause().
  static EngineError semaphore_acquire(ErrorPtr e) {
    return carrying(EngineErrorKind::SemaphoreAcquireError, std::move(e));
  }
  // Shows the message of e but drops it as cause, so chain() ends with this error.
  static EngineError core_request(ErrorPtr e) { return carrying(EngineErrorKind::CoreRequest, std::move(e)); }
  // Kinds with plain values.
  static EngineError timeout(std::string what);
  static EngineError bug_read_buf_make_contiguous(std::uint16_t start, std::uint16_t len);
  static EngineError read_buf_full(std::uint16_t need_additional_bytes);
  // Kinds without a value.
  static EngineError simple(EngineErrorKind kind);

  // The wrappers from here on name the kinds whose table row is Fixed. Going through them, rather
  // than calling simple() with a kind picked by hand, rules out a kind that needs a value.
  static EngineError connect_disabled() { return simple(EngineErrorKind::ConnectDisabled); }
  static EngineError utp_disabled() { return simple(EngineErrorKind::UtpDisabled); }
  static EngineError tcp_disabled() { return simple(EngineErrorKind::TcpDisabled); }
  static EngineError wrong_info_hash() { return simple(EngineErrorKind::WrongInfoHash); }
  static EngineError connecting_to_ourselves() { return simple(EngineErrorKind::ConnectingToOurselves); }
  static EngineError mse_forced() { return simple(EngineErrorKind::MseForced); }
  static EngineError peer_disconnected_reading_handshake() {
    return simple(EngineErrorKind::PeerDisconnectedReadingHandshake);
  }
  static EngineError peer_disconnected() { return simple(EngineErrorKind::PeerDisconnected); }
  static EngineError disconnect() { return simple(EngineErrorKind::Disconnect); }
  static EngineError torrent_is_not_live() { return simple(EngineErrorKind::TorrentIsNotLive); }
  static EngineError peer_task_dead() { return simple(EngineErrorKind::PeerTaskDead); }
  static EngineError chunk_tracker_empty() { return simple(EngineErrorKind::ChunkTrackerEmpty); }
  static EngineError bug_peer_not_found() { return simple(EngineErrorKind::BugPeerNotFound); }
  static EngineError bug_invalid_peer_state() { return simple(EngineErrorKind::BugInvalidPeerState); }
  static EngineError fs_file_is_none() { return simple(EngineErrorKind::FsFileIsNone); }
  static EngineError session_destroyed() { return simple(EngineErrorKind::SessionDestroyed); }

 private:
  // Takes finished strings: the base class keeps the message and cause, this class the kind and
  // debug form.
  EngineError(EngineErrorKind kind, std::string message, ErrorPtr cause, std::string debug)
      : Error(std::move(message), std::move(cause)), kind_(kind), debug_(std::move(debug)) {}
  // Private because it fits only kinds whose row says how to show a carried error; any other kind
  // gives a "bug:" text.
  static EngineError carrying(EngineErrorKind kind, ErrorPtr e);

  EngineErrorKind kind_;
  // Stored rather than derived, as the plain values and the two errors of connect() are kept
  // nowhere else in structured form.
  std::string debug_;
};

// The capacity error of a rate limiter: "required number of cells {} exceeds
// bucket's capacity" with the capacity.
Error insufficient_capacity_error(std::uint64_t capacity);

}  // namespace hv::engine
