/*
 * Finds URLs and magnet links inside free text and masks the parts that may carry secrets, copying
 * the rest through unchanged. redact_urls scans for the earliest link start, takes the link up to
 * the first byte that url_end accepts, and passes it to redact_magnet or, without its scheme, to
 * redact_rest. It then goes on behind the link, so one text may hold several.
 */
#include "base/log/redact.h"

#include <array>

#include "base/text/text.h"

namespace hv::log {
namespace {

bool url_end(char c) {
  // Compared as unsigned, so bytes from 0x80 up do not count as control characters and stay part
  // of the URL.
  unsigned char u = static_cast<unsigned char>(c);
  return u <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || u == 0x7F;
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A digit and a letter are both required, so a long plain word in a path stays readable. One other
// character, such as the dot of a file name, also keeps the segment: "0123456789abcdef" is masked,
// "Show.Name.S01E02.mkv" is not.
bool token_like(std::string_view seg) {
  if (seg.size() < 16) return false;
  bool digit = false, letter = false;
  for (char c : seg) {
    if (!token_char(c)) return false;
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '-' && c != '_') letter = true;
  }
  return digit && letter;
}

// One URL after its "scheme://".
std::string redact_rest(std::string_view rest) {
  std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string out;
  // The last "@" ends the user information, so an "@" inside a password does not leave part of it
  // behind: "u:p@q@host" becomes "***@host".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += std::string(kRedacted) + "@";
    authority.remove_prefix(at + 1);
  }
  out += authority;
  if (auth_end == std::string_view::npos) return out;
  std::string_view tail = rest.substr(auth_end);
  std::size_t q = tail.find_first_of("?#");
  std::string_view path = tail.substr(0, q);
  std::size_t start = 0;
  while (start < path.size()) {
    // path[start] is "/".
    std::size_t next = path.find('/', start + 1);
    // Empty segments pass through, so doubled and trailing slashes survive.
    std::string_view seg = path.substr(start + 1, next == std::string_view::npos ? std::string_view::npos : next - start - 1);
    out += '/';
    out += token_like(seg) ? kRedacted : seg;
    if (next == std::string_view::npos) break;
    start = next;
  }
  if (q == std::string_view::npos) return out;
  std::string_view after = tail.substr(q);
  // The query is masked as a whole, names included: "/a?k=1#x" becomes "/a?***#x".
  if (after.front() == '?') {
    std::size_t hash = after.find('#');
    out += "?";
    out += kRedacted;
    if (hash != std::string_view::npos) out += after.substr(hash);
  } else {
    out += after;
  }
  return out;
}

std::string redact_magnet(std::string_view link) {
  std::string out;
  std::size_t pos = 0;
  while (pos < link.size()) {
    // The first round stops at the "?" of "magnet:?"; later rounds start on the "&" that ended the
    // previous parameter and copy it as the separator.
    std::size_t amp = link.find_first_of("?&", pos);
    if (amp == std::string_view::npos) {
      out += link.substr(pos);
      break;
    }
    out += link.substr(pos, amp + 1 - pos);
    std::size_t end = link.find('&', amp + 1);
    std::string_view param = link.substr(amp + 1, end == std::string_view::npos ? std::string_view::npos : end - amp - 1);
    if (hv::text::istarts_with(param, "tr=") || hv::text::istarts_with(param, "tr.") ||
        hv::text::istarts_with(param, "xs=") || hv::text::istarts_with(param, "as=")) {
      // Without a "=", find gives npos and adding 1 wraps to 0, so nothing of the parameter is
      // kept before the mask.
      out += param.substr(0, param.find('=') + 1);
      out += kRedacted;
    } else {
      out += param;
    }
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return out;
}

}  // namespace

std::string redact_urls(std::string_view text) {
  static constexpr std::array<std::string_view, 5> schemes = {"http://", "https://", "udp://", "ws://", "wss://"};
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The earliest URL start from here.
    std::size_t best = std::string_view::npos, best_len = 0;
    bool magnet = false;
    for (std::size_t i = pos; i < text.size() && best == std::string_view::npos; ++i) {
      for (std::string_view s : schemes)
        if (hv::text::istarts_with(text.substr(i), s) &&
            (i == 0 || !((text[i - 1] >= 'a' && text[i - 1] <= 'z') || (text[i - 1] >= 'A' && text[i - 1] <= 'Z')))) {
          best = i;
          best_len = s.size();
          break;
        }
      if (best == std::string_view::npos && hv::text::istarts_with(text.substr(i), "magnet:?")) {
        best = i;
        magnet = true;
      }
    }
    if (best == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, best - pos);
    std::size_t end = best;
    while (end < text.size() && !url_end(text[end])) ++end;
    std::string_view url = text.substr(best, end - best);
    if (magnet) {
      out += redact_magnet(url);
    } else {
      // Copied from the text rather than from the table, so the scheme keeps its letter case.
      out += url.substr(0, best_len);
      out += redact_rest(url.substr(best_len));
    }
    pos = end;
  }
  return out;
}

}  // namespace hv::log
