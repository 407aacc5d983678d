#pragma once
// A UDP link with delay, loss and reordering, for uTP tests on a kernel
// without tc netem: one client talks to `port()` on 127.0.0.1 and the
// datagrams reach `target` from another local port, and back, each held for
// `delay`; `loss` of them are dropped and `reorder` of them go out at once,
// ahead of those still held. It runs on a thread of its own.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace hv::test {

class ImpairedLink {
 public:
  struct Shape {
    std::chrono::microseconds delay{0};
    double loss = 0, reorder = 0;
  };
  ImpairedLink(boost::asio::ip::udp::endpoint target, Shape shape, unsigned seed = 7)
      : target_(target),
        shape_(shape),
        rng_(seed),
        front_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        back_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    for (auto* s : {&front_, &back_}) {
      s->set_option(boost::asio::socket_base::receive_buffer_size(8 << 20));
      s->set_option(boost::asio::socket_base::send_buffer_size(8 << 20));
    }
    receive(front_, true);
    receive(back_, false);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ImpairedLink() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return front_.local_endpoint().port(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Buf {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(65536);
    boost::asio::ip::udp::endpoint from;
  };
  void receive(boost::asio::ip::udp::socket& s, bool outward) {
    auto b = std::make_shared<Buf>();
    s.async_receive_from(boost::asio::buffer(b->bytes), b->from, [this, &s, outward, b](auto ec, std::size_t n) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (!ec) {
        if (outward) client_ = b->from;
        b->bytes.resize(n);
        pass(std::move(b->bytes), outward);
      }
      receive(s, outward);
    });
  }
  void pass(std::vector<std::uint8_t> d, bool outward) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < shape_.loss) {
      ++dropped_;
      return;
    }
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(d));
    auto send = [this, bytes, outward] {
      boost::system::error_code ec;
      if (outward)
        back_.send_to(boost::asio::buffer(*bytes), target_, 0, ec);
      else if (client_)
        front_.send_to(boost::asio::buffer(*bytes), *client_, 0, ec);
    };
    if (shape_.delay.count() == 0 || u(rng_) < shape_.reorder) {
      boost::asio::post(io_, send);
      return;
    }
    auto t = std::make_shared<boost::asio::steady_timer>(io_, shape_.delay);
    t->async_wait([t, send](auto ec) {
      if (!ec) send();
    });
  }

  boost::asio::ip::udp::endpoint target_;
  Shape shape_;
  std::mt19937 rng_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket front_, back_;
  std::optional<boost::asio::ip::udp::endpoint> client_;
  std::atomic<std::uint64_t> dropped_{0};  // read from the test's thread
  std::thread thread_;
};

}  // namespace hv::test
