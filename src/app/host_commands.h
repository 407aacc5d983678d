#pragma once
// The window operations and player-bridge calls of the pages, which are not
// commands of the table, and the program's test hook.
#include <string_view>

#include "src/host/services.h"
#include "src/platform/transport/transport.h"

namespace hv::app {

// Handles `call` when it is one of ours; false leaves it unanswered.
bool handle_host_command(const hv::host::ServiceRegistry& services, const hv::transport::Call& call);

// With HV_TEST_REPORT on and HV_TEST_INVOKE naming a file with a JSON list of
// {cmd, args}, sends that list once to the main page when it reports itself
// ready; the page makes the calls and hands their outcomes to "test_outcome",
// which goes into the report.
void test_calls_on_page_ready(std::string_view window);

// With HV_TEST_REPORT on and HV_TEST_WATCH holding a JavaScript expression,
// evaluates it in the main page every 100 ms (a promise is awaited) and
// reports each value that differs from the one before, so that a test can
// see what the page shows.
void test_watch_start();

}  // namespace hv::app
