/*
 * Ties the receiver, status and diagnostics records to their JSON keys and builds their codecs
 * from those tables. A receiver sent with a command is decoded by one of the two argument readers,
 * while status and check records only go out as JSON. The tables are compile-time constants and
 * nothing mutable is shared, so the calls need no particular order.
 */
#include "src/records/cast.h"

#include "base/json/args.h"
#include "base/json/record.h"

namespace hv::records {
namespace {

using json::field;
using json::record;

// The quoted strings are the JSON keys and stand apart from the C++ names: renaming a member
// leaves the JSON as it was, changing a string alters what both sides must agree on.
constexpr auto kCastDeviceInfo = record<CastDeviceInfo>(
    "CastDeviceInfo", field<&CastDeviceInfo::id>("id"), field<&CastDeviceInfo::name>("name"),
    field<&CastDeviceInfo::model>("model"), field<&CastDeviceInfo::ip>("ip"),
    field<&CastDeviceInfo::port>("port"), field<&CastDeviceInfo::video>("video"));

constexpr auto kDlnaDeviceInfo = record<DlnaDeviceInfo>(
    "DlnaDeviceInfo", field<&DlnaDeviceInfo::id>("id"), field<&DlnaDeviceInfo::name>("name"),
    field<&DlnaDeviceInfo::model>("model"), field<&DlnaDeviceInfo::ip>("ip"),
    field<&DlnaDeviceInfo::control_url>("control_url"),
    field<&DlnaDeviceInfo::rendering_url>("rendering_url"),
    field<&DlnaDeviceInfo::mimes>("mimes"));

constexpr auto kRendererStatus = record<RendererStatus>(
    "RendererStatus", field<&RendererStatus::state>("state"),
    field<&RendererStatus::error>("error"), field<&RendererStatus::time>("time"),
    field<&RendererStatus::duration>("duration"), field<&RendererStatus::volume>("volume"),
    field<&RendererStatus::muted>("muted"), field<&RendererStatus::volume_known>("volume_known"),
    field<&RendererStatus::volume_fixed>("volume_fixed"),
    field<&RendererStatus::fetches>("fetches"), field<&RendererStatus::device>("device"));

constexpr auto kDiagCheck = record<DiagCheck>("DiagCheck", field<&DiagCheck::id>("id"),
                                              field<&DiagCheck::state>("state"),
                                              field<&DiagCheck::detail>("detail"));

}  // namespace

// The receiver is looked up under the key "device" of the payload, and a failed read comes back in
// the Result instead of a half-filled record.
json::Result<CastDeviceInfo> arg_cast_device(const json::Payload& p, std::string_view command) {
  return json::arg<CastDeviceInfo>(p, command, "device");
}

json::Result<DlnaDeviceInfo> arg_dlna_device(const json::Payload& p, std::string_view command) {
  return json::arg<DlnaDeviceInfo>(p, command, "device");
}

std::string write_diagnose_checks(const std::vector<DiagCheck>& checks) {
  return json::to_json_text(checks);
}

}  // namespace hv::records

using namespace hv::records;

// These sit at global scope, so the using-directive above is what makes the record names and the
// tables of the unnamed namespace visible here. The two device records need both directions; the
// other two are declared write-only in the header.
HV_JSON_DEFINE_CODEC(CastDeviceInfo, kCastDeviceInfo)
HV_JSON_DEFINE_CODEC(DlnaDeviceInfo, kDlnaDeviceInfo)
HV_JSON_DEFINE_WRITE_CODEC(RendererStatus, kRendererStatus)
HV_JSON_DEFINE_WRITE_CODEC(DiagCheck, kDiagCheck)
