// The text readers, the DIDL-Lite document, the time texts and the status
// changes of the DLNA side, without a network.
#include <gtest/gtest.h>

#include "src/dlna/didl/didl.h"
#include "src/dlna/discovery/discovery.h"
#include "src/dlna/headless/headless.h"
#include "src/dlna/service/status_ops.h"
#include "src/dlna/xml_names.h"

using namespace hv::dlna;

namespace {
// Checks the functions of the DLNA side that need no network, with fixed inputs and exact results:
// XML and URL reading, DIDL-Lite metadata, time texts, SSDP headers and the choice of a renderer.
// The status tests feed transport, position and volume reports into a DlnaStatus and look at the
// state that results. Those functions take the time as an argument, so the tests add durations
// instead of sleeping. One status object is often carried through a whole test, so its calls
// cannot be reordered freely. In the tables a marker text keeps an absent element apart from an
// empty one.
std::string opt(std::optional<std::string_view> v) { return v ? std::string(*v) : "<absent>"; }
}  // namespace

TEST(DlnaXml, ElementTextCases) {
  // The rows fix these rules: surrounding blanks are trimmed, namespace prefixes are ignored even
  // when start and end differ, names are compared with case, and a self-closing element is skipped
  // in favour of a later one. The text runs to the first matching end tag, so a nested start tag
  // of the same name stays in it. Comments are not skipped.
  struct Case {
    const char* xml;
    const char* name;
    const char* want;
  } cases[] = {
      {"<s:Envelope><s:Body><u:R><CurrentVolume>  12 </CurrentVolume></u:R></s:Body></s:Envelope>", "CurrentVolume", "12"},
      {"<s:Envelope><s:Body> <u:R><v>1</v></u:R> </s:Body></s:Envelope>", "Body", "<u:R><v>1</v></u:R>"},
      {"<a:friendlyName>TV</b:friendlyName>", "friendlyName", "TV"},
      {"<friendlyName/><x/><friendlyName>Later</friendlyName>", "friendlyName", "Later"},
      {"<friendlyName></friendlyName>", "friendlyName", ""},
      {"<friendlyName>open<friendlyName>x</friendlyName>", "friendlyName", "open<friendlyName>x"},
      {"<friendlyName>no end", "friendlyName", "<absent>"},
      {"<!-- <name>in comment</name> -->", "name", "in comment"},
      {"<FriendlyName>x</FriendlyName>", "friendlyName", "<absent>"},
      {"< name >x</ name >", "name", "x"},
      {"<a <name>x</name>", "name", "x"},
      {"<e:errorCode>701</e:errorCode>", "errorCode", "701"},
  };
  for (const auto& c : cases) EXPECT_EQ(opt(xml_element_text(c.xml, c.name)), c.want) << c.xml;
  // This variant gives empty text for a self-closing element, which xml_element_text would pass
  // over.
  EXPECT_EQ(opt(xml_element_text_or_empty("<x><NewInternalPort/></x>", "NewInternalPort")), "");
}

// No time is asserted; a quadratic scan would show as a test that hardly ends. With 200000
// brackets, searching to the end from each one costs about 20 billion steps.
TEST(DlnaXml, ScansStayLinear) {
  // A renderer's answer full of "<" and "</" must not cost a rescan each.
  std::string many(200000, '<');
  many += ">";
  EXPECT_EQ(xml_find_start_tag(many, "x"), std::nullopt);
  std::string ends = "<name>";
  for (int i = 0; i < 100000; ++i) ends += "</";
  // The only closing bracket comes at the very end and belongs to another name, so every candidate
  // before it has to be rejected.
  ends += "other>";
  EXPECT_EQ(xml_element_text(ends, "name"), std::nullopt);
}

TEST(DlnaXml, UnescapeCases) {
  // References are decoded in one pass, so a doubly escaped one loses a single level. Whatever is
  // not a valid character stays as it was: the surrogate D800, a negative number, or 110000 hex,
  // one above the last code point. A plus sign is accepted, but a long run of leading zeros is
  // not, even though the value would be the letter A.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"Tom &amp; Jerry", "Tom & Jerry"}, {"&#x41;&#66;", "AB"},       {"&#+67;", "C"},
               {"&#xD800;", "&#xD800;"},         {"&nope;", "&nope;"},        {"&;", "&;"},
               {"a & b", "a & b"},               {"&#x00000000041;", "&#x00000000041;"},
               {"&amp;lt;", "&lt;"},             {"&#-1;", "&#-1;"},           {"&#x110000;", "&#x110000;"}};
  for (const auto& c : cases) EXPECT_EQ(xml_unescape(c.in), c.want) << c.in;
}

