#include "src/media/util/stream.h"

#include <optional>

#include "base/text/text.h"

namespace hv::media {
namespace {

// Unsigned decimal with an optional leading "+"; nothing else allowed.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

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
    std::uint64_t end = total - 1;
    if (!last.empty()) {
      auto l = parse_u64(last);
      if (!l) return ByteRangeRequest::ignored();
      end = std::min(end, *l);
    }
    return end >= *start ? ByteRangeRequest::range(*start, end) : ByteRangeRequest::unsatisfiable();
  }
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
  url += info_hash;
  url += '/';
  url += std::to_string(index);
  url += '/';
  url += percent_encode_component(name);
  return url;
}

}  // namespace hv::media
