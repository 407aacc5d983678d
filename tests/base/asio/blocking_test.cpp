// Blocking jobs awaited from coroutines on a strand, the way the servers
// read files: values and exceptions come back on the strand, and a read
// cancelled from another thread while its job runs ends the wait without
// the cancellation ever reaching the pool, many times over.
#include "base/asio/blocking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/asio/cancellable.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Counts the results made and dropped, so that none is lost or leaked.
struct Counted {
  Counted() = default;
  explicit Counted(std::atomic<int>* live) : live(live) { ++*live; }
  Counted(const Counted&) = delete;
  Counted(Counted&& o) noexcept : live(std::exchange(o.live, nullptr)), bytes(std::move(o.bytes)) {}
  ~Counted() {
    if (live) --*live;
  }
  std::atomic<int>* live = nullptr;
  std::vector<unsigned char> bytes;
};

struct TempFile {
  TempFile() {
    char name[] = "/tmp/hv-blocking-XXXXXX";
    fd = ::mkstemp(name);
    path = name;
    std::vector<unsigned char> data(1 << 16);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  ~TempFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  int fd;
  std::string path;
};

}  // namespace

TEST(RunBlocking, GivesTheValueOrTheExceptionOnTheCallersStrand) {
  asio::thread_pool tasks(2), jobs(2);
  auto strand = asio::make_strand(tasks);
  auto body = [&]() -> asio::awaitable<void> {
    auto read = hv::run_blocking(jobs, [] { return 41 + 1; });
    EXPECT_EQ(co_await std::move(read), 42);
    EXPECT_TRUE(strand.running_in_this_thread());
    auto fails = hv::run_blocking(jobs, []() -> int { throw std::runtime_error("disk on fire"); });
    EXPECT_THROW(co_await std::move(fails), std::runtime_error);
    EXPECT_TRUE(strand.running_in_this_thread());
    bool ran = false;
    auto borrowed = hv::run_blocking_to_end(jobs, [&ran] { ran = true; });
    co_await std::move(borrowed);
    EXPECT_TRUE(ran);
  };
  auto f = asio::co_spawn(strand, body(), asio::use_future);
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  f.get();
}

// Each round: a task on a strand reads the file on the pool; another thread
// cancels it at a random moment (before, during or after the job), as a
// renderer that drops its connection mid-read does. The task either has
// its bytes or operation_aborted; no cancellation runs on the pool, and
// every result made is freed by the end.
TEST(RunBlocking, ReadCancelledFromAnotherThreadWhileItsJobRuns) {
  TempFile file;
  asio::thread_pool tasks(2), jobs(4);
  std::atomic<int> live{0};
  std::atomic<int> finished_jobs{0};
  int aborted = 0, completed = 0;
  std::mt19937 rng(62);
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    auto strand = asio::make_strand(tasks);
    auto sig = std::make_shared<asio::cancellation_signal>();
    std::promise<int> outcome;  // 0 done, 1 aborted, 2 other failure
    auto started = std::make_shared<std::atomic<bool>>(false);
    const int fd = file.fd;
    const auto spin = std::chrono::microseconds(rng() % 200);
    auto task = [&, fd, spin]() -> asio::awaitable<void> {
      auto job = [fd, spin, &live, started, &finished_jobs] {
        *started = true;
        Counted c(&live);
        c.bytes.resize(4096);
        const auto until = std::chrono::steady_clock::now() + spin;
        while (std::chrono::steady_clock::now() < until) {
        }
        ssize_t n = ::pread(fd, c.bytes.data(), c.bytes.size(), 4096);
        if (n != 4096) throw std::runtime_error("short read");
        ++finished_jobs;
        return c;
      };
      auto read = hv::run_blocking(jobs, std::move(job));
      Counted got = co_await std::move(read);
      EXPECT_TRUE(strand.running_in_this_thread());
      EXPECT_EQ(got.bytes[1], static_cast<unsigned char>(4097 * 7));
    };
    asio::co_spawn(strand, hv::cancellable(task()),
                   asio::bind_cancellation_slot(sig->slot(), [&outcome, sig](std::exception_ptr e) {
                     if (!e) return outcome.set_value(0);
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       outcome.set_value(se.code() == asio::error::operation_aborted ? 1 : 2);
                     } catch (...) {
                       outcome.set_value(2);
                     }
                   }));
    // Cancel from this thread, through the task's strand, as a stop does.
    if (rng() % 4 != 0) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!*started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    const auto wait = std::chrono::microseconds(rng() % 150);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
    }
    asio::post(strand, [sig] { sig->emit(asio::cancellation_type::terminal); });
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "round " << i;
    const int r = f.get();
    ASSERT_NE(r, 2) << "round " << i;
    (r == 0 ? completed : aborted)++;
  }
  tasks.join();
  jobs.join();
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(finished_jobs.load(), kRounds);
  // Both ends were met: the race was run, not only one of its sides.
  EXPECT_GT(aborted, 0);
  EXPECT_GT(completed, 0);
}

// A context destroyed while its job is out: the job, ending later, touches
// nothing of it.
TEST(RunBlocking, ContextGoneBeforeTheJobEnds) {
  asio::thread_pool jobs(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  {
    asio::io_context io;
    std::atomic<bool> started{false};
    auto task = [&]() -> asio::awaitable<void> {
      auto read = hv::run_blocking(jobs, [gate, &started] {
        started = true;
        gate.wait();
        return std::string(300, 'x');
      });
      co_await std::move(read);
    };
    asio::co_spawn(io, task(), asio::detached);
    while (!started) io.run_one_for(10ms);
  }
  release.set_value();
  jobs.join();
}
