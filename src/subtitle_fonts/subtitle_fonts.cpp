/*
 * Reads family names straight out of font files and manages a folder of installed fonts. Both
 * listing and installing go through the same descriptor-based reader, which works at explicit
 * offsets and so leaves the file position alone. Listing is lenient and keeps a font whose names
 * cannot be read, while installing refuses one. An install checks the source before it touches the
 * folder, then copies into a newly created file and removes that file if anything goes wrong.
 */
#include "src/subtitle_fonts/subtitle_fonts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/text/text.h"
#include "base/json/writer.h"
#include "base/utf8/utf8.h"
#include "src/collections/lists.h"

namespace hv::subtitle_fonts {
namespace fs = std::filesystem;
using hv::json::Failure;
using hv::records::SubtitleFont;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// True only when all n bytes were read; end of file before that is a failure. Short reads are
// continued from where they stopped and interrupted ones repeated. On failure the buffer still has
// size n, so callers must not use it.
bool read_exact_at(int fd, std::uint64_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Big-endian, as font files store numbers. The caller must have checked that both bytes exist; the
// casts to unsigned keep bytes from 0x80 up from being sign-extended.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 8) | std::uint8_t(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

// Walks the font's table directory to its "name" table and picks the best family name there.
// Nothing is returned when a needed read fails, the table is missing or too large, or no usable
// name exists.
std::optional<std::string> family_of_font(int fd, std::uint64_t font_offset) {
  std::string head;
  if (!read_exact_at(fd, font_offset, 12, head)) return std::nullopt;
  const std::uint32_t tables = be16(head, 4);
  std::string records;
  // The directory follows the 12-byte header with 16 bytes per table. The count has 16 bits, so
  // this reads less than 1 MiB even from a damaged file.
  if (!read_exact_at(fd, font_offset + 12, std::size_t(tables) * 16, records)) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> name;  // offset, length
  for (std::uint32_t i = 0; i < tables && !name; ++i)
    if (records.compare(i * 16, 4, "name") == 0) name = {be32(records, i * 16 + 8), be32(records, i * 16 + 12)};
  if (!name || name->second > kMaxNameTable) return std::nullopt;
  std::string table;
  // The table's offset counts from the start of the file, also inside a collection, so font_offset
  // is not added here.
  if (!read_exact_at(fd, name->first, name->second, table) || table.size() < 6) return std::nullopt;
  const std::uint32_t count = be16(table, 2);
  const std::uint32_t strings = be16(table, 4);
  std::optional<std::string> best;
  // Lower ranks win: 0 for Windows US English, 1 for other Windows languages, 2 for the Unicode
  // platform, 3 for Mac Roman. 99 is above them all, so the first usable name is taken.
  int best_rank = 99;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + std::size_t(i) * 12;
    if (at + 12 > table.size()) break;
    const std::uint32_t platform = be16(table, at), encoding = be16(table, at + 2), language = be16(table, at + 4),
                        name_id = be16(table, at + 6), length = be16(table, at + 8), offset = be16(table, at + 10);
    if (name_id != 1) continue;
    // Text offsets count from the string area. With strings = 30, offset = 10 and length = 8 the
    // name is bytes 40 to 47, so the table needs at least 48 bytes; a record pointing past the end
    // is skipped and the others still count.
    const std::size_t begin = std::size_t(strings) + offset;
    if (begin + length > table.size()) continue;
    std::string_view raw = std::string_view(table).substr(begin, length);
    std::optional<std::string> text;
    int rank;
    if (platform == 3) {
      text = hv::utf8::from_utf16(raw, false);
      rank = language == 0x0409 ? 0 : 1;
    } else if (platform == 0) {
      text = hv::utf8::from_utf16(raw, false);
      rank = 2;
    } else if (platform == 1 && encoding == 0) {
      // Mac Roman agrees with UTF-8 only in the ASCII range, so a name with higher bytes is
      // skipped rather than copied wrongly.
      if (std::any_of(raw.begin(), raw.end(), [](char c) { return std::uint8_t(c) >= 0x80; })) continue;
      text = std::string(raw);
      rank = 3;
    } else {
      continue;
    }
    if (!text) continue;
    std::string trimmed(hv::text::trim_unicode(*text));
    // Equal ranks do not replace each other, so the earliest record of the best rank is kept.
    if (trimmed.empty() || rank >= best_rank) continue;
    best = std::move(trimmed);
    best_rank = rank;
  }
  return best;
}

}  // namespace

bool is_font_file_extension(std::string_view ext) {
  if (ext.size() != 3) return false;
  const std::string lower = hv::text::ascii_lower(ext);
  return lower == "ttf" || lower == "otf" || lower == "ttc" || lower == "otc";
}

std::string font_dir_create_error(const std::error_code& error) {
  return "cannot create custom font directory: " + error.message();
}

// The last dot decides, so "a.b.TTF" passes, while ".ttf" has no name before its dot and fails.
// Refusing separators keeps the name a single entry when it is joined to a folder.
bool is_font_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return is_font_file_extension(name.substr(dot + 1));
}

hv::json::Result<fs::path> font_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "subtitle-fonts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Failure{font_dir_create_error(ec)};
  return dir;
}

