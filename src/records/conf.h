// The file-association groups of the application configuration carried in
// the program's own data. Only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace hv::records {

struct Assoc {
  std::optional<std::string> description;
  std::vector<std::string> ext;  // without the leading dot
  std::optional<std::string> rank;  // "Alternate": Open-with list only
};

struct ConfBundle {
  std::vector<Assoc> file_associations;
};

struct ConfFile {
  ConfBundle bundle;
};

json::Result<ConfFile> read_conf_file(std::string_view text);

// The application configuration the program ships with.
std::string_view embedded_app_config();

}  // namespace hv::records

HV_JSON_READ_CODEC(hv::records::Assoc);
HV_JSON_READ_CODEC(hv::records::ConfBundle);
HV_JSON_READ_CODEC(hv::records::ConfFile);