TEST(DlnaXml, ResolveAndHost) {
  // The base ends in a file name. A relative reference replaces desc.xml and keeps the dmr
  // directory, a leading slash replaces the whole path, and a double slash keeps only the scheme.
  const std::string base = "http://192.168.1.30:49152/dmr/desc.xml";
  EXPECT_EQ(upnp_resolve_url(base, "/upnp/control/AVT1"), "http://192.168.1.30:49152/upnp/control/AVT1");
  EXPECT_EQ(upnp_resolve_url(base, "ctl/rc"), "http://192.168.1.30:49152/dmr/ctl/rc");
  EXPECT_EQ(upnp_resolve_url(base, "//192.168.1.31/x"), "http://192.168.1.31/x");
  // A base without a path gets the missing slash, otherwise "ctl" would run into the port number.
  EXPECT_EQ(upnp_resolve_url("http://192.168.1.30:8080", "ctl"), "http://192.168.1.30:8080/ctl");
  // Only a lower-case scheme marks a reference as absolute; this one is joined like a relative
  // path.
  EXPECT_EQ(upnp_resolve_url(base, "HTTP://x/y"), "http://192.168.1.30:49152/dmr/HTTP://x/y");
  EXPECT_EQ(upnp_resolve_url("nobase", "ctl"), "ctl");
  // The brackets of an IPv6 host are removed along with the port.
  EXPECT_EQ(url_host("http://[fe80::1]:8080/x"), "fe80::1");
  EXPECT_EQ(url_host("http://192.168.1.30:49152/desc.xml"), "192.168.1.30");
  EXPECT_EQ(url_host("no scheme"), "");
}

TEST(DlnaXml, DescriptionVariants) {
  const std::string loc = "http://10.0.0.2:49152/desc.xml";
  // An embedded renderer under a media server root, with a URLBase.
  auto d = parse_device_description(loc,
                                    "<root><URLBase>http://10.0.0.2:5000/base/</URLBase><device><deviceType>"
                                    "urn:schemas-upnp-org:device:MediaServer:1</deviceType><UDN>uuid:root</UDN>"
                                    "<friendlyName>Root</friendlyName><deviceList><device><deviceType>urn:schemas-"
                                    "upnp-org:device:MediaRenderer:1</deviceType><UDN>uuid:uuid:tv</UDN>"
                                    "<friendlyName>Caf&#233; TV</friendlyName><modelName>M</modelName><serviceList>"
                                    "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
                                    "<SCPDURL>avt.xml</SCPDURL><controlURL>ctl/avt</controlURL></service>"
                                    "</serviceList></device></deviceList></device></root>");
  // The values come from the embedded renderer, not from the root device around it, and the
  // repeated uuid: prefix is removed completely.
  EXPECT_EQ(d.udn, "tv");
  EXPECT_EQ(d.friendly_name, "Café TV");
  // A missing name field becomes a question mark.
  EXPECT_EQ(d.manufacturer, "?");
  EXPECT_EQ(d.model_name, "M");
  // Relative URLs are resolved against URLBase, here port 5000, and not against the location on
  // port 49152.
  EXPECT_EQ(d.avtransport_control, "http://10.0.0.2:5000/base/ctl/avt");
  EXPECT_EQ(d.avtransport_scpd, "http://10.0.0.2:5000/base/avt.xml");

  // A service without controlURL ends at its own end tag; prefixed tags.
  auto p = parse_device_description(loc,
                                    "<r:root><r:device><r:deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
                                    "</r:deviceType><r:serviceList><r:service><r:serviceType>urn:schemas-upnp-org:"
                                    "service:AVTransport:1</r:serviceType></r:service><r:service><r:serviceType>"
                                    "urn:schemas-upnp-org:service:RenderingControl:1</r:serviceType><r:controlURL>"
                                    "/rc</r:controlURL></r:service></r:serviceList></r:device></r:root>");
  // The first service has no control URL. Reading beyond its end tag would wrongly give it the
  // "/rc" of the RenderingControl service that follows.
  EXPECT_EQ(p.avtransport_control, std::nullopt);
  EXPECT_EQ(p.rendering_control, "http://10.0.0.2:49152/rc");
  // A missing identifier stays empty, unlike the names, so it cannot be taken for a real one.
  EXPECT_EQ(p.udn, "");
  EXPECT_EQ(p.friendly_name, "?");

  // A URL on another host is not followed.
  auto o = parse_device_description(loc,
                                    "<root><device><deviceType>MediaRenderer</deviceType><serviceList><service>"
                                    "<serviceType>AVTransport</serviceType><controlURL>http://10.0.0.9/avt"
                                    "</controlURL></service></serviceList></device></root>");
  EXPECT_EQ(o.avtransport_control, std::nullopt);

  // An error page gives defaults.
  auto e = parse_device_description(loc, "<html><body>404</body></html>");
  EXPECT_EQ(e.friendly_name, "?");
  EXPECT_EQ(e.device_type, "?");
  EXPECT_FALSE(e.connection_manager_control);
}

