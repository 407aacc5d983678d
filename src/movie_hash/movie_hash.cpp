/*
 * Computes a 64-bit hash from a file's length and its two end blocks, and wraps it with the file
 * size for callers. release_hash screens the path text, then checks that the file can be found,
 * then calls movie_hash_of_file, which reads both blocks through one descriptor. Failures travel
 * back as text.
 */
#include "src/movie_hash/movie_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "src/thumbs/cache/thumb_cache.h"

namespace hv::movie_hash {
namespace {

using hv::json::Failure;

std::string errno_text(int e) { return std::strerror(e); }

// Fills the whole buffer or fails with errno set, since pread may return fewer bytes than asked.
bool read_block(int fd, std::uint64_t offset, std::vector<unsigned char>& buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // the file ended early: it shrank while we read it
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The buffer size must be a multiple of 8, as kBlock is; otherwise the last word would read past
// the end.
std::uint64_t sum_words(const std::vector<unsigned char>& buf) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < buf.size(); i += 8) {
    std::uint64_t w = 0;
    // Going from the highest byte down makes the first byte the lowest: 01 followed by seven zero
    // bytes gives 1.
    for (int b = 7; b >= 0; --b) w = (w << 8) | buf[i + std::size_t(b)];
    sum += w;
  }
  return sum;
}

}  // namespace

hv::json::Result<std::uint64_t> movie_hash_of_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{errno_text(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return Failure{errno_text(e)};
  }
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  // At exactly 131072 bytes the two blocks meet without overlapping, and length - kBlock cannot
  // wrap.
  if (length < 2 * kBlock) {
    ::close(fd);
    return Failure{"file shorter than 128 KiB"};
  }
  std::vector<unsigned char> buf(kBlock, 0);
  std::uint64_t hash = length;
  bool ok = read_block(fd, 0, buf);
  if (ok) hash += sum_words(buf);
  ok = ok && read_block(fd, length - kBlock, buf);
  int e = errno;
  ::close(fd);
  if (!ok) return Failure{errno_text(e)};
  // buf was refilled by the second read, so this adds the last block.
  return hash + sum_words(buf);
}

hv::json::Result<hv::records::ReleaseHash> release_hash(const std::string& path) {
  // Links and private paths are turned away before the file system is touched.
  if (path.find("://") != std::string::npos) return Failure{"not a local file"};
  if (hv::thumbs::is_private_path(path)) return Failure{"private"};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failure{errno_text(errno)};
  auto hash = movie_hash_of_file(path);
  if (!hash) return Failure{hash.error()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(*hash));
  return hv::records::ReleaseHash{text, static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace hv::movie_hash
