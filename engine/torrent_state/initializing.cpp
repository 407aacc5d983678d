/*
 * Works out which pieces of a torrent are already on disk and hands the answer on as a chunk
 * tracker. `initial_check` loads the stored bitfield and has a sampled hash check accept or reject
 * it; an accepted set gains pieces found on disk, while a rejected or absent one is replaced by a
 * full hash whose result is stored. Hashing, syncing and resizing go through the blocking runner
 * while the coroutine waits, so their lambdas may borrow its locals. Data files are synced before
 * a new bitfield is stored, and the state's storage is taken only at the very end.
 */
#include "engine/torrent_state/initializing.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "engine/errors/engine_error.h"
#include "engine/errors/log.h"
#include "engine/file_ops/file_ops.h"

namespace hv::engine {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "engine::torrent_state::initializing";

// One generator per thread, seeded on first use, so checks running on several blocking threads
// need no lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 g(std::random_device{}());
  return g;
}

// Callers pick the fields by position, f[0] and f[1], so both the order and the count matter.
std::vector<log::Field> ids(const ManagedTorrentShared& s) {
  return {{"id", std::to_string(s.id)}, {"info_hash", id20_fmt_hex(s.info_hash)}};
}

// A file whose length cannot be set is logged and passed over; the remaining files are still
// handled and the check does not fail.
void resize_selected_files(const TorrentStateInitializing& st) {
  const auto& files = st.metadata->files;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto& f = files[k];
    if (f.is_padding()) continue;
    // `k` counts padding files too, since `only_files` holds indices into the full file list. No
    // list selects every file, an empty list none.
    if (st.only_files && std::find(st.only_files->begin(), st.only_files->end(), k) == st.only_files->end()) continue;
    auto started = std::chrono::steady_clock::now();
    try {
      st.storage->set_file_length(k, f.length);
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
      log::trace(kTarget, "Set length for file \"" + f.relative_path() + "\" to " + format_size(f.length) + " in " +
                              std::to_string(us.count()) + "us");
    } catch (...) {
      log::warn(kTarget,
                "Error setting length for file \"" + f.relative_path() + "\" to " + std::to_string(f.length) + ": " +
                    current_error()->chain(),
                {{"id", std::to_string(st.shared->id)}, {"info_hash", id20_fmt_hex(st.shared->info_hash)}});
    }
  }
}

}  // namespace

// Answers false at the first piece that fails. A set with no pieces passes, as there is nothing to
// disprove. `have` itself is left alone; picked pieces are struck from the copy `work`.
bool validate_fast_resume(const TorrentMetadata& meta, TorrentStorage& storage, const BitVec& have,
                          std::atomic<std::uint64_t>& progress) {
  const auto& l = meta.lengths;
  BitVec work = have;
  BitVec to_check(have.len());
  for (const auto& f : meta.files) {
    // Keeps the search below within the bitfield when a file's piece range runs past its end.
    if (f.end_piece > work.len()) continue;
    std::size_t first = work.first_set(f.first_piece, f.end_piece);
    if (first < f.end_piece) {
      to_check.set(first);
      // Striking the piece makes a later file that shares it pick another, and keeps it out of the
      // sample. With ranges [0,3) and [2,5) and pieces 2 and 4 present, the first file takes 2 and
      // the second takes 4.
      work.set(first, false);
    }
  }
  // Reservoir sample of up to 64 of the remaining had pieces.
  std::vector<std::size_t> sample;
  std::size_t seen = 0;
  for (std::size_t i = work.first_set(0, work.len()); i < work.len(); i = work.first_set(i + 1, work.len())) {
    ++seen;
    if (sample.size() < 64) {
      sample.push_back(i);
    } else {
      // Piece number `seen` enters with chance 64/seen, one half for the 128th, which gives every
      // remaining piece an equal chance without counting them first.
      std::uniform_int_distribution<std::size_t> d(0, seen - 1);
      std::size_t j = d(rng());
      if (j < 64) sample[j] = i;
    }
  }
  // Sample k is hashed with chance 1/min(k, 50): the first for certain, the second half the time,
  // those from the 50th on one time in 50. A full sample adds about five pieces on average, which
  // keeps the check short.
  for (std::size_t k = 1; k <= sample.size(); ++k) {
    std::uniform_int_distribution<std::size_t> d(0, std::min<std::size_t>(k, 50) - 1);
    if (d(rng()) == 0) to_check.set(sample[k - 1]);
  }
  const std::size_t n = to_check.count_ones();
  FileOps ops(meta, storage);
  std::size_t done = 0;
  // Progress is scaled to the whole torrent although few pieces are read: with 4 checks over 1000
  // bytes each adds 250. No checks would divide by zero.
  const double per = n ? static_cast<double>(l.total_length()) / static_cast<double>(n) : 0.0;
  for (std::size_t i = to_check.first_set(0, to_check.len()); i < to_check.len();
       i = to_check.first_set(i + 1, to_check.len())) {
    if (i > l.last_piece_index()) continue;
    bool ok;
    try {
      ok = ops.check_piece(static_cast<std::uint32_t>(i));
    } catch (...) {
      // An unreadable piece counts as a mismatch, so the caller falls back to a full check instead
      // of failing.
      ok = false;
    }
    if (!ok) return false;
    ++done;
    progress.store(std::min<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(done) * per), l.total_length()));
  }
  return true;
}

