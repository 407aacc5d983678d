#pragma once
// Temporary folders for tests, and whole-file reads and writes in them.
#include <filesystem>
#include <string>

namespace hv::test {

// A fresh folder of its own under the system's temporary folder, removed
// with all it holds when the object goes (folders a test made unreadable
// too).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A name inside it, as text (for APIs that take strings).
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole file, or empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& p);
// Writes `bytes` as the whole file, making its folder first.
void write_bytes(const std::filesystem::path& p, const std::string& bytes);

}  // namespace hv::test
