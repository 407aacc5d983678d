/*
 * Creates a uniquely named folder and deletes it with its contents, and reads and writes whole
 * files. Deletion is tried plainly first; only if that fails are permissions restored down the
 * tree and deletion tried again.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace hv::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // `mkdtemp` replaces the X's in this buffer, so afterwards `tmpl` holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "hv-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + tmpl);
  path_ = tmpl;
}

namespace {

// Folders without the owner's rights cannot be emptied; give them back
// first, all the way down.
void allow_owner(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  // The rights are added before listing, which needs them. Symlinks are skipped, so folders
  // outside the tree keep their permissions.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) allow_owner(it->path());
}

}  // namespace

TempDir::~TempDir() {
  std::error_code ec;
  if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  allow_owner(path_);
  fs::remove_all(path_, ec);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace hv::test