std::size_t claim_pieces_on_disk(const TorrentMetadata& meta, TorrentStorage& storage,
                                 const std::filesystem::path& output_folder, BitVec& have) {
  const auto& l = meta.lengths;
  const BitVec on_disk = pieces_with_data_on_disk(output_folder, meta);
  FileOps ops(meta, storage);
  std::size_t found = 0;
  for (std::size_t i = on_disk.first_set(0, on_disk.len()); i < on_disk.len() && i <= l.last_piece_index();
       i = on_disk.first_set(i + 1, on_disk.len())) {
    // The length test must come first, as `get` may only be asked about bits that exist.
    if (i >= have.len() || have.get(i)) continue;
    bool ok = false;
    try {
      ok = ops.check_piece(static_cast<std::uint32_t>(i));
    } catch (...) {
    }
    // Here a mismatch or read error costs only this piece, which stays missing; it does not reject
    // the set.
    if (!ok) continue;
    have.set(i);
    ++found;
  }
  return found;
}

asio::awaitable<InitialCheckResult> initial_check(TorrentStateInitializing& st, std::shared_ptr<BitVFactory> factory) {
  if (!factory) throw EngineError::session_destroyed();
  const auto& shared = *st.shared;
  const auto& meta = *st.metadata;
  const auto& l = meta.lengths;
  auto runner = shared.runner ? shared.runner : std::make_shared<BlockingRunner>();
  if (!st.storage) throw EngineError::fs_file_is_none();

  std::unique_ptr<BitV> have;
  // After an error the stored set is not loaded at all: `have` stays null, which leads to the full
  // check even if clearing fails.
  if (st.restart_after_error) {
    try {
      co_await factory->clear(shared.info_hash);
    } catch (...) {
      auto f = ids(shared);
      log::warn(kTarget, "error clearing bitfield",
                {f[0], f[1], {"error", current_error()->chain()}});
    }
  } else {
    try {
      have = co_await factory->load(shared.info_hash);
    } catch (...) {
      throw Error("error loading have_pieces", current_error());
    }
  }

  bool fast_resumed = false;
  if (have) {
    // A bitfield of another size cannot describe this torrent's pieces, so it is dropped before
    // anything indexes it.
    const std::size_t expected = l.piece_bitfield_bytes();
    if (have->bytes().size() != expected) {
      log::warn(kTarget, "the bitfield loaded isn't of correct length, ignoring it, will do full check",
                {{"actual", std::to_string(have->bytes().size())}, {"expected", std::to_string(expected)}});
      have.reset();
    } else {
      BitV* h = have.get();
      bool ok = co_await runner->run_blocking_limited(
          [&] { return validate_fast_resume(meta, *st.storage, h->view(), st.check_progress_bytes); });
      if (ok) {
        fast_resumed = true;
      } else {
        auto f = ids(shared);
        log::warn(kTarget, "data corrupted, ignoring fastresume data", {f[0], f[1]});
        // Drop the loaded set first: its final flush must not race the clear.
        have.reset();
        try {
          co_await factory->clear(shared.info_hash);
        } catch (...) {
          log::warn(kTarget, "error clearing bitfield: " + current_error()->chain(), {f[0], f[1]});
        }
      }
    }
  }

  if (fast_resumed) {
    // After a crash the pieces verified since the last flush are on disk
    // but not in the stored set: hash them rather than fetch them again.
    BitV* h = have.get();
    const std::size_t found = co_await runner->run_blocking_limited(
        [&] { return claim_pieces_on_disk(meta, *st.storage, shared.output_folder, h->view_mut()); });
    if (found) {
      log::info(kTarget, "found " + std::to_string(found) + " verified pieces on disk the stored bitfield did not have",
                {{"torrent", std::to_string(shared.id)}});
      have->flush();
    }
  }

  if (!have) {
    // A failed spot check may already have advanced the counter, and the full check starts from
    // zero.
    st.check_progress_bytes.store(0);
    log::info(kTarget, "Doing initial checksum validation, this might take a while...");
    BitVec bits = co_await runner->run_blocking_limited([&] {
      FileOps ops(meta, *st.storage);
      return ops.initial_check(st.check_progress_bytes, st.pause_requested);
    });
    try {
      // What was hashed must be on disk before a bitfield claims it.
      co_await runner->run_blocking_limited([&] { sync_torrent_files(shared.output_folder, meta); });
      have = co_await factory->store_initial_check(shared.info_hash, std::move(bits));
    } catch (...) {
      throw Error("error storing initial check bitfield", current_error());
    }
  }
  // Later flushes sync the data files first, for the same reason.
  have->set_data_sync([folder = shared.output_folder, m = st.metadata] { sync_torrent_files(folder, *m); });

  auto selected = selected_pieces_from_files(l, st.only_files, meta.files);
  std::optional<ChunkTracker> tracker;
  try {
    tracker.emplace(ChunkTracker::create(std::move(have), std::move(selected), l, meta.files));
  } catch (...) {
    throw Error("error creating chunk tracker", current_error());
  }
  // `c` refers into `tracker`, which is moved into the result below, so it must not be read after
  // that.
  const auto& c = tracker->counters();
  log::info(kTarget,
            "Initial check results: have " + format_size(c.have_bytes) + ", needed " + format_size(c.needed_bytes) +
                ", total selected " + format_size(c.selected_bytes),
            {{"torrent", std::to_string(shared.id)}});

  // Comes after hashing, so the check sees the files as they were found, and before `take()`
  // below, because it still works through `st.storage`.
  co_await runner->run_blocking_limited([&] { resize_selected_files(st); });
  // Built by name: braced temporaries in co_return trip a g++ 12 bug.
  InitialCheckResult out(st.shared, st.metadata, st.storage->take(), std::move(*tracker), fast_resumed);
  co_return out;
}

}  // namespace hv::engine
