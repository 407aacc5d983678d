/*
 * Checks, repairs and produces UTF-8. sequence_length holds the rules for one character; valid and
 * lossy walk a text by the lengths it returns, and lossy puts U+FFFD where it returns 0. append is
 * the encoder, and from_utf16 joins surrogate pairs before passing each code point to it.
 */
#include "base/utf8/utf8.h"

#include <cstdint>

namespace hv::utf8 {

std::size_t sequence_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // Leads 0xC0 and 0xC1 could only start overlong forms, so they fall through to 0 like stray
  // continuation bytes and leads above 0xF4.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Catches what the byte patterns alone let through: E0 80 80 is overlong, ED A0 80 is the
  // surrogate 0xD800, and F4 90 80 80 is 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // A bad lead takes the continuation bytes behind it along, so E2 82 41 becomes one U+FFFD and
  // "A".
  while (i < s.size()) {
    std::size_t n = sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // The lead byte and the continuation bytes that belong to it.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && sequence_length(s, i) == 0) ++i;
    out.append("\xEF\xBF\xBD");
  }
  return out;
}

void append(std::string& out, std::uint32_t cp) {
  // The substitute 0xFFFD then takes the three-byte branch below.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// One unpaired surrogate discards the whole result, not just that unit. A byte-order mark is not
// treated specially and comes out as U+FEFF.
std::optional<std::string> from_utf16(std::string_view bytes, bool little_endian) {
  auto unit = [&](std::size_t k) {
    const auto x = static_cast<unsigned char>(bytes[2 * k]), y = static_cast<unsigned char>(bytes[2 * k + 1]);
    return little_endian ? std::uint32_t(x | (y << 8)) : std::uint32_t((x << 8) | y);
  };
  std::string out;
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 1 >= units) return std::nullopt;
      const std::uint32_t lo = unit(i + 1);
      if (lo < 0xDC00 || lo >= 0xE000) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u < 0xE000) {
      return std::nullopt;
    }
    append(out, u);
  }
  return out;
}

}  // namespace hv::utf8
