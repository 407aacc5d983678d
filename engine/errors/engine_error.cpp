/*
 * Turns an error kind, and whatever value it carries, into a message, a debug form and a cause. A
 * table with one row per kind holds the name, the wording and a shape, and carrying() and simple()
 * follow the shape instead of having code for each kind. Kinds built from plain values or from two
 * errors have their own factories and use the table only for their name. A static_assert keeps the
 * table in step with the enum, which lets the lookup be a plain index.
 */
#include "engine/errors/engine_error.h"

#include <cstddef>
#include <iterator>

namespace hv::engine {

namespace {

// How a kind's text and cause come from what it carries.
enum class Shape : std::uint8_t {
  Fixed,        // no value: the text is all
  Prefixed,     // the text, then the carried error's text; that error is the cause
  Transparent,  // the carried error's text, and its cause as ours
  TextOnly,     // the carried error's text, no cause
  Replaced,     // the text; the carried error is the cause
  Values,       // built from plain values by the kind's own factory
};

// text is null for the Transparent, TextOnly and Values shapes, which don't read it. A Prefixed
// text ends in ": " because the carried error's message is appended to it as it stands.
struct KindRow {
  EngineErrorKind kind;
  const char* name;  // the debug form's name
  Shape shape;
  const char* text;
};

// A new kind needs a row at the same position as in the enum. Its shape must also match the
// factory that builds it: Fixed for simple(), one of the four carrying shapes for carrying(),
// Values for a factory of its own.
constexpr KindRow kKinds[] = {
    {EngineErrorKind::SocksConnect, "SocksConnect", Shape::Prefixed, "error connecting through proxy: "},
    {EngineErrorKind::TcpConnect, "TcpConnect", Shape::Prefixed, "error connecting over TCP: "},
    {EngineErrorKind::UtpConnect, "UtpConnect", Shape::Prefixed, "error connecting over uTP: "},
    {EngineErrorKind::ConnectDisabled, "ConnectDisabled", Shape::Fixed,
     "can't connect, all connection methods disabled"},
    {EngineErrorKind::Connect, "Connect", Shape::Values, nullptr},
    {EngineErrorKind::UtpDisabled, "UtpDisabled", Shape::Fixed, "uTP disabled"},
    {EngineErrorKind::TcpDisabled, "TcpDisabled", Shape::Fixed, "TCP connections disabled"},
    {EngineErrorKind::WrongInfoHash, "WrongInfoHash", Shape::Fixed, "wrong info hash"},
    {EngineErrorKind::ConnectingToOurselves, "ConnectingToOurselves", Shape::Fixed, "connecting to ourselves"},
    {EngineErrorKind::MseForced, "MseForced", Shape::Fixed,
     "MSE is forced, but the peer did not complete the MSE handshake"},
    {EngineErrorKind::WriteHandshake, "WriteHandshake", Shape::Prefixed, "error writing handshake: "},
    {EngineErrorKind::ReadHandshake, "ReadHandshake", Shape::Prefixed, "error reading handshake: "},
    {EngineErrorKind::Write, "Write", Shape::Prefixed, "error writing: "},
    {EngineErrorKind::Read, "Read", Shape::Prefixed, "error reading: "},
    {EngineErrorKind::Timeout, "Timeout", Shape::Values, nullptr},
    {EngineErrorKind::PeerDisconnectedReadingHandshake, "PeerDisconnectedReadingHandshake", Shape::Fixed,
     "peer disconnected while reading handshake"},
    {EngineErrorKind::PeerDisconnected, "PeerDisconnected", Shape::Fixed, "peer disconnected"},
    {EngineErrorKind::ProtoSerialize, "ProtoSerialize", Shape::Transparent, nullptr},
    {EngineErrorKind::DeserializeHandshake, "DeserializeHandshake", Shape::Prefixed,
     "error deserializing handshake: "},
    {EngineErrorKind::Deserialize, "Deserialize", Shape::Prefixed, "error deserializing message: "},
    {EngineErrorKind::Anyhow, "Anyhow", Shape::Transparent, nullptr},
    {EngineErrorKind::ReadChunk, "ReadChunk", Shape::Prefixed, "error reading chunk: "},
    {EngineErrorKind::Disconnect, "Disconnect", Shape::Fixed, "disconnect requested"},
    {EngineErrorKind::DisconnectWithSource, "DisconnectWithSource", Shape::Prefixed, "disconnecting peer, reason: "},
    {EngineErrorKind::BugReadBufMakeContiguous, "BugReadBufMakeContiguous", Shape::Values, nullptr},
    {EngineErrorKind::ReadBufFull, "ReadBufFull", Shape::Values, nullptr},
    {EngineErrorKind::TorrentIsNotLive, "TorrentIsNotLive", Shape::Fixed, "torrent is not live"},
    {EngineErrorKind::PeerTaskDead, "PeerTaskDead", Shape::Fixed, "peer task is dead"},
    {EngineErrorKind::ChunkTrackerEmpty, "ChunkTrackerEmpty", Shape::Fixed, "chunk tracker empty, torrent was paused"},
    {EngineErrorKind::RateLimitInsufficientCapacity, "RateLimitInsufficientCapacity", Shape::Prefixed,
     "rate limiting: insufficient capacity: "},
    {EngineErrorKind::SemaphoreAcquireError, "SemaphoreAcquireError", Shape::Replaced, "semaphore closed"},
    {EngineErrorKind::BugPeerNotFound, "BugPeerNotFound", Shape::Fixed, "bug: peer not found"},
    {EngineErrorKind::BugInvalidPeerState, "BugInvalidPeerState", Shape::Fixed, "bug: invalid peer state"},
    {EngineErrorKind::FsFileIsNone, "FsFileIsNone", Shape::Fixed, "file is None, torrent was probably paused"},
    {EngineErrorKind::SessionDestroyed, "SessionDestroyed", Shape::Fixed, "session is dead"},
    {EngineErrorKind::CoreRequest, "CoreRequest", Shape::TextOnly, nullptr},
};

// Rows stand in the order of the enum, so a kind is its own index.
constexpr bool rows_in_kind_order() {
  // Runs at compile time. Two swapped rows, or one left out in the middle, give a row whose kind
  // differs from its index.
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  // The loop can't notice rows missing at the end, so the count is compared too: CoreRequest has
  // the value 35 and the table 36 rows. CoreRequest must stay the last kind, or this line must
  // name the new last one.
  return std::size(kKinds) == static_cast<std::size_t>(EngineErrorKind::CoreRequest) + 1;
}
// A mismatch stops the build, rather than giving a kind its neighbour's name and text at run time.
static_assert(rows_in_kind_order());

const KindRow& row_of(EngineErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Uses only the error's own message; deeper causes are reached through cause() where the shape
// keeps it.
std::string text_of(const ErrorPtr& e) { return e ? e->message() : std::string("unknown error"); }
std::string debug_of(const ErrorPtr& e) { return e ? e->debug() : std::string("None"); }
}  // namespace

const char* engine_error_kind_name(EngineErrorKind kind) { return row_of(kind).name; }

// Builds an error around another one. A null e is accepted: the debug form then shows None, the
// text "unknown error" where the shape uses the carried text, and the cause stays null.
EngineError EngineError::carrying(EngineErrorKind kind, ErrorPtr e) {
  const KindRow& row = row_of(kind);
  // Made before the switch, because some cases move e away.
  std::string debug = std::string(row.name) + "(" + debug_of(e) + ")";
  std::string text;
  ErrorPtr cause;
  switch (row.shape) {
    case Shape::Prefixed:
      // With a carried message "refused", TcpConnect reads "error connecting over TCP: refused".
      // The text must be composed before e is moved on the next line.
      text = row.text + text_of(e);
      cause = std::move(e);
      break;
    case Shape::Transparent:
      text = text_of(e);
      // e itself is left out of the chain, since its message is already ours. Carrying "a" caused
      // by "b" gives message "a" and cause "b", so chain() reads "a: b" and doesn't name "a"
      // twice.
      if (e) cause = e->cause();
      break;
    case Shape::TextOnly:
      // The carried error is not kept as cause, so has_io_code() can't find an I/O code inside it.
      text = text_of(e);
      break;
    case Shape::Replaced:
      // The carried message shows up only through the cause and the debug form.
      text = row.text;
      cause = std::move(e);
      break;
    // Reached by Fixed and Values kinds, which have no rule for a carried error. The result keeps
    // the kind and says in its text that the call was wrong.
    default:
      text = "bug: engine error kind carries no error";
      break;
  }
  return EngineError(kind, std::move(text), std::move(cause), std::move(debug));
}

EngineError EngineError::connect(ErrorPtr tcp, ErrorPtr utp) {
  // An error has room for one cause and here there are two, so neither is kept: both live on as
  // text only, and has_io_code() is false for the result.
  std::string text = "error connecting: TCP=" + text_of(tcp) + " uTP=" + text_of(utp);
  std::string debug = "Connect { tcp: " + debug_of(tcp) + ", utp: " + debug_of(utp) + " }";
  return EngineError(EngineErrorKind::Connect, std::move(text), nullptr, std::move(debug));
}
EngineError EngineError::timeout(std::string what) {
  // Example: what = "reading" gives the debug form Timeout("reading") and the message "timeout
  // reading".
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
  const KindRow& row = row_of(kind);
  // A kind that needs a value gets a text saying so instead of an empty or null one. The kind
  // itself is kept, so checks on kind() still work.
  const char* text = row.shape == Shape::Fixed ? row.text : "bug: engine error kind needs a value";
  return EngineError(kind, text, nullptr, row.name);
}

// A plain Error, not an EngineError; it has the form of the value that
// rate_limit_insufficient_capacity() carries, and becomes an ErrorPtr through clone().
Error insufficient_capacity_error(std::uint64_t capacity) {
  return Error("required number of cells " + std::to_string(capacity) + " exceeds bucket's capacity");
}

}  // namespace hv::engine
