// Reads one text both as text and as a parsed value, checks that the two
// agree, and gives the outcome as text: the written record, or the failure.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"

namespace hv::test {

// show turns a record that was read into text (its writer, or a summary for
// records that are only read).
template <class T, class Show>
std::string read_both(const std::string& text, Show show) {
  auto t = json::from_text<T>(text);
  auto v = json::from_value<T>(nlohmann::json::parse(text));
  std::string a = t ? show(*t) : t.error();
  std::string b = v ? show(*v) : v.error();
  EXPECT_EQ(a, b) << "text and value differ for " << text;
  return a;
}

template <class T>
std::string read_both(const std::string& text) {
  return read_both<T>(text, [](const T& r) { return json::to_json_text(r); });
}

struct Case {
  std::string in;
  std::string want;
};

}  // namespace hv::test