TEST(DlnaDidl, DocumentAndTimes) {
  // 5025.5 seconds are 1 hour (3600), 23 minutes (1380) and 45.5 seconds.
  EXPECT_EQ(didl_duration_text(5025.5), "1:23:45.500");
  EXPECT_EQ(didl_duration_text(7.25), "0:00:07.250");
  EXPECT_EQ(didl_duration_text(3600), "1:00:00.000");
  // Rounding to milliseconds comes before the split into fields: 59.9996 becomes 60000 ms and
  // carries into the minutes, so the seconds never read 60.
  EXPECT_EQ(didl_duration_text(59.9996), "0:01:00.000");
  EXPECT_EQ(didl_duration_text(-3), "0:00:00.000");
  // Seek targets are cut, not rounded: 3725.9 gives 3725, which is 1 hour, 2 minutes and 5
  // seconds. Negative times become zero.
  EXPECT_EQ(seek_target_text(3725.9), "1:02:05");
  EXPECT_EQ(seek_target_text(59), "0:00:59");
  EXPECT_EQ(seek_target_text(-4), "0:00:00");
  // The type may stand on either side of the slash: smi is on the left, srt on the right.
  EXPECT_EQ(caption_type("smi/caption"), "smi");
  EXPECT_EQ(caption_type("text/srt"), "srt");

  std::string plain = build_didl_metadata("http://h/a?x=1&y=2", "video/mp4", "<A & B>", 0, std::nullopt, std::nullopt);
  // The title is escaped twice, once as text inside the DIDL-Lite document and once with the whole
  // document. Quotes are left alone, so the attribute searches below use plain ones.
  EXPECT_NE(plain.find("&amp;lt;A &amp;amp; B&amp;gt;"), std::string::npos);
  EXPECT_NE(plain.find("x=1&amp;amp;y=2"), std::string::npos);
  // A size of zero is still written, while an absent duration leaves its attribute out.
  EXPECT_NE(plain.find("size=\"0\""), std::string::npos);
  EXPECT_EQ(plain.find("duration="), std::string::npos);
  // Without a caption not even the sec prefix appears.
  EXPECT_EQ(plain.find("sec"), std::string::npos);
  std::string cap = build_didl_metadata("http://h/v.mkv", "video/x-mkv", "T", 10, 7.25,
                                        Caption{"http://h/c.srt", "smi/caption"});
  EXPECT_NE(cap.find("duration=\"0:00:07.250\""), std::string::npos);
  EXPECT_NE(cap.find("http-get:*:smi/caption:*"), std::string::npos);
  EXPECT_NE(cap.find("sec:CaptionInfoEx sec:type=\"smi\""), std::string::npos);
}

