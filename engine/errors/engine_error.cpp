#include "engine/errors/engine_error.h"

namespace hv::engine {

namespace {
const char* const kNames[] = {
    "SocksConnect", "TcpConnect", "UtpConnect", "ConnectDisabled", "Connect", "UtpDisabled",
    "TcpDisabled", "WrongInfoHash", "ConnectingToOurselves", "MseForced", "WriteHandshake",
    "ReadHandshake", "Write", "Read", "Timeout", "PeerDisconnectedReadingHandshake",
    "PeerDisconnected", "ProtoSerialize", "DeserializeHandshake", "Deserialize", "Anyhow",
    "ReadChunk", "Disconnect", "DisconnectWithSource", "BugReadBufMakeContiguous", "ReadBufFull",
    "TorrentIsNotLive", "PeerTaskDead", "ChunkTrackerEmpty", "RateLimitInsufficientCapacity",
    "SemaphoreAcquireError", "BugPeerNotFound", "BugInvalidPeerState", "FsFileIsNone",
    "SessionDestroyed", "CoreRequest",
};

std::string text_of(const ErrorPtr& e) { return e ? e->message() : std::string("unknown error"); }
std::string debug_of(const ErrorPtr& e) { return e ? e->debug() : std::string("None"); }
}  // namespace

const char* engine_error_kind_name(EngineErrorKind kind) {
  return kNames[static_cast<int>(kind)];
}

EngineError EngineError::carrying(EngineErrorKind kind, const std::string& prefix, ErrorPtr e,
                                  bool cause_is_carried) {
  std::string debug = std::string(engine_error_kind_name(kind)) + "(" + debug_of(e) + ")";
  std::string text = prefix + text_of(e);
  ErrorPtr cause = cause_is_carried ? e : nullptr;
  return EngineError(kind, std::move(text), std::move(cause), std::move(debug));
}

EngineError EngineError::socks_connect(ErrorPtr e) {
  return carrying(EngineErrorKind::SocksConnect, "error connecting through proxy: ", std::move(e), true);
}
EngineError EngineError::tcp_connect(ErrorPtr e) {
  return carrying(EngineErrorKind::TcpConnect, "error connecting over TCP: ", std::move(e), true);
}
EngineError EngineError::utp_connect(ErrorPtr e) {
  return carrying(EngineErrorKind::UtpConnect, "error connecting over uTP: ", std::move(e), true);
}
EngineError EngineError::connect(ErrorPtr tcp, ErrorPtr utp) {
  std::string text = "error connecting: TCP=" + text_of(tcp) + " uTP=" + text_of(utp);
  std::string debug = "Connect { tcp: " + debug_of(tcp) + ", utp: " + debug_of(utp) + " }";
  return EngineError(EngineErrorKind::Connect, std::move(text), nullptr, std::move(debug));
}
EngineError EngineError::write_handshake(ErrorPtr e) {
  return carrying(EngineErrorKind::WriteHandshake, "error writing handshake: ", std::move(e), true);
}
EngineError EngineError::read_handshake(ErrorPtr e) {
  return carrying(EngineErrorKind::ReadHandshake, "error reading handshake: ", std::move(e), true);
}
EngineError EngineError::write(ErrorPtr e) {
  return carrying(EngineErrorKind::Write, "error writing: ", std::move(e), true);
}
EngineError EngineError::read(ErrorPtr e) {
  return carrying(EngineErrorKind::Read, "error reading: ", std::move(e), true);
}
EngineError EngineError::proto_serialize(ErrorPtr e) {
  // Transparent: the carried error's text, and its cause as ours.
  ErrorPtr cause = e ? e->cause() : nullptr;
  std::string debug = "ProtoSerialize(" + debug_of(e) + ")";
  return EngineError(EngineErrorKind::ProtoSerialize, text_of(e), std::move(cause), std::move(debug));
}
EngineError EngineError::deserialize_handshake(ErrorPtr e) {
  return carrying(EngineErrorKind::DeserializeHandshake, "error deserializing handshake: ", std::move(e), true);
}
EngineError EngineError::deserialize(ErrorPtr e) {
  return carrying(EngineErrorKind::Deserialize, "error deserializing message: ", std::move(e), true);
}
EngineError EngineError::anyhow(ErrorPtr e) {
  ErrorPtr cause = e ? e->cause() : nullptr;
  std::string debug = "Anyhow(" + debug_of(e) + ")";
  return EngineError(EngineErrorKind::Anyhow, text_of(e), std::move(cause), std::move(debug));
}
EngineError EngineError::read_chunk(ErrorPtr e) {
  return carrying(EngineErrorKind::ReadChunk, "error reading chunk: ", std::move(e), true);
}
EngineError EngineError::disconnect_with_source(ErrorPtr e) {
  return carrying(EngineErrorKind::DisconnectWithSource, "disconnecting peer, reason: ", std::move(e), true);
}
EngineError EngineError::rate_limit_insufficient_capacity(ErrorPtr e) {
  return carrying(EngineErrorKind::RateLimitInsufficientCapacity, "rate limiting: insufficient capacity: ",
                  std::move(e), true);
}
EngineError EngineError::semaphore_acquire(ErrorPtr e) {
  std::string debug = "SemaphoreAcquireError(" + debug_of(e) + ")";
  return EngineError(EngineErrorKind::SemaphoreAcquireError, "semaphore closed", std::move(e), std::move(debug));
}
EngineError EngineError::core_request(ErrorPtr e) {
  return carrying(EngineErrorKind::CoreRequest, "", std::move(e), false);
}
EngineError EngineError::timeout(std::string what) {
  std::string debug = "Timeout(\"" + what + "\")";
  return EngineError(EngineErrorKind::Timeout, "timeout " + what, nullptr, std::move(debug));
}
EngineError EngineError::bug_read_buf_make_contiguous(std::uint16_t start, std::uint16_t len) {
  std::string s = std::to_string(start), l = std::to_string(len);
  return EngineError(EngineErrorKind::BugReadBufMakeContiguous,
                     "bug: make_contiguous() called on a contiguous buffer; start=" + s + " len=" + l, nullptr,
                     "BugReadBufMakeContiguous { start: " + s + ", len: " + l + " }");
}
EngineError EngineError::read_buf_full(std::uint16_t need) {
  std::string n = std::to_string(need);
  return EngineError(EngineErrorKind::ReadBufFull, "read buffer is full. need_additional_bytes=" + n, nullptr,
                     "ReadBufFull { need_additional_bytes: " + n + " }");
}

EngineError EngineError::simple(EngineErrorKind kind) {
  const char* text = "";
  switch (kind) {
    case EngineErrorKind::ConnectDisabled: text = "can't connect, all connection methods disabled"; break;
    case EngineErrorKind::UtpDisabled: text = "uTP disabled"; break;
    case EngineErrorKind::TcpDisabled: text = "TCP connections disabled"; break;
    case EngineErrorKind::WrongInfoHash: text = "wrong info hash"; break;
    case EngineErrorKind::ConnectingToOurselves: text = "connecting to ourselves"; break;
    case EngineErrorKind::MseForced: text = "MSE is forced, but the peer did not complete the MSE handshake"; break;
    case EngineErrorKind::PeerDisconnectedReadingHandshake: text = "peer disconnected while reading handshake"; break;
    case EngineErrorKind::PeerDisconnected: text = "peer disconnected"; break;
    case EngineErrorKind::Disconnect: text = "disconnect requested"; break;
    case EngineErrorKind::TorrentIsNotLive: text = "torrent is not live"; break;
    case EngineErrorKind::PeerTaskDead: text = "peer task is dead"; break;
    case EngineErrorKind::ChunkTrackerEmpty: text = "chunk tracker empty, torrent was paused"; break;
    case EngineErrorKind::BugPeerNotFound: text = "bug: peer not found"; break;
    case EngineErrorKind::BugInvalidPeerState: text = "bug: invalid peer state"; break;
    case EngineErrorKind::FsFileIsNone: text = "file is None, torrent was probably paused"; break;
    case EngineErrorKind::SessionDestroyed: text = "session is dead"; break;
    default: text = "bug: engine error kind needs a value"; break;
  }
  return EngineError(kind, text, nullptr, engine_error_kind_name(kind));
}

Error insufficient_capacity_error(std::uint64_t capacity) {
  return Error("required number of cells " + std::to_string(capacity) + " exceeds bucket's capacity");
}

}  // namespace hv::engine
