#pragma once
// The user's mpv.conf in the config folder: created from a commented
// template when missing, read into [key, value] options, and the first-start
// flag that its absence at start-up sets.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace hv::mpv_conf {

extern const std::string_view kTemplate;

using Options = std::vector<std::pair<std::string, std::string>>;

struct UserMpvConf {
  std::string path;  // the file's full path
  Options options;   // in file order; a key may repeat
};

// The user_mpv_conf command. `config_dir` is the config folder, or the text of
// the failure to resolve it. Creates the file from the template only when it
// does not exist, never over an existing one.
hv::Result<UserMpvConf> user_mpv_conf(const std::optional<std::filesystem::path>& config_dir,
                                      std::string_view config_dir_error = {});

// {"path":...,"options":[[key,value],...]}
std::string to_json(const UserMpvConf& conf);

// Lines of `key=value`; comments, blank lines, lines without "=", empty keys
// and "wid" are skipped; values lose surrounding double, then single quotes.
Options parse_options(std::string_view text);

// Start-up: true when the config folder resolved and asking the file system
// about its mpv.conf fails. Set once by the setup hook, read by
// announce_first_start.
void record_first_start(const std::optional<std::filesystem::path>& config_dir);
bool announce_first_start();

}  // namespace hv::mpv_conf
