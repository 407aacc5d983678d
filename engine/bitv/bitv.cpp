/*
 * Keeps a torrent's piece bits in a file that is rewritten in the background. flush and the
 * destructor of DiskBackedBitV copy the bits into a channel, and one flusher coroutine per opened
 * file writes the newest copy over the old contents. g_waiting is raised before each send and
 * lowered once a copy is dealt with, which is what bitv_flushes_settled waits for.
 * FolderBitVFactory maps an info hash to a file and loads, removes or creates it; loading and
 * creating both end in disk_backed_bitv_open, which starts the flusher.
 */
#include "engine/bitv/bitv.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "engine/async/notify.h"
#include "engine/async/spawn.h"
#include "engine/errors/error.h"
#include "engine/errors/log.h"
#include "engine/storage/file_io.h"
#include "base/fs/atomic_file.h"

namespace hv::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "engine::bitv";

// Returns a copy, so the owner can go on setting bits while the flusher writes this state.
std::vector<std::uint8_t> snapshot(const BitVec& b) { return b.bytes(); }

// Snapshots queued and not yet written (or given up), over every flusher:
// a stopping session waits for them, so a quit keeps what was verified.
std::atomic<std::int64_t> g_waiting{0};

// The object is not destroyed at exit, so a late snapshots_done still has something to notify.
const Notify& settled() {
  static const Notify* n = new Notify;
  return *n;
}

// The subtraction yields the new count, so waiters are woken only when nothing is left over all
// flushers.
void snapshots_done(std::int64_t n) {
  if ((g_waiting -= n) <= 0) settled().notify_waiters();
}

// Counts before sending: otherwise the flusher could take the snapshot and lower the counter
// first, and a waiter would see nothing pending. A refused send takes its count back.
bool queue_snapshot(UnboundedSender<std::vector<std::uint8_t>>& tx, const BitVec& bits) {
  ++g_waiting;
  if (tx.send(snapshot(bits))) return true;
  snapshots_done(1);
  return false;
}

// Parameters are taken by value, so the coroutine's frame owns the file and the receiver for as
// long as it runs. It ends when recv yields nothing or when a write fails.
asio::awaitable<void> flusher_loop(std::filesystem::path path, FileHandle file, std::shared_ptr<BlockingRunner> runner,
                                   UnboundedReceiver<std::vector<std::uint8_t>> rx,
                                   std::shared_ptr<detail::BitvFlusherShared> shared) {
  const std::string filename = path.string();
  for (;;) {
    auto snap = co_await rx.recv();
    if (!snap) break;
    std::int64_t taken = 1;
    // Only the newest of a burst is written.
    while (auto newer = rx.try_recv()) {
      snap = std::move(newer);
      ++taken;
    }
    // Settles the whole burst on every way out of this round, after the fsync attempt in the
    // normal case. If three snapshots were queued, the third is written and the counter falls by
    // 3.
    struct Done {
      std::int64_t n;
      ~Done() { snapshots_done(n); }
    } done{taken};

    // Copied under the lock and run after it is released, since the mutex must not be held while
    // the coroutine is suspended.
    std::function<void()> sync;
    {
      std::lock_guard lk(shared->mu);
      sync = shared->data_sync;
    }
    if (sync) {
      try {
        // Runs before the bits are written: a crash in between leaves a file that lists too few
        // pieces, not too many.
        co_await runner->run_blocking_limited(sync);
      } catch (...) {
        // Never claim pieces whose data may not be on disk.
        log::error(kTarget, "error syncing torrent data, not writing bitv: " + current_error()->chain(),
                   {{"filename", filename}});
        // Drops this snapshot and keeps the flusher alive; a later one holds the full bits again.
        continue;
      }
    }
    // Carries the failure out of the catch block, because co_await is not allowed inside a handler
    // and the removal below needs it.
    bool written = false;
    try {
      co_await runner->run_blocking_limited([&] {
        write_all_at(file.fd(), 0, Bytes(snap->data(), snap->size()));
      });
      written = true;
    } catch (...) {
      log::error(kTarget, "error writing to bitv: " + current_error()->chain(), {{"filename", filename}});
    }
    if (!written) {
      // A file that may hold wrong bits must not be trusted at the next start.
      try {
        co_await runner->run_blocking_limited([&] {
          if (::unlink(path.c_str()) != 0) throw IoError::from_errno(errno);
        });
      } catch (...) {
        log::error(kTarget, "error removing bitv: " + current_error()->chain(), {{"filename", filename}});
      }
      break;
    }
    // Counts completed writes, including one whose fsync then fails; that failure is logged and
    // the loop goes on.
    ++shared->writes;
    try {
      co_await runner->run_blocking_limited([&] {
        if (::fsync(file.fd()) != 0) throw IoError::from_errno(errno);
      });
    } catch (...) {
      log::error(kTarget, "error fsyncing bitv: " + current_error()->chain(), {{"filename", filename}});
    }
  }
  // Closing comes before draining, so no snapshot can slip in after the drain. Each one left is
  // counted off, or bitv_flushes_settled would wait for writes that no longer happen.
  rx.close();
  while (rx.try_recv()) snapshots_done(1);
}

}  // namespace

// Queues the last state while tx_ still exists and does not wait for the write. A destructor must
// not throw, so a refused send is only logged here, where flush throws.
DiskBackedBitV::~DiskBackedBitV() {
  if (!queue_snapshot(tx_, bits_)) log::warn(kTarget, "error flushing bitv on drop: flusher task is dead");
}

void DiskBackedBitV::flush() {
  if (!queue_snapshot(tx_, bits_)) throw Error("flusher task is dead");
}

