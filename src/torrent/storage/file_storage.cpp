/*
 * Stores a torrent's data in files that are opened on demand, with the handles kept in slots
 * managed through a registry. init builds one entry per metadata file, and reads, writes and
 * resizing then go through with_handle, which picks the entry, opens its file if needed and adds
 * the path to errors. Entries keep the metadata's order, so a file's index is its position there.
 * take passes the same entries to a new storage, after which the old one refuses such access.
 */
#include "src/torrent/storage/file_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "engine/errors/error.h"
#include "engine/storage/filesystem.h"

namespace hv::torrent {

using engine::Error;
using engine::IoError;

namespace {
std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }
// Call it right after the failing system call, before anything else can overwrite errno.
std::error_code errno_code() { return {errno, std::generic_category()}; }

void mark_sparse(StorageFileEntry& e, int fd) {
  // The exchange lets one writer through per opened handle, even when several arrive together.
  if (!e.sparse_marked.exchange(true)) engine::mark_file_sparse(fd);
}
}  // namespace

void TorrentFileStorage::init(const engine::ManagedTorrentShared& shared, const engine::TorrentMetadata& meta) {
  std::vector<std::shared_ptr<StorageFileEntry>> files;
  files.reserve(meta.files.size());
  for (const auto& tf : meta.files) {
    auto e = std::make_shared<StorageFileEntry>();
    // A padding file gets an entry without a path, so the indexes of the files after it do not
    // shift.
    if (!tf.is_padding()) e->path = engine::join_inside(root_, tf.disk_relative_path());
    files.push_back(std::move(e));
  }
  // Files are created when first written or sized, not here: a torrent of
  // thousands of files makes only those that are selected or fetched. Its
  // own folder is made now.
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) throw Error("error creating " + quoted(root_), std::make_shared<IoError>(ec));
  if (!shared.options.allow_overwrite) {
    for (const auto& e : files) {
      if (!e->path) continue;
      // lstat does not follow links, so even a dangling symlink counts as an existing file.
      struct stat st;
      if (::lstat(e->path->c_str(), &st) == 0)
        throw Error("error creating a new file (allow_overwrite = false) " + quoted(*e->path),
                    std::make_shared<IoError>(std::error_code(EEXIST, std::generic_category())));
    }
  }
  // Assigned last: if a check above throws, the previous entries stay as they were.
  files_ = std::move(files);
}

template <class Io>
void TorrentFileStorage::with_handle(std::size_t file, bool write, Io&& io) {
  if (taken_.load()) throw Error("this storage has been taken over");
  if (file >= files_.size()) throw Error("no such file");
  auto& e = *files_[file];
  if (!e.path) throw Error("bug: this torrent entry is padding and has no file");
  auto open = [&] {
    // A write makes the file (and its folders) on first use.
    int fd = -1;
    try {
      // Reading also opens for writing, because the handle stays in the slot and a later write may
      // use it. Without O_CREAT, reading a file not yet made fails instead of leaving an empty
      // one.
      fd = write ? engine::create_torrent_file(*e.path, true) : ::open(e.path->c_str(), O_RDWR | O_CLOEXEC);
    } catch (...) {
      throw Error("error opening " + quoted(*e.path), engine::current_error());
    }
    if (fd < 0) throw Error("error opening " + quoted(*e.path), std::make_shared<IoError>(errno_code()));
    return engine::FileHandle(fd);
  };
  // A new handle clears the mark, so the first write through it marks the file sparse again. Reads
  // never mark.
  auto opened = [&](int) { e.sparse_marked = false; };
  engine::with_open_file(*registry_, e.slot, open, opened, [&](int fd) {
    if (write) mark_sparse(e, fd);
    try {
      io(fd);
    } catch (...) {
      throw Error("error accessing " + quoted(*e.path), engine::current_error());
    }
  });
}

void TorrentFileStorage::read_exact_at(std::size_t file, std::uint64_t offset, engine::MutBytes buf) {
  with_handle(file, false, [&](int fd) { engine::read_exact_at(fd, offset, buf); });
}

void TorrentFileStorage::write_all_at(std::size_t file, std::uint64_t offset, engine::Bytes data) {
  with_handle(file, true, [&](int fd) { engine::write_all_at(fd, offset, data); });
}

void TorrentFileStorage::write_two_part_at(std::size_t file, std::uint64_t offset, engine::Bytes first,
                                           engine::Bytes second) {
  with_handle(file, true, [&](int fd) { engine::write_two_part_at(fd, offset, first, second); });
}

void TorrentFileStorage::set_file_length(std::size_t file, std::uint64_t length) {
  // Passing true creates a missing file, so sizing can come before any write. ftruncate cuts a
  // longer file and extends a shorter one with zeros.
  with_handle(file, true, [&](int fd) {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) throw IoError(errno_code());
  });
}

void TorrentFileStorage::remove_file(std::size_t file, const std::string& relative_path) {
  if (file < files_.size()) {
    // The exclusive lock keeps others off the slot while its handle is closed, before the name is
    // unlinked. An index outside the table skips this step, but the path is still removed.
    std::unique_lock lk(files_[file]->slot->lock);
    files_[file]->slot->handle.reset();
  }
  auto full = engine::join_inside(root_, relative_path);
  if (::unlink(full.c_str()) != 0) throw IoError(errno_code());
}

void TorrentFileStorage::remove_dir_if_empty(const std::string& relative_path) {
  auto full = engine::join_inside(root_, relative_path);
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is refused, as is a missing path.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(full, ec)))
    throw Error("cannot remove dir: " + quoted(full) + " is not a directory");
  std::filesystem::directory_iterator it(full, ec);
  if (ec) throw IoError(ec);
  // A folder with anything in it is left alone without an error. Should an entry appear after this
  // test, rmdir fails rather than deleting it.
  if (it != std::filesystem::directory_iterator()) return;
  if (::rmdir(full.c_str()) != 0) throw Error("error removing " + quoted(full), std::make_shared<IoError>(errno_code()));
}

std::unique_ptr<engine::TorrentStorage> TorrentFileStorage::take() {
  auto out = std::make_unique<TorrentFileStorage>(root_, registry_);
  // Copies the pointers, not the entries, so both storages share slots and open handles. The flag
  // is read at the start of with_handle, so an access already past that test still finishes.
  out->files_ = files_;
  taken_ = true;
  return out;
}

bool TorrentFileStorage::is_open(std::size_t file) const {
  if (file >= files_.size()) return false;
  // A shared lock is enough to look at the handle; remove_file takes the exclusive one to reset
  // it.
  std::shared_lock lk(files_[file]->slot->lock);
  return files_[file]->slot->handle.has_value();
}

std::unique_ptr<engine::StorageFactory> torrent_storage_factory_boxed() {
  return std::make_unique<TorrentFileStorageFactory>(engine::open_file_registry());
}

}  // namespace hv::torrent
