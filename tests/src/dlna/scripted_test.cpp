// A scripted renderer on loopback for what a real one will not do on
// demand: faults, empty error answers, answers slower than the time-outs,
// a refused Seek unit, TRANSITIONING and ERROR_OCCURRED, and description
// variants served with their charset.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "src/dlna/caption/caption.h"
#include "src/dlna/service/service.h"
#include "src/dlna/soap/http.h"
#include "src/dlna/soap/soap.h"
#include "src/cast/prepare/folders.h"
#include "src/cast/server/media_server.h"
#include "tests/support/home.h"
#include "tests/support/loopback_server.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

using namespace hv::dlna;
using namespace std::chrono_literals;
using hv::test::Conn;
using hv::test::pid_file_ended;
using hv::test::HttpRequest;

namespace {


std::string action_of(const HttpRequest& r) {
  std::string a = r.get("soapaction");
  auto hash = a.find('#');
  return hash == std::string::npos ? "" : a.substr(hash + 1, a.size() - hash - 2);
}

std::string fault(const std::string& code, const std::string& text) {
  return "<s:Envelope><s:Body><s:Fault><detail><UPnPError><e:errorCode>" + code +
         "</e:errorCode><errorDescription>" + text + "</errorDescription></UPnPError></detail></s:Fault></s:Body>"
         "</s:Envelope>";
}

std::string transport(const std::string& state, const std::string& status = "OK") {
  return "<s:Envelope><s:Body><u:GetTransportInfoResponse><CurrentTransportState>" + state +
         "</CurrentTransportState><CurrentTransportStatus>" + status +
         "</CurrentTransportStatus></u:GetTransportInfoResponse></s:Body></s:Envelope>";
}

// A session on the scripted renderer, without a poll beside it, so that the
// requests seen are the play sequence's own.
std::shared_ptr<hv::host::DlnaSession> session_on(DlnaService& svc, const std::string& control) {
  auto s = std::make_shared<hv::host::DlnaSession>();
  s->device.name = "Scripted";
  s->device.control_url = control;
  s->status = std::make_shared<hv::cast::DlnaStatus>();
  svc.session = s;
  return s;
}

std::vector<std::string> actions(const hv::test::LoopbackServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.requests()) out.push_back(action_of(r));
  return out;
}

}  // namespace

TEST(DlnaScripted, RequestShapeAndFaults) {
  hv::test::LoopbackServer srv([](const HttpRequest& r, Conn& c) {
    std::string a = action_of(r);
    if (a == "Play") c.respond(200, "<ok/>");
    else if (a == "Pause") c.respond(500, fault("701", "Transition not available"));
    else if (a == "Stop") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<s:Envelope>");
      c.close_after();
    }
    else if (a == "Next") c.respond(507, fault("\xcf\xee", "\xed\xe5\xf2"), "Content-Type: text/xml; charset=cp1251\r\n");
    else if (a == "Previous") c.respond(422, "");
    else if (a == "Record") c.respond(599, "");
    else c.respond(405, "");
  });
  auto play = run_to_end(dlna_soap_call(srv.url("/ctl"), std::string(kAvTransport), "Play", "<Speed>1</Speed>"));
  EXPECT_EQ(play.body, "<ok/>");
  auto pause = run_to_end(dlna_soap_call(srv.url("/ctl"), std::string(kAvTransport), "Pause", ""));
  EXPECT_EQ(pause.error, "Pause: HTTP 500 Internal Server Error, UPnP error 701 Transition not available");
  auto seek = run_to_end(dlna_soap_call(srv.url("/ctl"), std::string(kAvTransport), "Seek", ""));
  EXPECT_EQ(seek.error, "Seek: HTTP 405 Method Not Allowed, UPnP error ? ");
  struct Case {
    const char* action;
    std::optional<std::string> body;
    std::string error;
  } outcomes[] = {
      {"Stop", "", ""},  // a 2xx whose body breaks off succeeds with no body
      {"Next", std::nullopt, "Next: HTTP 507 Insufficient Storage, UPnP error По нет"},
      {"Previous", std::nullopt, "Previous: HTTP 422 Unprocessable Entity, UPnP error ? "},
      {"Record", std::nullopt, "Record: HTTP 599 <unknown status code>, UPnP error ? "},
  };
  for (const auto& c : outcomes) {
    auto got = run_to_end(dlna_soap_call(srv.url("/ctl"), std::string(kAvTransport), c.action, ""));
    EXPECT_EQ(got.body, c.body) << c.action;
    EXPECT_EQ(got.error, c.error) << c.action;
  }

  auto reqs = srv.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].get("soapaction"), "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
  EXPECT_EQ(reqs[0].get("content-type"), "text/xml; charset=\"utf-8\"");
  EXPECT_NE(reqs[0].body.find("<u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0"
                              "</InstanceID><Speed>1</Speed></u:Play>"),
            std::string::npos);
  EXPECT_NE(reqs[1].body.find("<InstanceID>0</InstanceID></u:Pause>"), std::string::npos);
  EXPECT_TRUE(reqs[0].get("user-agent").starts_with("linux/1.0 UPnP/1.0 Halvane/")) << reqs[0].get("user-agent");
}

