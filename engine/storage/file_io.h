#pragma once
// Positional I/O on open file descriptors: no shared file position, so many
// tasks can use one handle at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace hv::engine {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

// Loops over partial writes; a write that makes no progress is an error.
// Throws IoError.
void write_all_at(int fd, std::uint64_t offset, Bytes data);
// Fills the buffer; a read of 0 bytes before it is full throws the "eof"
// IoError. Throws IoError.
void read_exact_at(int fd, std::uint64_t offset, MutBytes buf);
// Writes two parts back to back. Both non-empty are joined in one 16 KiB
// buffer and written together; larger pairs fail with "buf too small".
std::size_t write_two_part_at(int fd, std::uint64_t offset, Bytes first, Bytes second);

// An owned file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Joins a torrent-relative path ('/'-separated) under root, refusing empty,
// ".", ".." and absolute components and NUL bytes. Throws Error.
std::filesystem::path join_inside(const std::filesystem::path& root, const std::string& relative);

// Creates the parent folders of a torrent file and creates the file: kept
// as it is when overwriting is allowed, refused when it exists otherwise.
// Returns the open descriptor (read/write, or write-only when newly made
// without overwrite), or -1 with errno set. Throws Error "bug: no parent"
// and IoError for the folders.
int create_torrent_file(const std::filesystem::path& path, bool allow_overwrite);

// Marks a file sparse; Linux files are sparse already, so this reports
// whether the file system keeps holes (always true here).
bool mark_file_sparse(int fd);

}  // namespace hv::engine
