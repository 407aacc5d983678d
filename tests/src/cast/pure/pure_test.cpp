// Tables of the pure casting helpers: media types, renderer formats, clock
// texts, LAN addresses, XML escaping and the status record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/cast/lan/lan.h"
#include "src/cast/media_types/media_types.h"
#include "src/cast/prepare/ffmpeg_run.h"
#include "src/cast/status/status.h"
#include "src/cast/xml/xml_escape.h"

using namespace hv::cast;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

// Feeds fixed inputs to helper functions and compares the results, with no socket opened and no
// process started. The MIME, extension, clock and escaping checks are single calls that share
// nothing. The two Lan tests describe their network cards through nic(), so the real cards of the
// machine play no part. The Status tests drive one CastStatus through a chain of updates and read
// it back with read_cast_status, so the order of their steps matters.
TEST(MediaTypes, MimeTables) {
  struct Case {
    const char* name;
    const char* media;
  } cases[] = {{"Movie.MKV", "video/x-matroska"}, {"clip.mov", "video/mp4"},
               {"README", "application/octet-stream"}, {"x.tar.gz", "application/octet-stream"},
               {"mp4", "video/mp4"}, {"a.opus", "audio/ogg"}, {"", "application/octet-stream"},
               {"b.M4A", "audio/mp4"}, {"c.wav", "audio/wav"}, {"d.flac", "audio/flac"}};
  // Only the text after the last dot counts, in either case: x.tar.gz is looked up as gz and falls
  // back to octet-stream. A name without a dot can still match, as the bare mp4 does.
  for (const auto& c : cases) EXPECT_EQ(media_mime_for_name(c.name), c.media) << c.name;
  EXPECT_EQ(hls_file_mime("video.m3u8"), "application/x-mpegURL");
  EXPECT_EQ(hls_file_mime("init.mp4"), "video/mp4");
  EXPECT_EQ(hls_file_mime("seg-00001.m4s"), "video/iso.segment");
  EXPECT_EQ(hls_file_mime("en.vtt"), "text/vtt");
  EXPECT_EQ(hls_file_mime("seg00001.ts"), "video/mp2t");
  EXPECT_EQ(hls_file_mime("x.bin"), "application/octet-stream");
  EXPECT_EQ(subtitle_mime_for_path("/m/Movie.SAMI"), "smi/caption");
  EXPECT_EQ(subtitle_mime_for_path("/m/a.Vtt"), "text/vtt");
  // Subtitles fall back to text/srt, not octet-stream, both for .ass and for no extension at all.
  // The dot in the folder m.d must not be taken for one.
  EXPECT_EQ(subtitle_mime_for_path("/m/a.ass"), "text/srt");
  EXPECT_EQ(subtitle_mime_for_path("/m.d/noext"), "text/srt");
  EXPECT_EQ(media_mime_for_path("/media/dir.mkv/Film.mp4"), "video/mp4");
}

TEST(MediaTypes, UrlExtension) {
  // Query and fragment are cut off first, then the text after the last dot is lower-cased.
  EXPECT_EQ(url_extension("/c/tok/Film.Name.MKV?x=1#t"), "mkv");
  // A backslash separates folders too; otherwise the dot of dir.old would be read as the file's.
  EXPECT_EQ(url_extension("D:\\media\\dir.old\\file"), "");
  // Seven letters are too many for an extension, while the four of webm below still pass.
  EXPECT_EQ(url_extension("a/b.longext"), "");
  EXPECT_EQ(url_extension("a/b."), "");
  EXPECT_EQ(url_extension("http://h/x.webm"), "webm");
}

