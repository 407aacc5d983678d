// Media preparation on clips the test makes with ffmpeg, checked with
// ffprobe: remux with the HEVC tag and E-AC-3, several tracks with their
// dispositions and tags, the index at the front, the cache keys, lookup and
// pruning, progress, and names ffmpeg would otherwise misread.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/media/util/folders.h"

#include <filesystem>
#include <fstream>

#include "src/cast/prepare/cache.h"
#include "src/cast/prepare/cache_commands.h"
#include "src/cast/server/media_server.h"
#include "src/cast/prepare/folders.h"
#include "src/cast/prepare/remux.h"
#include "tests/support/media/media_fixture.h"
#include "tests/support/spawn.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace hv::cast;
using hv::records::TrackSource;
using hv::test::TempDir;

namespace {

// Checks the preparation of MP4 copies and the cache that holds them. Two tests need no ffmpeg:
// they compare argument lists, keys and pruning with fixed expectations. The others point the
// cache at a temporary home, and most of them make a clip, send it through cast_prepare or
// cast_prepare_tracks and read the result back with ffprobe. Progress values collect in the
// fixture across calls, so a test clears them before it judges the next one. Paths are
// single-quoted here because the test commands go through a shell.
std::string q(const fs::path& p) {
  std::string s = p.string(), out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool ffmpeg(const std::string& args) { return hv::testmedia::run_ffmpeg(args); }

// Parsing is told not to throw, so output that is not JSON gives a discarded value instead of an
// exception.
nlohmann::json probe(const fs::path& p) {
  auto r = hv::test::run_command("ffprobe -v error -show_streams -show_format -of json " + q(p));
  return nlohmann::json::parse(r.out, nullptr, false);
}

// Keeps the file's stream order, so index 0 is the first stream of that type. The "streams" key
// must be present, since a lookup in a const object cannot add it.
std::vector<nlohmann::json> streams_of(const nlohmann::json& j, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (auto& s : j["streams"])
    if (s["codec_type"] == type) out.push_back(s);
  return out;
}

// The "moov" box comes before "mdat": the index is at the front.
bool index_at_front(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::uint64_t pos = 0;
  char head[8];
  while (in.read(head, 8)) {
    // A box starts with its size, four bytes with the highest first, and then its type. Going
    // through uint8_t keeps a byte above 127 from turning negative and spoiling the higher bits.
    std::uint64_t size = (std::uint64_t(std::uint8_t(head[0])) << 24) | (std::uint64_t(std::uint8_t(head[1])) << 16) |
                         (std::uint64_t(std::uint8_t(head[2])) << 8) | std::uint8_t(head[3]);
    const std::string type(head + 4, 4);
    if (type == "moov") return true;
    if (type == "mdat") return false;
    // The size includes the 8-byte header, so a smaller number is no plain length: 0 means up to
    // the end of the file and 1 announces a 64-bit size. Giving up here also keeps the loop from
    // standing still.
    if (size < 8) return false;
    // Sizes count from the start of the box, so the position is kept apart from the stream, which
    // has already moved past the header.
    pos += size;
    in.seekg(static_cast<std::streamoff>(pos));
  }
  return false;
}

class PrepareTest : public ::testing::Test {
 protected:
  TempDir home;
  hv::host::CastService cast;
  std::vector<double> events;
  // Holds a pointer to the fixture, so it must not be called after the test has ended.
  Progress progress = [this](double f) { events.push_back(f); };

  void SetUp() override { ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1); }
  // Looked up at each call, because the folder depends on the variable that SetUp sets after the
  // fields are built.
  fs::path cache() { return *cast_cache_dir().path; }
};

}  // namespace

