#pragma once
// A readable, seekable byte stream over one file of a torrent. A read at a
// position whose piece is not yet verified waits for it; meanwhile the
// stream's position steers the download (the pieces of the next 32 MiB go
// first). Reads never cross a piece boundary.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/managed_torrent/managed_torrent.h"

namespace hv::engine {

// The I/O error of a stream read or seek.
class FileStreamError : public Error {
 public:
  enum class Kind { Other, InvalidInput, UnexpectedEof };
  FileStreamError(Kind kind, std::string message, ErrorPtr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind() const { return kind_; }
  ErrorPtr clone() const override { return std::make_shared<FileStreamError>(*this); }
  [[noreturn]] void rethrow() const override { throw *this; }

 private:
  Kind kind_;
};

enum class SeekFrom { Start, End, Current };

class FileStream {
 public:
  // A stream at position 0. The torrent must be paused or live. Throws
  // Error ("torrent metadata is not resolved", "invalid file",
  // "with_storage_and_file: invalid state: <name>").
  static std::unique_ptr<FileStream> create(std::shared_ptr<ManagedTorrent> torrent, std::size_t file);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Up to buf.size() bytes at the position (0 at the end of the file); waits
  // for the piece. Throws FileStreamError.
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buf);
  // How many bytes from the position on, at most `max`, lie in verified
  // pieces (0 when the piece at the position is not); the position moves
  // past them, as a read of them would move it. The caller then takes them
  // from the file on disk itself.
  std::uint64_t take_verified(std::uint64_t max);
  // Answers the new position. Throws FileStreamError ("invalid seek").
  std::uint64_t seek(SeekFrom from, std::int64_t offset);

  std::uint64_t position() const { return position_; }
  std::uint64_t len() const { return file_len_; }
  std::size_t file_id() const { return file_id_; }
  std::uint64_t stream_id() const { return stream_id_; }

 private:
  FileStream() = default;
  std::shared_ptr<ManagedTorrent> torrent_;
  std::shared_ptr<const TorrentMetadata> metadata_;
  std::shared_ptr<TorrentStreams> streams_;
  std::uint64_t stream_id_ = 0;
  std::size_t file_id_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t file_len_ = 0;
  std::uint64_t file_torrent_offset_ = 0;
};

}  // namespace hv::engine
