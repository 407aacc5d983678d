/*
 * Builds and interprets the small pieces of text that media serving over HTTP depends on. The
 * public functions keep no state between calls: each works from its arguments, and
 * file_fingerprint also asks the file system for size and time. torrent_stream_url cuts the file
 * name off a torrent path and runs it through percent_encode_component, while file_fingerprint
 * feeds a local SipHash13 and prints its result as hex. Range parsing answers with a value for
 * every input instead of an error, so a caller branches on the kind before using the bounds.
 */
#include "src/media/util/stream.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>

#include "base/text/text.h"
#include "base/utf8/utf8.h"

namespace hv::media {
namespace {

// SipHash-1-3 with both keys 0, fed in pieces.
class SipHash13 {
 public:
  // Pieces may be cut anywhere: bytes gather in tail_ lowest first, and a block is mixed in on
  // each eighth byte. Adding 3 bytes and then 5 gives the same state as adding 8 at once.
  void add(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      tail_ |= std::uint64_t{p[i]} << (8 * (len_ % 8));
      if (++len_ % 8 == 0) {
        block(tail_);
        tail_ = 0;
      }
    }
  }
  // Spelling the bytes out by shifts keeps the hash the same on little-endian and big-endian
  // machines.
  void add_u64_le(std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    add(b, sizeof b);
  }
  // Mixes the leftover bytes and the length into the state, so it may be called once, after the
  // last add().
  std::uint64_t finish() {
    // At most 7 bytes are waiting here, which leaves the top byte of the word free for the low 8
    // bits of the length.
    block(tail_ | (std::uint64_t{len_ & 0xff} << 56));
    v_[2] ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v_[0] ^ v_[1] ^ v_[2] ^ v_[3];
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    auto& v = v_;
    v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
    v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
    v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
    v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
  }
  // One round per block and three in finish() are the 1 and the 3 of SipHash-1-3; changing either
  // count changes every fingerprint.
  void block(std::uint64_t m) {
    v_[3] ^= m;
    round();
    v_[0] ^= m;
  }
  std::uint64_t v_[4] = {0x736f6d6570736575ull, 0x646f72616e646f6dull, 0x6c7967656e657261ull, 0x7465646279746573ull};
  std::uint64_t tail_ = 0;
  std::uint64_t len_ = 0;
};

// Unsigned decimal with an optional leading "+"; nothing else allowed.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since a wrapped value could not be told from a small one. With v =
    // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes, while 6 is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Syntax is checked before the bounds, so a malformed end is Ignored only once the start has
// proved to be inside the file; a start at or past the end is answered first.
ByteRangeRequest parse_range_header(std::string_view value, std::uint64_t total) {
  value = hv::text::trim(value);
  constexpr std::string_view kPrefix = "bytes=";
  if (value.substr(0, kPrefix.size()) != kPrefix) return ByteRangeRequest::ignored();
  std::string_view spec = value.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return ByteRangeRequest::ignored();
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return ByteRangeRequest::ignored();
  std::string_view first = hv::text::trim(spec.substr(0, dash));
  std::string_view last = hv::text::trim(spec.substr(dash + 1));

  if (!first.empty()) {
    auto start = parse_u64(first);
    if (!start) return ByteRangeRequest::ignored();
    if (*start >= total) return ByteRangeRequest::unsatisfiable();
    // start < total holds here, so total is at least 1 and the subtraction cannot wrap.
    std::uint64_t end = total - 1;
    if (!last.empty()) {
      auto l = parse_u64(last);
      if (!l) return ByteRangeRequest::ignored();
      // An end past the file is cut to its last byte: "bytes=500-5000" of 1000 bytes gives 500 to
      // 999. An end before the start, as in "bytes=700-600", comes out Unsatisfiable below.
      end = std::min(end, *l);
    }
    return end >= *start ? ByteRangeRequest::range(*start, end) : ByteRangeRequest::unsatisfiable();
  }
  // With no start the number is a length counted from the end: "bytes=-200" of 1000 bytes gives
  // 800 to 999, and a length of 1000 or more gives the whole file.
  if (!last.empty()) {
    auto n = parse_u64(last);
    if (!n) return ByteRangeRequest::ignored();
    if (total == 0 || *n == 0) return ByteRangeRequest::unsatisfiable();
    return ByteRangeRequest::range(*n >= total ? 0 : total - *n, total - 1);
  }
  return ByteRangeRequest::ignored();
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: a byte such as 0xC3 must give the table indexes 12 and 3, not
  // negative ones. It is written as %C3.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string_view mime_for_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A name without a dot is itself tried as the extension, so a bare "mp4" gives video/mp4. The
  // returned views point at string literals and stay valid.
  std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  // Longest known extension has four letters.
  if (ext.size() > 4) return "application/octet-stream";
  const std::string e = hv::text::ascii_lower(ext);
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTable[] = {
      {"mp4", "video/mp4"},        {"m4v", "video/mp4"},       {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},      {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},
      {"ts", "video/mp2t"},        {"m2ts", "video/mp2t"},     {"mts", "video/mp2t"},
      {"m4a", "audio/mp4"},        {"aac", "audio/mp4"},       {"mp3", "audio/mpeg"},
      {"flac", "audio/flac"},
  };
  for (const auto& entry : kTable)
    if (entry.ext == e) return entry.mime;
  return "application/octet-stream";
}

std::string torrent_stream_url(std::uint16_t port, std::string_view info_hash, std::size_t index,
                               std::string_view path_in_torrent) {
  auto slash = path_in_torrent.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path_in_torrent : path_in_torrent.substr(slash + 1);
  std::string url = "http://127.0.0.1:";
  url += std::to_string(port);
  url += "/t/";
  // The hash goes in as given; the file name is the part that gets encoded.
  url += info_hash;
  url += '/';
  url += std::to_string(index);
  url += '/';
  url += percent_encode_component(name);
  return url;
}

std::string file_fingerprint(const std::filesystem::path& file) {
  SipHash13 h;
  const std::string text = hv::utf8::lossy(file.native());
  h.add(text.data(), text.size());
  // The byte 0xff does not occur in UTF-8, so it marks where the path ends and the numbers begin.
  const unsigned char sep = 0xff;
  h.add(&sep, 1);
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    h.add_u64_le(static_cast<std::uint64_t>(st.st_size));
    // A modification time before 1970 counts as 0.
    h.add_u64_le(st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0);
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h.finish()));
  return out;
}

}  // namespace hv::media