TEST(PrepareArgs, RemuxAndTracksLists) {
  // The file: prefix keeps the leading dash from being read as an option. The index -1 falls back
  // to the first audio track, and eight channels are reduced to six for E-AC-3. The name ending in
  // .part does not tell ffmpeg the container, so -f mp4 has to.
  auto a = build_remux_args("/m/-x.mkv", "/c/k.part", -1, true, 8, true);
  std::vector<std::string> want{"-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                                "-i", "file:/m/-x.mkv", "-map", "0:v:0", "-map", "0:a:0", "-c:v", "copy",
                                "-tag:v", "hvc1", "-c:a", "eac3", "-b:a", "640k", "-ac", "6",
                                "-movflags", "+faststart", "-f", "mp4", "file:/c/k.part"};
  EXPECT_EQ(a, want);
  // Without the first flag, eight channels do not lead to -ac.
  a = build_remux_args("s", "p", 2, false, 8, false);
  EXPECT_EQ(std::count(a.begin(), a.end(), "-ac"), 0);
  EXPECT_NE(std::find(a.begin(), a.end(), "0:a:2"), a.end());
  // Six channels are within the limit, so -ac is left out here too; it is there to reduce the
  // count, not to repeat it.
  a = build_remux_args("s", "p", 0, true, 6, false);
  EXPECT_EQ(std::count(a.begin(), a.end(), "-ac"), 0);

  TrackSource s1{std::nullopt, 1, std::string("de"), std::nullopt, false, 0};
  TrackSource a_ext{std::string("A"), 0, std::string(""), std::string("Commentary"), true, 8};
  TrackSource b_ext{std::string("B"), 0, std::string("en"), std::string("English"), false, 0};
  TrackSource a_sub{std::string("A"), 0, std::nullopt, std::nullopt, false, 0};
  // Inputs are numbered by first use, audio before subtitles: S is 0, A is 1 and B is 2. The
  // second subtitle comes from A again, so it maps to 1:s:0 and A is not opened twice.
  auto t = build_tracks_args("S", "P", {s1, a_ext}, {b_ext, a_sub}, false);
  // Language and title are written for tracks from other files; the source's own "de" is not
  // written again, and A's empty language adds nothing. A title goes into handler_name as well.
  // The dispositions are first cleared for the whole kind and then set on the first audio track;
  // in the reverse order the clearing would win.
  std::vector<std::string> tw{"-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                              "-i", "file:S", "-i", "file:A", "-i", "file:B",
                              "-map", "0:v:0", "-map", "0:a:1", "-map", "1:a:0", "-map", "2:s:0", "-map", "1:s:0",
                              "-c:v", "copy", "-c:a:0", "copy", "-c:a:1", "eac3", "-b:a:1", "640k", "-ac:a:1", "6",
                              "-c:s", "mov_text",
                              "-metadata:s:a:1", "title=Commentary", "-metadata:s:a:1", "handler_name=Commentary",
                              "-metadata:s:s:0", "language=en", "-metadata:s:s:0", "title=English",
                              "-metadata:s:s:0", "handler_name=English",
                              "-disposition:a", "0", "-disposition:a:0", "default", "-disposition:s", "0",
                              "-movflags", "+faststart", "-f", "mp4", "file:P"};
  EXPECT_EQ(t, tw);
  // With no tracks the video is the single thing mapped, and options for absent stream kinds are
  // left out.
  auto bare = build_tracks_args("S", "P", {}, {}, true);
  EXPECT_EQ(std::count(bare.begin(), bare.end(), "-map"), 1);
  EXPECT_EQ(std::count(bare.begin(), bare.end(), "-disposition:a"), 0);
  EXPECT_EQ(std::count(bare.begin(), bare.end(), "-c:s"), 0);
}

