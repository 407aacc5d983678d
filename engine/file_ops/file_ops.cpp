/*
 * Reads, writes and hash-checks torrent data that is addressed by piece but stored across a list
 * of files. Single pieces and chunks go through walk(), which cuts a byte range into file slices.
 * The full check runs from initial_check(), whose threads claim batches of pieces and pass them to
 * check_pieces(), which hashes 16 at a time in check_lanes() where it can and singly otherwise,
 * both reading through a moving Cursor and fill(). The threads share a progress counter, a stop
 * flag and one broken flag per file. A separate function finds, without hashing, which pieces have
 * data on disk.
 */
#include "engine/file_ops/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/errors/error.h"
#include "engine/errors/log.h"
#include "engine/storage/file_io.h"

namespace hv::engine {

namespace {

constexpr std::string_view kTarget = "engine::file_ops";
constexpr std::size_t kBuf = 65536;

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Calls part(file_index, offset_in_file, n) for each file slice of
// [offset, offset + len), skipping whole files before the offset.
template <class Part>
std::uint64_t walk(const std::vector<TorrentFile>& files, std::uint64_t offset, std::uint64_t len, Part&& part) {
  // part also gets done, the number of bytes already covered, which callers use as the position in
  // their own buffer. The return value is the bytes covered, less than len if the files run out.
  std::uint64_t done = 0;
  for (std::size_t i = 0; i < files.size() && done < len; ++i) {
    const auto& f = files[i];
    // With files of 10, 5 and 20 bytes, offset 12 and len 10, the first file is skipped and offset
    // becomes 2; then come 3 bytes at 2 of the second and 7 at 0 of the third. An empty file is
    // always skipped, as offset is at least 0.
    if (offset >= f.length) {
      offset -= f.length;
      continue;
    }
    std::uint64_t n = std::min(f.length - offset, len - done);
    part(i, offset, n, done);
    done += n;
    offset = 0;
  }
  return done;
}

}  // namespace

bool FileOps::check_piece(std::uint32_t piece) {
  const auto& l = meta_.lengths;
  const std::uint32_t len = l.piece_len(piece);
  // A piece is hashed in steps of at most 64 KiB, so memory use doesn't grow with the piece
  // length.
  std::vector<std::uint8_t> buf(std::min<std::size_t>(len, kBuf));
  Sha1 h;
  walk(meta_.files, l.piece_offset(piece), len, [&](std::size_t fi, std::uint64_t at, std::uint64_t n, std::uint64_t) {
    log::trace(kTarget, [&] { return "piece=" + std::to_string(piece) + ", file_idx=" + std::to_string(fi) + ", seeking to " +
                            std::to_string(at); });
    const auto& f = meta_.files[fi];
    std::uint64_t read = 0;
    while (read < n) {
      std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - read));
      // Padding is not read from storage, but its zeros are part of the piece and must go into the
      // hash.
      if (f.is_padding()) {
        std::memset(buf.data(), 0, step);
      } else {
        try {
          storage_.read_exact_at(fi, at + read, MutBytes(buf.data(), step));
        } catch (...) {
          // Two layers are added around the storage error: this one tells how far the slice got,
          // the outer one names the file and the slice size.
          auto inner = std::make_shared<Error>("failed reading chunk of size " + std::to_string(step) +
                                                   ", read so far " + std::to_string(read),
                                               current_error());
          throw Error("error reading " + std::to_string(n) + " bytes, file_id: " + std::to_string(fi) + " (" +
                          quoted(f.relative_path()) + ")",
                      inner);
        }
      }
      h.update(buf.data(), step);
      read += step;
    }
  });
  // A piece unknown to the metadata throws, so a false result means only that the data was read
  // and differs.
  switch (meta_.compare_hash(piece, h.finish())) {
    case HashCompare::NoSuchPiece:
      log::warn(kTarget, "compare_hash() did not find the piece");
      throw Error("compare_hash() did not find the piece");
    case HashCompare::Match:
      log::trace(kTarget, [&] { return "piece=" + std::to_string(piece) + " hash matches"; });
      return true;
    case HashCompare::NoMatch:
      break;
  }
  log::warn(kTarget, "the piece=" + std::to_string(piece) + " hash does not match",
            {{"piece_length", std::to_string(len)}, {"absolute_offset", std::to_string(l.piece_offset(piece))}});
  return false;
}