TEST(DlnaStatusOps, TransportPositionAndVolume) {
  DlnaStatus s;
  auto now = Clock::now();
  s.d.state = "buffering";
  s.d.duration = 100;
  s.d.time = 93;
  // A stop at 93 of 100 seconds counts as the end of the item, a stop at 91 does not; the limit
  // lies between the two.
  dlna_status_apply_transport(s, "STOPPED", false, now);
  EXPECT_EQ(s.d.state, "ended");
  s.d.time = 91;
  dlna_status_apply_transport(s, "STOPPED", false, now);
  EXPECT_EQ(s.d.state, "stopped");
  // An unknown transport word leaves the state as it was.
  dlna_status_apply_transport(s, "VENDOR_THING", false, now);
  EXPECT_EQ(s.d.state, "stopped");
  // The error flag wins over the transport word here.
  dlna_status_apply_transport(s, "TRANSITIONING", true, now);
  EXPECT_EQ(s.d.state, "error");
  EXPECT_EQ(s.d.error, "load_failed");

  // A load clears the duration left from the item before; reports wait.
  dlna_status_mark_loading(s, 4, std::nullopt);
  EXPECT_EQ(s.d.duration, 0);
  EXPECT_FALSE(s.d.error);
  // No Play has been accepted since the load began, so both reports are dropped: the state stays
  // "loading" and the time stays at the start place 4, not 50.
  dlna_status_apply_transport(s, "STOPPED", true, now);
  dlna_status_apply_position(s, 50, 200, now);
  EXPECT_EQ(s.d.state, "loading");
  EXPECT_EQ(s.d.time, 4);
  s.d.error = "load_failed";
  dlna_status_mark_buffering(s);
  EXPECT_FALSE(s.d.error);

  // The renderer's clock runs: PLAYING is believed.
  dlna_status_apply_position(s, 4, std::nullopt, now - std::chrono::seconds(2));
  dlna_status_apply_position(s, 5, std::nullopt, now - std::chrono::seconds(1));
  dlna_status_apply_transport(s, "PLAYING", false, now);
  EXPECT_EQ(s.d.state, "playing");
  // An assumed state is held for a while against reports that contradict it: PLAYING is ignored
  // after one second and believed after three.
  dlna_status_assume_state(s, "paused", now);
  dlna_status_apply_transport(s, "PLAYING", false, now + std::chrono::seconds(1));
  EXPECT_EQ(s.d.state, "paused");
  dlna_status_apply_transport(s, "PLAYING", true, now + std::chrono::seconds(3));
  EXPECT_EQ(s.d.state, "playing");  // an error after PLAYING is ignored

  // After a seek while paused the renderer may still report its old place. The reading of 30 is
  // dropped and the target 900 stands; 901 fits the target and is taken.
  dlna_status_mark_paused_seek(s, 900, now);
  dlna_status_apply_position(s, 30, std::nullopt, now + std::chrono::seconds(1));
  EXPECT_EQ(s.d.time, 900);
  dlna_status_apply_position(s, 901, std::nullopt, now + std::chrono::seconds(2));
  EXPECT_EQ(s.d.time, 901);

  // A zero before any other reading does not prove that the volume can be read. Once 30 has been
  // seen (0.3 as a fraction), a zero is a real value. Unreadable text makes the volume unknown
  // again.
  dlna_status_apply_volume(s, "0");
  EXPECT_FALSE(s.d.volume_known);
  EXPECT_EQ(s.d.volume, 0);
  dlna_status_apply_volume(s, "30");
  EXPECT_TRUE(s.d.volume_known);
  EXPECT_DOUBLE_EQ(s.d.volume, 0.3);
  dlna_status_apply_volume(s, "0");
  EXPECT_TRUE(s.d.volume_known);
  dlna_status_apply_volume(s, "loud");
  EXPECT_FALSE(s.d.volume_known);
  EXPECT_EQ(s.d.volume, 0);
}

TEST(DlnaStatusOps, TheRecordThePageReads) {
  const auto t0 = Clock::now();
  hv::cast::DlnaStatusData d;
  d.state = "playing";
  d.time = 10;
  d.position_at = t0;
  d.volume = 0.4;
  d.volume_known = true;
  // While playing, the time runs on from the last reading: 10 plus 1.5 seconds gives 11.5. When
  // paused it stays at 10, however old the reading is. The third argument says whether there is a
  // volume control, and volume_fixed is its opposite.
  auto r = dlna_status_record(d, "R", false, 2, t0 + std::chrono::milliseconds(1500));
  EXPECT_DOUBLE_EQ(r.time, 11.5);
  EXPECT_TRUE(r.volume_fixed);
  EXPECT_FALSE(r.muted);
  EXPECT_TRUE(r.volume_known);
  EXPECT_EQ(r.fetches, 2u);
  EXPECT_EQ(*r.device, "R");
  d.state = "paused";
  r = dlna_status_record(d, "R", true, 0, t0 + std::chrono::seconds(5));
  EXPECT_DOUBLE_EQ(r.time, 10);
  EXPECT_FALSE(r.volume_fixed);
}

