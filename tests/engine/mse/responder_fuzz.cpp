// Drives the responder side from arbitrary bytes, with a fixed random source
// so every run of an input takes the same path. The seed corpus/encrypted_ya_two
// opens with Ya = 2, which makes the secret the responder's own public key
// (the first key SeededRandom(1) gives), and completes the handshake, so
// mutations reach the checks behind the key exchange.
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/mse/handshake.h"
#include "engine/mse/stream.h"

namespace {

namespace asio = boost::asio;

// Reads hand out the input a few bytes at a time (the first byte picks how
// many), then end the stream; writes are taken and dropped.
class InputStream {
 public:
  using executor_type = asio::io_context::executor_type;
  InputStream(asio::io_context& ctx, const std::uint8_t* data, std::size_t size)
      : ex_(ctx.get_executor()), data_(data), size_(size), chunk_(size ? data[0] % 97 + 1 : 1) {}
  executor_type get_executor() { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer b = hv::mse::detail::first_nonempty(buffers);
    const std::size_t n = std::min({b.size(), size_ - at_, chunk_});
    std::memcpy(b.data(), data_ + at_, n);
    at_ += n;
    const boost::system::error_code ec = n == 0 && b.size() > 0 ? asio::error::eof : boost::system::error_code{};
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [ec, n, posted = false](auto& self) mutable {
          if (!posted) {
            posted = true;
            return asio::post(std::move(self));
          }
          self.complete(ec, n);
        },
        token, ex_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const std::size_t n = asio::buffer_size(buffers);
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [n, posted = false](auto& self) mutable {
          if (!posted) {
            posted = true;
            return asio::post(std::move(self));
          }
          self.complete({}, n);
        },
        token, ex_);
  }

 private:
  executor_type ex_;
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0, chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hv::mse;
  static const InfoHash torrents[] = {[] {
    InfoHash h;
    h.fill(0x42);
    return h;
  }()};
  static const SkeyTable table = SkeyTable::build(torrents);
  asio::io_context ctx;
  InputStream stream(ctx, data, size);
  SeededRandom rng(1);
  bool done = false;
  asio::co_spawn(ctx, mse_handshake_incoming(stream, MsePolicy::Preferred, table, std::chrono::seconds(30), rng, "fuzz"),
                 [&](std::exception_ptr e, IncomingHandshake r) {
                   done = true;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const hv::engine::Error&) {
                     }
                     return;  // anything else escapes and fails the run
                   }
                   if (r.encrypted && (!r.skey || *r.skey != torrents[0])) std::abort();
                 });
  ctx.run();
  if (!done) std::abort();
  return 0;
}
