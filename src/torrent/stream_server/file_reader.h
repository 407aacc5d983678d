#pragma once
// A StreamReader over a plain file on disk, and a StreamSource that serves
// a fixed table of files: for files that are complete and for tests.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/torrent/stream_server/stream_server.h"

namespace hv::torrent {

class FileReader : public StreamReader {
 public:
  // Throws std::system_error when the file cannot be opened.
  explicit FileReader(const std::filesystem::path& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  std::uint64_t length() const override { return length_; }
  void seek(std::uint64_t pos) override;
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buf) override;
  // A plain file is on disk whole.
  std::optional<FileSpan> file_span(std::uint64_t max) override;

 private:
  int fd_ = -1;
  std::uint64_t length_ = 0;
  std::uint64_t pos_ = 0;
};

// Files by info-hash text, each a list indexed by file index.
class FileTableSource : public StreamSource {
 public:
  explicit FileTableSource(std::map<std::string, std::vector<std::filesystem::path>, std::less<>> table)
      : table_(std::move(table)) {}
  boost::asio::awaitable<StreamOpen> open(std::string_view info_hash, std::uint64_t index) override;

 private:
  std::map<std::string, std::vector<std::filesystem::path>, std::less<>> table_;
};

}  // namespace hv::torrent
