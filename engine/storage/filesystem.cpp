/*
 * Turns reads, writes and resizes by file index into positional I/O on real files below one output
 * folder. init builds the table of entries, and has to run first because with_file refuses an
 * index that is not in the table. with_file borrows a descriptor from the slot, opening it on
 * demand through the shared registry, so handles can be closed between calls. take passes the same
 * entries to a new storage and shuts this one for I/O. sync_torrent_files uses none of this state
 * and opens its own descriptors.
 */
#include "engine/storage/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/errors/engine_error.h"
#include "engine/errors/log.h"

namespace hv::engine {

namespace {
constexpr std::string_view kTarget = "engine::storage::filesystem";
// Wraps errno as it stands at the moment of the call; a later library call may overwrite it.
std::error_code errno_code() { return {errno, std::generic_category()}; }
}  // namespace

// The table is built in a local vector and moved in last, so a throw on the way leaves files_ as
// it was.
void FilesystemStorage::init(const ManagedTorrentShared& shared, const TorrentMetadata& meta) {
  std::vector<std::shared_ptr<StoredFile>> files;
  files.reserve(meta.files.size());
  for (const auto& tf : meta.files) {
    auto f = std::make_shared<StoredFile>();
    // A padding file keeps an entry without a path, so indices still match the metadata: with
    // padding at 1, index 2 is still the third file.
    if (!tf.is_padding()) f->path = join_inside(output_folder_, tf.disk_relative_path());
    files.push_back(std::move(f));
  }
  std::error_code ec;
  std::filesystem::create_directories(output_folder_, ec);
  if (ec) throw Error("error creating " + output_folder_.string(), std::make_shared<IoError>(ec));
  if (!shared.options.allow_overwrite) {
    for (const auto& f : files) {
      struct stat st;
      // lstat does not follow links, so even a dangling symbolic link counts as an existing file.
      if (f->path && ::lstat(f->path->c_str(), &st) == 0)
        throw Error("error creating a new file (because allow_overwrite = false) " + f->path->string(),
                    std::make_shared<IoError>(std::error_code(EEXIST, std::generic_category())));
    }
  }
  files_ = std::move(files);
}

template <class Io>
void FilesystemStorage::with_file(std::size_t file, bool write, Io&& io) {
  if (file >= files_.size()) throw Error("no such file");
  auto& f = *files_[file];
  // After take, and for padding files, there is nothing to open; both cases give the same error.
  if (taken_.load() || !f.path) throw EngineError::fs_file_is_none();
  auto open = [&] {
    // A write makes the file and its folders; files made by this storage
    // are ours to reopen after the table closed them.
    int fd = write ? create_torrent_file(*f.path, true) : ::open(f.path->c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw Error("error opening " + f.path->string() + " in read/write mode", std::make_shared<IoError>(errno_code()));
    return FileHandle(fd);
  };
  // A new descriptor clears the flag, so the next write marks the file again.
  auto opened = [&](int) { f.marked_sparse = false; };
  with_open_file(*registry_, f.slot, open, opened, [&](int fd) {
    // Writers can share the slot's lock; exchange lets just one of them do the marking.
    if (write && !f.marked_sparse.exchange(true)) {
      bool marked = mark_file_sparse(fd);
      log::debug(kTarget, "marking sparse", {{"path", f.path->string()}, {"marked", marked ? "true" : "false"}});
    }
    io(fd);
  });
}

void FilesystemStorage::read_exact_at(std::size_t file, std::uint64_t offset, MutBytes buf) {
  with_file(file, false, [&](int fd) { hv::engine::read_exact_at(fd, offset, buf); });
}

void FilesystemStorage::write_all_at(std::size_t file, std::uint64_t offset, Bytes data) {
  with_file(file, true, [&](int fd) { hv::engine::write_all_at(fd, offset, data); });
}

void FilesystemStorage::write_two_part_at(std::size_t file, std::uint64_t offset, Bytes first, Bytes second) {
  with_file(file, true, [&](int fd) { hv::engine::write_two_part_at(fd, offset, first, second); });
}

// Takes the write path, so a missing file is created first. Growing a file adds a range that reads
// as zeros; shrinking it drops the tail.
void FilesystemStorage::set_file_length(std::size_t file, std::uint64_t length) {
  with_file(file, true, [&](int fd) {
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) throw IoError(errno_code());
  });
}

bool FilesystemStorage::is_open(std::size_t file) const {
  if (file >= files_.size()) return false;
  std::shared_lock lk(files_[file]->slot->lock);
  return files_[file]->slot->handle.has_value();
}

void FilesystemStorage::remove_file(std::size_t file, const std::string& relative_path) {
  if (file < files_.size()) {
    // The exclusive lock waits for I/O still using the descriptor before closing it. An index past
    // the table skips only this step; the path is still unlinked.
    std::unique_lock lk(files_[file]->slot->lock);
    files_[file]->slot->handle.reset();
  }
  auto full = join_inside(output_folder_, relative_path);
  if (::unlink(full.c_str()) != 0) throw IoError(errno_code());
}

void FilesystemStorage::remove_dir_if_empty(const std::string& relative_path) {
  auto full = join_inside(output_folder_, relative_path);
  std::error_code ec;
  // Never follows a symbolic link out of the torrent's folder.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(full, ec)))
    throw Error("cannot remove dir: " + full.string() + " is not a directory");
  std::filesystem::directory_iterator it(full, ec);
  if (ec) throw IoError(ec);
  // An iterator that differs from the end has found an entry. A folder in use is left in place
  // with a warning, not an error.
  if (it != std::filesystem::directory_iterator()) {
    log::warn(kTarget, "did not remove " + full.string() + " as it was not empty");
    return;
  }
  if (::rmdir(full.c_str()) != 0)
    throw Error("error removing " + full.string(), std::make_shared<IoError>(errno_code()));
}

std::unique_ptr<TorrentStorage> FilesystemStorage::take() {
  auto out = std::make_unique<FilesystemStorage>(output_folder_, registry_);
  // Both storages now point at the same entries, so open handles carry over without being
  // reopened.
  out->files_ = files_;
  taken_ = true;
  return out;
}

void sync_torrent_files(const std::filesystem::path& output_folder, const TorrentMetadata& meta) {
  for (const auto& tf : meta.files) {
    if (tf.is_padding()) continue;
    auto full = join_inside(output_folder, tf.disk_relative_path());
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      throw IoError(errno_code());
    }
    // Owns the descriptor from here, so it is closed even when the sync throws.
    FileHandle h(fd);
    if (::fdatasync(fd) != 0) throw IoError(errno_code());
  }
}

}  // namespace hv::engine