void FileOps::read_chunk(const ChunkInfo& chunk, MutBytes buf, const std::string& who) {
  if (buf.size() < chunk.size) throw Error("read_chunk(): not enough capacity in the provided buffer");
  const auto& l = meta_.lengths;
  std::uint64_t offset = l.piece_offset(chunk.piece_index) + chunk.offset;
  walk(meta_.files, offset, buf.size(), [&](std::size_t fi, std::uint64_t at, std::uint64_t n, std::uint64_t done) {
    log::trace(kTarget, [&] { return "piece=" + std::to_string(chunk.piece_index) + ", handle=" + who + ", file_idx=" +
                            std::to_string(fi) + ", seeking to " + std::to_string(at); });
    // done places each slice behind the earlier ones, so data from several files lies contiguous
    // in buf.
    MutBytes part(buf.data() + done, static_cast<std::size_t>(n));
    if (meta_.files[fi].is_padding()) {
      std::memset(part.data(), 0, part.size());
      return;
    }
    try {
      storage_.read_exact_at(fi, at, part);
    } catch (...) {
      throw Error("error reading " + std::to_string(n) + " bytes, file_id: " + std::to_string(fi), current_error());
    }
  });
}

void FileOps::write_chunk(const ChunkInfo& chunk, Bytes first, Bytes second, const std::string& who) {
  const auto& l = meta_.lengths;
  std::uint64_t offset = l.piece_offset(chunk.piece_index) + chunk.offset;
  const std::uint64_t total = first.size() + second.size();
  walk(meta_.files, offset, total, [&](std::size_t fi, std::uint64_t at, std::uint64_t n, std::uint64_t done) {
    log::trace(kTarget, [&] { return "piece=" + std::to_string(chunk.piece_index) + ", chunk=" + std::to_string(chunk.chunk_index) +
                            ", handle=" + who + ", file=" + std::to_string(fi) + ", writing " + std::to_string(n) +
                            " bytes at " + std::to_string(at); });
    const auto& f = meta_.files[fi];
    // Nothing is stored for padding, but walk() still counts its bytes, so later slices take the
    // right part of the data.
    if (f.is_padding()) return;
    // The slice [done, done + n) of the two parts, as up to two parts.
    Bytes a, b;
    if (done < first.size()) {
      // With 10 bytes in first, 6 in second and a slice of 6 at done = 8, a takes the last 2 of
      // first and b the first 4 of second. A slice that ends within first leaves b empty.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(first.size() - done, n));
      a = first.subspan(static_cast<std::size_t>(done), take);
      if (take < n) b = second.subspan(0, static_cast<std::size_t>(n - take));
    } else {
      a = second.subspan(static_cast<std::size_t>(done - first.size()), static_cast<std::size_t>(n));
    }
    try {
      storage_.write_two_part_at(fi, at, a, b);
    } catch (...) {
      throw Error("error writing to file " + std::to_string(fi) + " (" + quoted(f.relative_path()) + ")",
                  current_error());
    }
  });
}

namespace {

// Bytes a check thread takes at once: long sequential runs for the disk, yet
// small enough (and at least eight per thread) that a thread slowed by other
// work leaves little for the others to wait on at the end.
constexpr std::uint64_t kCheckBatchBytes = 4 * 1024 * 1024;
constexpr std::uint32_t kBatchesPerThread = 8;
constexpr std::size_t kLanes = Sha1x16::kLanes;
// Bytes read of each of the 16 pieces hashed side by side before they are
// hashed: all 16 reads stay in the core's L2 cache. A piece hashed alone
// reads the whole buffer at once.
constexpr std::size_t kLaneChunk = 32 * 1024;
// 16 lanes of 32 KiB make 512 KiB for each check thread.
constexpr std::size_t kCheckBuf = kLanes * kLaneChunk;

// Cache-line aligned, so no lane's 64-byte load straddles two lines. An
// ordinary heap block: the heap keeps it mapped for the next check, where a
// page-aligned block this size was mapped afresh, and faulted in, each time.
struct CheckBuffer {
  // The 64 spare bytes leave room to move the start to an aligned address without shortening the
  // usable part.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kCheckBuf + 64);
  MutBytes span() {
    // An address 16 past a line gives a skip of 48. The outer remainder turns the 64 of an already
    // aligned address into 0.
    const auto skip = (64 - reinterpret_cast<std::uintptr_t>(bytes.data()) % 64) % 64;
    return MutBytes(bytes.data() + skip, kCheckBuf);
  }
};

}  // namespace

