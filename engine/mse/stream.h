#pragma once
// Stream wrappers a connection reads and writes through once its handshake is
// done. Each models Asio's AsyncReadStream or AsyncWriteStream, so the usual
// composed operations (async_read, async_write) work on them. `Inner` may be
// a reference type (tcp::socket&) when the stream is owned elsewhere.
#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/mse/mse.h"
#include "engine/mse/rc4.h"

namespace hv::mse {

namespace detail {

template <class Buffers>
boost::asio::mutable_buffer first_nonempty(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::mutable_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

template <class Buffers>
boost::asio::const_buffer first_nonempty_const(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::const_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return {};
}

// Bytes taken from the stream before the wrapper existed, handed out first.
struct Replay {
  std::vector<std::uint8_t> bytes;
  std::size_t position = 0;

  std::size_t left() const { return bytes.size() - position; }
  std::size_t take(boost::asio::mutable_buffer into) {
    const std::size_t n = std::min(left(), into.size());
    std::memcpy(into.data(), bytes.data() + position, n);
    position += n;
    if (position == bytes.size()) {
      bytes = {};
      position = 0;
    }
    return n;
  }
};

// Reads into the first non-empty buffer: replayed bytes first (one read never
// mixes them with stream bytes), then the inner stream, whose bytes are
// decrypted once they have arrived when there is a cipher.
template <class InnerStream>
struct ReplayReadOp {
  InnerStream& inner;
  Replay& replay;
  Rc4Cipher* cipher;
  boost::asio::mutable_buffer buf;
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
    if (!started) {
      started = true;
      if (replay.left() > 0 && buf.size() > 0) {
        const std::size_t taken = replay.take(buf);
        boost::asio::post(inner.get_executor(),
                          boost::asio::append(std::move(self), boost::system::error_code{}, taken, true));
        return;
      }
      inner.async_read_some(boost::asio::mutable_buffer(buf), std::move(self));
      return;
    }
    // Bytes delivered alongside an error are still delivered, so still decrypted.
    if (cipher) cipher->apply(std::span<std::uint8_t>(static_cast<std::uint8_t*>(buf.data()), n));
    self.complete(ec, n);
  }

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec, std::size_t n, bool /*replayed*/) {
    self.complete(ec, n);
  }
};

}  // namespace detail

// Replays the bytes a handshake read ahead, then reads on from the stream.
template <class Inner>
class PrefixedReader {
 public:
  using inner_type = std::remove_reference_t<Inner>;
  using executor_type = typename inner_type::executor_type;

  PrefixedReader(Inner inner, std::vector<std::uint8_t> prefix) : inner_(std::forward<Inner>(inner)) {
    replay_.bytes = std::move(prefix);
  }
  PrefixedReader(const PrefixedReader&) = delete;
  PrefixedReader& operator=(const PrefixedReader&) = delete;

  executor_type get_executor() { return inner_.get_executor(); }
  inner_type& inner() { return inner_; }
  std::size_t prefix_left() const { return replay_.left(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        detail::ReplayReadOp<inner_type>{inner_, replay_, nullptr, detail::first_nonempty(buffers)}, token, inner_);
  }

 private:
  Inner inner_;
  detail::Replay replay_;
};

// Decrypts in place exactly the bytes each read adds; a read that fails, is
// cancelled or ends the stream consumes no keystream. `plain_prefix` holds
// bytes the handshake read past its end, already decrypted.
template <class Inner>
class EncryptedReader {
 public:
  using inner_type = std::remove_reference_t<Inner>;
  using executor_type = typename inner_type::executor_type;

  EncryptedReader(Inner inner, Rc4Cipher decryptor, std::vector<std::uint8_t> plain_prefix = {})
      : inner_(std::forward<Inner>(inner)), cipher_(decryptor) {
    replay_.bytes = std::move(plain_prefix);
  }
  EncryptedReader(const EncryptedReader&) = delete;
  EncryptedReader& operator=(const EncryptedReader&) = delete;

  executor_type get_executor() { return inner_.get_executor(); }
  inner_type& inner() { return inner_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        detail::ReplayReadOp<inner_type>{inner_, replay_, &cipher_, detail::first_nonempty(buffers)}, token, inner_);
  }

 private:
  Inner inner_;
  Rc4Cipher cipher_;
  detail::Replay replay_;
};

