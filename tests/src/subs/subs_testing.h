#pragma once
// What the subtitle-service tests share: settings aimed at the fake service.
#include <filesystem>

#include "src/subs/client.h"
#include "tests/src/subs/fake_service.h"

namespace hv::test {

inline hv::subs::Settings settings_for(const FakeSubs& fake, const std::filesystem::path& dir) {
  hv::subs::Settings s;
  s.base = fake.base();
  s.key = "test-key";
  s.data_dir = dir / "data";
  s.cache_dir = dir / "cache";
  std::filesystem::create_directories(s.data_dir);
  s.user_agent = "Halvane v1.52.0";
  s.timeout = std::chrono::milliseconds(5000);
  return s;
}

}  // namespace hv::test
