#pragma once
// A real web view showing a test page over the program's own scheme, with
// the command dispatcher behind the transport, as the program wires it. The
// page ends by calling "report" with what it saw.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hv::host {
class ServiceRegistry;
}

namespace hv::commands::testing {

// When each message of the echo handler and each call of `timed_command`
// reached the native side, by series: an echo's text names its series, and
// a call of `timed_command` joins the series the last echo named. Between two
// calls the page makes one after the other lies exactly one round trip.
struct Arrivals {
  std::string timed_command;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> series;
  std::string current;
};

// The page's report (JSON text), or nothing when there is no display or the
// page did not report within `timeout_s`. `query` follows "index.html".
std::optional<std::string> run_page(const std::string& query, const hv::host::ServiceRegistry& services,
                                    int timeout_s, Arrivals* arrivals = nullptr);

}  // namespace hv::commands::testing
