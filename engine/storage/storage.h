#pragma once
// The file storage of one torrent and its factory. File indices are
// positions in the metadata's file list (padding files included); offsets
// are relative to one file. Operations are blocking; async callers run them
// through the BlockingRunner.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/meta/metainfo.h"
#include "engine/storage/file_io.h"
#include "engine/storage/torrent_shared.h"

namespace hv::engine {

class TorrentStorage {
 public:
  virtual ~TorrentStorage() = default;
  virtual void init(const ManagedTorrentShared& shared, const TorrentMetadata& meta) = 0;
  virtual void read_exact_at(std::size_t file, std::uint64_t offset, MutBytes buf) = 0;
  virtual void write_all_at(std::size_t file, std::uint64_t offset, Bytes data) = 0;
  virtual void write_two_part_at(std::size_t file, std::uint64_t offset, Bytes first, Bytes second) = 0;
  virtual void remove_file(std::size_t file, const std::string& relative_path) = 0;
  virtual void remove_dir_if_empty(const std::string& relative_path) = 0;
  virtual void set_file_length(std::size_t file, std::uint64_t length) = 0;
  virtual std::unique_ptr<TorrentStorage> take() = 0;
  virtual void on_piece_completed(std::uint32_t piece) = 0;
};

struct StorageTypeId {
  std::uint64_t hi = 0, lo = 0;
  bool operator==(const StorageTypeId&) const = default;
};

class StorageFactory {
 public:
  virtual ~StorageFactory() = default;
  virtual StorageTypeId type_id() const = 0;
  virtual std::unique_ptr<TorrentStorage> create(const ManagedTorrentShared& shared) const = 0;
  // create, then init; the error of init is passed on and nothing is kept.
  std::unique_ptr<TorrentStorage> create_and_init(const ManagedTorrentShared& shared,
                                                  const TorrentMetadata& meta) const {
    auto s = create(shared);
    s->init(shared, meta);
    return s;
  }
  virtual bool is_type_id(StorageTypeId id) const { return id == type_id(); }
  virtual std::unique_ptr<StorageFactory> clone_box() const = 0;
};

// Makes every data file durable: opens each real file under the output
// folder and syncs it. Missing files are skipped; other failures throw, so a
// have-bitfield is never written for data that may not be on disk.
void sync_torrent_files(const std::filesystem::path& output_folder, const TorrentMetadata& meta);

}  // namespace hv::engine