TEST(MediaTypes, DlnaAliases) {
  // A type the device lists wins over the one given, here video/x-mkv over video/x-matroska. With
  // an empty list the given type stays, unless it is the generic octet-stream, which the extension
  // then replaces.
  EXPECT_EQ(dlna_mime_aliases({"video/x-mkv", "video/mp4"}, "mkv", "video/x-matroska"), "video/x-mkv");
  EXPECT_EQ(dlna_mime_aliases({}, "mkv", "video/x-matroska"), "video/x-matroska");
  EXPECT_EQ(dlna_mime_aliases({}, "mkv", "application/octet-stream"), "video/x-matroska");
  // Matching ignores case and the answer comes back in lower case, whereas a given type that is
  // kept, as in the next check, keeps its spelling.
  EXPECT_EQ(dlna_mime_aliases({"VIDEO/VND.DLNA.MPEG-TTS"}, "ts", "video/mp2t"), "video/vnd.dlna.mpeg-tts");
  EXPECT_EQ(dlna_mime_aliases({}, "mp4", "video/MP4"), "video/MP4");
  EXPECT_EQ(dlna_mime_aliases({"video/mp4"}, "xyz", "given/type"), "given/type");
  // The device lists both types, yet for mov the QuickTime one is preferred even to an exact match
  // of the given type.
  EXPECT_EQ(dlna_mime_aliases({"video/mp4", "video/quicktime"}, "mov", "video/mp4"), "video/quicktime");
}

TEST(MediaTypes, ClockTexts) {
  EXPECT_EQ(parse_hms_seconds(" 0:00:10 "), 10.0);
  // 1 * 3600 + 2 * 60 + 3.5 = 3723.5; a fraction is allowed in the last field.
  EXPECT_EQ(parse_hms_seconds("01:02:03.5"), 3723.5);
  EXPECT_EQ(parse_hms_seconds("02:03"), 123.0);
  EXPECT_EQ(parse_hms_seconds("45.25"), 45.25);
  // The number of fields is not limited: each one multiplies the sum so far by 60, so 1, 62, 3723,
  // 223384.
  EXPECT_EQ(parse_hms_seconds("1:2:3:4"), 223384.0);
  EXPECT_FALSE(parse_hms_seconds("NOT_IMPLEMENTED"));
  EXPECT_FALSE(parse_hms_seconds(""));
  // An empty field or a space inside spoils the whole text, while spaces around it are dropped, as
  // in the first check.
  EXPECT_FALSE(parse_hms_seconds("1::2"));
  EXPECT_FALSE(parse_hms_seconds("1: 2"));
}

TEST(MediaTypes, ProtocolInfo) {
  auto m = parse_protocol_info_sink(
      "http-get:*:video/mp4:*,http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520,http-get:*:audio/mpeg:*,bad");
  // Entries are counted per MIME type, so the two video/mp4 profiles share one key with count 2,
  // and the malformed last entry adds nothing.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, "audio/mpeg");
  EXPECT_EQ(m["audio/mpeg"], 1u);
  EXPECT_EQ(m["video/mp4"], 2u);
}

namespace {
// Builds an interface whose address and mask are both host-order integers, so they can be combined
// bit by bit.
Ipv4Iface nic(const char* name, const char* addr, int prefix) {
  Ipv4Iface e;
  e.name = name;
  e.address = make_address_v4(addr).to_uint();
  e.prefix = prefix;
  // Prefix 24 shifts by 8 and gives 0xFFFFFF00. Prefix 0 needs its own case because shifting a
  // 32-bit value by 32 is undefined.
  e.netmask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  return e;
}
}  // namespace

