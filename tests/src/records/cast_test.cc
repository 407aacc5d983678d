/*
 * Feeds JSON texts to the readers of cast and DLNA device records and checks what their writers
 * produce. For each text read_both gives one string, either the record written back or the error,
 * so a table row needs a single expected value. The device tests then send the same records
 * through the argument readers, which put the argument and command names in front of the reader's
 * error. The error wording is compared exactly, so a change to a message shows up here.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/args.h"
#include "src/records/cast.h"
#include "tests/src/records/read_both.h"

namespace {

using hv::json::to_json_text;
using hv::test::Case;
using hv::test::read_both;
using namespace hv::records;

TEST(CastRecords, CastDeviceInfo) {
  // The object is left open after a comma, so each case that uses it adds the remaining keys and
  // the closing brace.
  const std::string head = R"({"id":"Chromecast-1._googlecast._tcp.local","name":"TV","model":"","ip":"10.0.0.9",)";
  // The port must be an integer from 0 to 65535: 8009.0 is refused although it is whole, and 65536
  // is one too many. A missing video reads as null and unknown keys are dropped. In array form the
  // values go by position and all six are needed, so five fail even though video may be absent
  // from an object.
  Case cases[] = {
      {head + R"("port":8009})",
       R"({"id":"Chromecast-1._googlecast._tcp.local","name":"TV","model":"","ip":"10.0.0.9","port":8009,"video":null})"},
      {head + R"("port":0,"video":null,"extra":{"a":1}})",
       R"({"id":"Chromecast-1._googlecast._tcp.local","name":"TV","model":"","ip":"10.0.0.9","port":0,"video":null})"},
      {head + R"("port":8009,"video":true})",
       R"({"id":"Chromecast-1._googlecast._tcp.local","name":"TV","model":"","ip":"10.0.0.9","port":8009,"video":true})"},
      {head + R"("port":8009.0})", "invalid type: floating point `8009.0`, expected u16"},
      {head + R"("port":65536})", "invalid value: integer `65536`, expected u16"},
      {head + R"("port":-1})", "invalid value: integer `-1`, expected u16"},
      {head + R"("port":"8009"})", R"(invalid type: string "8009", expected u16)"},
      {head + R"("port":1,"video":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"id":"a","name":"b","model":"c","ip":"d"})", "missing field `port`"},
      {R"(["a","b","c","d",1,false])", R"({"id":"a","name":"b","model":"c","ip":"d","port":1,"video":false})"},
      {R"(["a","b","c","d",1])", "invalid length 5, expected struct CastDeviceInfo with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<CastDeviceInfo>(c.in), c.want) << c.in;

  using nlohmann::json;
  EXPECT_EQ(arg_cast_device(hv::json::Payload(json::parse(R"({"device":{"id":"a","name":"b","model":"c","ip":"d"}})")),
                            "cast_connect").error(),
            "invalid args `device` for command `cast_connect`: missing field `port`");
  // An empty array is taken as the positional form with no values, so the error speaks of its
  // length and not of a missing field.
  EXPECT_EQ(arg_cast_device(hv::json::Payload(json::parse(R"({"device":[]})")), "cast_connect").error(),
            "invalid args `device` for command `cast_connect`: invalid length 0, expected struct CastDeviceInfo with 6 elements");
}

TEST(CastRecords, DlnaDeviceInfo) {
  const std::string head = R"({"id":"uuid:1","name":"R","model":"M","ip":"10.0.0.4","control_url":"http://10.0.0.4/c",)";
  // The rendering_url may be absent or null and is then written as null. The mimes list may be
  // empty but must be present, and each entry has to be a string.
  Case cases[] = {
      {head + R"("mimes":[]})",
       R"({"id":"uuid:1","name":"R","model":"M","ip":"10.0.0.4","control_url":"http://10.0.0.4/c","rendering_url":null,"mimes":[]})"},
      {head + R"("rendering_url":"http://10.0.0.4/r","mimes":["video/mp4"]})",
       R"({"id":"uuid:1","name":"R","model":"M","ip":"10.0.0.4","control_url":"http://10.0.0.4/c","rendering_url":"http://10.0.0.4/r","mimes":["video/mp4"]})"},
      {head + R"("rendering_url":null})", "missing field `mimes`"},
      {head + R"("mimes":"video/mp4"})", R"(invalid type: string "video/mp4", expected a sequence)"},
      {head + R"("mimes":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("x")", R"(invalid type: string "x", expected struct DlnaDeviceInfo)"},
      {"[]", "invalid length 0, expected struct DlnaDeviceInfo with 7 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_both<DlnaDeviceInfo>(c.in), c.want) << c.in;

  using nlohmann::json;
  // The unknown key x only serves to end the open head; it is ignored, and the absent mimes list
  // is what gets reported. The two braces close the device and the payload.
  hv::json::Payload p(json::parse("{\"device\":" + head + R"("x":1}})"));
  EXPECT_EQ(arg_dlna_device(p, "dlna_connect").error(),
            "invalid args `device` for command `dlna_connect`: missing field `mimes`");
}

TEST(CastRecords, StatusAndDiagnostics) {
  // A default status must already write every key, with 0.0 for the floating-point numbers and
  // null for the absent error and device.
  RendererStatus idle;
  EXPECT_EQ(to_json_text(idle),
            R"({"state":"idle","error":null,"time":0.0,"duration":0.0,"volume":0.0,"muted":false,"volume_known":false,"volume_fixed":false,"fetches":0,"device":null})");
  // The values are matched to fields by position, so reordering the struct would shift them; the
  // three flags are muted, volume_known and volume_fixed. JSON has no NaN, and the time is
  // therefore written as null.
  RendererStatus s{"PLAYING", "load_failed", NAN, 3600.5, 0.25, true, true, false, 12, "TV"};
  EXPECT_EQ(to_json_text(s),
            R"({"state":"PLAYING","error":"load_failed","time":null,"duration":3600.5,"volume":0.25,"muted":true,"volume_known":true,"volume_fixed":false,"fetches":12,"device":"TV"})");
  // No checks still give a list, not null.
  EXPECT_EQ(write_diagnose_checks({}), "[]");
  EXPECT_EQ(write_diagnose_checks({{"address", "fail", "no route"}, {"cast_port", "timeout", "10.0.0.9:8009"}}),
            R"([{"id":"address","state":"fail","detail":"no route"},{"id":"cast_port","state":"timeout","detail":"10.0.0.9:8009"}])");
  EXPECT_EQ(to_json_text(std::vector<CastDeviceInfo>{}), "[]");
}

}  // namespace