TEST(PrepareCache, KeysAndPruning) {
  TempDir d;
  SourceMeta m{1000, 1700000000};
  // The comparisons below change one input at a time: audio index, flag, the case of a letter in
  // the path, and file size. Each has to give a new key, or a stale or wrong copy would be played.
  const auto k = prepared_file_key("/a/b.mkv", m, 0, false);
  EXPECT_EQ(k.size(), 16u);
  EXPECT_EQ(k, prepared_file_key("/a/b.mkv", m, 0, false));
  EXPECT_NE(k, prepared_file_key("/a/b.mkv", m, -1, false));
  EXPECT_NE(k, prepared_file_key("/a/b.mkv", m, 0, true));
  EXPECT_NE(k, prepared_file_key("/a/B.mkv", m, 0, false));
  EXPECT_NE(k, prepared_file_key("/a/b.mkv", SourceMeta{1001, m.mtime_seconds}, 0, false));
  TrackSource a{std::nullopt, 0, std::nullopt, std::nullopt, false, 0};
  TrackSource s{std::nullopt, 1, std::nullopt, std::nullopt, false, 0};
  // The leading "t" marks a key for a choice of tracks. The same two tracks split differently
  // between audio and subtitles, or listed in another order, make a different file and so need a
  // different key.
  const auto tk = prepared_tracks_key("/a/b.mkv", m, {a}, {s}, false);
  EXPECT_EQ(tk.size(), 16u);
  EXPECT_EQ(tk[0], 't');
  EXPECT_NE(tk, prepared_tracks_key("/a/b.mkv", m, {}, {a, s}, false));
  EXPECT_NE(tk, prepared_tracks_key("/a/b.mkv", m, {a}, {s}, true));
  EXPECT_NE(prepared_tracks_key("/a/b.mkv", m, {}, {a, s}, false), prepared_tracks_key("/a/b.mkv", m, {}, {s, a}, false));

  // Pruning: oldest first, sub-folders and the kept file spared.
  auto file = [&](const char* name, std::size_t size, long t) {
    hv::test::write_bytes(d.path() / name, std::string(size, 'x'));
    // Files written in quick succession could share a time, so the ages are set by hand to make
    // the pruning order certain.
    timeval tv[2] = {{t, 0}, {t, 0}};
    ::utimes((d.path() / name).c_str(), tv);
  };
  file("old.mp4", 100, 1000);
  file("mid.mp4", 100, 2000);
  file("new.part", 100, 3000);
  file("kept.mp4", 100, 4000);
  fs::create_directories(d.path() / ".hls" / "x");
  hv::test::write_bytes(d.path() / ".hls" / "x" / "big", std::string(1000, 'y'));
  // The four files add up to exactly 400, which is not over the limit, so nothing goes. The 1000
  // bytes below .hls are not counted, or the oldest file would be lost here.
  prune_cache_dir(d.path(), d.path() / "kept.mp4", 400);
  EXPECT_TRUE(fs::exists(d.path() / "old.mp4"));
  // One byte over is enough to remove the oldest file. That leaves 300, so pruning stops before
  // mid.mp4.
  prune_cache_dir(d.path(), d.path() / "kept.mp4", 399);
  EXPECT_FALSE(fs::exists(d.path() / "old.mp4"));
  EXPECT_TRUE(fs::exists(d.path() / "mid.mp4"));
  // The kept file alone is larger than this limit and still stays; the two others go, the part
  // file included.
  prune_cache_dir(d.path(), d.path() / "kept.mp4", 50);
  EXPECT_TRUE(fs::exists(d.path() / "kept.mp4"));
  EXPECT_FALSE(fs::exists(d.path() / "mid.mp4"));
  EXPECT_FALSE(fs::exists(d.path() / "new.part"));
  EXPECT_TRUE(fs::exists(d.path() / ".hls" / "x" / "big"));
  // Unlike the pruning sum, this size includes sub-folders: 100 for the kept file and 1000 below
  // .hls.
  EXPECT_EQ(hv::media::dir_size(d.path()), 1100u);
  // An empty finished copy is no hit.
  hv::test::write_bytes(d.path() / "0000000000000000.mp4", "");
  EXPECT_FALSE(cached_copy(d.path(), "0000000000000000"));
  // The lookup takes the bare key and adds the .mp4 ending itself.
  EXPECT_TRUE(cached_copy(d.path(), "kept"));
}

TEST_F(PrepareTest, HevcWithAc3BecomesTaggedEac3AndIsCached) {
  // The name joins a leading dash, quotes, a %d pattern and a colon, which ffmpeg could take for
  // an option, a numbered sequence or a protocol.
  const fs::path src = home.path() / "-odd 'name' %d: x.mkv";
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:duration=4 -f lavfi -i "
                     "\"sine=duration=4,aformat=channel_layouts=5.1\" -c:v libx265 -x265-params log-level=error "
                     "-pix_fmt yuv420p -c:a ac3 -shortest " + q(src)));
  RemuxRequest r{src.string(), 0, true, 6, true, 4.0, 1ull << 30};
  auto out = cast_prepare(cast, r, progress);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fs::path(*out).parent_path(), cache());
  auto j = probe(*out);
  auto v = streams_of(j, "video");
  auto a = streams_of(j, "audio");
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(v[0]["codec_name"], "hevc");
  EXPECT_EQ(v[0]["codec_tag_string"], "hvc1");
  EXPECT_EQ(a[0]["codec_name"], "eac3");
  EXPECT_EQ(a[0]["channels"], 6);
  // The rate is asked for as 640k; the margin allows for a small difference in what the container
  // reports.
  EXPECT_NEAR(std::stod(a[0]["bit_rate"].get<std::string>()), 640000, 2000);
  EXPECT_TRUE(index_at_front(*out));
  // Progress: whole percents only, rising, ending at the end.
  ASSERT_FALSE(events.empty());
  // Whole percents from 0 to 100 make at most 101 different values.
  EXPECT_LE(events.size(), 101u);
  EXPECT_TRUE(std::is_sorted(events.begin(), events.end()));
  // The last reported time may fall a little short of the stated 4 seconds, so exactly 1.0 is not
  // required.
  EXPECT_GT(events.back(), 0.9);
  // The same source and audio choice is a hit, whatever else differs.
  events.clear();
  // Channels, the tag flag and the length differ from the first request, but none of them belongs
  // to the key.
  auto again = cast_prepare(cast, RemuxRequest{src.string(), 0, true, 2, false, 0, 1ull << 30}, progress);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(cast_prepare_cached(src.string(), 0, true), *out);
  // The index -1 has a key of its own, although the argument builder maps it to the same first
  // track as 0.
  EXPECT_FALSE(cast_prepare_cached(src.string(), -1, true));
  for (auto& e : fs::directory_iterator(cache())) EXPECT_NE(e.path().extension(), ".part") << e.path();
}