// Moves a cursor forward by n bytes without reading. When n ends exactly at a file's end, the
// cursor stays there instead of entering the next file, so moving to the very end of the torrent
// is allowed; going beyond it throws.
void FileOps::advance(Cursor& c, std::uint64_t n) const {
  const auto& files = meta_.files;
  while (n > 0) {
    if (c.file >= files.size()) throw Error("broken torrent metadata");
    const std::uint64_t take = std::min(files[c.file].length - c.at, n);
    c.at += take;
    n -= take;
    if (n > 0) {
      ++c.file;
      c.at = 0;
    }
  }
}

// Fills dst with the next bytes of the torrent and moves the cursor past them. A false result
// means that some of it couldn't be read and those parts of dst hold old data, so the piece must
// not be accepted.
bool FileOps::fill(Cursor& c, MutBytes dst, CheckShared& shared) {
  const auto& files = meta_.files;
  bool ok = true;
  while (!dst.empty()) {
    // A loop, because several empty files can follow one another. It also picks up a cursor that
    // advance() left at the end of a file.
    while (c.at == files[c.file].length) {  // the end of a file, or an empty one
      if (c.file + 1 >= files.size()) throw Error("broken torrent metadata");
      ++c.file;
      c.at = 0;
    }
    const auto& f = files[c.file];
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(f.length - c.at, dst.size()));
    // After one failed read no thread that sees the flag tries that file again. A missing file
    // thus costs few failing calls, however many pieces it covers.
    if (shared.broken[c.file].load()) {
      ok = false;
    } else if (f.is_padding()) {
      std::memset(dst.data(), 0, n);
    } else {
      try {
        storage_.read_exact_at(c.file, c.at, dst.first(n));
      } catch (...) {
        // A read error is logged and remembered, not thrown: it spoils only the pieces that touch
        // this file, and the check goes on.
        Error e("failed reading chunk of size " + std::to_string(n), current_error());
        log::debug(kTarget, "error reading from file " + std::to_string(c.file) + " (" + quoted(f.relative_path()) +
                                ") at " + std::to_string(c.at) + ": " + e.chain());
        shared.broken[c.file].store(true);
        ok = false;
      }
    }
    // The cursor moves on even when the read failed, or every later piece read with it would start
    // at the wrong place.
    c.at += n;
    dst = dst.subspan(n);
  }
  return ok;
}

void FileOps::keep_if_good(std::uint32_t piece, const Sha1Digest& digest, std::vector<std::uint32_t>& good) const {
  // NoMatch is a normal outcome here: the piece is simply left out of good. An index the metadata
  // doesn't know ends the whole check.
  switch (meta_.compare_hash(piece, digest)) {
    case HashCompare::NoSuchPiece:
      throw Error("bug: either torrent info broken or we have a bug - piece index invalid");
    case HashCompare::Match:
      good.push_back(piece);
      break;
    case HashCompare::NoMatch:
      break;
  }
}

// Hashes 16 consecutive pieces side by side, one per lane. The caller guarantees that all 16 exist
// and have the full piece length, because the lanes share one length per update.
void FileOps::check_lanes(std::uint32_t first, CheckShared& shared, MutBytes buf, std::vector<std::uint32_t>& good) {
  const std::uint32_t len = meta_.lengths.piece_length();
  const std::size_t chunk = buf.size() / kLanes;
  Cursor at[kLanes];
  const std::uint8_t* lane[kLanes];
  bool ok[kLanes];
  advance(at[0], std::uint64_t{first} * len);
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (i > 0) {
      // Each lane starts one piece after the previous one, so its cursor is derived from that one
      // instead of walking the file list from the start again.
      at[i] = at[i - 1];
      advance(at[i], len);
    }
    lane[i] = buf.data() + i * chunk;
    ok[i] = true;
  }
  if (shared.stop.load()) throw Error("initial check paused");
  // Counted before reading, so progress covers these pieces in full even if the loop below ends
  // early.
  shared.progress.fetch_add(std::uint64_t{len} * kLanes);
  Sha1x16 h;
  // Once no lane can match (files not there yet, as in a new download) the
  // rest is not hashed.
  bool any = true;
  for (std::uint32_t done = 0; any && done < len;) {
    const std::size_t n = std::min<std::size_t>(chunk, len - done);
    any = false;
    for (std::size_t i = 0; i < kLanes; ++i) {
      // fill() must stand before the &&: a lane that has already failed still has to move its
      // cursor, and ok must not become true again on a later success.
      ok[i] = fill(at[i], buf.subspan(i * chunk, n), shared) && ok[i];
      any = any || ok[i];
    }
    // Failed lanes are hashed along with the rest, as the update takes all lanes at once; their
    // digests are ignored below.
    if (any) h.update(lane, n);
    done += static_cast<std::uint32_t>(n);
  }
  if (!any) return;
  const auto digests = h.finish();
  for (std::size_t i = 0; i < kLanes; ++i) {
    const std::uint32_t piece = first + static_cast<std::uint32_t>(i);
    if (ok[i])
      keep_if_good(piece, digests[i], good);
    else
      log::trace(kTarget, "piece " + std::to_string(piece) + " had errors, marking as needed");
  }
}