// Answers true as soon as nothing is pending and false when the limit runs out first. The count is
// tested before the time, so a zero limit works as a plain query.
asio::awaitable<bool> bitv_flushes_settled(std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Obtained before the counter is read: in the other order the last notification could fall
    // between the two steps, with no handle there yet.
    auto n = settled().notified();
    if (g_waiting.load() <= 0) co_return true;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    // Whether this woke or timed out does not matter, as the loop tests both the count and the
    // time again.
    co_await with_timeout(left, n.wait());
  }
}

// Applies from the flusher's next round; a round that has already copied the old function still
// runs that one.
void DiskBackedBitV::set_data_sync(std::function<void()> f) {
  std::lock_guard lk(shared_->mu);
  shared_->data_sync = std::move(f);
}

asio::awaitable<std::unique_ptr<DiskBackedBitV>> disk_backed_bitv_open(std::filesystem::path path,
                                                                       std::shared_ptr<BlockingRunner> runner) {
  std::string bytes;
  try {
    bytes = co_await BlockingRunner::run_on_pool([&path] {
      std::string out;
      // A bitfield of a 32-bit piece count is at most 512 MiB.
      if (auto ec = hv::fs::read_file(path, out, 512u << 20)) throw IoError(ec);
      return out;
    });
  } catch (...) {
    throw Error("error reading " + path.string(), current_error());
  }
  auto bits = BitVec::from_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  FileHandle file;
  try {
    file = co_await runner->run_blocking_limited([&path] {
      // Without O_CREAT a file that has vanished since the read is an error, and without O_TRUNC
      // the old bits stay until the first flush.
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) throw IoError::from_errno(errno);
      return FileHandle(fd);
    });
  } catch (...) {
    throw Error("error opening " + path.string(), current_error());
  }
  auto [tx, rx] = unbounded_channel<std::vector<std::uint8_t>>();
  auto shared = std::make_shared<detail::BitvFlusherShared>();
  auto ex = co_await asio::this_coro::executor;
  log::debug(kTarget, "diskbitv-flusher", {{"filename", path.string()}});
  // The token is a fresh one that nobody else holds, so the flusher is stopped through its
  // channel.
  spawn_named(ex, "DiskBackedBitV::flusher " + path.string(), CancellationToken(),
              flusher_loop(path, std::move(file), runner, std::move(rx), shared));
  co_return std::make_unique<DiskBackedBitV>(std::move(bits), std::move(tx), shared);
}

std::filesystem::path FolderBitVFactory::path_for(const Id20& info_hash) const {
  return folder_ / (id20_fmt_hex(info_hash) + ".bitv");
}

// A missing file means no saved state and gives null; other errors pass to the caller.
asio::awaitable<std::unique_ptr<BitV>> FolderBitVFactory::load(Id20 info_hash) {
  try {
    co_return co_await disk_backed_bitv_open(path_for(info_hash), runner_);
  } catch (const Error& e) {
    if (e.has_io_code(std::errc::no_such_file_or_directory)) co_return nullptr;
    throw;
  }
}

// Unlike load, this treats a missing file as an error.
asio::awaitable<void> FolderBitVFactory::clear(Id20 info_hash) {
  auto path = path_for(info_hash);
  try {
    co_await runner_->run_blocking_limited([&path] {
      if (::unlink(path.c_str()) != 0) throw IoError::from_errno(errno);
    });
  } catch (...) {
    throw Error("error removing " + path.string(), current_error());
  }
}

// Writes a temporary file beside the target, syncs it and renames it over the target, so the final
// name shows either the old contents or the complete new ones. The sync has to precede the rename,
// or a crash could leave the new name with incomplete data.
asio::awaitable<std::unique_ptr<BitV>> FolderBitVFactory::store_initial_check(Id20 info_hash, BitVec bits) {
  auto path = path_for(info_hash);
  std::filesystem::path temp = path;
  temp += ".tmp";
  // Each step fails with its own text: a failed rename is not a failed write.
  co_await runner_->run_blocking_limited([&] {
    auto io = [](int err) { return std::make_shared<IoError>(IoError::from_errno(err)); };
    FileHandle out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.fd() < 0) {
      // Saved first, since building the message may change errno.
      const int err = errno;
      throw Error("error opening " + temp.string(), io(err));
    }
    auto fail = [&](int err, std::string text) {
      out.reset();
      ::unlink(temp.c_str());
      throw Error(std::move(text), io(err));
    };
    const auto& b = bits.bytes();
    std::size_t done = 0;
    while (done < b.size()) {
      // A write may take only part: if 4 of 10 bytes go out, the next call starts at byte 4 with 6
      // left. An interrupted call is repeated, and a result of 0 counts as EIO so the loop can't
      // spin.
      ssize_t n = ::write(out.fd(), b.data() + done, b.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(n < 0 ? errno : EIO, "error writing bitslice to \"" + path.string() + "\"");
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(out.fd()) != 0) fail(errno, "error writing bitslice to \"" + path.string() + "\"");
    out.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0)
      fail(errno, "error renaming " + temp.string() + " to " + path.string());
    // The rename itself must reach the disk too.
    FileHandle dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.fd());
  });
  log::trace(kTarget, "stored initial check bitfield", {{"filename", path.string()}});
  try {
    // Reads the bits back from the new file and starts its flusher. If that fails, the file stays
    // in place for a later load.
    co_return co_await disk_backed_bitv_open(path, runner_);
  } catch (...) {
    throw Error("error constructing DiskBackedBitV from file " + path.string(), current_error());
  }
}

}  // namespace hv::engine