// Poll cycles after a load (GetTransportInfo, then GetPositionInfo, 0.9 s
// apart) and the state after each: PLAYING counts once the renderer shows it
// opened the item (its clock runs, it gives the item's length, or it has no
// clock to watch). A renderer that took a file it cannot decode says PLAYING
// at 0:00:00 with a length of 0:00:00 for as long as it is asked.
TEST(DlnaStatusOps, PlayingOnceTheRendererOpenedTheItem) {
  // The default length of 0 is a renderer that reports a zero length; nullopt is one whose length
  // cannot be read.
  struct Cycle {
    const char* transport;
    std::optional<double> time;  // nullopt: RelTime and AbsTime unreadable
    bool answered = true;        // GetPositionInfo answered at all
    std::optional<double> length = 0;
  };
  // The states are matched to the cycles by index, so both lists need the same number of entries.
  struct Case {
    const char* name;
    std::vector<Cycle> cycles;
    std::vector<const char*> states;
  };
  const std::vector<Case> cases = {
      {"no clock and no length: not opened", {{"PLAYING", 0}, {"PLAYING", 0}, {"PLAYING", 0}},
       {"buffering", "buffering", "buffering"}},
      {"a still clock with the length", {{"PLAYING", 0, true, 120}, {"PLAYING", 0, true, 120}}, {"playing", "playing"}},
      {"a still clock at the start, length later",
       {{"PLAYING", 42}, {"PLAYING", 42, true, std::nullopt}, {"PLAYING", 42, true, 120}},
       {"buffering", "buffering", "playing"}},
      {"a running clock", {{"PLAYING", 0}, {"PLAYING", 0.9}, {"PLAYING", 1.8}}, {"buffering", "playing", "playing"}},
      {"a seek's jump is not running", {{"PLAYING", 0}, {"PLAYING", 60}, {"PLAYING", 60}}, {"buffering", "buffering", "buffering"}},
      {"no readable clock", {{"PLAYING", std::nullopt}}, {"playing"}},
      {"no position answers", {{"PLAYING", 0, false}, {"PLAYING", 0, false}}, {"buffering", "playing"}},
      {"paused is paused", {{"PAUSED_PLAYBACK", 7}}, {"paused"}},
      {"stopped after Play", {{"PLAYING", 0}, {"STOPPED", 0}}, {"buffering", "stopped"}},
  };
  for (const auto& c : cases) {
    DlnaStatus s;
    auto at = Clock::now();
    // The marks follow the order of a real load: loading, Play accepted, then buffering once the
    // load is done.
    dlna_status_mark_loading(s, 0, 120);
    dlna_status_mark_play_accepted(s, at);
    dlna_status_mark_buffering(s);
    for (size_t i = 0; i < c.cycles.size(); ++i) {
      at += std::chrono::milliseconds(900);
      // Transport comes before position, as in a real poll, and the position can still lift the
      // state in the same cycle. For the running clock, PLAYING in the second cycle has only the
      // reading 0 to go by; the reading 0.9 that follows turns buffering into playing.
      dlna_status_apply_transport(s, c.cycles[i].transport, false, at);
      if (c.cycles[i].answered) dlna_status_apply_position(s, c.cycles[i].time, c.cycles[i].length, at);
      EXPECT_EQ(s.d.state, c.states[i]) << c.name << ", cycle " << i;
    }
  }
  // A new load watches again.
  DlnaStatus s;
  auto at = Clock::now();
  dlna_status_mark_buffering(s);
  dlna_status_apply_position(s, 1, 120, at);
  dlna_status_apply_transport(s, "PLAYING", false, at + std::chrono::seconds(1));
  EXPECT_EQ(s.d.state, "playing");
  // The load must forget the evidence from the item before. The 120 given here is the length
  // expected by the caller, not one the renderer reported, so it does not count as a sign that the
  // item was opened.
  dlna_status_mark_loading(s, 0, 120);
  dlna_status_mark_buffering(s);
  dlna_status_apply_transport(s, "PLAYING", false, at + std::chrono::seconds(2));
  dlna_status_apply_position(s, 0, 0, at + std::chrono::seconds(2));
  EXPECT_EQ(s.d.state, "buffering");
}

