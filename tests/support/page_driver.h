#pragma once
// Driving the real program's page as a person would: the pointer and
// screenshots (x_pointer.h), and the helpers of HV_TEST_WATCH expressions.
#include "tests/support/program_harness.h"
#include "tests/support/x_pointer.h"

namespace hv::test {

// The opening of a watch expression: `get(name)` reads an mpv property
// through the page's own transport, `at(e)` gives an element's centre.
inline constexpr const char* kWatchHelpers = R"js(
  const hv = window.webkit.messageHandlers.hv;
  const get = async (name) => {
    try {
      return JSON.parse(await hv.postMessage('plugin:libmpv|get_property\n' +
        JSON.stringify({ name, format: 'string', windowLabel: 'main' })));
    } catch (e) { return null; }
  };
  const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
)js";

// [x, y] of the first row of the watched list `list` ([name, x, y] rows)
// whose name begins with `name`.
inline std::optional<std::pair<int, int>> entry_at(const json& w, const char* list, const std::string& name) {
  if (!w.is_object() || !w.contains(list) || !w[list].is_array()) return std::nullopt;
  for (const json& e : w[list])
    if (e.is_array() && e.size() == 3 && e[0].is_string() && e[0].get<std::string>().rfind(name, 0) == 0)
      return std::pair{e[1].get<int>(), e[2].get<int>()};
  return std::nullopt;
}

}  // namespace hv::test
