// Iterative walk over a parsed nlohmann value, so that deep nesting cannot
// exhaust the stack. The sink takes the events of Writer: null, boolean,
// u64, i64, f64, string, begin_object, key, end_object, begin_array,
// end_array. Object keys come in ascending byte order (std::map).
// Internal: includes the whole of nlohmann/json.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

namespace hv::json {

template <class Sink>
void walk(const nlohmann::json& value, Sink& sink) {
  using value_t = nlohmann::json::value_t;
  struct Frame {
    const nlohmann::json* v;
    nlohmann::json::const_iterator it;
  };
  std::vector<Frame> stack;
  auto visit = [&](const nlohmann::json& v) {
    switch (v.type()) {
      case value_t::null:
      case value_t::discarded:
      case value_t::binary: sink.null(); break;
      case value_t::boolean: sink.boolean(v.get<bool>()); break;
      case value_t::number_unsigned: sink.u64(v.get<std::uint64_t>()); break;
      case value_t::number_integer: sink.i64(v.get<std::int64_t>()); break;
      case value_t::number_float: sink.f64(v.get<double>()); break;
      case value_t::string: sink.string(v.get_ref<const std::string&>()); break;
      case value_t::array:
        sink.begin_array();
        stack.push_back({&v, v.begin()});
        break;
      case value_t::object:
        sink.begin_object();
        stack.push_back({&v, v.begin()});
        break;
    }
  };
  visit(value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.v->end()) {
      if (f.v->is_object()) {
        sink.end_object();
      } else {
        sink.end_array();
      }
      stack.pop_back();
      continue;
    }
    auto it = f.it++;
    if (f.v->is_object()) sink.key(it.key());
    visit(*it);  // may grow the stack, so f is not used after this
  }
}

}  // namespace hv::json
