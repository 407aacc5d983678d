// HLS packages: the argument lists, the WebVTT cutting and the master
// playlist as tables; then packages made from generated clips, played by
// libmpv, with EXTINF sums against the source length, the hvc1 tag only on
// HEVC, and a "%" in the cache path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <numeric>

#include "src/cast/prepare/folders.h"
#include "src/cast/prepare/hls.h"
#include "src/cast/server/media_server.h"
#include "tests/support/media/media_fixture.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace hv::cast;
using hv::records::HlsPlan;
using hv::records::TrackSource;
using hv::test::TempDir;

namespace {

// Checks HLS packaging at two levels. The table tests give fixed input to the functions that build
// arguments, playlists and subtitle segments, and need no ffmpeg. The run tests make a clip in a
// temporary home, package it through cast_hls_prepare or airplay_hls_prepare, and judge the result
// by its playlist sums, by ffprobe and by a player. Those tools are started through a shell, so
// paths are wrapped in single quotes, and a quote inside a path is written as '\''.
std::string q(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A playlist with no durations sums to 0.0, so a broken package fails the comparison with the
// source length.
double extinf_sum(const fs::path& playlist) {
  auto d = collect_extinf_durations(hv::test::read_bytes(playlist));
  return std::accumulate(d.begin(), d.end(), 0.0);
}

// The output ends in a newline, so callers compare just the first four characters. For fMP4
// packages they pass the init file, because the tag is stored there and not in the segments.
std::string video_tag(const fs::path& p) {
  return hv::test::run_command("ffprobe -v error -select_streams v:0 -show_entries stream=codec_tag_string -of "
                               "csv=p=0 " + q(p)).out;
}

// Without a file the track belongs to the source itself. The index counts within its own kind, so
// audio index 1 is the second audio stream, whatever its place among the streams.
TrackSource track(std::optional<std::string> file, std::int64_t index, std::optional<std::string> lang = {},
                  std::optional<std::string> title = {}, bool transcode = false, std::int64_t channels = 0) {
  return TrackSource{std::move(file), index, std::move(lang), std::move(title), transcode, channels};
}

}  // namespace

TEST(HlsTables, RemuxArgs) {
  // The negative audio index falls back to the first track, hence 0:a:0. Six channels bring in the
  // downmix filter. The output names carry no folder, so nothing in a folder's name can be taken
  // for part of the %05d pattern.
  auto a = build_hls_remux_args("/m/x.mkv", -3, 6, false, false);
  std::vector<std::string> want{"-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                                "-i", "file:/m/x.mkv", "-map", "0:v:0", "-map", "0:a:0", "-c:v", "copy", "-c:a",
                                "aac", "-b:a", "192k", "-af", std::string(kStereoDownmix), "-f", "hls", "-hls_time",
                                "4", "-hls_playlist_type", "vod", "-hls_flags", "independent_segments",
                                "-hls_segment_filename", "seg%05d.ts", "index.m3u8"};
  EXPECT_EQ(a, want);
  EXPECT_EQ(kStereoDownmix.size(), 96u);
  // Eight, two and one channels use plain -ac; the filter is for the six-channel layout. Positive
  // track indexes are passed on as they are, here 0:a:2.
  for (int ch : {8, 2, 1}) {
    a = build_hls_remux_args("s", 2, ch, true, false);
    EXPECT_EQ(std::count(a.begin(), a.end(), "-af"), 0);
    EXPECT_NE(std::find(a.begin(), a.end(), "-ac"), a.end());
    EXPECT_NE(std::find(a.begin(), a.end(), "0:a:2"), a.end());
    EXPECT_EQ(std::count(a.begin(), a.end(), "-tag:v"), 0);
    EXPECT_EQ(a.back(), "index.m3u8");
  }
  // With both flags set the arguments gain the hvc1 tag and .m4s segments. The loop above showed
  // that the first flag alone brings no tag.
  a = build_hls_remux_args("s", 0, 2, true, true);
  EXPECT_NE(std::find(a.begin(), a.end(), "hvc1"), a.end());
  EXPECT_NE(std::find(a.begin(), a.end(), "seg%05d.m4s"), a.end());
}

TEST(HlsTables, PlanArgsNamesAndMaster) {
  HlsPlan plan;
  // A.mka is named twice but opened once, as input 1, and "S" is recognised as the source, input
  // 0. Of the two transcoded tracks, the one with eight channels is reduced by -ac, while six
  // channels already fit.
  plan.audio = {track(std::string("A.mka"), 0), track(std::string("A.mka"), 1, {}, {}, true, 8),
                track(std::string("S"), 3, {}, {}, true, 6)};
  plan.subs = {track({}, 1)};
  auto a = build_hls_plan_args("S", plan);
  std::vector<std::string> head{"-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                                "-i", "file:S", "-i", "file:A.mka", "-map", "0:v:0", "-c:v", "copy"};
  // Just the start is compared: a file used by two tracks must not appear as a third input.
  EXPECT_TRUE(std::equal(head.begin(), head.end(), a.begin()));
  auto at = [&](const std::string& s) { return std::find(a.begin(), a.end(), s); };
  EXPECT_NE(at("1:a:0"), a.end());
  EXPECT_NE(at("1:a:1"), a.end());
  EXPECT_NE(at("0:a:3"), a.end());
  EXPECT_NE(at("0:s:1"), a.end());
  EXPECT_EQ(std::count(a.begin(), a.end(), "-ac"), 1);
  // Subtitles first come out as one whole WebVTT file. Cutting it into segments is a later step.
  EXPECT_EQ(a.back(), "s0.vtt");

  // Names end up inside quoted attributes, so double quotes become single ones and the control
  // byte is dropped. An untitled track takes its language, a repeated name gets a number, and a
  // track with neither is called by its place: the fourth is "Audio 4".
  std::vector<TrackSource> named{track({}, 0, std::string("en"), std::string("Main \"cut\"\x01")),
                                 track({}, 1, std::string("en")), track({}, 2, std::string("en")), track({}, 3)};
  EXPECT_EQ(rendition_names(named, false, "Audio"),
            (std::vector<std::string>{"Main 'cut'", "en", "en (2)", "Audio 4"}));
  // The flag sets titles aside. The first track now takes "en" as well, which moves the other two
  // on to "en (2)" and "en (3)".
  EXPECT_EQ(rendition_names(named, true, "Audio"), (std::vector<std::string>{"en", "en (2)", "en (3)", "Audio 4"}));
  EXPECT_EQ(language_attribute(track({}, 0, std::string("pt-BR"))), ",LANGUAGE=\"pt-BR\"");
  // A language with a space or an underscore loses the whole attribute; it is not repaired.
  EXPECT_EQ(language_attribute(track({}, 0, std::string("en us"))), "");
  EXPECT_EQ(language_attribute(track({}, 0, std::string("fr_CA"))), "");

  HlsPlan bare;
  // A zero width drops RESOLUTION even though the height is known. The lower-case range is left
  // out too, while "PQ" below is written.
  bare.width = 0;
  bare.height = 1080;
  bare.frame_rate = 25;
  bare.range = "pq";
  EXPECT_EQ(master_playlist_text(bare, 2000000),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2000000,FRAME-RATE=25.000\nvideo.m3u8\n");
  HlsPlan full;
  full.audio = {track({}, 0, std::string("en"))};
  full.subs = {track({}, 0, std::string("de"), std::string("Deutsch"))};
  full.width = 1920;
  full.height = 1080;
  full.frame_rate = 23.976;
  full.range = "PQ";
  EXPECT_EQ(master_playlist_text(full, 3101920),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",LANGUAGE=\"en\",DEFAULT=YES,AUTOSELECT=YES,"
            "URI=\"a0.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"sub\",NAME=\"Deutsch\",LANGUAGE=\"de\",DEFAULT=NO,"
            "AUTOSELECT=YES,FORCED=NO,URI=\"s0.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=3101920,RESOLUTION=1920x1080,FRAME-RATE=23.976,VIDEO-RANGE=PQ,"
            "AUDIO=\"aud\",SUBTITLES=\"sub\"\nvideo.m3u8\n");
  // The rate is size times 8 over seconds, plus 30 percent: 1073741824 * 8 / 3600 is about
  // 2386093, and 1.3 times that gives 3101920 after cutting the fraction. The second case would
  // give about 302921 and is raised to the floor of 2000000. An unknown length also gets the
  // floor, and a result too large for 64 bits stops at the maximum.
  EXPECT_EQ(plan_bandwidth(1073741824, 3600), 3101920u);
  EXPECT_EQ(plan_bandwidth(104857600, 3600), 2000000u);
  EXPECT_EQ(plan_bandwidth(1, 0), 2000000u);
  EXPECT_EQ(plan_bandwidth(UINT64_MAX, 1e-300), UINT64_MAX);
}

TEST(HlsTables, PackageFilesFailWithTheSystemsText) {
  hv::test::TempDir dir;
  // The byte e9 followed by a newline is not valid UTF-8, so the reader has to refuse the file
  // instead of passing it on.
  hv::test::write_bytes(dir.path() / "latin1.m3u8", "#EXTM3U\n#EXT-X-TITLE:caf\xe9\n");
  hv::test::write_bytes(dir.path() / "ok.m3u8", "#EXTM3U\n");
  fs::create_directory(dir.path() / "folder");
  struct Case {
    const char* name;
    std::string want;  // the text, or the error
  } reads[] = {
      {"ok.m3u8", "#EXTM3U\n"},
      {"video.m3u8", "No such file or directory"},
      {"latin1.m3u8", "stream did not contain valid UTF-8"},
      {"folder", "Is a directory"},
  };
  for (const auto& c : reads) {
    auto got = hls_read_utf8(dir.path() / c.name);
    // Text and error share one expected string, so a result of the wrong kind shows up as a
    // mismatch and not as an exception from std::get.
    const auto* err = std::get_if<HlsFileError>(&got);
    EXPECT_EQ(err ? err->text : std::get<std::string>(got), c.want) << c.name;
  }
  EXPECT_EQ(hls_write_text(dir.path() / "master.m3u8", "#EXTM3U\n"), std::nullopt);
  // Writing does not create missing parent folders; the caller has to make them first.
  EXPECT_EQ(hls_write_text(dir.path() / "gone" / "s0.m3u8", "x"), "No such file or directory");
  EXPECT_EQ(hls_write_text(dir.path() / "folder", "x"), "Is a directory");
}

TEST(HlsTables, WebVttCutting) {
  // 3725.0456 seconds are 1 hour, 2 minutes and 5.0456 seconds, rounded to 46 milliseconds.
  // Negative and NaN times become zero, so no malformed timestamp can be written.
  EXPECT_EQ(format_vtt_timestamp(3725.0456), "01:02:05.046");
  EXPECT_EQ(format_vtt_timestamp(-4), "00:00:00.000");
  EXPECT_EQ(format_vtt_timestamp(std::nan("")), "00:00:00.000");
  // Hours may be missing, but minutes may not: a bare number is no timestamp.
  EXPECT_EQ(parse_vtt_timestamp("00:01.500"), 1.5);
  EXPECT_EQ(parse_vtt_timestamp("01:01:01.5"), 3661.5);
  EXPECT_FALSE(parse_vtt_timestamp("1"));
  // Four blocks go in and one cue comes out. The note is skipped, the cue with commas in its times
  // is not accepted, and the last one has only blanks for text. The settings after the end time
  // must survive, and CRLF line ends must not get into them.
  auto cues = parse_webvtt_cues(
      "WEBVTT\r\n\r\nNOTE x\r\n\r\n00:05.500 --> 00:06.500 align:start line:0\r\nspans\r\n\r\n"
      "00:00:01,000 --> 00:00:02,000\r\ncomma\r\n\r\n00:08.000 --> 00:09.000\r\n   \r\n");
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].settings, "align:start line:0");
  // The three segments cover 0 to 6, 6 to 12 and 12 to 14.5 seconds. The cue from 5.5 to 6.5
  // crosses the first border, so it is put into both neighbours, or a player starting at the
  // second would miss it. The third segment has no cue but still gets a file, which keeps the
  // playlist in step with the video.
  auto [pl, segs] = subtitle_media_playlist(cues, {6.0, 6.0, 2.5}, "s0");
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].name, "s0_00000.vtt");
  EXPECT_EQ(segs[2].name, "s0_00002.vtt");
  EXPECT_NE(segs[0].body.find("00:00:05.500 --> 00:00:06.500 align:start line:0\nspans\n"), std::string::npos);
  EXPECT_NE(segs[1].body.find("spans"), std::string::npos);
  EXPECT_EQ(segs[2].body.find("spans"), std::string::npos);
  // The target duration comes from the longest segment, 6, not from the short last one.
  EXPECT_NE(pl.find("#EXT-X-TARGETDURATION:6\n"), std::string::npos);
  EXPECT_NE(pl.find("#EXTINF:2.500000,\ns0_00002.vtt\n#EXT-X-ENDLIST\n"), std::string::npos);
  // Both parts of the path count: the "ap-" start tells a plan package from a single-file one, and
  // the folder has to sit in .hls.
  EXPECT_TRUE(is_plan_output_dir("/c/cast/.hls/ap-0011223344556677"));
  EXPECT_FALSE(is_plan_output_dir("/c/cast/.hls/0011223344556677"));
  EXPECT_FALSE(is_plan_output_dir("/c/cast/x/ap-1"));
}

