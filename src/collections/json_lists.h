#pragma once
// List builders over JSON arrays. Anything that is not an array gives an
// empty list.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace hv::collections {

// The "name" strings of the objects that have one.
std::vector<std::string> collect_json_names(const nlohmann::json& array);

// The string values; the views point into the array.
std::vector<std::string_view> collect_json_strings(const nlohmann::json& array);

// The records that `parse` gives for the elements of a search reply's data
// array; `parse` returns an optional record, and elements it gives nothing
// for are skipped.
template <class Parse>
auto collect_subtitle_results(const nlohmann::json& data, Parse&& parse) {
  using Record = typename std::invoke_result_t<Parse&, const nlohmann::json&>::value_type;
  std::vector<Record> out;
  if (!data.is_array()) return out;
  for (const auto& element : data)
    if (auto record = parse(element)) out.push_back(std::move(*record));
  return out;
}

}  // namespace hv::collections
