/*
 * Sends the install report and remembers its outcome in a state file. install_count_start settles
 * on the calling thread whether a report is due and leaves the request to the spawned job. The
 * file turns to "done" only after an answer, so a failed attempt is repeated at the next start.
 */
#include "src/install_count/install_count.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "base/http/client.h"
#include "base/json/writer.h"
#include "base/text/text.h"
#include "base/fs/atomic_file.h"
#include "base/log/log.h"
#include "base/names/platform_names.h"
#include "base/utf8/utf8.h"

namespace hv::install_count {
namespace {

constexpr std::string_view kStateFile = "install-count";


// False for a file that cannot be read or is not valid UTF-8; the caller then treats both as
// having no state.
bool read_state(const std::filesystem::path& path, std::string& text) {
  return !hv::fs::read_file(path, text, 1 << 20) && hv::utf8::valid(text);
}

}  // namespace

Options Options::from_environment() {
  Options o;
  if (const char* v = std::getenv("HV_INSTALL_COUNT_URL"); v && *v) o.endpoint = v;
  return o;
}

void install_count_start(const std::optional<std::filesystem::path>& config_dir, std::string version,
                         Options options, const Spawn& spawn) {
  if (!config_dir) return;
  const std::filesystem::path state = *config_dir / kStateFile;
  std::string text;
  if (read_state(state, text)) {
    // Trimming lets "done" with a trailing newline count. Other text, such as "pending" or an
    // empty file, leads to another report.
    if (hv::text::trim_unicode(text) == "done") return;
  } else {
    struct stat st {};
    // With no state but an mpv.conf already in the folder, nothing is sent and the state is marked
    // "done" directly.
    if (::stat((*config_dir / "mpv.conf").c_str(), &st) == 0) {
      (void)hv::fs::write_file_atomic(state, "done");
      return;
    }
    // A copy that cannot keep its state must not report at every start.
    if (hv::fs::write_file_atomic(state, "pending")) return;
  }
  // The job owns its copies, since it may run after this function has returned.
  spawn([version = std::move(version), state, options = std::move(options)] {
    send_install_count(version, state, options);
  });
}

void send_install_count(const std::string& version, const std::filesystem::path& state_file,
                        const Options& options) {
  hv::http::ClientOptions co;
  co.user_agent = "Halvane/" + version;
  co.total_timeout = std::chrono::seconds(15);
  hv::http::Client client(co);
  hv::http::Request req;
  req.method = "POST";
  req.url = options.endpoint;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = "{\"platform\":\"" + std::string(hv::platform::kPlatformName) + "\"}";
  req.max_body_bytes = 64 << 10;  // the answer is not read
  hv::http::Result r = client.send(req);
  // A body over the 64 KiB limit still proves that the server answered, so it counts as delivered.
  if (r.ok() || r.error().kind == hv::http::ErrorKind::BodyTooLarge) {
    (void)hv::fs::write_file_atomic(state_file, "done");
    return;
  }
  hv::log::line("install-count", "not reported, will retry next start: " + r.error().message);
}

}  // namespace hv::install_count