// Checks the pieces first to last, both inclusive, and appends the matching ones to good.
void FileOps::check_pieces(std::uint32_t first, std::uint32_t last, CheckShared& shared, MutBytes buf,
                           std::vector<std::uint32_t>& good) {
  const auto& l = meta_.lengths;
  // A set goes to the lanes only if its last piece is within range and of full length. Testing
  // that one piece is enough, since in a torrent only the final piece can be shorter.
  std::uint32_t piece = first;
  // The lanes take 16 pieces of the full length.
  if (Sha1x16::available())
    for (; piece + kLanes - 1 <= last && l.piece_len(piece + kLanes - 1) == l.piece_length(); piece += kLanes)
      check_lanes(piece, shared, buf, good);
  // Placed once; fill() then carries the cursor from piece to piece. If the lanes took everything
  // up to the torrent's end, this lands exactly on the end, which advance() permits.
  Cursor at;
  advance(at, std::uint64_t{piece} * l.piece_length());
  Sha1 h;
  for (; piece <= last; ++piece) {
    // Tested once per piece, so a pause takes effect after the current piece. The throw ends the
    // check without a result.
    if (shared.stop.load()) throw Error("initial check paused");
    // A piece that failed midway leaves a partly fed hash that must not leak into the next one.
    h.reset();
    const std::uint32_t len = l.piece_len(piece);
    shared.progress.fetch_add(len);
    bool ok = true;
    for (std::uint32_t done = 0; done < len;) {
      const std::size_t n = std::min<std::size_t>(buf.size(), len - done);
      // As with the lanes, fill() comes first, so a failed piece is still stepped over completely.
      ok = fill(at, buf.first(n), shared) && ok;
      if (ok) h.update(buf.data(), n);
      done += static_cast<std::uint32_t>(n);
    }
    if (ok)
      keep_if_good(piece, h.finish(), good);
    else
      log::trace(kTarget, "piece " + std::to_string(piece) + " had errors, marking as needed");
  }
}

