/*
 * Checks the hv::text helpers against tables of byte strings: trimming, measuring a leading space,
 * changing case and comparing without regard to case. A loop feeds the rows to the helper and
 * streams the input into the failure message, so a failed row can be found by its text. Bytes
 * above 0x7F are spelled as hex escapes, which keeps the expectations independent of the source
 * file's encoding.
 */
#include "base/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_view_literals;

TEST(Text, TrimDropsAsciiWhiteSpaceAtBothEnds) {
  struct Case {
    // A view made from a plain literal ends at the first NUL, so rows with an embedded one need
    // the sv suffix: "a\0 "sv has three bytes, the same literal without it would be just "a".
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\ta \t b\r\n", "a \t b"},
      {"\v\fx\f\v", "x"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // NBSP is not ASCII white space
      {" \xFF\x80 ", "\xFF\x80"},
      {"a\0 "sv, "a\0"sv},  // NUL is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(hv::text::trim(c.in), c.out) << c.in;
}

TEST(Text, TrimUnicodeDropsEveryWhiteSpaceCharacter) {
  struct Case {
    // end_only is what trim_unicode_end gives, with leading space kept. Literals are split before
    // a "b" because a hex escape swallows following hex digits. In the last row the final three
    // bytes are U+2000 and go, while the cut E2 80 before them stays.
    std::string_view in, out, end_only;
  } cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {" a b ", "a b", " a b"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x", "\xC2\x85\xC2\xA0x"},
      {"\xE2\x80\x80\xE2\x80\x8A x \xE2\x80\xA8\xE2\x80\xA9", "x", "\xE2\x80\x80\xE2\x80\x8A x"},
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x\xE3\x80\x80", "x", "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80x"},
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},  // inner spaces stay
      {"\xE2\x80\x8B" "x\xE2\x80\x8B", "\xE2\x80\x8B" "x\xE2\x80\x8B",
       "\xE2\x80\x8B" "x\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\xC3\xA4 ", "\xC3\xA4", "\xC3\xA4"},
      {" \xFF\xE2\x80 ", "\xFF\xE2\x80", " \xFF\xE2\x80"},  // invalid bytes stay as they are
      {"\xE2\x80\xE2\x80\x80", "\xE2\x80", "\xE2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv::text::trim_unicode(c.in), c.out) << c.in;
    EXPECT_EQ(hv::text::trim_unicode_end(c.in), c.end_only) << c.in;
  }
}

TEST(Text, UnicodeSpaceLengthCountsOneCharacter) {
  struct Case {
    std::string_view in;
    // Counted in bytes and for the first character alone, so "\r\n" gives 1, not 2. A string that
    // starts with anything else, or with a cut sequence, gives 0.
    std::size_t n;
  } cases[] = {
      {"", 0},         {"x ", 0},        {"  ", 1},         {"\r\n", 1},
      {"\xC2\xA0x", 2}, {"\xE3\x80\x80", 3}, {"\xE2\x80\x8A", 3}, {"\xE2\x80\x8B", 0},
      {"\xE2\x80", 0},   {"\xC2", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(hv::text::unicode_space_length(c.in), c.n) << c.in;
}

TEST(Text, CaseChangesOnlyAsciiLetters) {
  struct Case {
    std::string_view in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"MiXeD 09_-", "mixed 09_-", "MIXED 09_-"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4", "\xC3\x84\xC3\xA4"},
      {"\xC0\xE0\xFF", "\xC0\xE0\xFF", "\xC0\xE0\xFF"},  // Latin-1 letter bytes too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv::text::ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(hv::text::ascii_upper(c.in), c.upper) << c.in;
  }
}

TEST(Text, CaseInsensitiveComparison) {
  struct Case {
    std::string_view a, b;
    // prefix means that a starts with b, which can hold without equality; an empty b is a prefix
    // even of "x".
    bool equal, prefix;
  } cases[] = {
      {"", "", true, true},
      {"Content-Length", "content-length", true, true},
      {"LOCATION: x", "location:", false, true},
      {"loc", "location:", false, false},
      {"abc", "abd", false, false},
      {"@", "`", false, false},  // 0x40 and 0x60 differ by the case bit only
      {"\xC3\x84", "\xC3\xA4", false, false},
      {"x", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hv::text::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Equality must not depend on the argument order; the prefix test has a direction, so it runs
    // one way.
    EXPECT_EQ(hv::text::iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(hv::text::istarts_with(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}