TEST_F(PrepareTest, ThreeAudioTracksTwoSubtitlesAndAnExternalTrack) {
  const fs::path src = home.path() / "multi track.mkv";
  const fs::path srt1 = home.path() / "one.srt";
  const fs::path srt2 = home.path() / "two.srt";
  hv::test::write_bytes(srt1, "1\n00:00:00,500 --> 00:00:02,000\nfirst\n");
  hv::test::write_bytes(srt2, "1\n00:00:01,000 --> 00:00:03,000\nsecond\n");
  // Inputs 1 to 3 are tones of 300, 500 and 700 Hz, and inputs 4 and 5 are the subtitles, so the
  // clip has audio indexes 0 to 2 and subtitle indexes 0 and 1.
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25:duration=4 -f lavfi -i sine=f=300:duration=4 "
                     "-f lavfi -i sine=f=500:duration=4 -f lavfi -i sine=f=700:duration=4 -i " + q(srt1) + " -i " +
                     q(srt2) + " -map 0 -map 1 -map 2 -map 3 -map 4 -map 5 -c:v libx264 -pix_fmt yuv420p -c:a aac "
                     "-c:s srt -shortest " + q(src)));
  const fs::path ext = home.path() / "extra: commentary.srt";
  hv::test::write_bytes(ext, "1\n00:00:00,000 --> 00:00:01,000\nextra\n");
  TracksRequest r;
  r.path = src.string();
  // The order of the request decides the order in the output: the source's third track comes first
  // and is copied, and its first track follows, re-encoded.
  r.audio = {TrackSource{std::nullopt, 2, std::nullopt, std::nullopt, false, 0},
             TrackSource{std::nullopt, 0, std::nullopt, std::nullopt, true, 2}};
  r.subs = {TrackSource{std::nullopt, 1, std::nullopt, std::nullopt, false, 0},
            TrackSource{ext.string(), 0, std::string("fre"), std::string("Commentaire"), false, 0}};
  r.duration = 4;
  r.cap = 1ull << 30;
  // A probe only looks in the cache. The answer has three forms: an error, success without a path
  // for a miss, and success with a path for a hit. The outer check alone therefore does not mean
  // that a file exists.
  r.probe = true;
  auto miss = cast_prepare_tracks(cast, r, progress);
  ASSERT_TRUE(miss);
  EXPECT_FALSE(miss->has_value());
  r.probe = false;
  auto out = cast_prepare_tracks(cast, r, progress);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->has_value());
  auto j = probe(**out);
  auto a = streams_of(j, "audio");
  auto s = streams_of(j, "subtitle");
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(a[0]["codec_name"], "aac");
  EXPECT_EQ(a[1]["codec_name"], "eac3");
  // The first requested track is the default, even though it was the last audio track in the
  // source.
  EXPECT_EQ(a[0]["disposition"]["default"], 1);
  EXPECT_EQ(a[1]["disposition"]["default"], 0);
  // MP4 enables one track of each kind when none is marked default.
  int default_subs = 0;
  for (auto& st : s) {
    EXPECT_EQ(st["codec_name"], "mov_text");
    default_subs += st["disposition"]["default"].get<int>();
  }
  EXPECT_LE(default_subs, 1);
  // The external file carries no such tags itself, so these values can only have come from the
  // request.
  EXPECT_EQ(s[1]["tags"]["language"], "fre");
  EXPECT_EQ(s[1]["tags"]["handler_name"], "Commentaire");
  EXPECT_TRUE(index_at_front(**out));
  // The same request now has to be a hit, which shows that probing and making use the same key.
  r.probe = true;
  auto hit = cast_prepare_tracks(cast, r, progress);
  ASSERT_TRUE(hit && hit->has_value());
  EXPECT_EQ(**hit, **out);
}

