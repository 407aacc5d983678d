/*
 * Unpacks the payload files that differ from the installed ones into a staging folder and holds
 * the resulting swap until it is taken. run_staging_job is the locked entry around stage_update
 * and removes the staging folder when that returns a failure. stage_update checks the manifest,
 * the archive's names and the installed file set before it touches the staging folder, and it only
 * reads the installed files. The finished swap passes through a single slot with a mutex of its
 * own, separate from update_lock.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/digest/digest.h"
#include "base/log/log.h"
#include "src/update/files/update_files.h"

namespace hv::update_files {
using hv::json::Failure;

namespace {

constexpr std::string_view kManifestName = "update-manifest.json";
constexpr std::size_t kBlock = 65536;

std::mutex slot_mutex;
// Hands out a bare reference, so callers must hold slot_mutex for as long as they use it.
std::optional<PendingSwap>& slot() {
  static std::optional<PendingSwap> s;
  return s;
}

// zip_discard closes the archive without writing anything back, and it runs on every return path
// of stage_update.
struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z != nullptr) zip_discard(z);
  }
};
struct EntryFile {
  zip_file_t* f = nullptr;
  ~EntryFile() {
    if (f != nullptr) zip_fclose(f);
  }
};

std::string zip_text(zip_error_t* e) { return zip_error_strerror(e); }

hv::json::Result<zip_int64_t> locate(zip_t* z, const std::string& name) {
  zip_int64_t i = zip_name_locate(z, name.c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) return Failure{"the payload has no " + name + ": " + zip_strerror(z)};
  return i;
}

// Writes first and judges afterwards, so a file with a wrong size or digest is already in the
// staging folder when the error returns. Removing it is left to run_staging_job.
std::optional<std::string> extract_staged_file(zip_t* z, const std::string& entry_name, const fs::path& staged,
                                               const hv::records::Entry& e) {
  std::error_code ec;
  fs::create_directories(staged.parent_path(), ec);
  if (ec) return "creating " + staged.parent_path().string() + ": " + ec.message();
  auto index = locate(z, entry_name);
  if (!index) return index.error();
  EntryFile in{zip_fopen_index(z, zip_uint64_t(*index), 0)};
  if (in.f == nullptr) return "the payload has no " + entry_name + ": " + zip_strerror(z);
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so the data cannot
  // land in the link's target. New files get mode 0755 less the umask, as the entry's own mode is
  // not read.
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return "creating " + staged.string() + ": " + std::strerror(errno);
  hv::digest::Sha256 digest;
  std::uint64_t count = 0;
  std::vector<char> buf(kBlock);
  std::optional<std::string> err;
  for (;;) {
    zip_int64_t n = zip_fread(in.f, buf.data(), buf.size());
    if (n < 0) {
      err = "reading " + entry_name + ": " + zip_file_strerror(in.f);
      break;
    }
    if (n == 0) break;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done`, and an interrupted
    // call is repeated.
    while (done < std::size_t(n)) {
      ssize_t w = ::write(fd, buf.data() + done, std::size_t(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = "writing " + staged.string() + ": " + std::strerror(errno);
        break;
      }
      done += std::size_t(w);
    }
    // The break above leaves only the write loop; this one ends the reading too.
    if (err) break;
    digest.add(buf.data(), std::size_t(n));
    count += std::uint64_t(n);
  }
  // Some file systems report a failed write only at close, so its result counts. An earlier error
  // is kept because it names the first cause.
  if (::close(fd) != 0 && !err) err = "writing " + staged.string() + ": " + std::strerror(errno);
  if (err) return err;
  if (count != e.size)
    return e.path + " unpacked to " + std::to_string(count) + " bytes, the manifest says " + std::to_string(e.size);
  if (digest.hex() != e.sha256) return e.path + " does not match its digest";
  return std::nullopt;
}

}  // namespace

std::mutex& update_lock() {
  static std::mutex m;
  return m;
}

// A swap that was stored before and not yet taken is replaced.
void store_staged(PendingSwap swap) {
  std::lock_guard lk(slot_mutex);
  slot() = std::move(swap);
}

std::optional<PendingSwap> take_staged() {
  std::lock_guard lk(slot_mutex);
  std::optional<PendingSwap> out = std::move(slot());
  // A moved-from optional still holds a value, so without this reset a second take would return an
  // emptied swap instead of nothing.
  slot().reset();
  return out;
}

// The total is fixed by the first nonzero expected length, and without one no percentage is given,
// which also avoids a division by zero. Division rounds down and repeats are dropped: with a total
// of 1000, going from 505 to 509 bytes stays at 50 and returns nothing.
std::optional<std::uint64_t> DownloadProgress::chunk(std::size_t len, std::optional<std::uint64_t> expected) {
  if (total == 0 && expected) total = *expected;
  received += len;
  if (total == 0) return std::nullopt;
  std::uint64_t pct = received * 100 / total;
  if (pct == last) return std::nullopt;
  last = pct;
  return pct;
}

hv::json::Result<std::string> sha256_file_hex(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{std::strerror(errno)};
  hv::digest::Sha256 d;
  std::vector<char> buf(kBlock);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken before close, which may overwrite errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      return Failure{e};
    }
    if (n == 0) break;
    d.add(buf.data(), std::size_t(n));
  }
  ::close(fd);
  return d.hex();
}

hv::json::Result<PendingSwap> stage_update(std::string_view payload, const fs::path& install,
                                           const fs::path& staging, const std::string& announced) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller: libzip reads from it directly, so `payload` must stay
  // valid as long as the archive is open.
  zip_source_t* src = zip_source_buffer_create(payload.data(), payload.size(), 0, &zerr);
  Archive a;
  if (src != nullptr) {
    a.z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
    // A successful open takes over the source; after a failed one it still belongs to this
    // function.
    if (a.z == nullptr) zip_source_free(src);
  }
  if (a.z == nullptr) {
    // Copied into a string before zip_error_fini releases the error's own text.
    std::string t = zip_text(&zerr);
    zip_error_fini(&zerr);
    return Failure{"the payload is not a zip: " + t};
  }
  zip_error_fini(&zerr);

  const std::string mname(kManifestName);
  auto mi = locate(a.z, mname);
  if (!mi) return Failure{mi.error()};
  std::string text;
  {
    EntryFile f{zip_fopen_index(a.z, zip_uint64_t(*mi), 0)};
    if (f.f == nullptr) return Failure{"reading " + mname + ": " + zip_strerror(a.z)};
    char buf[8192];
    for (;;) {
      zip_int64_t n = zip_fread(f.f, buf, sizeof buf);
      if (n < 0) return Failure{"reading " + mname + ": " + zip_file_strerror(f.f)};
      if (n == 0) break;
      text.append(buf, std::size_t(n));
      // The limit of 16 MiB applies to the unpacked text, since a small compressed entry can
      // expand a great deal. It is tested after each block, so the excess is at most 8192 bytes.
      if (text.size() > (16u << 20)) return Failure{"reading " + mname + ": the manifest is too large"};
    }
  }
  auto manifest = hv::records::read_manifest(text);
  if (!manifest) return Failure{mname + ": " + manifest.error()};
  if (auto err = validate_manifest(*manifest)) return Failure{*err};
  // The payload's signature covers this manifest but not the version in the release record.
  // Requiring both to agree keeps an older signed payload from being staged under a newer number.
  if (manifest->version != announced)
    return Failure{"the manifest announces " + announced + " and the payload carries " + manifest->version};
  const std::string prefix = manifest->root + "/";
  const zip_int64_t entries = zip_get_num_entries(a.z, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* name = zip_get_name(a.z, zip_uint64_t(i), ZIP_FL_ENC_RAW);
    std::string n = name != nullptr ? name : "";
    // The prefix includes the slash: with the root "app", "app/x" passes and "app2/x" fails. An
    // entry without a name becomes empty text and fails as well.
    if (n != mname && n.rfind(prefix, 0) != 0) return Failure{"the payload has " + n + " outside " + prefix};
  }
  auto installed = list_installed_files(install);
  if (!installed) return Failure{installed.error()};
  std::vector<std::string> paths;
  for (const auto& e : manifest->files) paths.push_back(e.path);
  auto extra = compare_file_sets(*installed, paths);
  if (!extra) return Failure{extra.error()};
  if (!extra->empty())
    hv::log::line("update", std::to_string(extra->size()) + " file(s) on disk the payload does not carry, left in place (" +
                                extra->front() + ", ...)");
  std::error_code ec;
  // Leftovers of an earlier run go first, so they cannot mix with the files of this payload.
  fs::remove_all(staging, ec);
  ec.clear();
  fs::create_directories(staging, ec);
  if (ec) return Failure{"creating " + staging.string() + ": " + ec.message()};

  PendingSwap swap{install, staging, manifest->version, {}};
  for (const auto& e : manifest->files) {
    // validate_manifest has already accepted every path, so this result holds a value.
    std::string rel = *check_relative_path(e.path);
    const fs::path installed_file = install / rel;
    struct stat st {};
    // The size is compared first, so only files of equal size are hashed. A file that is missing
    // or cannot be read falls through and is extracted.
    if (::stat(installed_file.c_str(), &st) == 0 && std::uint64_t(st.st_size) == e.size) {
      auto digest = sha256_file_hex(installed_file);
      if (digest && *digest == e.sha256) continue;
    }
    if (auto err = extract_staged_file(a.z, prefix + e.path, staging / rel, e)) return Failure{*err};
    // Unchanged files are skipped above, so the list holds just the files to swap and is empty
    // when everything matches.
    swap.paths.push_back(e.path);
  }
  return swap;
}

hv::json::Result<PendingSwap> run_staging_job(std::string_view payload, const fs::path& install,
                                              const fs::path& staging, const std::string& announced) {
  // Held through the cleanup as well, so a job waiting on this lock cannot have its new staging
  // folder removed by this one.
  std::lock_guard lk(update_lock());
  auto r = stage_update(payload, install, staging, announced);
  if (!r) {
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
  return r;
}

}  // namespace hv::update_files
