#pragma once
// The engine's own storage. Files are made when first written or sized and
// opened when first used, through a table of open handles shared by every
// torrent, so a torrent of thousands of files holds at most the table's
// limit open.
#include <atomic>
#include <optional>
#include <vector>

#include "engine/storage/open_files.h"
#include "engine/storage/storage.h"

namespace hv::engine {

struct StoredFile {
  std::optional<std::filesystem::path> path;  // none for padding files
  std::shared_ptr<OpenFileSlot> slot = std::make_shared<OpenFileSlot>();
  std::atomic<bool> marked_sparse{false};
};

class FilesystemStorage final : public TorrentStorage {
 public:
  explicit FilesystemStorage(std::filesystem::path output_folder,
                             std::shared_ptr<OpenFileRegistry> registry = open_file_registry())
      : output_folder_(std::move(output_folder)), registry_(std::move(registry)) {}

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
  // Whether the file's handle is open now.
  bool is_open(std::size_t file) const;

 private:
  template <class Io>
  void with_file(std::size_t file, bool write, Io&& io);

  std::filesystem::path output_folder_;
  std::shared_ptr<OpenFileRegistry> registry_;
  std::vector<std::shared_ptr<StoredFile>> files_;
  std::atomic<bool> taken_{false};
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
