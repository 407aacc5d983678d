/*
 * Pins down what engine and DHT errors report: the one-line message, the debug form, the cause,
 * and the longer forms that follow a chain of causes. Expected texts are written out in full,
 * except where the operating system's own wording comes in, which is taken from the I/O error
 * under test. A separate table checks that has_io_code finds an errno through the causes of an
 * error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "engine/errors/dht_error.h"
#include "engine/errors/engine_error.h"

using namespace hv::engine;

// Expected I/O text is built from io itself because the wording of connection_refused differs
// between platforms. The other rows are fixed strings.
TEST(EngineError, TextsDebugFormsAndCauses) {
  auto io = std::make_shared<IoError>(std::make_error_code(std::errc::connection_refused));
  auto tcp = std::make_shared<Error>("tcp failed");
  auto utp = std::make_shared<Error>("utp failed");
  struct Case {
    EngineError e;
    std::string text;
    std::string debug;
    bool has_cause;
  };
  // A connect error holds two errors but reports no single cause, so has_cause is false there. The
  // semaphore row does have a cause, yet its message leaves the cause's text out and just the
  // debug form shows it. The rate limit row puts that text in both.
  std::vector<Case> cases = {
      {EngineError::connect(tcp, utp), "error connecting: TCP=tcp failed uTP=utp failed",
       "Connect { tcp: Error(\"tcp failed\"), utp: Error(\"utp failed\") }", false},
      {EngineError::timeout("connecting"), "timeout connecting", "Timeout(\"connecting\")", false},
      {EngineError::semaphore_acquire(std::make_shared<Error>("whatever")), "semaphore closed",
       "SemaphoreAcquireError(Error(\"whatever\"))", true},
      {EngineError::read_buf_full(1000), "read buffer is full. need_additional_bytes=1000",
       "ReadBufFull { need_additional_bytes: 1000 }", false},
      {EngineError::bug_read_buf_make_contiguous(3, 4),
       "bug: make_contiguous() called on a contiguous buffer; start=3 len=4",
       "BugReadBufMakeContiguous { start: 3, len: 4 }", false},
      {EngineError::read(io), "error reading: " + io->message(), "Read(" + io->debug() + ")", true},
      {EngineError::fs_file_is_none(), "file is None, torrent was probably paused", "FsFileIsNone", false},
      {EngineError::session_destroyed(), "session is dead", "SessionDestroyed", false},
      {EngineError::rate_limit_insufficient_capacity(
           std::make_shared<Error>(insufficient_capacity_error(10000))),
       "rate limiting: insufficient capacity: required number of cells 10000 exceeds bucket's capacity",
       "RateLimitInsufficientCapacity(Error(\"required number of cells 10000 exceeds bucket's capacity\"))", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
    // The streamed text names the row that failed, as the loop goes on after a failed EXPECT.
    EXPECT_EQ(c.e.cause() != nullptr, c.has_cause) << c.text;
  }
  // Anyhow is transparent: the carried error's text, then its causes.
  auto inner = std::make_shared<Error>("error decoding torrent", std::make_shared<Error>("bad length"));
  // message() gives the outermost text alone; chain() adds each cause after a colon.
  auto any = EngineError::anyhow(inner);
  EXPECT_EQ(any.message(), "error decoding torrent");
  EXPECT_EQ(any.chain(), "error decoding torrent: bad length");
  // Causes are numbered from 0 when there are two or more. A single cause, as in the last check,
  // is listed without a number.
  Error outer("a", std::make_shared<Error>("b", std::make_shared<Error>("c")));
  EXPECT_EQ(outer.long_form(), "a\n\nCaused by:\n    0: b\n    1: c");
  EXPECT_EQ(Error("a", std::make_shared<Error>("b")).long_form(), "a\n\nCaused by:\n    b");
}

TEST(EngineError, IoCodesMatchWhateverCategoryCarriesTheErrno) {
  const auto enoent = std::errc::no_such_file_or_directory;
  auto io = [](int value, const std::error_category& cat) { return IoError(std::error_code(value, cat)).clone(); };
  // Puts two plain errors on top of inner, so a match has to come from following the causes, not
  // from looking at the outer error.
  auto wrapped = [](ErrorPtr inner) {
    return std::make_shared<Error>("opening", std::make_shared<Error>("reading state", std::move(inner)));
  };
  // ENOENT from the system or the generic category means the same condition, so both match. The
  // future_category row carries the same number with another meaning, so comparing bare values
  // would wrongly accept it. The last row has fitting words but no code, and text must not count.
  struct Case {
    const char* what;
    ErrorPtr error;
    bool matches;
  } cases[] = {
      {"system category", io(ENOENT, std::system_category()), true},
      {"generic category", io(ENOENT, std::generic_category()), true},
      {"from errno", IoError::from_errno(ENOENT).clone(), true},
      {"system, two causes down", wrapped(io(ENOENT, std::system_category())), true},
      {"other errno", io(EACCES, std::system_category()), false},
      {"same value, other category", io(ENOENT, std::future_category()), false},
      {"no I/O error", wrapped(std::make_shared<Error>("no such file")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error->has_io_code(enoent), c.matches) << c.what;
}

TEST(DhtError, TextsDebugFormsAndCauses) {
  using namespace std::chrono_literals;
  // Whole seconds print without a fraction, while 1500ms at the end of this test prints as 1.5s.
  EXPECT_EQ(DhtError::response_timeout(10s).message(), "timeout at 10s");
  auto failed = DhtError::task_failed("framer", DhtError::dht_dead());
  // The message embeds the debug form of the inner error, DhtDead, whereas the cause's own message
  // reads "dht is dead".
  EXPECT_EQ(failed.message(), "framer failed: DhtDead");
  EXPECT_EQ(failed.cause()->message(), "dht is dead");
  EXPECT_EQ(DhtError::task_quit("pinger_v6").message(), "pinger_v6 finished unexpectedly with no error");
  auto n = DhtError::no_successful_lookups(3);
  EXPECT_EQ(n.message(), "no successful lookups, 3 errors");
  EXPECT_EQ(n.debug(), "NoSuccessfulLookups { errors: 3 }");
  auto io = std::make_shared<IoError>(std::make_error_code(std::errc::host_unreachable));
  auto lookup = DhtError::bootstrap_lookup("router.example:6881", io);
  // Compares pointers: the cause must be the very object passed in, not an equal copy.
  EXPECT_EQ(lookup.cause().get(), io.get());
  EXPECT_EQ(lookup.message(), "error looking up router.example:6881: " + io->message());
  EXPECT_EQ(DhtError::bad_transaction_id().cause(), nullptr);
  EXPECT_EQ(format_duration_short(1500ms), "1.5s");
}
