#pragma once
// Connection policy around the handshake: how an outgoing connection applies
// MsePolicy (with its plaintext redial); the cap on incoming handshakes is
// in limiter.h.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/async/spawn.h"
#include "engine/errors/engine_error.h"
#include "engine/errors/log.h"
#include "engine/mse/handshake.h"
#include "engine/mse/limiter.h"

namespace hv::mse {

struct OutgoingTimeouts {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(10);
  std::chrono::steady_clock::duration io = std::chrono::seconds(10);
};

template <class Stream>
struct OutgoingConnection {
  Stream stream;
  bool encrypted = false;
  // Encrypted: the initiator's ciphers and the decrypted bytes read past the
  // handshake. Plaintext: our handshake has been written, nothing was read.
  std::optional<MseCiphers> ciphers;
  std::vector<std::uint8_t> read_ahead;
  int dials = 0;
};

namespace detail {

// A stream is seldom default-constructible, which with_timeout needs.
template <class Stream, class Dial>
boost::asio::awaitable<std::optional<Stream>> dial_optional(Dial& dial) {
  std::optional<Stream> s;
  s.emplace(co_await dial());
  co_return s;
}

template <class Stream>
boost::asio::awaitable<Stream> dial_once(auto& dial, std::chrono::steady_clock::duration limit) {
  auto s = co_await hv::engine::with_timeout(limit, dial_optional<Stream>(dial));
  if (!s) throw hv::engine::EngineError::timeout("connecting");
  co_return std::move(**s);
}

template <class Stream>
boost::asio::awaitable<void> write_plain_handshake(Stream& s, const Handshake& handshake,
                                                   std::chrono::steady_clock::duration limit) {
  bool done = false;
  try {
    done = co_await hv::engine::with_timeout(limit, write_all(s, std::span<const std::uint8_t>(handshake)));
  } catch (const Error& e) {
    throw hv::engine::EngineError::write_handshake(e.clone());
  }
  if (!done) throw hv::engine::EngineError::timeout("writing");
}

}  // namespace detail

// Dials with `dial` (a callable giving awaitable<Stream>) and sends our
// handshake in the way `policy` asks. Preferred redials once in plaintext
// when encryption fails, times out or meets a plaintext answer; Forced then
// fails with MseForced. Dial errors pass through unchanged; a deadline is
// Timeout ("connecting" or "writing"), a failed plaintext write
// WriteHandshake. `peer` names the address in log lines.
template <class Dial>
auto mse_open_outgoing(Dial dial, MsePolicy policy, InfoHash info_hash, Handshake handshake, OutgoingTimeouts timeouts,
                       RandomSource& rng, std::string peer)
    -> boost::asio::awaitable<OutgoingConnection<typename decltype(dial())::value_type>> {
  using Stream = typename decltype(dial())::value_type;
  // Not co_await inside the braces: g++ 12 destroys that temporary twice.
  Stream first = co_await detail::dial_once<Stream>(dial, timeouts.connect);
  OutgoingConnection<Stream> conn{std::move(first), false, std::nullopt, {}, 0};
  conn.dials = 1;
  if (policy == MsePolicy::Disabled) {
    co_await detail::write_plain_handshake(conn.stream, handshake, timeouts.io);
    co_return conn;
  }

  namespace log = hv::engine::log;
  std::string why;
  bool plaintext_answer = false, timed_out = false;
  try {
    auto r = co_await hv::engine::with_timeout(timeouts.io, mse_handshake_outgoing(conn.stream, info_hash, handshake, rng));
    if (!r) {
      timed_out = true;
    } else if (r->kind == MseOutgoingResult::Kind::Established) {
      log::debug("stream_connect", "MSE handshake succeeded, RC4 established", {{"addr", peer}});
      conn.encrypted = true;
      conn.ciphers = std::move(r->ciphers);
      conn.read_ahead = std::move(r->read_ahead);
      co_return conn;
    } else {
      plaintext_answer = true;
    }
  } catch (const Error& e) {
    why = e.chain();
  }

  // The handshake's own error is only logged: Forced replaces it, Preferred redials.
  if (policy == MsePolicy::Forced) {
    if (plaintext_answer)
      log::warn("stream_connect", "MSE forced but peer answered plaintext, dropping peer", {{"addr", peer}});
    else if (timed_out)
      log::warn("stream_connect", "MSE forced but handshake timed out, dropping peer", {{"addr", peer}});
    else
      log::warn("stream_connect", "MSE forced but handshake failed, dropping peer: " + why, {{"addr", peer}});
    throw hv::engine::EngineError::mse_forced();
  }
  if (plaintext_answer)
    log::debug("stream_connect", "peer answered plaintext, redialing plaintext", {{"addr", peer}});
  else if (timed_out)
    log::debug("stream_connect", "MSE handshake timed out, redialing plaintext", {{"addr", peer}});
  else
    log::debug("stream_connect", "MSE handshake failed, redialing plaintext: " + why, {{"addr", peer}});

  // The first stream goes before the second dial.
  { Stream dropped = std::move(conn.stream); }
  conn.stream = co_await detail::dial_once<Stream>(dial, timeouts.connect);
  conn.dials = 2;
  co_await detail::write_plain_handshake(conn.stream, handshake, timeouts.io);
  co_return conn;
}

}  // namespace hv::mse
