#include "src/collections/json_lists.h"

namespace hv::collections {

std::vector<std::string> collect_json_names(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& v : array) {
    if (!v.is_object()) continue;
    auto it = v.find("name");
    if (it != v.end() && it->is_string()) out.push_back(it->get_ref<const std::string&>());
  }
  return out;
}

std::vector<std::string_view> collect_json_strings(const nlohmann::json& array) {
  std::vector<std::string_view> out;
  if (!array.is_array()) return out;
  for (const auto& v : array)
    if (v.is_string()) out.emplace_back(v.get_ref<const std::string&>());
  return out;
}

}  // namespace hv::collections
