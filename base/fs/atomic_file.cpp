/*
 * Replaces and reads whole files using plain POSIX calls. A write goes to a uniquely named
 * sibling, is flushed and closed, and only then renamed over the target; a failure in any of those
 * steps removes the sibling and leaves the target as it was. Errors are returned as error codes
 * taken from errno, and Fd closes descriptors on early returns.
 */
#include "base/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace hv::fs {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The process id separates processes and the atomic counter separates threads and successive
// calls; the random part helps when a process id comes round again.
std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rng() & 0xffff);
}

// write may accept fewer bytes than asked, so the loop advances by what was taken: 10 bytes with 4
// accepted leaves 6 for the next turn.
std::error_code write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);  // no progress
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += temp_suffix();
  Fd out;
  // O_EXCL makes a name that already exists an error instead of overwriting that file.
  out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (out.fd < 0) return last_error();
  std::error_code ec = write_all(out.fd, bytes);
  if (!ec && ::fsync(out.fd) != 0) ec = last_error();
  if (!ec && ::close(out.fd) != 0) ec = last_error();
  // The descriptor has been closed or given up by now; clearing it keeps ~Fd from closing a number
  // another thread may have been handed since.
  out.fd = -1;
  if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  // The rename itself must reach the disk too.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

std::error_code read_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes) {
  out.clear();
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return last_error();
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return std::make_error_code(std::errc::file_too_large);
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    // The size from fstat is only a first check: a file that grows while being read is still held
    // to the limit here.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      out.clear();
      return std::make_error_code(std::errc::file_too_large);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace hv::fs
