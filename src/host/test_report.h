#pragma once
// HV_TEST_REPORT=<file>: the program appends one JSON line per observable
// step (windows mapped, commands received, launches taken in) so that tests
// of the real program can see inside it. Off when the variable is unset.
#include <string>
#include <string_view>

namespace hv::host {

bool test_report_on();
void test_report(const std::string& json_line);

}  // namespace hv::host