TEST(DlnaScripted, AnswersSlowerThanTheTimeOuts) {
  hv::test::LoopbackServer srv([](const HttpRequest& r, Conn& c) {
    if (r.target == "/sink500") {
      c.respond(500, "<Sink>video/mp4</Sink>");
      return;
    }
    for (int i = 0; i < 120 && !c.closing(); ++i) std::this_thread::sleep_for(100ms);
    c.respond(200, "<Sink>late</Sink>");
  });
  auto t0 = std::chrono::steady_clock::now();
  auto slow = run_to_end(dlna_soap_call(srv.url("/ctl"), std::string(kAvTransport), "GetTransportInfo", ""));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(slow);
  EXPECT_TRUE(slow.error.starts_with("GetTransportInfo: ")) << slow.error;
  EXPECT_GE(took, 7500ms);
  // The server answers "late" after 12 s: nothing means we gave up first.
  EXPECT_EQ(run_to_end(dlna_get_protocol_info(srv.url("/cm"))), std::nullopt);
  EXPECT_EQ(run_to_end(dlna_get_protocol_info(srv.url("/sink500"))), "video/mp4");
}

TEST(DlnaScripted, SeekFallsBackToAbsTimeAndKeepsIt) {
  hv::test::LoopbackServer srv([](const HttpRequest& r, Conn& c) {
    if (r.body.find("REL_TIME") != std::string::npos) c.respond(500, fault("710", "Seek mode not supported"));
    else c.respond(200, "<ok/>");
  });
  auto st = std::make_shared<hv::cast::DlnaStatus>();
  EXPECT_FALSE(run_to_end(dlna_seek(srv.url("/ctl"), 3725.9, st)));
  EXPECT_EQ(st->d.seek_unit, "ABS_TIME");
  EXPECT_FALSE(run_to_end(dlna_seek(srv.url("/ctl"), 59, st)));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].body.find("<Unit>REL_TIME</Unit><Target>1:02:05</Target>"), std::string::npos);
  EXPECT_NE(reqs[1].body.find("<Unit>ABS_TIME</Unit><Target>1:02:05</Target>"), std::string::npos);
  EXPECT_NE(reqs[2].body.find("<Unit>ABS_TIME</Unit><Target>0:00:59</Target>"), std::string::npos);
}

