#pragma once
// The program's test hooks, on with HV_TEST_REPORT only.
#include <string_view>

namespace hv::host {

// With HV_TEST_INVOKE naming a file with a JSON list of {cmd, args}, sends
// that list once to the main page when it reports itself ready; the page
// makes the calls and hands their outcomes to "test_outcome", which goes
// into the report.
void test_calls_on_page_ready(std::string_view window);

// With HV_TEST_PAGE_SETTINGS holding a JSON object, hands it to the main
// page as "halvane://test-settings" when it reports itself ready: settings
// only a test changes, such as how soon a feed may be read again.
void test_settings_on_page_ready(std::string_view window);

// With HV_TEST_WATCH holding a JavaScript expression, evaluates it in the
// main page every 100 ms (a promise is awaited) and reports each value that
// differs from the one before, so that a test can see what the page shows.
void test_watch_start();

}  // namespace hv::host
