#include "src/records/listing.h"

#include <sys/stat.h>

#include "base/json/record.h"
#include "src/platform/unicode/unicode.h"

namespace hv::records {
namespace {

constexpr auto kSubtitleFont =
    json::record<SubtitleFont>("SubtitleFont", json::field<&SubtitleFont::name>("name"),
                               json::field<&SubtitleFont::families>("families"));

// Full Unicode lower-case mapping; text that is not UTF-8 is kept as is.
std::string lower(const std::string& s) { return hv::unicode::lower(s); }

// Seconds and nanoseconds since 1970 in the 100 ns units counted from 1601.
std::uint64_t file_time(const struct timespec& ts) {
  constexpr std::int64_t kEpochGap = 11644473600;  // seconds from 1601 to 1970
  std::int64_t secs = ts.tv_sec + kEpochGap;
  if (secs < 0) return 0;
  return static_cast<std::uint64_t>(secs) * 10000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

// Size and time of the listed entry itself, as a folder listing reports
// them: not of what a link points to, and 0 bytes for anything but a file.
CacheEntry entry_of(const std::filesystem::path& p) {
  CacheEntry e;
  e.path = p;
  struct stat st {};
  int rc = ::lstat(p.c_str(), &st);
  if (rc == 0) {
    if (S_ISREG(st.st_mode)) e.size = static_cast<std::uint64_t>(st.st_size);
    e.write_time = file_time(st.st_mtim);
  }
  return e;
}

}  // namespace

bool subtitle_font_less(const SubtitleFont& a, const SubtitleFont& b) {
  std::string ka = lower(a.families.empty() ? a.name : a.families.front());
  std::string kb = lower(b.families.empty() ? b.name : b.families.front());
  if (int c = ka.compare(kb)) return c < 0;
  return lower(a.name).compare(lower(b.name)) < 0;
}

std::optional<CacheEntry> thumb_cache_entry_info(const std::filesystem::directory_entry& entry,
                                                 std::error_code listing_error) {
  if (listing_error) return std::nullopt;
  if (entry.path().extension().native() != ".ktb") return std::nullopt;
  return entry_of(entry.path());
}

std::optional<CacheEntry> track_cache_entry_info(const std::filesystem::directory_entry& entry,
                                                 std::error_code listing_error,
                                                 const std::filesystem::path& keep) {
  if (listing_error) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(entry.path(), ec) || ec) return std::nullopt;
  if (entry.path() == keep) return std::nullopt;  // compared component by component
  return entry_of(entry.path());
}

}  // namespace hv::records

using namespace hv::records;

HV_JSON_DEFINE_WRITE_CODEC(SubtitleFont, kSubtitleFont)
