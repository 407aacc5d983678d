#pragma once
// The torrent service's storage: files are opened on first use and share
// one process-wide table of open handles, which closes the oldest idle ones
// once more than 64 are open.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/storage/filesystem.h"

namespace hv::torrent {

struct StorageFileEntry {
  std::optional<std::filesystem::path> path;  // none for padding
  std::shared_ptr<engine::OpenFileSlot> slot = std::make_shared<engine::OpenFileSlot>();
  std::atomic<bool> sparse_marked{false};
};

class TorrentFileStorage final : public engine::TorrentStorage {
 public:
  TorrentFileStorage(std::filesystem::path root, std::shared_ptr<engine::OpenFileRegistry> registry)
      : root_(std::move(root)), registry_(std::move(registry)) {}

  void init(const engine::ManagedTorrentShared& shared, const engine::TorrentMetadata& meta) override;
  void read_exact_at(std::size_t file, std::uint64_t offset, engine::MutBytes buf) override;
  void write_all_at(std::size_t file, std::uint64_t offset, engine::Bytes data) override;
  void write_two_part_at(std::size_t file, std::uint64_t offset, engine::Bytes first, engine::Bytes second) override;
  void remove_file(std::size_t file, const std::string& relative_path) override;
  void remove_dir_if_empty(const std::string& relative_path) override;
  void set_file_length(std::size_t file, std::uint64_t length) override;
  std::unique_ptr<engine::TorrentStorage> take() override;
  void on_piece_completed(std::uint32_t) override {}

  // Whether the file's handle is open now.
  bool is_open(std::size_t file) const;
  // Where the file lives on disk; none for padding or an unknown index.
  std::optional<std::filesystem::path> file_path(std::size_t file) const {
    return file < files_.size() ? files_[file]->path : std::nullopt;
  }

 private:
  template <class Io>
  void with_handle(std::size_t file, bool write, Io&& io);

  std::filesystem::path root_;
  std::vector<std::shared_ptr<StorageFileEntry>> files_;
  std::shared_ptr<engine::OpenFileRegistry> registry_;
  std::atomic<bool> taken_{false};
};

class TorrentFileStorageFactory final : public engine::StorageFactory {
 public:
  static constexpr engine::StorageTypeId kTypeId{0x6876746f7272656eull, 0x742d66696c652d73ull};
  explicit TorrentFileStorageFactory(std::shared_ptr<engine::OpenFileRegistry> registry)
      : registry_(std::move(registry)) {}
  engine::StorageTypeId type_id() const override { return kTypeId; }
  std::unique_ptr<engine::TorrentStorage> create(const engine::ManagedTorrentShared& shared) const override {
    return std::make_unique<TorrentFileStorage>(shared.output_folder, registry_);
  }
  // The session store keeps these torrents as if the engine's storage held them.
  bool is_type_id(engine::StorageTypeId id) const override {
    return id == kTypeId || id == engine::FilesystemStorageFactory::kTypeId;
  }
  std::unique_ptr<engine::StorageFactory> clone_box() const override {
    return std::make_unique<TorrentFileStorageFactory>(registry_);
  }

 private:
  std::shared_ptr<engine::OpenFileRegistry> registry_;
};

// The factory for the session options, on the process-wide registry.
std::unique_ptr<engine::StorageFactory> torrent_storage_factory_boxed();

}  // namespace hv::torrent
