/*
 * Serves plain files through the same reader and source interfaces as torrents.
 * FileTableSource::open finds the path by hash and index and makes a FileReader, turning its
 * exceptions into a StreamOpen error. The reader owns one descriptor, and read and file_span both
 * advance the same pos_.
 */
#include "src/torrent/stream_server/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace hv::torrent {

FileReader::FileReader(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "open " + path.string());
  struct stat st;
  // A directory opens read-only without error, so the type is tested too. The descriptor is closed
  // by hand because a throwing constructor gets no destructor call.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno ? errno : EINVAL;
    ::close(fd_);
    throw std::system_error(err, std::system_category(), "not a file: " + path.string());
  }
  length_ = static_cast<std::uint64_t>(st.st_size);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

void FileReader::seek(std::uint64_t pos) {
  if (pos > length_) throw std::system_error(EINVAL, std::system_category(), "invalid seek");
  pos_ = pos;
}

boost::asio::awaitable<std::size_t> FileReader::read(std::span<std::uint8_t> buf) {
  while (true) {
    // pread leaves the descriptor's own offset alone; 0 means end of file.
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(pos_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::system_category(), "read");
    pos_ += static_cast<std::uint64_t>(n);
    co_return static_cast<std::size_t>(n);
  }
}

std::optional<FileSpan> FileReader::file_span(std::uint64_t max) {
  const std::uint64_t n = std::min(max, length_ - pos_);
  if (n == 0) return std::nullopt;
  FileSpan span{fd_, pos_, n};
  // Counts the span as consumed: at 7 of 10 bytes, a large max gives 3 bytes at 7, then none.
  pos_ += n;
  return span;
}

boost::asio::awaitable<StreamOpen> FileTableSource::open(std::string_view info_hash, std::uint64_t index) {
  StreamOpen out;
  auto it = table_.find(info_hash);
  if (it == table_.end()) {
    out.stage = "select";
    out.error = "unknown torrent";
    out.missing = true;
    co_return out;
  }
  if (index >= it->second.size()) {
    out.stage = "stream";
    out.error = "invalid file";
    out.missing = true;
    co_return out;
  }
  try {
    out.reader = std::make_unique<FileReader>(it->second[index]);
  } catch (const std::exception& e) {
    out.stage = "stream";
    out.error = e.what();
  }
  co_return out;
}

}  // namespace hv::torrent