std::vector<std::string> read_font_families(int fd) {
  std::vector<std::string> out;
  std::string head;
  if (!read_exact_at(fd, 0, 12, head)) return out;
  std::vector<std::uint64_t> fonts;
  if (head.compare(0, 4, "ttcf") == 0) {
    // The cap bounds the work a damaged header can cause: a count of 200 reads the first 64 fonts.
    const std::uint32_t count = std::min(be32(head, 8), kMaxCollectionFonts);
    std::string offsets;
    if (!read_exact_at(fd, 12, std::size_t(count) * 4, offsets)) return out;
    fonts = hv::collections::read_be_u32_list(
        std::span(reinterpret_cast<const std::uint8_t*>(offsets.data()), offsets.size()), 0, count);
  } else {
    fonts.push_back(0);
  }
  // A font without a readable family is passed over and the rest are still tried. The linear
  // search keeps font order while dropping repeats, such as several styles of one family.
  for (std::uint64_t offset : fonts)
    if (std::optional<std::string> f = family_of_font(fd, offset))
      if (std::find(out.begin(), out.end(), *f) == out.end()) out.push_back(std::move(*f));
  return out;
}

hv::json::Result<std::vector<SubtitleFont>> list_custom_fonts(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Failure{"cannot read custom font directory: " + ec.message()};
  std::vector<SubtitleFont> out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Failure{ec.message()};
    std::error_code sec;
    // is_regular_file follows links, so links need their own test. O_NOFOLLOW on the open below
    // covers a file replaced by a link after this check.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    std::string name = it->path().filename().string();
    if (!hv::utf8::valid(name) || !is_font_file_name(name)) continue;
    SubtitleFont font{name, {}};
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A font that cannot be opened stays in the list with no families.
    if (fd >= 0) {
      font.families = read_font_families(fd);
      ::close(fd);
    }
    out.push_back(std::move(font));
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it can run; the error is caught here.
  if (ec) return Failure{ec.message()};
  std::stable_sort(out.begin(), out.end(), hv::records::subtitle_font_less);
  return out;
}

hv::json::Result<SubtitleFont> install_custom_font(const std::string& source, const fs::path& folder) {
  std::error_code ec;
  // Links are resolved first, so the font is installed under the real file's name and not the
  // link's.
  fs::path resolved = fs::canonical(source, ec);
  if (ec) return Failure{ec.message()};
  std::string name = resolved.filename().string();
  if (!fs::is_regular_file(resolved, ec) || !hv::utf8::valid(name) || !is_font_file_name(name))
    return Failure{"font_invalid"};
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return Failure{errno_text(errno)};
  const std::uint64_t len = static_cast<std::uint64_t>(st.st_size);
  if (len == 0 || len > kMaxFontBytes) return Failure{"font_size"};
  int in = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Failure{errno_text(errno)};
  std::vector<std::string> families = read_font_families(in);
  if (families.empty()) {
    ::close(in);
    return Failure{"font_invalid"};
  }
  fs::create_directories(folder, ec);
  if (ec) {
    ::close(in);
    return Failure{font_dir_create_error(ec)};
  }
  const fs::path dest = folder / name;
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    // Saved before close, which may overwrite errno. O_EXCL makes the existence check and the
    // creation one step, so a font of the same name is not overwritten.
    const int e = errno;
    ::close(in);
    if (e == EEXIST) return Failure{"font_exists"};
    return Failure{"cannot install custom font: " + errno_text(e)};
  }
  // At most one byte past the limit, so a file that grew is noticed.
  std::string message;
  std::uint64_t copied = 0;
  char buf[8192];
  while (copied <= kMaxFontBytes) {
    // After 12,800 full buffers copied is 104,857,600 and one more byte is asked for. If it
    // arrives, the loop ends with copied above the limit and the comparison with len fails.
    const std::size_t want = std::min<std::uint64_t>(sizeof buf, kMaxFontBytes + 1 - copied);
    ssize_t n = ::pread(in, buf, want, static_cast<off_t>(copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      message = "cannot copy selected font: " + errno_text(errno);
      break;
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < std::size_t(n)) {
      ssize_t w = ::write(out, buf + done, std::size_t(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        message = "cannot copy selected font: " + errno_text(errno);
        break;
      }
      done += std::size_t(w);
    }
    // The break after a failed write leaves just the inner loop; this one stops the copying.
    if (!message.empty()) break;
    copied += std::uint64_t(n);
  }
  ::close(in);
  // Closing can report a write error that was held back, so it counts as part of the copy. The two
  // branches together close the descriptor exactly once.
  if (message.empty() && ::close(out) != 0) message = "cannot copy selected font: " + errno_text(errno);
  else if (!message.empty()) ::close(out);
  // Catches a source that shrank as well as one that grew since its size was taken.
  if (message.empty() && copied != len) message = "font file changed while being copied";
  if (!message.empty()) {
    // A partial copy left behind would make the next attempt fail with "font_exists". The
    // exclusive create above means this path was made by this call.
    if (::unlink(dest.c_str()) != 0) message += "; cannot remove incomplete font file: " + errno_text(errno);
    return Failure{message};
  }
  return SubtitleFont{name, std::move(families)};
}

}  // namespace hv::subtitle_fonts
