/*
 * Keeps a map of torrent records in memory and mirrors it to session.json, rewriting the whole
 * file after a change. open() loads the map through parse_session_db(); store(), update() and
 * remove() change it under the write lock, then call flush(), which locks again to serialize and
 * save it. The raw bytes of a torrent live in a separate file named after its info hash, so get()
 * joins a map record with a disk read. Since mu_ is not recursive, a method must release it before
 * calling flush() or get().
 */
#include "engine/session_persistence/json_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "engine/errors/log.h"
#include "base/json/doc.h"
#include "base/json/writer.h"
#include "base/fs/atomic_file.h"

namespace hv::engine {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "session_persistence";
// A session file past this size is not one of ours.
constexpr std::size_t kMaxDbBytes = 256u << 20;
constexpr std::size_t kMaxTorrentFileBytes = 64u << 20;

std::string quoted(const fs::path& p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

[[noreturn]] void fail(const std::string& text) { throw Error(text); }

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Throws on the first wrong type, but skips unknown keys, so a file with extra fields still loads.
SerializedTorrent parse_torrent(const json::View& v) {
  if (v.kind() != json::Kind::Object) fail("invalid type: expected a torrent object");
  SerializedTorrent t;
  bool seen[5] = {};
  auto once = [&](int i, std::string_view key) {
    if (seen[i]) fail("duplicate field `" + std::string(key) + "`");
    seen[i] = true;
  };
  for (auto m : v.members()) {
    if (m.key == "info_hash") {
      once(0, m.key);
      if (m.value.kind() != json::Kind::String) fail("info_hash: expected a string");
      auto h = info_hash_from_hex(m.value.str());
      if (!h) fail("info_hash: expected 40 hexadecimal digits");
      t.info_hash = *h;
    } else if (m.key == "trackers") {
      once(1, m.key);
      if (m.value.kind() != json::Kind::Array) fail("trackers: expected an array");
      for (auto e : m.value.elements()) {
        if (e.kind() != json::Kind::String) fail("trackers: expected strings");
        t.trackers.emplace(e.str());
      }
    } else if (m.key == "output_folder") {
      once(2, m.key);
      if (m.value.kind() != json::Kind::String) fail("output_folder: expected a string");
      t.output_folder = std::string(m.value.str());
    } else if (m.key == "only_files") {
      once(3, m.key);
      // Null means the same as leaving the key out: only_files stays unset, which differs from an
      // empty list. The flag is already set, so a second only_files still fails.
      if (m.value.is_null()) continue;
      if (m.value.kind() != json::Kind::Array) fail("only_files: expected null or an array");
      std::vector<std::uint64_t> files;
      for (auto e : m.value.elements()) {
        if (e.kind() != json::Kind::U64) fail("only_files: expected unsigned integers");
        files.push_back(e.u64());
      }
      t.only_files = std::move(files);
    } else if (m.key == "is_paused") {
      once(4, m.key);
      if (m.value.kind() != json::Kind::Bool) fail("is_paused: expected a boolean");
      t.is_paused = m.value.boolean();
    }
  }
  // Index 3, only_files, is optional, so the loop skips it and its null name is not read.
  static const char* names[5] = {"info_hash", "trackers", "output_folder", nullptr, "is_paused"};
  for (int i : {0, 1, 2, 4})
    if (!seen[i]) fail(std::string("missing field `") + names[i] + "`");
  return t;
}

void remove_logged(const fs::path& p) {
  std::error_code ec;
  // A file that was not there is no error: remove() returns false with ec clear, and this branch
  // is taken as for a real deletion.
  if (fs::remove(p, ec) || !ec) {
    if (!ec) log::debug(kTarget, "removed", {{"path", quoted(p)}});
    return;
  }
  log::warn(kTarget, "error removing", {{"path", quoted(p)}, {"error", ec.message()}});
}

std::string stamp() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
}  // namespace

std::string info_hash_hex(const InfoHashBytes& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (auto b : h) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<InfoHashBytes> info_hash_from_hex(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  InfoHashBytes h{};
  for (std::size_t i = 0; i < 20; ++i) {
    int a = hex_val(hex[2 * i]), b = hex_val(hex[2 * i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    // The inverse of info_hash_hex(): "a3" gives 10 * 16 + 3 = 163.
    h[i] = static_cast<std::uint8_t>(a * 16 + b);
  }
  return h;
}

std::string serialize_session_db(const std::map<TorrentId, SerializedTorrent>& db) {
  json::Writer w;
  w.begin_object();
  w.key("torrents");
  w.begin_object();
  // The map is ordered by id and trackers is a sorted set, so equal databases are written in the
  // same order.
  for (const auto& [id, t] : db) {
    w.key(std::to_string(id));
    w.begin_object();
    w.key("info_hash");
    w.string(info_hash_hex(t.info_hash));
    w.key("trackers");
    w.begin_array();
    for (const auto& tr : t.trackers) w.string(tr);
    w.end_array();
    w.key("output_folder");
    w.path(t.output_folder);
    // Stops at the first path the writer could not take; the error is raised after finish() below,
    // not here.
    if (w.failed()) break;
    w.key("only_files");
    if (t.only_files) {
      w.begin_array();
      for (auto f : *t.only_files) w.u64(f);
      w.end_array();
    } else {
      w.null();
    }
    w.key("is_paused");
    w.boolean(t.is_paused);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  auto r = std::move(w).finish();
  if (!r) throw Error("error serializing", std::make_shared<Error>(r.error()));
  return std::move(r).value();
}

std::map<TorrentId, SerializedTorrent> parse_session_db(std::string_view text) {
  auto doc = json::Doc::parse(text);
  if (!doc) fail(doc.error());
  auto root = doc->root();
  if (root.kind() != json::Kind::Object) fail("invalid type: expected an object");
  std::map<TorrentId, SerializedTorrent> db;
  bool seen = false;
  for (auto m : root.members()) {
    if (m.key != "torrents") continue;
    if (seen) fail("duplicate field `torrents`");
    seen = true;
    if (m.value.kind() != json::Kind::Object) fail("torrents: expected an object");
    for (auto e : m.value.members()) {
      TorrentId id = 0;
      // The largest 64-bit id has 20 digits, so longer keys fail before the loop.
      if (e.key.empty() || e.key.size() > 20) fail("invalid torrent id");
      for (char c : e.key) {
        if (c < '0' || c > '9') fail("invalid torrent id");
        TorrentId next = id * 10 + static_cast<TorrentId>(c - '0');
        // Catches wrap-around on the last digit: 18446744073709551616 wraps to 0, and 0 / 10 is
        // not the 1844674407370955161 held so far.
        if (next / 10 != id) fail("invalid torrent id");
        id = next;
      }
      db[id] = parse_torrent(e.value);
    }
  }
  if (!seen) fail("missing field `torrents`");
  return db;
}

// db_file_ is built from the folder_ member, not the moved-from parameter, so folder_ must stay
// declared before db_file_ in the class.
JsonSessionPersistenceStore::JsonSessionPersistenceStore(fs::path folder)
    : folder_(std::move(folder)), db_file_(folder_ / "session.json") {}

std::unique_ptr<JsonSessionPersistenceStore> JsonSessionPersistenceStore::open(fs::path folder) {
  std::unique_ptr<JsonSessionPersistenceStore> s(new JsonSessionPersistenceStore(std::move(folder)));
  std::error_code ec;
  fs::create_directories(s->folder_, ec);
  if (ec)
    throw Error("couldn't create directory " + quoted(s->folder_) + " for session storage",
                std::make_shared<IoError>(ec));
  std::string text;
  ec = hv::fs::read_file(s->db_file_, text, kMaxDbBytes);
  // No file yet is the normal first start: the store is empty and the first flush() creates
  // session.json.
  if (ec == std::errc::no_such_file_or_directory) return s;
  // Too large is let through to join the malformed case below; other read errors throw and leave
  // the file where it is.
  if (ec && ec != std::errc::file_too_large)
    throw Error("error opening session file " + quoted(s->db_file_), std::make_shared<IoError>(ec));
  try {
    if (ec) fail("file too large");
    s->db_ = parse_session_db(text);
  } catch (const Error& e) {
    // Keep the bad file for inspection and start empty, so that one broken
    // write does not stop every later start.
    fs::path kept = s->db_file_;
    kept += ".corrupt-" + stamp();
    std::error_code rec;
    fs::rename(s->db_file_, kept, rec);
    log::error(kTarget, "error deserializing session database, starting empty",
               {{"error", e.chain()}, {"kept_as", rec ? "(not kept: " + rec.message() + ")" : quoted(kept)}});
    s->db_.clear();
  }
  return s;
}

fs::path JsonSessionPersistenceStore::torrent_file(const InfoHashBytes& h) const {
  return folder_ / (info_hash_hex(h) + ".torrent");
}
fs::path JsonSessionPersistenceStore::bitv_file(const InfoHashBytes& h) const {
  return folder_ / (info_hash_hex(h) + ".bitv");
}

std::string JsonSessionPersistenceStore::describe() const { return "JSON database: " + quoted(folder_); }

TorrentId JsonSessionPersistenceStore::next_id() const {
  std::shared_lock lk(mu_);
  // One above the highest id in use, so ids 0 and 3 give 4. Gaps are not filled, and nothing is
  // reserved until store() puts the id in the map.
  return db_.empty() ? 0 : db_.rbegin()->first + 1;
}

// Refuses an unsupported storage before anything is changed. If flush() throws, the new record
// stays in memory and goes out with the next flush() that succeeds.
void JsonSessionPersistenceStore::put(TorrentId id, const TorrentRecordSource& t, bool write_bytes) {
  if (!t.filesystem_storage) throw Error("storages other than FilesystemStorageFactory are not supported");
  if (write_bytes && t.torrent_bytes) {
    auto ec = hv::fs::write_file_atomic(torrent_file(t.torrent.info_hash), *t.torrent_bytes, 0600);
    if (ec) log::warn(kTarget, "error writing torrent bytes", {{"error", ec.message()}});
  }
  {
    std::unique_lock lk(mu_);
    db_[id] = t.torrent;
  }
  flush();
}

void JsonSessionPersistenceStore::store(TorrentId id, const TorrentRecordSource& t) { put(id, t, true); }
// Bytes present in t are ignored here, so the .torrent file written by store() stays as it is.
void JsonSessionPersistenceStore::update(TorrentId id, const TorrentRecordSource& t) { put(id, t, false); }

void JsonSessionPersistenceStore::flush() {
  // Held for the whole save, so two flushes cannot write the same temporary file at once and the
  // map cannot change while it is serialized.
  std::unique_lock lk(mu_);
  // One temporary file beside the database, renamed over it: the database
  // is always the old or the new whole file, and a stray temporary file
  // left by a crash is overwritten by the next flush.
  fs::path tmp = db_file_;
  tmp += ".tmp";
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } out;
  auto io = [](int err) { return std::make_shared<IoError>(std::error_code(err, std::generic_category())); };
  out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open() counts only when the file is created, so fchmod() also covers a
  // leftover temporary file.
  if (out.fd < 0 || ::fchmod(out.fd, 0600) != 0) throw Error("error opening " + quoted(tmp), io(errno));
  log::trace(kTarget, "opened temp file");
  std::string text = serialize_session_db(db_);
  log::trace(kTarget, "serialized DB as JSON");
  // write() may take only part of the text, so each round goes on from done.
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("error writing " + quoted(tmp), io(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave session.json naming
  // an incomplete file.
  if (::fsync(out.fd) != 0) throw Error("error writing " + quoted(tmp), io(errno));
  const int fd = out.fd;
  // Ownership is given up before close() so that its error can be checked without the destructor
  // closing the same number again.
  out.fd = -1;
  if (::close(fd) != 0) throw Error("error writing " + quoted(tmp), io(errno));
  log::trace(kTarget, "wrote to temp file");
  if (::rename(tmp.c_str(), db_file_.c_str()) != 0) throw Error("error renaming persistence file", io(errno));
  // The rename itself must reach the disk too.
  Fd dir;
  dir.fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd >= 0) ::fsync(dir.fd);
  log::trace(kTarget, "wrote persistence");
}

void JsonSessionPersistenceStore::remove(TorrentId id) {
  log::debug(kTarget, "attempting to delete", {{"id", std::to_string(id)}});
  InfoHashBytes h;
  {
    std::unique_lock lk(mu_);
    auto it = db_.find(id);
    if (it == db_.end()) throw Error("error deleting: didn't find torrent id=" + std::to_string(id));
    h = it->second.info_hash;
    db_.erase(it);
  }
  log::debug(kTarget, "deleted from in-memory db, flushing");
  // Saved before the files go, so the database on disk does not list a torrent whose files were
  // deleted here; if this throws, they stay.
  flush();
  remove_logged(torrent_file(h));
  remove_logged(bitv_file(h));
}

StoredTorrent JsonSessionPersistenceStore::get(TorrentId id) const {
  StoredTorrent out;
  {
    std::shared_lock lk(mu_);
    auto it = db_.find(id);
    if (it == db_.end()) throw Error("no torrent found");
    out.torrent = it->second;
  }
  std::string bytes;
  // Read outside the lock, so slow disk work does not hold up writers. A failure here is only
  // logged and leaves torrent_bytes empty, while an unknown id throws.
  auto ec = hv::fs::read_file(torrent_file(out.torrent.info_hash), bytes, kMaxTorrentFileBytes);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied ||
      ec == std::errc::is_a_directory) {
    log::warn(kTarget, "error opening torrent bytes file", {{"error", ec.message()}});
  } else if (ec) {
    log::warn(kTarget, "error reading torrent bytes file", {{"error", ec.message()}});
  } else {
    out.torrent_bytes = std::move(bytes);
  }
  return out;
}

std::vector<StoredListItem> JsonSessionPersistenceStore::list_all() const {
  std::vector<TorrentId> ids;
  {
    // Only ids are gathered here, because get() locks for itself. A torrent removed before its
    // turn comes back as an item with error set.
    std::shared_lock lk(mu_);
    for (const auto& kv : db_) ids.push_back(kv.first);
  }
  std::vector<StoredListItem> out;
  for (auto id : ids) {
    StoredListItem item;
    item.id = id;
    try {
      item.torrent = get(id);
    } catch (...) {
      item.error = current_error();
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace hv::engine
