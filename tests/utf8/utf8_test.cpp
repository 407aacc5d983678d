#include "src/utf8/utf8.h"

#include <gtest/gtest.h>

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
