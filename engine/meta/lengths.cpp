/*
 * Works out how a torrent's bytes divide into pieces and chunks, and turns piece and chunk numbers
 * into sizes and offsets. The other methods rely on the fields that make() fills in.
 */
#include "engine/meta/lengths.h"

#include "engine/errors/error.h"

namespace hv::engine {

TorrentLengths TorrentLengths::make(std::uint64_t total_length, std::uint32_t piece_length) {
  if (total_length == 0) throw Error("torrent with 0 length is useless");
  if (piece_length == 0) throw Error("piece length is 0");
  std::uint64_t pieces = (total_length + piece_length - 1) / piece_length;
  if (pieces > 0xFFFFFFFFull) throw Error("too many pieces");
  TorrentLengths l;
  l.total_length_ = total_length;
  l.piece_length_ = piece_length;
  l.last_piece_index_ = static_cast<std::uint32_t>(pieces - 1);
  std::uint64_t rem = total_length % piece_length;
  // A remainder of 0 means the last piece is full: 40000 bytes in pieces of 16384 end with a piece
  // of 7232, while 32768 bytes give two full ones.
  l.last_piece_length_ = rem ? static_cast<std::uint32_t>(rem) : piece_length;
  l.chunks_per_piece_ = static_cast<std::uint32_t>((std::uint64_t{piece_length} + kChunkSize - 1) / kChunkSize);
  // This bound lets chunk_info compute absolute_index in 32 bits.
  if (l.total_chunks() > 0xFFFFFFFFull) throw Error("too many chunks");
  return l;
}

std::uint32_t TorrentLengths::chunk_size(std::uint32_t piece, std::uint32_t chunk) const {
  std::uint32_t len = piece_len(piece);
  std::uint32_t n = chunks_in_piece(piece);
  if (chunk + 1 == n && len % kChunkSize) return len % kChunkSize;
  return kChunkSize;
}

ChunkInfo TorrentLengths::chunk_info(std::uint32_t piece, std::uint32_t chunk) const {
  ChunkInfo c;
  c.piece_index = piece;
  c.chunk_index = chunk;
  c.absolute_index = chunks_per_piece_ * piece + chunk;
  c.size = chunk_size(piece, chunk);
  c.offset = chunk * kChunkSize;
  return c;
}

std::optional<ChunkInfo> TorrentLengths::chunk_info_from_received(std::uint32_t index, std::uint32_t begin,
                                                                  std::uint32_t length) const {
  // The index is checked first because piece_len gives the full length for any index but the last,
  // so one past the end would otherwise pass the later checks.
  if (index > last_piece_index_) return std::nullopt;
  if (begin % kChunkSize) return std::nullopt;
  std::uint32_t chunk = begin / kChunkSize;
  if (chunk >= chunks_in_piece(index)) return std::nullopt;
  if (length != chunk_size(index, chunk)) return std::nullopt;
  return chunk_info(index, chunk);
}

}  // namespace hv::engine
