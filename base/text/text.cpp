/*
 * Trims white space and compares or changes ASCII letter case without consulting the locale. The
 * trimming functions return views into the caller's text and copy nothing, so that text must
 * outlive the result. trim_unicode strips the front with unicode_space_length and leaves the back
 * to trim_unicode_end, which uses space_at_back; both helpers search the same kWideSpaces.
 */
#include "base/text/text.h"

namespace hv::text {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The multi-byte White_Space characters, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Mirror of unicode_space_length for the end of the text: "a\xC2\xA0" gives 2. Bytes that are only
// the tail of some other character do not match, as each entry begins with its lead byte.
std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (is_space(s.back())) return 1;
  for (std::string_view w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t unicode_space_length(std::string_view s) {
  if (s.empty()) return 0;
  if (is_space(s.front())) return 1;
  // No entry is a prefix of another, so their order does not affect the result.
  for (std::string_view w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// The loop stops at length 0, so mixed runs go one character at a time: U+3000 followed by a space
// loses 3 bytes, then 1.
std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = unicode_space_length(s)) s.remove_prefix(n);
  return trim_unicode_end(s);
}

std::string_view trim_unicode_end(std::string_view s) {
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The size test comes first, so a text shorter than the prefix fails; an empty prefix matches any
// text.
bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace hv::text
