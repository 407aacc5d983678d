#pragma once
// Piece and chunk geometry of a torrent. Chunks are 16 KiB.
#include <cstdint>
#include <optional>

namespace hv::engine {

constexpr std::uint32_t kChunkSize = 16384;

struct ChunkInfo {
  std::uint32_t piece_index = 0;
  std::uint32_t chunk_index = 0;     // within the piece
  std::uint32_t absolute_index = 0;  // chunks_per_piece * piece_index + chunk_index
  std::uint32_t size = 0;
  std::uint32_t offset = 0;          // byte offset inside the piece
  bool operator==(const ChunkInfo&) const = default;
};

class TorrentLengths {
 public:
  // Throws Error for a zero total or piece length, or more pieces than a
  // 32-bit index holds.
  static TorrentLengths make(std::uint64_t total_length, std::uint32_t piece_length);

  std::uint64_t total_length() const { return total_length_; }
  std::uint32_t piece_length() const { return piece_length_; }
  std::uint32_t last_piece_index() const { return last_piece_index_; }
  std::uint32_t last_piece_length() const { return last_piece_length_; }
  std::uint32_t chunks_per_piece() const { return chunks_per_piece_; }
  std::uint32_t total_pieces() const { return last_piece_index_ + 1; }

  std::uint32_t piece_len(std::uint32_t i) const {
    return i == last_piece_index_ ? last_piece_length_ : piece_length_;
  }
  std::uint64_t piece_offset(std::uint32_t i) const { return std::uint64_t{i} * piece_length_; }
  std::uint32_t chunks_in_piece(std::uint32_t i) const {
    return (piece_len(i) + kChunkSize - 1) / kChunkSize;
  }
  std::uint64_t total_chunks() const {
    return std::uint64_t{last_piece_index_} * chunks_per_piece_ + chunks_in_piece(last_piece_index_);
  }
  // [first, end) torrent-wide chunk numbers of piece i.
  std::uint64_t chunk_range_begin(std::uint32_t i) const { return std::uint64_t{i} * chunks_per_piece_; }
  std::uint64_t chunk_range_end(std::uint32_t i) const { return chunk_range_begin(i) + chunks_in_piece(i); }
  std::uint32_t chunk_size(std::uint32_t piece, std::uint32_t chunk) const;
  // The chunk at (index, begin) when length is exactly its size.
  std::optional<ChunkInfo> chunk_info_from_received(std::uint32_t index, std::uint32_t begin,
                                                    std::uint32_t length) const;
  ChunkInfo chunk_info(std::uint32_t piece, std::uint32_t chunk) const;
  std::uint64_t piece_bitfield_bytes() const { return (std::uint64_t{total_pieces()} + 7) / 8; }

 private:
  std::uint64_t total_length_ = 0;
  std::uint32_t piece_length_ = 0;
  std::uint32_t last_piece_index_ = 0;
  std::uint32_t last_piece_length_ = 0;
  std::uint32_t chunks_per_piece_ = 0;
};

}  // namespace hv::engine