class HlsRunTest : public ::testing::Test {
 protected:
  TempDir home;
  hv::host::CastService cast;
  fs::path h264, hevc;

  void SetUp() override {
    // A "%" in the cache path must not reach a segment pattern.
    ::setenv("XDG_CACHE_HOME", (home.path() / "ca%05dche").c_str(), 1);
    h264 = home.path() / "clip 'one'.mp4";
    // A key frame at least every 25 frames, one second here, lets copied video be cut close to the
    // wanted segment length. Audio track 0 is 5.1 and track 1 is a plain tone, so the tests can
    // choose between downmix and ordinary stereo.
    ASSERT_TRUE(hv::testmedia::run_ffmpeg(
        "-f lavfi -i testsrc=size=320x240:rate=25:duration=10 -f lavfi -i "
        "\"sine=duration=10,aformat=channel_layouts=5.1\" -f lavfi -i sine=f=600:duration=10 -map 0 -map 1 -map 2 "
        "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -shortest " + q(h264)));
  }
};

TEST_F(HlsRunTest, TsAndFmp4PackagesPlayAndSumToTheSource) {
  std::vector<double> events;
  auto ts = cast_hls_prepare(cast, HlsRequest{h264.string(), 0, 6, false, 10}, [&](double f) { events.push_back(f); });
  ASSERT_TRUE(ts) << ts.error();
  EXPECT_EQ(fs::path(*ts).filename(), "index.m3u8");
  EXPECT_TRUE(fs::exists(fs::path(*ts).parent_path() / "seg00000.ts"));
  // Segments can begin at key frames only and audio may end apart from video, so the sum may
  // differ by up to one 4-second segment.
  EXPECT_NEAR(extinf_sum(*ts), 10.0, 4.0);
  EXPECT_FALSE(events.empty());
  auto played = hv::test::run_command(std::string(HV_MPV_PROBE) + " " + q(*ts));
  EXPECT_EQ(played.status, 0) << played.out;
  auto ch = hv::test::run_command("ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 " +
                                  q(fs::path(*ts).parent_path() / "seg00000.ts")).out;
  // The source track has six channels, so a 2 here shows that the downmix took effect in the
  // segments themselves.
  EXPECT_EQ(ch.substr(0, 1), "2");

  // Serving the ts package keeps it through the next run's clean-up.
  ServedMedia m = hls_entry(*ts, media_token());
  ASSERT_TRUE(m.package);
  auto started = cast_server_start(cast, boost::asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(std::holds_alternative<ServerStart>(started));
  media_server_install(*std::get<ServerStart>(started).shared, std::move(m), nullptr, true);
  // Another track and container make this a new package, and its run is the one whose clean-up the
  // served folder must survive.
  auto fmp4 = cast_hls_prepare(cast, HlsRequest{h264.string(), 1, 2, true, 10}, {});
  ASSERT_TRUE(fmp4) << fmp4.error();
  EXPECT_TRUE(fs::exists(*ts));
  EXPECT_TRUE(fs::exists(fs::path(*fmp4).parent_path() / "init.mp4"));
  // H.264 keeps its usual tag inside fMP4; the HEVC clip below has to show hvc1 in the same place.
  EXPECT_EQ(video_tag(fs::path(*fmp4).parent_path() / "init.mp4").substr(0, 4), "avc1");
  EXPECT_NEAR(extinf_sum(*fmp4), 10.0, 4.0);
  played = hv::test::run_command(std::string(HV_MPV_PROBE) + " " + q(*fmp4));
  EXPECT_EQ(played.status, 0) << played.out;
  dlna_release_served(cast);
  // Once it is no longer served the package has no protection left, and the release removes its
  // folder.
  EXPECT_FALSE(fs::exists(fs::path(*ts).parent_path()));

  const fs::path hevc_src = home.path() / "h.mkv";
  ASSERT_TRUE(hv::testmedia::run_ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:duration=4 -f lavfi -i "
                                        "sine=duration=4 -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p "
                                        "-c:a ac3 -shortest " + q(hevc_src)));
  auto h = cast_hls_prepare(cast, HlsRequest{hevc_src.string(), 0, 2, true, 4}, {});
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(video_tag(fs::path(*h).parent_path() / "init.mp4").substr(0, 4), "hvc1");
  // The path exists but is a folder, and it is still refused as a source.
  EXPECT_EQ(cast_hls_prepare(cast, HlsRequest{home.path().string()}, {}).error(), "no such file");
}

