/*
 * Checks rate limiting and speed estimates. Most checks pass the time in as an argument, so exact
 * nanoseconds can be compared without sleeping; the coroutine tests use an io_context and real
 * time. Failures inside a coroutine reach the test through its future.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/async/spawn.h"
#include "engine/errors/engine_error.h"
#include "engine/limits/limits.h"
#include "engine/session_stats/session_stats.h"

using namespace hv::engine;
using Kind = RateLimiter::Test::Kind;
using namespace std::chrono_literals;

TEST(RateLimiter, GcraAtGivenTimes) {
  // 100,000 B/s: six chunks pass at once, the seventh waits 0.14688 s.
  RateLimiter r(100000);
  EXPECT_EQ(r.emission_interval_ns(), 10000u);
  // Six chunks are 6 * 16384 = 98304 bytes, which still fit a burst of 100000.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.test(16384, 0).kind, Kind::Admitted);
  auto seventh = r.test(16384, 0);
  EXPECT_EQ(seventh.kind, Kind::NotYet);
  // Seven chunks are 114688 bytes, 14688 over the burst. At 10000 ns a byte that makes 146880000
  // ns.
  EXPECT_EQ(seventh.earliest_ns, 146880000u);
  // Refused attempts use up no capacity, so the chunk is still admitted exactly at the time first
  // announced.
  EXPECT_EQ(r.test(16384, seventh.earliest_ns - 1).kind, Kind::NotYet);
  EXPECT_EQ(r.test(16384, seventh.earliest_ns).kind, Kind::Admitted);
  // Below one chunk a second: a chunk still passes, and the next one waits
  // for the rate (16384 B at 10,000 B/s).
  RateLimiter slow(10000);
  EXPECT_EQ(slow.test(16384, 0).kind, Kind::Admitted);
  auto next = slow.test(16384, 0);
  EXPECT_EQ(next.kind, Kind::NotYet);
  EXPECT_EQ(next.earliest_ns, 1638400000u);
  // Rate 1: T is one second; more than a chunk can never pass.
  RateLimiter one(1);
  EXPECT_EQ(one.emission_interval_ns(), 1000000000u);
  // The burst does not drop below one chunk, 16384, even at rate 1. One byte more could not pass
  // however long the caller waited, so the answer is Never and not a time.
  auto never = one.test(16385, 0);
  EXPECT_EQ(never.kind, Kind::Never);
  EXPECT_EQ(never.capacity, 16384u);
  // 1e9 / 2e9 is less than a nanosecond, but the interval comes out as 1 and not 0.
  EXPECT_EQ(RateLimiter(2000000000u).emission_interval_ns(), 1u);
  EXPECT_EQ(RateLimiter(2000000000u).burst(), 2000000000u);
  EXPECT_EQ(rate_limiter_new(0), nullptr);
}

TEST(RateLimiter, WaitsAndRefusesThroughTheAsyncEntry) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, []() -> boost::asio::awaitable<void> {
    RateLimits none;
    co_await limits_prepare_for_download(none, 1u << 30);  // no limiter: at once
    RateLimits limits(0, 1000000);
    // 70 * 16384 = 1146880 bytes against a burst of 1000000 leaves 146880 to wait for, at 1000 ns
    // each.
    for (int i = 0; i < 70; ++i) co_await limits_prepare_for_download(limits, 16384);  // ~0.15 s
    bool refused = false;
    try {
      RateLimits tiny(1, 1);
      co_await limits_prepare_for_upload(tiny, 20000);
    } catch (const EngineError& e) {
      refused = e.kind() == EngineErrorKind::RateLimitInsufficientCapacity &&
                e.message() == "rate limiting: insufficient capacity: required number of cells 16384 exceeds bucket's capacity";
    }
    EXPECT_TRUE(refused);
  }, boost::asio::use_future);
  io.run();
  f.get();
}

TEST(SpeedEstimator, RateWindowAndTimeRemaining) {
  SpeedEstimator e(5);
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  e.add_snapshot(0, std::nullopt, t0);
  EXPECT_EQ(e.bytes_per_second(), 0u);
  EXPECT_FALSE(e.time_remaining());
  // One MiB in one second with 10 MiB left gives ten seconds; mbps() counts in MiB.
  e.add_snapshot(1048576, 10485760, t0 + 1s);
  EXPECT_EQ(e.bytes_per_second(), 1048576u);
  EXPECT_DOUBLE_EQ(e.mbps(), 1.0);
  EXPECT_EQ(e.time_remaining(), std::chrono::milliseconds(10000));
  e.add_snapshot(2097152, std::nullopt, t0 + 2s);
  EXPECT_FALSE(e.time_remaining());
  // Stopped: once five samples back is the same total, the rate is 0.
  for (int i = 3; i <= 7; ++i) e.add_snapshot(2097152, std::nullopt, t0 + std::chrono::seconds(i));
  // Five samples before the one at 7 s is the one at 2 s, which has the same total.
  EXPECT_EQ(e.bytes_per_second(), 0u);
}

TEST(SessionStats, EstimatorTaskEndsOnceTheSessionIsGone) {
  boost::asio::io_context io;
  auto stats = session_stats_new();
  // The task gets only this weak pointer, so the reset below frees the last owner and lock() then
  // returns null.
  std::weak_ptr<SessionStats> weak = stats;
  auto f = boost::asio::co_spawn(io, session_speed_estimator_task([weak] { return weak.lock(); }),
                                 boost::asio::use_future);
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await sleep_for(20ms);
    stats.reset();
  }, boost::asio::detached);
  // Returns only when the estimator task has ended, so the task must notice the loss by itself.
  io.run();
  try {
    f.get();
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "session is dead");
  }
}