// Encrypts each offered byte exactly once into a pending buffer it owns until
// the inner stream has taken every byte. A write reports the bytes of the
// caller's buffer it took: all of the first non-empty buffer (up to
// kMaxChunk), even when the inner stream needs many writes, or when the
// operation is cancelled or fails after encrypting them. Encrypted bytes
// left over by such an operation are sent first by the next write or flush,
// so no byte is dropped, sent twice or encrypted twice. A write started while
// another is in flight fails with `in_progress` and takes nothing.
template <class Inner>
class EncryptedWriter {
 public:
  using inner_type = std::remove_reference_t<Inner>;
  using executor_type = typename inner_type::executor_type;
  static constexpr std::size_t kMaxChunk = 64 * 1024;

  EncryptedWriter(Inner inner, Rc4Cipher encryptor) : inner_(std::forward<Inner>(inner)), cipher_(encryptor) {}
  EncryptedWriter(const EncryptedWriter&) = delete;
  EncryptedWriter& operator=(const EncryptedWriter&) = delete;

  executor_type get_executor() { return inner_.get_executor(); }
  inner_type& inner() { return inner_; }
  // Encrypted bytes not yet taken by the inner stream.
  std::size_t pending() const { return pending_.size() - sent_; }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op{this, detail::first_nonempty_const(buffers)}, token, inner_);
  }

  // Sends whatever encrypted bytes are still pending.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(FlushOp{this}, token, inner_);
  }

 private:
  template <class Self>
  void send_pending(Self&& self) {
    inner_.async_write_some(boost::asio::const_buffer(pending_.data() + sent_, pending()), std::forward<Self>(self));
  }

  // Called with the inner write's result; false when the op is over.
  bool account(boost::system::error_code& ec, std::size_t n) {
    sent_ += n;
    if (!ec && n == 0 && pending() > 0) ec = write_zero_error();
    if (pending() == 0) {
      pending_.clear();
      sent_ = 0;
    }
    return !ec && pending() > 0;
  }

  struct Op {
    EncryptedWriter* w;
    boost::asio::const_buffer buf;
    std::size_t taken = 0;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (w->busy_) {
          boost::asio::post(w->inner_.get_executor(),
                            boost::asio::append(std::move(self), boost::asio::error::in_progress, std::size_t(0), true));
          return;
        }
        taken = std::min(buf.size(), kMaxChunk);
        if (taken == 0 && w->pending() == 0) {
          boost::asio::post(w->inner_.get_executor(),
                            boost::asio::append(std::move(self), boost::system::error_code{}, std::size_t(0), true));
          return;
        }
        const std::size_t at = w->pending_.size();
        const auto* p = static_cast<const std::uint8_t*>(buf.data());
        w->pending_.insert(w->pending_.end(), p, p + taken);
        w->cipher_.apply(std::span<std::uint8_t>(w->pending_.data() + at, taken));
        w->busy_ = true;
        w->send_pending(std::move(self));
        return;
      }
      if (w->account(ec, n)) {
        w->send_pending(std::move(self));
        return;
      }
      w->busy_ = false;
      self.complete(ec, taken);
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t n, bool /*immediate*/) {
      self.complete(ec, n);
    }
  };

  struct FlushOp {
    EncryptedWriter* w;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (w->busy_ || w->pending() == 0) {
          const boost::system::error_code result = w->busy_ ? boost::asio::error::in_progress : boost::system::error_code{};
          boost::asio::post(w->inner_.get_executor(), boost::asio::append(std::move(self), result, std::size_t(0), true));
          return;
        }
        w->busy_ = true;
        w->send_pending(std::move(self));
        return;
      }
      if (w->account(ec, n)) {
        w->send_pending(std::move(self));
        return;
      }
      w->busy_ = false;
      self.complete(ec);
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, std::size_t, bool /*immediate*/) {
      self.complete(ec);
    }
  };

  Inner inner_;
  Rc4Cipher cipher_;
  std::vector<std::uint8_t> pending_;
  std::size_t sent_ = 0;
  bool busy_ = false;
};

}  // namespace hv::mse
