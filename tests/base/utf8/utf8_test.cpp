#include "base/utf8/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

TEST(Utf8, Validity) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {"plain", true},  {"\xC3\xA4", true},     {"\xE2\x82\xAC", true}, {"\xF0\x9F\x8E\xAC", true},
      {"\xC3", false},  {"\xC0\x80", false},    {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
      {"\xFF", false},  {"a\x80", false},       {"\xE2\x82", false},     {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(hv::utf8::valid(c.s), c.ok) << c.s;
}

TEST(Utf8, LossyReplacesEachInvalidPartOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                  // a cut sequence is one part
      {"\xC3\xA4\xC3", "\xC3\xA4\xEF\xBF\xBD"},      // valid text kept before a cut at the end
      {"\xFF\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // two lead bytes, two parts
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},              // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(hv::utf8::lossy(c.in), c.out) << c.in;
}

TEST(Utf8, AppendEncodesEachLengthAndReplacesWhatIsNoCharacter) {
  struct Case {
    std::uint32_t cp;
    std::string bytes;
  } cases[] = {
      {0x0, std::string(1, '\0')}, {0x41, "A"},
      {0x7F, "\x7F"},              {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},         {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},    {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x1F3AC, "\xF0\x9F\x8E\xAC"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},    {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},  {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    hv::utf8::append(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << c.cp;
    EXPECT_TRUE(hv::utf8::valid(out)) << std::hex << c.cp;
  }
}

TEST(Utf8, FromUtf16InBothByteOrders) {
  struct Case {
    std::string be;  // big-endian units; the little-endian form is each pair swapped
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {std::string("\0m\0o", 4), "mo"},
      {std::string("\0m\0", 3), "m"},                         // an odd last byte is ignored
      {"\x20\xAC", "\xE2\x82\xAC"},
      {"\xD8\x3C\xDF\xAC", "\xF0\x9F\x8E\xAC"},                // a surrogate pair
      {"\xDB\xFF\xDF\xFF", "\xF4\x8F\xBF\xBF"},
      {"\xD8\x3C", std::nullopt},                              // high surrogate at the end
      {std::string("\xD8\x3C\0a", 4), std::nullopt},          // high surrogate before no low one
      {std::string("\xDF\xAC\0a", 4), std::nullopt},          // lone low surrogate
  };
  for (const auto& c : cases) {
    std::string le = c.be;
    for (std::size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
    EXPECT_EQ(hv::utf8::from_utf16(c.be, false), c.out);
    EXPECT_EQ(hv::utf8::from_utf16(le, true), c.out);
  }
}