TEST(Lan, SweepAddresses) {
  auto one = lan_sweep_addresses({}, {nic("eth0", "192.168.1.20", 24)});
  // A /24 has 254 host addresses, less the machine's own.
  ASSERT_EQ(one.size(), 253u);
  EXPECT_EQ(one.front().to_string(), "192.168.1.1");
  EXPECT_EQ(one.back().to_string(), "192.168.1.254");
  for (auto& a : one) EXPECT_NE(a.to_string(), "192.168.1.20");
  // A /16 is not swept whole: it shrinks to the /24 around the own address, while the /22 below is
  // taken in full, 1024 - 2 - 1 = 1021.
  EXPECT_EQ(lan_sweep_addresses({}, {nic("eth0", "192.168.1.20", 16)}), one);
  auto wide = lan_sweep_addresses({}, {nic("eth0", "10.0.0.5", 22)});
  EXPECT_EQ(wide.size(), 1021u);
  EXPECT_EQ(wide.back().to_string(), "10.0.3.254");
  // /31 and /32 sweep nothing but still hide an equal hint.
  auto narrow = lan_sweep_addresses({make_address_v4("10.1.1.1"), make_address_v4("10.9.9.9")},
                                    {nic("eth0", "10.1.1.1", 32)});
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow[0].to_string(), "10.9.9.9");
  // The address is an ordinary private one, so the name alone rules these out. The match ignores
  // case and holds only at the start: my-wg below is swept.
  for (const char* n : {"wg0", "TAP-Adapter", "Docker Desktop", "vEthernet (Default Switch)"})
    EXPECT_TRUE(lan_sweep_addresses({}, {nic(n, "192.168.5.2", 24)}).empty()) << n;
  for (const char* n : {"my-wg", "Ethernet 2"})
    EXPECT_EQ(lan_sweep_addresses({}, {nic(n, "192.168.5.2", 24)}).size(), 253u) << n;
  EXPECT_TRUE(lan_sweep_addresses({}, {nic("eth0", "100.64.0.2", 24)}).empty());
  // Hints: loopback, multicast and 0.0.0.0 dropped; a hint that is also swept
  // stays at its hint position once.
  auto hinted = lan_sweep_addresses({make_address_v4("127.0.0.1"), make_address_v4("239.255.255.250"),
                                     make_address_v4("0.0.0.0"), make_address_v4("192.168.1.77")},
                                    {nic("eth0", "192.168.1.20", 24)});
  // Still 253, not 254: address .77 has moved to the front and is not repeated in the sweep.
  ASSERT_EQ(hinted.size(), 253u);
  EXPECT_EQ(hinted[0].to_string(), "192.168.1.77");
}

TEST(Lan, AddressToward) {
  std::vector<Ipv4Iface> l = {nic("lo", "127.0.0.1", 8), nic("tun0", "10.8.0.2", 24),
                              nic("eth0", "192.168.1.20", 24)};
  // An interface whose subnet holds the target wins, although tun0 comes earlier in the list.
  EXPECT_EQ(lan_address_toward(make_address("192.168.1.50"), l)->to_string(), "192.168.1.20");
  // With no matching subnet the first usable interface is taken; lo is passed over. An IPv6 target
  // ends up the same way.
  EXPECT_EQ(lan_address_toward(make_address("172.20.0.9"), l)->to_string(), "10.8.0.2");
  EXPECT_EQ(lan_address_toward(make_address("fe80::1"), l)->to_string(), "10.8.0.2");
  EXPECT_EQ(lan_address_toward(make_address("1.2.3.4"), {nic("x", "100.64.0.2", 0)})->to_string(), "100.64.0.2");
  // Loopback and link-local addresses are no fallback, so the result is empty.
  EXPECT_FALSE(lan_address_toward(make_address("1.2.3.4"), {nic("lo", "127.0.0.1", 8), nic("l", "169.254.3.3", 16)}));
}

TEST(Xml, Escape) {
  EXPECT_EQ(xml_escape_text("a<b&c>d"), "a&lt;b&amp;c&gt;d");
  // Text that is already escaped gets escaped again, so callers must apply this exactly once.
  EXPECT_EQ(xml_escape_text("&lt;"), "&amp;lt;");
  // Quotes pass unchanged: the result fits element text, not a quoted attribute value.
  EXPECT_EQ(xml_escape_text("\"it's\""), "\"it's\"");
  EXPECT_EQ(xml_escape_text(""), "");
}

TEST(Status, IdleAndFresh) {
  auto idle = idle_status();
  EXPECT_EQ(idle.state, "idle");
  EXPECT_EQ(idle.volume, 0);
  EXPECT_FALSE(idle.device);
  CastStatus s;
  auto r = read_cast_status(s, "TV", 0);
  EXPECT_EQ(r.state, "connecting");
  EXPECT_EQ(r.volume, 1);
  // The volume of 1 is only a default until the receiver reports; volume_known tells the two
  // apart.
  EXPECT_FALSE(r.volume_known);
  EXPECT_FALSE(r.volume_fixed);
  EXPECT_EQ(*r.device, "TV");
}

