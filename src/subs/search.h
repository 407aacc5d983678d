#pragma once
// Subtitle search: by the file's movie hash first (the exact release), by a
// title query when that finds nothing or no hash can be made.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"
#include "src/records/subtitles.h"
#include "src/subs/client.h"

namespace hv::subs {

struct SearchArgs {
  std::optional<std::string> path;
  std::optional<std::string> query;
  std::string languages;  // passed through as the service expects them
  std::optional<std::int64_t> season, episode;
};

// Stable, most downloaded first.
void sort_results(std::vector<hv::records::SubtitleResult>& items);

// The subs_search command (blocking: it hashes and asks the service).
hv::Result<hv::records::SubsSearchPage> search(const Settings& s, const SearchArgs& args);

}  // namespace hv::subs