TEST(DlnaScripted, PlaySequenceOutcomes) {
  struct Case {
    const char* name;
    std::function<std::string(int info_calls)> info;  // GetTransportInfo answers; Play always refused
    bool play_ok;
    const char* error;  // nullptr: success
  } cases[] = {
      {"accepted", nullptr, true, nullptr},
      {"transitioning then stopped", [](int n) { return transport(n == 0 ? "TRANSITIONING" : "STOPPED"); }, false,
       nullptr},
      {"playing while Play is refused", [](int) { return transport("PLAYING"); }, false, nullptr},
      {"error occurred", [](int) { return transport("STOPPED", "Error_Occurred"); }, false,
       "renderer reported ERROR_OCCURRED"},
      {"never", [](int) { return transport("playing"); }, false,
       "Play: HTTP 500 Internal Server Error, UPnP error 701 Transition not available"},
  };
  for (const auto& c : cases) {
    std::atomic<int> info_calls{0};
    hv::test::LoopbackServer srv([&](const HttpRequest& r, Conn& conn) {
      std::string a = action_of(r);
      if (a == "Play" && !c.play_ok) conn.respond(500, fault("701", "Transition not available"));
      else if (a == "GetTransportInfo") conn.respond(200, c.info ? c.info(info_calls++) : transport("PLAYING"));
      else conn.respond(200, "<ok/>");
    });
    DlnaService svc;
    auto session = session_on(svc, srv.url("/ctl"));
    PlayRequest req{"http://10.0.0.1:1/c/t/a&b.mkv", "video/x-matroska", std::nullopt, 0, 5025.5, 30, std::nullopt,
                    session};
    auto r = run_to_end(avtransport_play(svc, req, PlayTiming{1500ms, 100ms}));
    auto seen = actions(srv);
    if (c.error) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.error) << c.name;
      EXPECT_EQ(session->status->d.state, "error") << c.name;
      EXPECT_EQ(session->status->d.error, "load_failed") << c.name;
      EXPECT_EQ(seen.back(), "GetTransportInfo") << c.name;
    } else {
      EXPECT_FALSE(r) << c.name << ": " << *r;
      EXPECT_EQ(session->status->d.state, "buffering") << c.name;
      // To the start position, 30 s: once the renderer plays, else at the deadline.
      EXPECT_NE(std::find(seen.begin(), seen.end(), "Seek"), seen.end()) << c.name;
    }
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "Stop");
    EXPECT_EQ(seen[1], "SetAVTransportURI");
    if (c.play_ok) EXPECT_EQ(seen[2], "Play");
    const auto set = srv.requests()[1].body;  // requests() answers a copy
    EXPECT_NE(set.find("<CurrentURI>http://10.0.0.1:1/c/t/a&amp;b.mkv</CurrentURI>"), std::string::npos);
    EXPECT_NE(set.find("a&amp;amp;b.mkv"), std::string::npos);
    EXPECT_NE(set.find("&lt;dc:title&gt;Halvane&lt;/dc:title&gt;"), std::string::npos);
    EXPECT_NE(set.find("duration=\"1:23:45.500\""), std::string::npos);
  }
}

// A renderer that takes the first Seek while it still loads, and starts from
// 0:00 all the same, as gmediarender does: the start position is sought once
// it plays, and again until it reports that place.
TEST(DlnaScripted, StartPositionIsSoughtOnceThePlaceHolds) {
  std::mutex mu;
  bool playing = false;
  int infos = 0, seeks = 0;
  hv::test::LoopbackServer srv([&](const HttpRequest& r, Conn& c) {
    std::lock_guard lk(mu);
    const std::string a = action_of(r);
    if (a == "GetTransportInfo") {
      playing = playing || ++infos >= 3;
      return c.respond(200, transport(playing ? "PLAYING" : "TRANSITIONING"));
    }
    if (a == "Seek" && playing) ++seeks;
    if (a == "GetPositionInfo")
      return c.respond(200, "<s:Envelope><s:Body><u:GetPositionInfoResponse><RelTime>" +
                                std::string(seeks >= 2 ? "0:00:24" : "0:00:01") +
                                "</RelTime></u:GetPositionInfoResponse></s:Body></s:Envelope>");
    c.respond(200, "<ok/>");
  });
  DlnaService svc;
  auto session = session_on(svc, srv.url("/ctl"));
  PlayRequest req{"http://10.0.0.1:1/c/t/a.mp4", "video/mp4", std::nullopt, 0, 60.0, 24, std::nullopt, session};
  EXPECT_FALSE(run_to_end(avtransport_play(svc, req, PlayTiming{10s, 100ms})));
  auto seen = actions(srv);
  // No Seek before the renderer said it plays; two, the second one kept.
  auto first_seek = std::find(seen.begin(), seen.end(), "Seek");
  ASSERT_NE(first_seek, seen.end());
  EXPECT_EQ(std::count(seen.begin(), first_seek, "GetTransportInfo"), 3);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Seek"), 2);
  EXPECT_EQ(seen.back(), "GetPositionInfo");
  EXPECT_EQ(session->status->d.state, "buffering");
}

TEST(DlnaScripted, PlayIsRefusedAfterTheRendererChanged) {
  hv::test::LoopbackServer srv([](const HttpRequest&, Conn& c) { c.respond(200, "<ok/>"); });
  DlnaService svc;
  auto first = session_on(svc, srv.url("/one"));
  session_on(svc, srv.url("/two"));
  PlayRequest req{"http://10.0.0.1:1/c/t/a.mp4", "video/mp4", std::nullopt, 0, std::nullopt, 0, std::nullopt, first};
  EXPECT_EQ(run_to_end(avtransport_play(svc, req)), "renderer changed during the load");
  EXPECT_EQ(srv.requests().size(), 0u);
  svc.session.reset();
  EXPECT_EQ(run_to_end(avtransport_play(svc, req)), "not connected");
}