TEST(Status, MediaStatusAndTime) {
  CastStatus s;
  auto t0 = Clock::now();
  cast_status_apply_media_status(s, nlohmann::json::parse(R"({"currentTime":10,"playbackRate":2,"media":{"duration":60}})"),
                                 "PLAYING", "", t0);
  auto r = read_cast_status(s, "TV", 3, t0 + std::chrono::milliseconds(1500));
  // The position is extrapolated from the last report: 10 s plus 1.5 s at rate 2 gives 13. Passing
  // the clock in avoids any sleeping.
  EXPECT_DOUBLE_EQ(r.time, 13);
  EXPECT_EQ(r.duration, 60);
  EXPECT_EQ(r.fetches, 3u);
  // An empty report keeps the earlier position of 10, and a paused record does not advance it.
  cast_status_apply_media_status(s, nlohmann::json::object(), "PAUSED", "", t0);
  EXPECT_DOUBLE_EQ(read_cast_status(s, "TV", 0, t0 + std::chrono::seconds(5)).time, 10);
  // IDLE without a reason leaves the state alone; only with the reason ERROR does it become an
  // error here.
  cast_status_apply_media_status(s, nlohmann::json::object(), "IDLE", "", t0);
  EXPECT_EQ(s.d.state, "paused");
  cast_status_apply_media_status(s, nlohmann::json::object(), "IDLE", "ERROR", t0);
  EXPECT_EQ(s.d.state, "error");
  EXPECT_EQ(*s.d.error, "load_failed");
}

TEST(Status, MarksAndVolume) {
  CastStatus s;
  cast_status_mark_loading(s);
  // Connecting late must not pull a record back from loading.
  cast_status_mark_connected(s);
  EXPECT_EQ(s.d.state, "loading");
  cast_status_mark_launch_failed(s);
  // Closing must not hide the launch error, nor, further down, replace the stopped state.
  cast_status_mark_closed_unless_final(s);
  EXPECT_EQ(*s.d.error, "launch_failed");
  cast_status_mark_stopped(s);
  cast_status_mark_closed_unless_stopped(s);
  EXPECT_EQ(s.d.state, "stopped");
  cast_status_mark_loading_clear_error(s);
  EXPECT_FALSE(s.d.error);
  // The level is taken over, yet volume_known stays false until a later message carries
  // controlType; a muted value that is not a boolean is tolerated.
  cast_status_apply_receiver_volume(s, nlohmann::json::parse(R"({"level":0.5,"muted":"no"})"));
  auto r = read_cast_status(s, "TV", 0);
  EXPECT_FALSE(r.volume_known);
  EXPECT_EQ(r.volume, 0.5);
  cast_status_apply_receiver_volume(s, nlohmann::json::parse(R"({"controlType":"fixed"})"));
  r = read_cast_status(s, "TV", 0);
  EXPECT_TRUE(r.volume_known);
  EXPECT_TRUE(r.volume_fixed);
  cast_status_apply_receiver_volume(s, nlohmann::json::parse(R"({"controlType":"attenuation"})"));
  EXPECT_FALSE(read_cast_status(s, "TV", 0).volume_fixed);
}

// Both keys are read as microseconds: against 10 s, 5000000 gives 0.5. Results are held to 0..1,
// but a number outside the signed 64-bit range yields no value instead of being clamped.
TEST(FfmpegProgress, LinesAndNumbers) {
  struct Case {
    const char* line;
    std::optional<double> fraction;
  } cases[] = {
      {"out_time_us=5000000", 0.5},
      {"out_time_ms=10000000", 1.0},
      {"out_time_us=-3", 0.0},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=9223372036854775807", 1.0},
      {"out_time_us=9223372036854775808", std::nullopt},
      {"out_time_us=-9223372036854775808", 0.0},
      // 2^64 + 10 would wrap to 10 us.
      {"out_time_us=18446744073709551626", std::nullopt},
      {"out_time_us=99999999999999999999", std::nullopt},
      {"progress=end", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new marker for each row keeps the rows independent.
    std::int64_t marker = -1;
    EXPECT_EQ(ffmpeg_progress_fraction(c.line, 10.0, marker), c.fraction) << c.line;
  }
}
