#pragma once
// The session's record of its torrents: "session.json" plus one ".torrent"
// and one ".bitv" file per torrent, named by info hash, in one folder.
// Operations block on file work; async callers run them on the blocking pool.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/errors/error.h"

namespace hv::engine {

using InfoHashBytes = std::array<std::uint8_t, 20>;
using TorrentId = std::uint64_t;

std::string info_hash_hex(const InfoHashBytes& h);
std::optional<InfoHashBytes> info_hash_from_hex(std::string_view hex);

struct SerializedTorrent {
  InfoHashBytes info_hash{};
  std::set<std::string> trackers;
  std::string output_folder;  // native path bytes
  std::optional<std::vector<std::uint64_t>> only_files;
  bool is_paused = false;
  bool operator==(const SerializedTorrent&) const = default;
};

struct StoredTorrent {
  SerializedTorrent torrent;
  std::optional<std::string> torrent_bytes;
};

// What the store is given of a session torrent.
struct TorrentRecordSource {
  SerializedTorrent torrent;
  bool filesystem_storage = true;  // the torrent's factory is the filesystem one
  std::optional<std::string> torrent_bytes;
};

struct StoredListItem {
  TorrentId id = 0;
  std::optional<StoredTorrent> torrent;  // empty when `error` is set
  ErrorPtr error;
};

class SessionPersistenceStore {
 public:
  virtual ~SessionPersistenceStore() = default;
  virtual TorrentId next_id() const = 0;
  virtual void store(TorrentId id, const TorrentRecordSource& t) = 0;
  virtual void remove(TorrentId id) = 0;
  virtual StoredTorrent get(TorrentId id) const = 0;
  virtual void update(TorrentId id, const TorrentRecordSource& t) = 0;
  // The ids stored now, each read back with get().
  virtual std::vector<StoredListItem> list_all() const = 0;
  virtual std::string describe() const = 0;
};

// Compact form of "session.json"; throws Error("error serializing", cause).
std::string serialize_session_db(const std::map<TorrentId, SerializedTorrent>& db);
// Throws Error with the reason for text that is not a session database.
std::map<TorrentId, SerializedTorrent> parse_session_db(std::string_view text);

class JsonSessionPersistenceStore final : public SessionPersistenceStore {
 public:
  // Creates the folder and reads "session.json". A file that is not a valid
  // database is kept under a "session.json.corrupt-<time>" name, logged, and
  // the store starts empty. Throws Error on other failures.
  static std::unique_ptr<JsonSessionPersistenceStore> open(std::filesystem::path folder);

  TorrentId next_id() const override;
  void store(TorrentId id, const TorrentRecordSource& t) override;
  void remove(TorrentId id) override;
  StoredTorrent get(TorrentId id) const override;
  void update(TorrentId id, const TorrentRecordSource& t) override;
  std::vector<StoredListItem> list_all() const override;
  std::string describe() const override;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path torrent_file(const InfoHashBytes& h) const;
  std::filesystem::path bitv_file(const InfoHashBytes& h) const;

 private:
  explicit JsonSessionPersistenceStore(std::filesystem::path folder);
  void put(TorrentId id, const TorrentRecordSource& t, bool write_bytes);
  void flush();

  std::filesystem::path folder_;
  std::filesystem::path db_file_;
  mutable std::shared_mutex mu_;
  std::map<TorrentId, SerializedTorrent> db_;
};

}  // namespace hv::engine
