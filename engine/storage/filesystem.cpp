#include "engine/storage/filesystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/errors/engine_error.h"
#include "engine/errors/log.h"

namespace hv::engine {

namespace {
constexpr std::string_view kTarget = "engine::storage::filesystem";
std::error_code errno_code() { return {errno, std::generic_category()}; }
}  // namespace

void FilesystemStorage::init(const ManagedTorrentShared& shared, const TorrentMetadata& meta) {
  std::vector<std::unique_ptr<OpenedFile>> files;
  files.reserve(meta.files.size());
  for (const auto& tf : meta.files) {
    auto of = std::make_unique<OpenedFile>();
    if (tf.is_padding()) {
      files.push_back(std::move(of));
      continue;
    }
    auto full = join_inside(output_folder_, tf.relative_path());
    int fd = create_torrent_file(full, shared.options.allow_overwrite);
    if (shared.options.allow_overwrite) {
      if (fd < 0)
        throw Error("error opening " + full.string() + " in read/write mode", std::make_shared<IoError>(errno_code()));
    } else {
      if (fd < 0)
        throw Error("error creating a new file (because allow_overwrite = false) " + full.string(),
                    std::make_shared<IoError>(errno_code()));
      ::close(fd);
      fd = ::open(full.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) throw IoError(errno_code());
    }
    of->handle = FileHandle(fd);
    of->path = full;
    files.push_back(std::move(of));
  }
  files_ = std::move(files);
}

OpenedFile& FilesystemStorage::lookup(std::size_t file) {
  if (file >= files_.size()) throw Error("no such file");
  return *files_[file];
}

std::shared_lock<std::shared_mutex> FilesystemStorage::lock_for_write(OpenedFile& f) {
  {
    std::shared_lock lk(f.lock);
    if (f.marked_sparse) {
      if (!f.handle) throw EngineError::fs_file_is_none();
      return lk;
    }
  }
  {
    std::unique_lock lk(f.lock);
    if (!f.marked_sparse) {
      f.marked_sparse = true;
      if (!f.handle) throw EngineError::fs_file_is_none();
      bool marked = mark_file_sparse(f.handle.fd());
      log::debug(kTarget, "marking sparse", {{"path", f.path.string()}, {"marked", marked ? "true" : "false"}});
    }
  }
  std::shared_lock lk(f.lock);
  if (!f.handle) throw EngineError::fs_file_is_none();
  return lk;
}

void FilesystemStorage::read_exact_at(std::size_t file, std::uint64_t offset, MutBytes buf) {
  auto& f = lookup(file);
  std::shared_lock lk(f.lock);
  if (!f.handle) throw EngineError::fs_file_is_none();
  hv::engine::read_exact_at(f.handle.fd(), offset, buf);
}

void FilesystemStorage::write_all_at(std::size_t file, std::uint64_t offset, Bytes data) {
  auto& f = lookup(file);
  auto lk = lock_for_write(f);
  hv::engine::write_all_at(f.handle.fd(), offset, data);
}

void FilesystemStorage::write_two_part_at(std::size_t file, std::uint64_t offset, Bytes first, Bytes second) {
  auto& f = lookup(file);
  auto lk = lock_for_write(f);
  hv::engine::write_two_part_at(f.handle.fd(), offset, first, second);
}

void FilesystemStorage::set_file_length(std::size_t file, std::uint64_t length) {
  auto& f = lookup(file);
  lock_for_write(f).unlock();
  std::shared_lock lk(f.lock);
  if (!f.handle) throw EngineError::fs_file_is_none();
  if (::ftruncate(f.handle.fd(), static_cast<off_t>(length)) != 0) throw IoError(errno_code());
}

void FilesystemStorage::remove_file(std::size_t, const std::string& relative_path) {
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
  if (it != std::filesystem::directory_iterator()) {
    log::warn(kTarget, "did not remove " + full.string() + " as it was not empty");
    return;
  }
  if (::rmdir(full.c_str()) != 0)
    throw Error("error removing " + full.string(), std::make_shared<IoError>(errno_code()));
}

std::unique_ptr<TorrentStorage> FilesystemStorage::take() {
  auto out = std::make_unique<FilesystemStorage>(output_folder_);
  out->files_.reserve(files_.size());
  for (auto& f : files_) {
    std::unique_lock lk(f->lock);
    auto n = std::make_unique<OpenedFile>();
    n->handle = std::move(f->handle);
    n->path = std::move(f->path);
    n->marked_sparse = f->marked_sparse;
    f->path.clear();
    f->marked_sparse = false;
    out->files_.push_back(std::move(n));
  }
  return out;
}

void sync_torrent_files(const std::filesystem::path& output_folder, const TorrentMetadata& meta) {
  for (const auto& tf : meta.files) {
    if (tf.is_padding()) continue;
    auto full = join_inside(output_folder, tf.relative_path());
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      throw IoError(errno_code());
    }
    FileHandle h(fd);
    if (::fdatasync(fd) != 0) throw IoError(errno_code());
  }
}

}  // namespace hv::engine