// Reports that arrive while a load runs: what was asked before the renderer
// took the new item's Play (the item it leaves, our own Stop) is dropped;
// what was asked after counts, and the load's end keeps it.
TEST(DlnaStatusOps, ReportsWhileLoading) {
  struct Case {
    const char* name;
    int asked_ms;  // after the Play was taken; negative: before
    const char* transport;
    bool error;
    std::optional<double> length;
    const char* while_loading;
    const char* after_load;
  };
  const std::vector<Case> cases = {
      {"our own Stop", -300, "STOPPED", false, 0, "loading", "buffering"},
      {"the item left", -300, "PLAYING", false, 3600, "loading", "buffering"},
      {"an error before Play", -300, "STOPPED", true, std::nullopt, "loading", "buffering"},
      {"stopped after Play", 200, "STOPPED", false, 0, "stopped", "stopped"},
      {"playing after Play", 200, "PLAYING", false, 120, "playing", "playing"},
      {"not opened yet", 200, "PLAYING", false, 0, "buffering", "buffering"},
      {"an error after Play", 200, "STOPPED", true, std::nullopt, "error", "error"},
  };
  for (const auto& c : cases) {
    DlnaStatus s;
    const auto play = Clock::now();
    dlna_status_mark_loading(s, 5, 120);
    // A report is judged by the moment it was asked for, not by its arrival 50 or 100 ms later.
    const auto asked = play + std::chrono::milliseconds(c.asked_ms);
    // The Play is marked before or after the reports, whichever matches the order of events in the
    // case.
    if (c.asked_ms >= 0) dlna_status_mark_play_accepted(s, play);
    dlna_status_apply_transport(s, c.transport, c.error, asked + std::chrono::milliseconds(50), asked);
    dlna_status_apply_position(s, 0, c.length, asked + std::chrono::milliseconds(100), asked);
    if (c.asked_ms < 0) dlna_status_mark_play_accepted(s, play);
    EXPECT_EQ(s.d.state, c.while_loading) << c.name;
    if (c.asked_ms < 0) EXPECT_EQ(s.d.time, 5) << c.name;
    // Ending the load only turns "loading" into "buffering". A newer state such as "error" has to
    // survive, or a failed load would look as if it were still starting.
    dlna_status_mark_buffering(s);
    EXPECT_EQ(s.d.state, c.after_load) << c.name;
  }
}

TEST(DlnaSsdp, HeadersAndLocations) {
  // Header names are matched without regard to case, and blanks around the value are removed.
  EXPECT_EQ(ssdp_header_value("HTTP/1.1 200 OK\r\nLocation:  http://10.0.0.2:1/d.xml \r\n", "LOCATION"),
            "http://10.0.0.2:1/d.xml");
  EXPECT_EQ(ssdp_header_value("HTTP/1.1 200 OK\r\nST: x\r\n", "location"), std::nullopt);
  auto from = boost::asio::ip::make_address("10.0.0.2");
  // A location counts only when it uses plain http and its host is the address that sent the
  // answer.
  EXPECT_EQ(answered_location("LOCATION: http://10.0.0.2:1/d.xml\r\n", from), "http://10.0.0.2:1/d.xml");
  EXPECT_EQ(answered_location("LOCATION: http://10.0.0.3:1/d.xml\r\n", from), std::nullopt);
  EXPECT_EQ(answered_location("LOCATION: https://10.0.0.2:1/d.xml\r\n", from), std::nullopt);
  EXPECT_EQ(msearch_request("ssdp:all"),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n");
}

TEST(DlnaHeadless, PickAndDescriptionGuess) {
  hv::records::DlnaDeviceInfo audio{"a", "A", "", "10.0.0.2", "", {}, {"audio/mpeg"}};
  hv::records::DlnaDeviceInfo video{"v", "V", "", "10.0.0.3", "", {}, {"video/mp4"}};
  // With no address given, the renderer that takes video is picked although the audio one stands
  // first. A given address decides regardless of formats and must match exactly, so a leading
  // space finds nothing.
  EXPECT_EQ(headless_pick_renderer({audio, video}, std::nullopt)->id, "v");
  EXPECT_EQ(headless_pick_renderer({audio, video}, std::string("10.0.0.2"))->id, "a");
  EXPECT_FALSE(headless_pick_renderer({audio, video}, std::string(" 10.0.0.2")));
  // The guess cuts this control URL back to its dev directory; the shorter one below comes back
  // unchanged.
  EXPECT_EQ(description_guess("http://h:1/dev/AVTransport/ctl"), "http://h:1/dev/");
  EXPECT_EQ(description_guess("http://h:1/avt"), "http://h:1/avt");
}
