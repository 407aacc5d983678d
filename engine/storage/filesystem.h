#pragma once
// The engine's own storage: one open handle per file for the storage's life.
#include <shared_mutex>
#include <vector>

#include "engine/storage/storage.h"

namespace hv::engine {

struct OpenedFile {
  std::shared_mutex lock;
  FileHandle handle;           // none for padding files and after take
  std::filesystem::path path;  // empty for padding files and after take
  bool marked_sparse = false;
};

class FilesystemStorage final : public TorrentStorage {
 public:
  explicit FilesystemStorage(std::filesystem::path output_folder) : output_folder_(std::move(output_folder)) {}

  void init(const ManagedTorrentShared& shared, const TorrentMetadata& meta) override;
  void read_exact_at(std::size_t file, std::uint64_t offset, MutBytes buf) override;
  void write_all_at(std::size_t file, std::uint64_t offset, Bytes data) override;
  void write_two_part_at(std::size_t file, std::uint64_t offset, Bytes first, Bytes second) override;
  void remove_file(std::size_t file, const std::string& relative_path) override;
  void remove_dir_if_empty(const std::string& relative_path) override;
  void set_file_length(std::size_t file, std::uint64_t length) override;
  std::unique_ptr<TorrentStorage> take() override;
  void on_piece_completed(std::uint32_t) override {}

  std::size_t file_count() const { return files_.size(); }

 private:
  OpenedFile& lookup(std::size_t file);
  // First write-type access: marks the file sparse once; returns the shared lock.
  std::shared_lock<std::shared_mutex> lock_for_write(OpenedFile& f);

  std::filesystem::path output_folder_;
  std::vector<std::unique_ptr<OpenedFile>> files_;
};

class FilesystemStorageFactory final : public StorageFactory {
 public:
  static constexpr StorageTypeId kTypeId{0x6876656e67696e65ull, 0x2d66732d73746f72ull};
  StorageTypeId type_id() const override { return kTypeId; }
  std::unique_ptr<TorrentStorage> create(const ManagedTorrentShared& shared) const override {
    return std::make_unique<FilesystemStorage>(shared.output_folder);
  }
  std::unique_ptr<StorageFactory> clone_box() const override { return std::make_unique<FilesystemStorageFactory>(); }
};

}  // namespace hv::engine