TEST_F(PrepareTest, AudioOnlySourceFailsWithFfmpegsWordsAndLeavesNoPart) {
  const fs::path src = home.path() / "song.m4a";
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=duration=2 -c:a aac " + q(src)));
  // The arguments map 0:v:0, which this file lacks, so ffmpeg itself gives up. The message must be
  // one line, and the part file must be gone.
  auto out = cast_prepare(cast, RemuxRequest{src.string(), 0, false, 2, false, 2, 1ull << 30}, progress);
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().empty());
  EXPECT_EQ(out.error().find('\n'), std::string::npos) << out.error();
  for (auto& e : fs::directory_iterator(cache())) EXPECT_NE(e.path().extension(), ".part") << e.path();
  // A source that is not there is reported in the system's words, not ffmpeg's.
  auto missing = cast_prepare(cast, RemuxRequest{(home.path() / "none.mkv").string()}, progress);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(PrepareTest, CacheCommandsStayInsideTheCache) {
  fs::create_directories(cache() / ".hls" / "0123456789abcdef");
  fs::create_directories(cache() / ".hls" / "served");
  hv::test::write_bytes(cache() / ".hls" / "0123456789abcdef" / "seg00000.ts", std::string(300, 's'));
  hv::test::write_bytes(cache() / ".hls" / "served" / "index.m3u8", std::string(50, 'm'));
  hv::test::write_bytes(cache() / ".hls" / "stray.txt", "x");
  hv::test::write_bytes(cache() / "a.mp4", std::string(100, 'a'));
  hv::test::write_bytes(cache() / "b.mp4", std::string(200, 'b'));
  hv::test::write_bytes(home.path() / "outside.mp4", "keep");
  // The sum is 300 + 50 + 1 in .hls plus 100 + 200 beside it, so sub-folders are included.
  EXPECT_EQ(cast_cache_size(), 651u);
  // Paths outside the cache, however they are written, are refused.
  for (const std::string& p : {(home.path() / "outside.mp4").string(),
                               (cache() / ".." / ".." / "outside.mp4").string(), cache().string(),
                               (cache() / ".hls").string()})
    EXPECT_EQ(cast_forget_prepared(p), "not a prepared file") << p;
  EXPECT_TRUE(fs::exists(home.path() / "outside.mp4"));
  // The folder x does not exist, yet the path still resolves to a.mp4 in the cache and is
  // accepted. A refusal returns a text and success returns nothing.
  EXPECT_EQ(cast_forget_prepared((cache() / "x" / ".." / "a.mp4").string()), std::nullopt);
  EXPECT_FALSE(fs::exists(cache() / "a.mp4"));
  // Clearing spares the served package and plain files of sub-folders.
  auto started = cast_server_start(cast, boost::asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(std::holds_alternative<ServerStart>(started));
  ServedMedia m;
  m.token = media_token();
  // For a package the served path is the folder and not its playlist, and that is the folder
  // clearing has to spare.
  m.path = cache() / ".hls" / "served";
  m.package = true;
  media_server_install(*std::get<ServerStart>(started).shared, std::move(m), nullptr, false);
  auto freed = cast_clear_cache(cast);
  ASSERT_TRUE(freed);
  // The 300 bytes of the package nobody serves and the 200 of b.mp4 are freed. a.mp4 was already
  // gone, and the served 50 bytes and the stray file do not count.
  EXPECT_EQ(*freed, 500u);
  EXPECT_TRUE(fs::exists(cache() / ".hls" / "served" / "index.m3u8"));
  EXPECT_TRUE(fs::exists(cache() / ".hls" / "stray.txt"));
  EXPECT_FALSE(fs::exists(cache() / "b.mp4"));
  dlna_release_served(cast);
  // Serving was all that protected the package, so the release removes it.
  EXPECT_FALSE(fs::exists(cache() / ".hls" / "served"));
}
