/*
 * Moves whole buffers to and from files at given offsets, and prepares the paths and descriptors
 * for that. Reads and writes loop until the buffer is done or throw, and pass the offset with each
 * system call, so the descriptor's own position plays no part.
 */
#include "engine/storage/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/errors/error.h"
#include "engine/meta/metainfo.h"

namespace hv::engine {

void write_all_at(int fd, std::uint64_t offset, Bytes data) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    // A zero result would leave data unchanged and loop for ever, so it is an error.
    if (n == 0) throw IoError(std::make_error_code(std::errc::io_error), "write made no progress");
    offset += static_cast<std::uint64_t>(n);
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

void read_exact_at(int fd, std::uint64_t offset, MutBytes buf) {
  while (!buf.empty()) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno(errno);
    }
    // End of file came before buf was full; the bytes already read stay in it.
    if (n == 0) throw IoError::eof();
    offset += static_cast<std::uint64_t>(n);
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
}

std::size_t write_two_part_at(int fd, std::uint64_t offset, Bytes first, Bytes second) {
  if (first.empty() && second.empty()) return 0;
  if (second.empty()) {
    write_all_at(fd, offset, first);
    return first.size();
  }
  if (first.empty()) {
    write_all_at(fd, offset, second);
    return second.size();
  }
  constexpr std::size_t kMax = 16384;
  // The limit applies only when two parts are joined: 10000 + 6384 bytes fit, 10000 + 7000 throw.
  if (first.size() > kMax || first.size() + second.size() > kMax) throw Error("buf too small");
  std::uint8_t buf[kMax];
  std::memcpy(buf, first.data(), first.size());
  std::memcpy(buf + first.size(), second.data(), second.size());
  write_all_at(fd, offset, Bytes(buf, first.size() + second.size()));
  return first.size() + second.size();
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    // One handle owns a descriptor, so the source is emptied to keep its destructor from closing
    // it.
    o.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() { reset(); }

void FileHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::filesystem::path join_inside(const std::filesystem::path& root, const std::string& relative) {
  std::filesystem::path out = root;
  std::size_t start = 0;
  if (relative.empty()) throw Error("unsafe path in torrent: empty path");
  // With <=, the empty part after a trailing slash is checked too. A part holds no slash, so /=
  // appends it rather than replacing root.
  while (start <= relative.size()) {
    auto slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!is_safe_path_component(part)) throw Error("unsafe path in torrent: \"" + relative + "\"");
    out /= part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

int create_torrent_file(const std::filesystem::path& path, bool allow_overwrite) {
  auto parent = path.parent_path();
  if (parent.empty()) throw Error("bug: no parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw IoError(ec);
  // Existing contents are kept, as there is no O_TRUNC; the exclusive open below fails if the file
  // exists. Both report failure as -1 with errno set, not by throwing.
  if (allow_overwrite) return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

bool mark_file_sparse(int) { return true; }

}  // namespace hv::engine
