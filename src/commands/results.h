#pragma once
// Result records written by the dispatcher itself; the others come from
// src/records.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "src/records/cast.h"

namespace hv::commands {

struct HdrStatus {
  bool supported = false;
  bool enabled = false;
};

struct AudioOutput {
  std::string id;
  std::string name;
};

// The renderer status with the AirPlay peer's own two members after it.
struct AirPlayStatus {
  hv::records::RendererStatus status;
  std::optional<std::string> peer;
  std::optional<std::string> model;
};

struct LocalFile {
  std::string path;
  bool complete = false;
};

struct MpvConfFile {
  std::string path;
  std::vector<std::pair<std::string, std::string>> options;
};

// The torrent download folder and whether it is the default one: a list.
struct TorrentDir {
  std::string folder;
  bool is_default = false;
};

}  // namespace hv::commands

HV_JSON_WRITE_CODEC(hv::commands::HdrStatus);
HV_JSON_WRITE_CODEC(hv::commands::AudioOutput);
HV_JSON_WRITE_CODEC(hv::commands::AirPlayStatus);
HV_JSON_WRITE_CODEC(hv::commands::LocalFile);
HV_JSON_WRITE_CODEC(hv::commands::MpvConfFile);
HV_JSON_WRITE_CODEC(hv::commands::TorrentDir);