TEST(DlnaScripted, DescriptionsWithTheirCharset) {
  struct Case {
    const char* target;
    const char* charset;
    std::string name;  // the friendly name's bytes as served
    std::string want;
  } cases[] = {
      {"/latin1.xml", "\"ISO-8859-1\"", "Caf\xe9", "Café"},
      {"/cp1251.xml", "windows-1251", "\xcf\xf0\xe8\xf1\xf2\xe0\xe2\xea\xe0", "Приставка"},
      {"/koi8.xml", "KOI8-R", "\xf4\xd7", "Тв"},
      {"/sjis.xml", "Shift_JIS", "\x83\x65\x83\x8c\x83\x72", "テレビ"},
      {"/gbk.xml", "gb2312", "\xb5\xe7\xca\xd3", "电视"},
      {"/hebrew.xml", "iso-8859-8", "\xf9\xec\xe5\xed", "שלום"},
      {"/unknown.xml", "x-no-such-charset", "Caf\xc3\xa9", "Café"},
  };
  hv::test::LoopbackServer srv([&](const HttpRequest& r, Conn& c) {
    for (const auto& k : cases)
      if (r.target == k.target) {
        c.respond(200,
                  "<root><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
                  "<friendlyName>" + k.name + "</friendlyName></device></root>",
                  std::string("Content-Type: text/xml; charset=") + k.charset + "\r\n");
        return;
      }
    if (r.target == "/moved.xml")
      c.respond(302, "", "Location: http://127.0.0.2:9/elsewhere.xml\r\n");
    else if (r.target == "/cut.xml") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<root><device>");
      c.close_after();
    }
    else
      c.respond(404, "<html>no</html>");
  });
  for (const auto& k : cases) {
    auto got = run_to_end(dlna_fetch_description(srv.url(k.target)));
    ASSERT_TRUE(got) << k.target;
    EXPECT_EQ(got->friendly_name, k.want) << k.target;
  }
  auto missing = run_to_end(dlna_fetch_description(srv.url("/none.xml")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->friendly_name, "?");
  // A redirect is not followed to another host.
  auto moved = run_to_end(dlna_fetch_description(srv.url("/moved.xml")));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->friendly_name, "?");
  // A description whose body breaks off is the client's error.
  std::string error;
  EXPECT_FALSE(run_to_end(dlna_fetch_description(srv.url("/cut.xml"), &error)));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(srv.requests().size(), std::size(cases) + 3);
}

TEST(DlnaCaption, ConversionThatHangsIsCutOff) {
  hv::test::TempDir t;
  // Stands in for ffmpeg: never ends by itself.
  const auto tool = t.path() / "ffmpeg";
  hv::test::write_bytes(tool, "#!/bin/sh\necho $$ > '" + (t.path() / "pid").string() + "'\nexec sleep 60\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  hv::test::write_bytes(t.path() / "in.ass", "[Script Info]\n");
  const auto target = t.path() / "out.srt";
  EXPECT_FALSE(dlna_convert_subtitle(tool, t.path() / "in.ass", target, 1s));
  EXPECT_TRUE(pid_file_ended(t.path() / "pid")) << "the conversion was left running";
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(t.path() / "out.part.srt"));
}

TEST(DlnaCaption, ReleaseDeletesOnlyOurOwnConvertedCaption) {
  hv::test::ProcessHome home;
  auto ours_dir = hv::cast::caption_dir();
  ASSERT_TRUE(ours_dir.ok());
  hv::test::TempDir user;
  struct Case {
    std::filesystem::path sub;
    bool survives;
  } cases[] = {{*ours_dir.path / "0123456789abcdef.srt", false}, {user.path() / ".subs" / "mine.srt", true}};
  for (const auto& c : cases) {
    hv::test::write_bytes(c.sub, "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
    auto h = std::make_shared<hv::cast::MediaServerHandle>();
    h->shared = std::make_shared<hv::cast::MediaServerState>();
    hv::cast::ServedMedia e;
    e.token = "t";
    e.subtitle = hv::cast::ServedSubtitle{"s", c.sub, "http://x/s.srt"};
    h->shared->entry = e;
    hv::cast::cast_server_release(h);
    EXPECT_EQ(std::filesystem::exists(c.sub), c.survives) << c.sub;
  }
}
