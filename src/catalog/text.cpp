#include "src/catalog/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace hv::catalog {

char32_t next_char(std::string_view text, std::size_t& i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int32_t len = static_cast<std::int32_t>(text.size());
  std::int32_t at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(s, at, len, c);
  i = static_cast<std::size_t>(at);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  std::int32_t n = 0;
  UBool bad = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, 4, static_cast<UChar32>(c), bad);
  if (bad) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<std::size_t>(n));
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // Full mappings (İ gives two characters) come from the string function.
  UChar src[2];
  std::int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  std::int32_t m = u_strToLower(dst, 8, src, n, "", &err);
  if (U_FAILURE(err)) {
    append_utf8(out, c);
    return;
  }
  for (std::int32_t k = 0; k < m;) {
    UChar32 d;
    U16_NEXT(dst, k, m, d);
    append_utf8(out, static_cast<char32_t>(d));
  }
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) append_lower(out, next_char(text, i));
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t n = b;
    if (!is_white_space(next_char(text, n))) break;
    b = n;
  }
  std::size_t e = text.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = start;
    char32_t c = next_char(text, n);
    if (n != e || !is_white_space(c)) break;
    e = start;
  }
  return text.substr(b, e - b);
}

namespace {

char32_t first_lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  std::string l;
  append_lower(l, c);
  std::size_t i = 0;
  return next_char(l, i);
}

char32_t latin_look_alike(char32_t c) {
  switch (c) {
    case U'а': return 'a';
    case U'в': return 'b';
    case U'е': return 'e';
    case U'к': return 'k';
    case U'м': return 'm';
    case U'н': return 'h';
    case U'о': return 'o';
    case U'р': return 'p';
    case U'с': return 'c';
    case U'т': return 't';
    case U'у': return 'y';
    case U'х': return 'x';
    case U'ё': return 'e';
    default: return c;
  }
}

}  // namespace

std::string match_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = latin_look_alike(first_lower(next_char(text, i)));
    if (is_word_char(c)) append_utf8(out, c);
  }
  return out;
}

std::vector<Token> title_tokens(std::string_view text) {
  std::vector<Token> out;
  std::string sep, word;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t from = i;
    char32_t c = next_char(text, i);
    if (is_word_char(c)) {
      append_lower(word, c);
      continue;
    }
    if (!word.empty()) {
      out.push_back({std::move(sep), std::move(word)});
      sep.clear();
      word.clear();
    }
    sep.append(text.substr(from, i - from));
  }
  if (!word.empty()) out.push_back({std::move(sep), std::move(word)});
  return out;
}

}  // namespace hv::catalog
