#pragma once
// Moving piece and chunk bytes between the torrent's byte sequence and its
// storage. Blocking; callers run these as blocking work.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/bitv/bitvec.h"
#include "engine/meta/metainfo.h"
#include "engine/storage/storage.h"

namespace hv::engine {

class FileOps {
 public:
  FileOps(const TorrentMetadata& meta, TorrentStorage& storage) : meta_(meta), storage_(storage) {}

  // True when the piece's hash matches. Throws Error when it can't be read.
  bool check_piece(std::uint32_t piece);
  // Fills buf with the chunk (padding as zeros). Throws Error.
  void read_chunk(const ChunkInfo& chunk, MutBytes buf, const std::string& who = {});
  // Writes a received block (up to two parts) across the files it covers.
  void write_chunk(const ChunkInfo& chunk, Bytes first, Bytes second = {}, const std::string& who = {});
  // Hashes every piece, spread over `threads` threads (0: one per core); a
  // file that fails to read costs one error and makes the pieces touching it
  // missing. Throws Error for a stop request ("initial check paused") and
  // broken metadata.
  BitVec initial_check(std::atomic<std::uint64_t>& progress, const std::atomic<bool>& stop, unsigned threads = 0);

 private:
  // What the threads of one initial check share.
  struct CheckShared {
    std::atomic<std::uint64_t>& progress;
    const std::atomic<bool>& stop;
    std::vector<std::atomic<bool>> broken;  // a file that failed a read is not read again
  };
  // A place in the torrent's bytes: a file and an offset in it.
  struct Cursor {
    std::size_t file = 0;
    std::uint64_t at = 0;
  };
  // Moves c forward by n bytes.
  void advance(Cursor& c, std::uint64_t n) const;
  // Reads the next dst.size() bytes at c (padding as zeros) and moves past
  // them; false when one of their files is missing or failed to read.
  bool fill(Cursor& c, MutBytes dst, CheckShared& shared);
  // Hashes pieces first..last with buf as the read buffer, appending the
  // good ones to `good`.
  void check_pieces(std::uint32_t first, std::uint32_t last, CheckShared& shared, MutBytes buf,
                    std::vector<std::uint32_t>& good);
  // Hashes the 16 full-length pieces from `first` side by side.
  void check_lanes(std::uint32_t first, CheckShared& shared, MutBytes buf, std::vector<std::uint32_t>& good);
  void keep_if_good(std::uint32_t piece, const Sha1Digest& digest, std::vector<std::uint32_t>& good) const;

  const TorrentMetadata& meta_;
  TorrentStorage& storage_;
};

// Pieces whose every byte lies in data the files hold on disk (no hole, no
// missing file; padding counts as held). A file system without holes
// reports every byte of a file as data.
BitVec pieces_with_data_on_disk(const std::filesystem::path& output_folder, const TorrentMetadata& meta);

}  // namespace hv::engine
