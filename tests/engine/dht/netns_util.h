#pragma once
// The namespace pair of the DHT tests and benchmark, and their report reader.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/netns.h"

namespace hv::dht::test {

using hv::test::Child;
using hv::test::Namespace;
using hv::test::sh;

inline nlohmann::json read_report(const std::filesystem::path& p) {
  std::ifstream in(p);
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

}  // namespace hv::dht::test