TEST_F(HlsRunTest, PlanPackageWithRenditionsAndSegmentedSubtitles) {
  // The leading dash could be taken for an option and the colon for a protocol, so this name works
  // only if it reaches ffmpeg in a form that rules out both.
  const fs::path srt = home.path() / "-subs: en.srt";
  hv::test::write_bytes(srt, "1\n00:00:01,000 --> 00:00:07,000\nacross two segments\n\n2\n00:00:08,000 --> "
                             "00:00:09,000\nlast\n");
  const fs::path ext_audio = home.path() / "dub.m4a";
  ASSERT_TRUE(hv::testmedia::run_ffmpeg("-f lavfi -i sine=f=900:duration=10 -c:a aac " + q(ext_audio)));
  HlsPlan plan;
  // The first rendition is copied from the clip. The second comes from another file and is
  // re-encoded, which the codec check on a1_init.mp4 confirms.
  plan.audio = {track({}, 0, std::string("en"), std::string("Main")), track(ext_audio.string(), 0, std::string("de"), {}, true, 2)};
  // The newline at the end of the title must not reach the playlist, where it would split the
  // line. The master is expected to say NAME="English".
  plan.subs = {track(srt.string(), 0, std::string("en"), std::string("English\n"))};
  plan.width = 320;
  plan.height = 240;
  plan.frame_rate = 25;
  auto out = airplay_hls_prepare(cast, h264.string(), plan, 10, {});
  ASSERT_TRUE(out) << out.error();
  const fs::path dir = *out;
  EXPECT_TRUE(is_plan_output_dir(dir));
  for (const char* f : {"master.m3u8", "video.m3u8", "a0.m3u8", "a1.m3u8", "s0.m3u8", "s0_00000.vtt"})
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  // The whole subtitle file is just an intermediate step and is gone once its segments are
  // written.
  EXPECT_FALSE(fs::exists(dir / "s0.vtt"));
  const std::string master = hv::test::read_bytes(dir / "master.m3u8");
  EXPECT_NE(master.find("NAME=\"English\""), std::string::npos) << master;
  EXPECT_NE(master.find("RESOLUTION=320x240,FRAME-RATE=25.000"), std::string::npos) << master;
  EXPECT_NEAR(extinf_sum(dir / "video.m3u8"), 10.0, 6.0);
  // The subtitle playlist reuses the video's segment lengths, so the sums agree apart from the
  // rounding of printed digits.
  EXPECT_NEAR(extinf_sum(dir / "s0.m3u8"), extinf_sum(dir / "video.m3u8"), 1e-3);
  const std::string first = hv::test::read_bytes(dir / "s0_00000.vtt");
  // The cue keeps its full time range in the first segment, although it runs on past that
  // segment's end.
  EXPECT_NE(first.find("00:00:01.000 --> 00:00:07.000\nacross two segments"), std::string::npos) << first;
  auto played = hv::test::run_command(std::string(HV_MPV_PROBE) + " " + q(dir / "master.m3u8"));
  EXPECT_EQ(played.status, 0) << played.out;
  auto eac3 = hv::test::run_command("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                    q(dir / "a1_init.mp4")).out;
  EXPECT_EQ(eac3.substr(0, 4), "eac3");
  // The next plan run clears this folder; single-file packages are left alone.
  auto ts = cast_hls_prepare(cast, HlsRequest{h264.string(), 0, 2, false, 10}, {});
  ASSERT_TRUE(ts);
  // The single-file run has already removed the plan folder, as it was not being served.
  EXPECT_FALSE(fs::exists(dir));
  // A plan without tracks is valid and packages the video alone. It must leave the single-file
  // package in place.
  auto again = airplay_hls_prepare(cast, h264.string(), HlsPlan{}, 10, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(fs::exists(*ts));
}
