/*
 * Makes sure a user's mpv.conf exists, reads it into key and value pairs and writes those as JSON.
 * user_mpv_conf creates the file if needed, loads it, checks the encoding and hands the text to
 * parse_options; to_json takes the result. A process-wide flag remembers whether the file was
 * absent at start-up. record_first_start has to run before the first user_mpv_conf, which creates
 * the file and so removes the evidence.
 */
#include "src/mpv_conf/mpv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/json/writer.h"
#include "base/fs/atomic_file.h"
#include "base/text/text.h"
#include "base/utf8/utf8.h"

namespace hv::mpv_conf {

// Every line starts with "#", so a freshly created file parses to no options at all.
const std::string_view kTemplate =
    "# Halvane \u2014 low-level mpv options.\n"
    "# Applied at player startup ON TOP of its defaults; mpv.conf syntax:\n"
    "#   option=value\n"
    "# lines starting with # are comments. Full list: https://mpv.io/manual/stable/#options\n"
    "#\n"
    "# You may override vo/hwdec and other options the player sets itself,\n"
    "# but at your own risk \u2014 some of them are critical for video embedding.\n"
    "#\n"
    "# ---- Examples ----\n"
    "#\n"
    "# True HDR output on an HDR display (Windows HDR must be enabled):\n"
    "#target-colorspace-hint=auto\n"
    "#\n"
    "# HDR -> SDR tone-mapping curve (default: spline):\n"
    "#tone-mapping=bt.2446a\n"
    "#\n"
    "# Bitstream Dolby/DTS to an AV receiver (the AVR decodes; player volume control stops working):\n"
    "#audio-spdif=ac3,eac3,truehd\n"
    "#\n"
    "# Software decoding instead of hardware:\n"
    "#hwdec=no\n";

namespace {

// Atomic so that a thread other than the one that ran the setup may read it.
std::atomic<bool> g_first_start{false};

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Writes the template into a file that must not exist yet. Another process
// creating it first is not a failure: its file is then read as it is.
std::optional<std::string> create_from_template(const std::filesystem::path& path) {
  // O_EXCL makes the existence check and the creation one step, so a file that appears in between
  // is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    return errno_text(errno);
  }
  std::string_view left = kTemplate;
  int err = 0;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing is turned into EIO, as retrying it could loop forever.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // The first error is the one reported: a failed sync or close does not replace an earlier write
  // error, and the descriptor is closed in either case.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(path.c_str());  // a half-written template would be read as the user's own
    return errno_text(err);
  }
  return std::nullopt;
}

}  // namespace

Options parse_options(std::string_view text) {
  Options out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // On a last line without a newline nl is npos, and substr then takes all that is left.
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = hv::text::trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    // The split is at the first "=", so a value may contain more of them: "a=b=c" gives the key
    // "a" and the value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = hv::text::trim_unicode(line.substr(0, eq));
    // The loops below strip each end on its own, so an unpaired quote goes too. Double quotes go
    // before single ones: "'x'" inside double quotes ends as x, but double quotes inside single
    // ones survive.
    std::string_view value = hv::text::trim_unicode(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
    while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
    // In mpv "wid" names the window to draw into, so a value from the file must not reach the
    // player.
    if (key.empty() || key == "wid") continue;
    // Copied because key and value are views into the caller's text.
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

hv::Result<UserMpvConf> user_mpv_conf(const std::optional<std::filesystem::path>& config_dir,
                                      std::string_view config_dir_error) {
  if (!config_dir) return hv::Failure{std::string(config_dir_error)};
  const std::filesystem::path path = *config_dir / "mpv.conf";
  // An empty result means the file was created or was already there; both go on to the read.
  if (auto e = create_from_template(path)) return hv::Failure{*e};
  std::string text;
  if (auto ec = hv::fs::read_file(path, text)) return hv::Failure{ec.message()};
  // Checked on the whole file before parsing, so one bad byte fails the command instead of
  // yielding part of the options.
  if (!hv::utf8::valid(text)) return hv::Failure{"the file is not valid UTF-8"};
  return UserMpvConf{path.string(), parse_options(text)};
}

std::string to_json(const UserMpvConf& conf) {
  hv::json::Writer w;
  w.begin_object();
  w.key("path");
  w.string(conf.path);  // lossy where the path is not UTF-8
  w.key("options");
  w.begin_array();
  for (const auto& [k, v] : conf.options) {
    w.begin_array();
    w.string(k);
    w.string(v);
    w.end_array();
  }
  w.end_array();
  w.end_object();
  return w.text();
}

void record_first_start(const std::optional<std::filesystem::path>& config_dir) {
  struct stat st {};
  // An unresolved folder gives false, not a first start.
  g_first_start = config_dir && ::stat((*config_dir / "mpv.conf").c_str(), &st) != 0;
}

// Reading does not clear the flag, so repeated calls give the same answer.
bool announce_first_start() { return g_first_start; }

}  // namespace hv::mpv_conf
