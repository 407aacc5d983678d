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
      return JSON.parse(await hv.postMessage({ id: 0, cmd: 'plugin:libmpv|get_property',
        args: JSON.stringify({ name, format: 'string', windowLabel: 'main' }) }));
    } catch (e) { return null; }
  };
  const at = (e) => { const r = e.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; };
)js";

}  // namespace hv::test
