// Cast, DLNA and status records: receivers found on the network, the status
// of the connected receiver and the lines of the cast diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.h"

namespace hv::json {
class Payload;
}

namespace hv::records {

struct CastDeviceInfo {
  std::string id;
  std::string name;
  std::string model;
  std::string ip;
  std::uint16_t port = 0;
  std::optional<bool> video;  // none: unknown
};

struct DlnaDeviceInfo {
  std::string id;
  std::string name;
  std::string model;
  std::string ip;
  std::string control_url;
  std::optional<std::string> rendering_url;
  std::vector<std::string> mimes;
};

struct RendererStatus {
  std::string state = "idle";
  std::optional<std::string> error;
  double time = 0;
  double duration = 0;
  double volume = 0;
  bool muted = false;
  bool volume_known = false;
  bool volume_fixed = false;
  std::uint64_t fetches = 0;
  std::optional<std::string> device;
};

struct DiagCheck {
  std::string id;
  std::string state;  // "ok", "warn", "fail", "info", "timeout"
  std::string detail;
};

// The `device` argument of cast_connect and dlna_connect.
json::Result<CastDeviceInfo> arg_cast_device(const json::Payload& p, std::string_view command);
json::Result<DlnaDeviceInfo> arg_dlna_device(const json::Payload& p, std::string_view command);

std::string write_diagnose_checks(const std::vector<DiagCheck>& checks);

}  // namespace hv::records

HV_JSON_CODEC(hv::records::CastDeviceInfo);
HV_JSON_CODEC(hv::records::DlnaDeviceInfo);
HV_JSON_WRITE_CODEC(hv::records::RendererStatus);
HV_JSON_WRITE_CODEC(hv::records::DiagCheck);