BitVec FileOps::initial_check(std::atomic<std::uint64_t>& progress, const std::atomic<bool>& stop,
                              unsigned threads) {
  const auto& l = meta_.lengths;
  BitVec have(l.total_pieces());
  // The cursor code indexes the file list without testing for an empty one, so that case ends
  // here.
  if (meta_.files.empty()) throw Error("empty input file list");
  // The flags start out false. The vector gets its final size here, as atomics can't be moved to
  // grow it.
  CheckShared shared{progress, stop, std::vector<std::atomic<bool>>(meta_.files.size())};
  const std::uint32_t pieces = l.last_piece_index() + 1;
  // SHA-1 of data in the page cache keeps one core busy per thread.
  if (threads == 0) threads = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0, which becomes 1 here. More threads than pieces would have
  // nothing to do.
  threads = std::clamp(threads, 1u, std::max(pieces, 1u));
  // The batch limit in pieces: 4 for pieces of 1 MiB, and at least 1 when a piece is larger than 4
  // MiB.
  const std::uint64_t by_bytes = std::max<std::uint64_t>(kCheckBatchBytes / std::max<std::uint64_t>(l.piece_length(), 1), 1);
  std::uint32_t batch = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(pieces / (threads * kBatchesPerThread), 1, by_bytes));
  // Whole sets of lanes.
  if (Sha1x16::available()) batch = (batch + kLanes - 1) / kLanes * kLanes;
  // Rounded up for a shorter last batch. With 1000 pieces of 1 MiB and 4 threads, 1000 / 32 = 31
  // is capped to 4 and raised to 16 for the lanes, giving 63 batches, the last with pieces 992 to
  // 999.
  const std::uint32_t batches = (pieces + batch - 1) / batch;
  std::atomic<std::uint32_t> next_batch{0};
  // Each thread writes only its own slot here and in errors, so neither needs a lock.
  std::vector<std::vector<std::uint32_t>> good(threads);
  std::vector<ErrorPtr> errors(threads);
  auto work = [&](unsigned t) {
    try {
      CheckBuffer buf;
      for (;;) {
        // The atomic increment hands each batch to exactly one thread; a faster thread simply
        // claims more of them.
        const std::uint32_t b = next_batch.fetch_add(1);
        if (b >= batches) return;
        const std::uint32_t first = b * batch;
        check_pieces(first, std::min(first + batch, pieces) - 1, shared, buf.span(), good[t]);
      }
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is stored and
      // rethrown after the join.
      errors[t] = current_error();
      next_batch.store(batches);  // the others stop at their next batch
    }
  };
  {
    // The calling thread does the work of slot 0, so one thread fewer is started. The end of this
    // block joins the pool, which must happen before errors and good are read.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
  }
  // The error with the lowest thread index wins, thrown with its own type; pieces found good so
  // far are then discarded.
  for (const auto& e : errors)
    if (e) e->rethrow();
  for (const auto& g : good)
    for (std::uint32_t piece : g) have.set(piece);
  return have;
}

// Marks pieces whose bytes all lie in allocated parts of their files. Nothing is read or hashed,
// so a set bit says that data is there, not that it is right.
BitVec pieces_with_data_on_disk(const std::filesystem::path& output_folder, const TorrentMetadata& meta) {
  const auto& l = meta.lengths;
  // Sized in whole bytes; no bit past last_piece_index() is set below.
  BitVec out(l.piece_bitfield_bytes() * 8);
  // Spans of the torrent's bytes held on disk, in torrent order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
  // Joins a span that touches or overlaps the previous one: [0, 10) and [10, 15) become [0, 15).
  // Without this a piece crossing two files would never lie inside one span. Only the last span is
  // compared, so calls must come in ascending order.
  auto add = [&](std::uint64_t b, std::uint64_t e) {
    if (b >= e) return;
    if (!held.empty() && held.back().second >= b)
      held.back().second = std::max(held.back().second, e);
    else
      held.emplace_back(b, e);
  };
  for (const auto& tf : meta.files) {
    if (tf.is_padding()) {
      // Padding has no data on disk to wait for, so it counts as held.
      add(tf.offset, tf.offset + tf.length);
      continue;
    }
    auto full = join_inside(output_folder, tf.disk_relative_path());
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can't be opened adds no span, which leaves its pieces unmarked.
    if (fd < 0) continue;
    FileHandle h(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) continue;
    // Bytes beyond the torrent's length for this file would run into the range of the next one.
    const auto size = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), tf.length);
    std::uint64_t at = 0;
    while (at < size) {
      // Jumps from one data region to the next, so a sparse file that was only given its full size
      // doesn't count as held.
      const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
      if (data < 0) break;  // ENXIO: only a hole is left
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      // If the end of the region can't be found, the rest of the file is taken as data.
      if (hole < 0) hole = static_cast<off_t>(size);
      const auto b = static_cast<std::uint64_t>(data), e = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
      add(tf.offset + b, tf.offset + e);
      // Guards against an endless loop should the position not move forward.
      if (e <= at) break;
      at = e;
    }
  }
  const std::uint64_t plen = l.piece_length();
  for (const auto& [b, e] : held) {
    // Starts at the first piece that begins at or after b. With pieces of 4 bytes and the span [3,
    // 13), that is (3 + 3) / 4 = 1; pieces 1 and 2 fit, and piece 3 ends at 16 and stops the loop.
    for (std::uint64_t p = (b + plen - 1) / plen; p <= l.last_piece_index(); ++p) {
      // piece_len() gives the real size of a short final piece, which would otherwise seem to end
      // beyond the data.
      const std::uint64_t pb = p * plen, pe = pb + l.piece_len(static_cast<std::uint32_t>(p));
      if (pe > e) break;
      out.set(static_cast<std::size_t>(p));
    }
  }
  return out;
}

}  // namespace hv::engine
