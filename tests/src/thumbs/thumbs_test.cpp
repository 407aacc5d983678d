// Thumbnail decoding, the storyboard cache file, private paths and the
// thumbnail service, on clips made with ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "src/thumbs/cache/thumb_cache.h"
#include "src/thumbs/decode/thumb_decoder.h"
#include "src/thumbs/service/thumb_service.h"
#include "tests/support/media/media_fixture.h"

using namespace hv::thumbs;
using hv::testmedia::ClipSpec;
using hv::test::TempDir;
namespace fs = std::filesystem;

namespace {

struct Clips {
  TempDir dir;
  std::string gop250, short_clip, anamorphic, audio, pq;
  Clips() {
    gop250 = dir.file("gop250.mp4");
    short_clip = dir.file("short.mp4");
    anamorphic = dir.file("pal.mp4");
    audio = dir.file("audio.wav");
    pq = dir.file("pq.mkv");
    EXPECT_TRUE(hv::testmedia::make_numbered_clip(gop250, ClipSpec{}));
    ClipSpec s;
    s.seconds = 6;
    s.gop = 25;
    EXPECT_TRUE(hv::testmedia::make_numbered_clip(short_clip, s));
    EXPECT_TRUE(hv::testmedia::run_ffmpeg(
        "-f lavfi -i testsrc2=s=720x576:r=25 -frames:v 2 -vf setsar=16/15 -c:v libx264 "
        "-preset ultrafast \"" + anamorphic + "\""));
    EXPECT_TRUE(hv::testmedia::run_ffmpeg("-f lavfi -i sine=d=1 \"" + audio + "\""));
    EXPECT_TRUE(hv::testmedia::run_ffmpeg(
        "-f lavfi -i testsrc2=s=128x72:r=25 -frames:v 3 -pix_fmt yuv420p10le -c:v libx265 "
        "-x265-params log-level=error -color_primaries bt2020 -color_trc smpte2084 "
        "-colorspace bt2020nc \"" + pq + "\""));
  }
};
Clips& clips() {
  static Clips c;
  return c;
}

double key_of(const std::string& bytes) {
  double d;
  std::memcpy(&d, bytes.data(), 8);
  return d;
}

template <class Pred>
bool wait_until(Pred p, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(ThumbSlots, IntervalCountAndSlotOfTime) {
  struct Case {
    double duration, interval;
    uint64_t count;
  };
  for (auto c : {Case{30, 0.25, 120}, Case{3600, 10, 360}, Case{36000, 36, 1000}, Case{0, 0.25, 0},
                 Case{600, 2.5, 240}}) {
    EXPECT_DOUBLE_EQ(thumb_interval_for(c.duration), c.interval) << c.duration;
    EXPECT_EQ(thumb_slot_count(c.duration, c.interval), c.count) << c.duration;
  }
  struct SlotCase {
    double t, interval, duration;
    uint32_t slot;
  };
  for (auto c : {SlotCase{-4, 0.25, 30, 0}, SlotCase{1e9, 0.25, 30, 119}, SlotCase{0.125, 0.25, 30, 1},
                 SlotCase{0.124, 0.25, 30, 0}, SlotCase{1e9, 36, 36000, 999}, SlotCase{500, 0.25, 0, 2000}}) {
    EXPECT_EQ(thumb_slot_of(c.t, c.interval, c.duration), c.slot) << c.t;
  }
  struct PauseCase {
    double elapsed;
    bool battery;
    double pause;
  };
  for (auto c : {PauseCase{90, false, 30}, PauseCase{600, false, 120}, PauseCase{9, false, 5},
                 PauseCase{90, true, 180}, PauseCase{1500, true, 2000}, PauseCase{0, true, 5}}) {
    EXPECT_DOUBLE_EQ(thumb_worker_pause_ms(c.elapsed, c.battery), c.pause);
  }
}

TEST(CacheKeys, SipHashAndNames) {
  // Published SipHash-2-4 vectors (key 00..0f): the round function is shared.
  std::string key_msg;
  EXPECT_EQ(siphash("", 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0x726fdb47dd0e0e31ULL);
  for (int i = 0; i < 15; ++i) key_msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(key_msg, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(key_hex(0xabcULL), "0000000000000abc");

  TempDir dir;
  CacheDirs dirs{dir.path(), {}};
  const std::string video = dir.file("v.mp4");
  std::ofstream(video) << "12345";
  auto a = thumb_cache_file_path(dirs, video);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->parent_path(), dir.path() / "thumbs");
  EXPECT_EQ(a->filename().string().size(), 20u);
  EXPECT_EQ(a->extension(), ".ktb");
  std::ofstream(video, std::ios::app) << "6";  // new size, new key
  auto b = thumb_cache_file_path(dirs, video);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(thumb_cache_file_path(dirs, dir.file("gone.mp4")));
  EXPECT_FALSE(thumb_cache_file_path(CacheDirs{}, video));
  set_private_paths({dir.path().string()}, false);
  EXPECT_FALSE(thumb_cache_file_path(dirs, video));
  set_private_paths({}, false);

  auto p = poster_file_path(dirs, "torrent:abc/0");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parent_path(), dir.path() / "posters");
  EXPECT_EQ(p->filename(), key_hex(siphash13(std::string("torrent:abc/0\xff"))) + ".hvp");
}

TEST(PrivatePaths, CompareFormAndUnder) {
  const std::pair<const char*, const char*> forms[] = {
      {"C:\\Videos\\Film.MKV", "c:/videos/film.mkv"},
      {"\\\\?\\C:\\Videos", "c:/videos"},
      {"\\\\?\\UNC\\srv\\share\\a", "//srv/share/a"},
      {"file:///C:/My%20Videos/a.mkv?x=1", "c:/my videos/a.mkv"},
      {"file://srv/share/a.mkv", "//srv/share/a.mkv"},
      {"file://localhost/D:/a", "d:/a"},
      {"file:///x%zz", "/x%zz"},
      {"c:\\a\\\\b", "c:/a/b"},
      {"/Home/ÄBC//Film.mkv", "/home/äbc/film.mkv"},
      {"FILE:///home/a%2Fb", "/home/a/b"},
  };
  for (auto [in, out] : forms) EXPECT_EQ(path_compare_form(in), out) << in;

  struct Under {
    const char* path;
    const char* folder;
    bool under;
  };
  for (auto c : {Under{"C:\\Videos\\a.mkv", "c:/videos/", true}, Under{"C:\\Videos2\\a.mkv", "C:\\Videos", false},
                 Under{"C:\\Videos", "C:\\Videos", true}, Under{"/a/b", "/", false}, Under{"/a/b", "", false},
                 Under{"/home/u/Films/x.mkv", "/home/u/films", true}}) {
    EXPECT_EQ(path_is_under(c.path, c.folder), c.under) << c.path << " " << c.folder;
  }
  set_private_paths({"/secret"}, false);
  EXPECT_TRUE(is_private_path("/secret/a.mkv"));
  EXPECT_FALSE(is_private_path("/public/a.mkv"));
  set_private_paths({}, true);
  EXPECT_TRUE(is_private_path(""));
  set_private_paths({}, false);
}

TEST(ThumbCacheFile, LayoutAndDamage) {
  ThumbMap m{{0, {0.0, "AAAA"}}, {7, {1.75, "BB"}}};
  std::string b = encode_thumb_cache("/v/é.mp4", 0.25, m);
  EXPECT_EQ(b.substr(0, 4), "6BTK");
  EXPECT_EQ(b.size(), 4 + 4 + 9 + 4 + 8 + (16 + 4) + (16 + 2));
  auto c = parse_thumb_cache(b);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source, "/v/é.mp4");
  EXPECT_EQ(c->interval, 0.25);
  EXPECT_EQ(c->thumbs, m);
  EXPECT_TRUE(parse_thumb_cache(b + "extra"));
  EXPECT_FALSE(parse_thumb_cache(b.substr(0, b.size() - 1)));
  EXPECT_FALSE(parse_thumb_cache("6BT"));
  EXPECT_FALSE(parse_thumb_cache("XBTK" + b.substr(4)));
  std::string bad_utf8 = b;
  bad_utf8[8] = '\xff';
  EXPECT_FALSE(parse_thumb_cache(bad_utf8));

  TempDir dir;
  auto file = dir.path() / "thumbs" / "k.ktb";
  fs::create_directories(file.parent_path());
  write_thumb_cache_file(file, "/v/é.mp4", 0.25, m);
  EXPECT_TRUE(read_thumb_cache_for(file, "/v/é.mp4"));
  // A file written for another video under the same name is not used.
  EXPECT_FALSE(read_thumb_cache_for(file, "/v/other.mp4"));
}

TEST(ThumbCacheFile, FolderTrimKeepsTheNewestAndTheFileJustWritten) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> files;
  for (int i = 0; i < 10; ++i) {
    auto p = dir.path() / (std::to_string(i) + ".ktb");
    std::ofstream(p) << std::string(100, 'x');
    fs::last_write_time(p, now - std::chrono::hours(10 - i));
    files.push_back(p);
  }
  std::ofstream(dir.path() / "other.bin") << std::string(5000, 'x');
  // The file "just written" is the oldest by its time, and still stays.
  trim_thumb_folder(dir.path(), files[0], 450);
  std::vector<bool> left;
  for (auto& p : files) left.push_back(fs::exists(p));
  EXPECT_EQ(left, (std::vector<bool>{true, false, false, false, false, false, false, true, true, true}));
  EXPECT_TRUE(fs::exists(dir.path() / "other.bin"));
}

TEST(ThumbCleaning, ForgetUnderAndClear) {
  TempDir dir;
  CacheDirs dirs{dir.path(), {}};
  auto thumbs = *dirs.thumbs_dir();
  auto posters = *dirs.posters_dir();
  write_thumb_cache_file(thumbs / "a.ktb", "/films/a.mkv", 1, {});
  write_thumb_cache_file(thumbs / "b.ktb", "/other/b.mkv", 1, {});
  std::ofstream(thumbs / "c.ktb") << "junk";
  std::ofstream(posters / "p1.hvp") << encode_poster_blob("/films/x.mkv", "jpg");
  std::ofstream(posters / "p2.hvp") << encode_poster_blob("/other/y.mkv", "jpg");
  std::ofstream(posters / "p3.hvp") << "bad";
  EXPECT_EQ(forget_thumbs_under(dirs, "/Films"), 2u);
  EXPECT_FALSE(fs::exists(thumbs / "a.ktb"));
  EXPECT_TRUE(fs::exists(thumbs / "b.ktb"));
  EXPECT_FALSE(fs::exists(thumbs / "c.ktb"));
  EXPECT_FALSE(fs::exists(posters / "p1.hvp"));
  EXPECT_TRUE(fs::exists(posters / "p2.hvp"));
  EXPECT_FALSE(fs::exists(posters / "p3.hvp"));

  std::ofstream(dir.path() / "poster-frame-1-2.jpg") << "x";
  std::ofstream(thumbs / "keep.txt") << "x";
  clear_thumb_cache(dirs);
  EXPECT_FALSE(fs::exists(thumbs / "b.ktb"));
  EXPECT_FALSE(fs::exists(posters / "p2.hvp"));
  EXPECT_FALSE(fs::exists(dir.path() / "poster-frame-1-2.jpg"));
  EXPECT_TRUE(fs::exists(thumbs / "keep.txt"));
}

TEST(ThumbDecoder, SizesAndModes) {
  struct Case {
    int w, h, sn, sd;
    uint32_t tw, th;
  };
  for (auto c : {Case{1920, 1080, 1, 1, 320, 180}, Case{720, 576, 16, 15, 320, 240}, Case{100, 50, 0, 1, 100, 50},
                 Case{1, 1, 0, 0, 2, 2}, Case{0, 0, 0, 0, 2, 2}, Case{330, 100, 1, 1, 320, 96}}) {
    auto s = thumb_size_for(c.w, c.h, c.sn, c.sd);
    EXPECT_EQ(s.width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.th) << c.w << "x" << c.h;
  }
  auto pal = ThumbDecoder::open(clips().anamorphic);
  ASSERT_TRUE(pal.ok()) << pal.error();
  EXPECT_EQ((*pal)->thumb_width(), 320u);
  EXPECT_EQ((*pal)->thumb_height(), 240u);
  EXPECT_EQ((*pal)->tone_map(), ToneMapMode::none);
  auto pq = ThumbDecoder::open(clips().pq);
  ASSERT_TRUE(pq.ok()) << pq.error();
  EXPECT_EQ((*pq)->tone_map(), ToneMapMode::pq);
  // HDR pictures go through the tone mapper at thumbnail size.
  auto hdr = (*pq)->decode_frame_at(0.04);
  ASSERT_TRUE(hdr.ok()) << hdr.error();
  EXPECT_EQ(hdr->jpeg.substr(0, 2), "\xff\xd8");
  auto hdr_rgb = (*pq)->scale_current_frame();
  ASSERT_TRUE(hdr_rgb.ok());
  EXPECT_EQ(hdr_rgb->size(), 128u * 72 * 3);

  EXPECT_EQ(ThumbDecoder::open(clips().audio).error(), "no video stream");
  EXPECT_EQ(ThumbDecoder::open("http://127.0.0.1:9/a.mp4").error().rfind("open: ", 0), 0u);
}

TEST(ThumbDecoder, ExactAndSlotPictures) {
  auto opened = ThumbDecoder::open(clips().gop250);  // keyframes at 0 and 10 s
  ASSERT_TRUE(opened.ok());
  ThumbDecoder& d = **opened;
  EXPECT_EQ(d.scale_current_frame().error(), "no frame decoded");

  auto exact = d.decode_frame_at(4.52);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_NEAR(exact->time, 4.52, 1e-6);
  EXPECT_EQ(exact->jpeg.substr(0, 2), "\xff\xd8");
  auto rgb = d.scale_current_frame();
  ASSERT_TRUE(rgb.ok());
  ASSERT_EQ(rgb->size(), 160u * 120 * 3);
  EXPECT_EQ(hv::testmedia::read_frame_number(reinterpret_cast<const uint8_t*>(rgb->data()), 160, 120, 3,
                                             160 * 3),
            113);
  // Within a second after the current picture: continues without a seek.
  exact = d.decode_frame_at(5.0);
  ASSERT_TRUE(exact.ok());
  EXPECT_NEAR(exact->time, 5.0, 1e-6);
  // The very end: decodes until the stream ends and keeps the last picture.
  exact = d.decode_frame_at(100.0);
  ASSERT_TRUE(exact.ok());
  EXPECT_NEAR(exact->time, 11.96, 1e-6);

  // A keyframe less than one interval before the slot is the slot's picture.
  auto slot = d.decode_slot_frame(10.3, 10.0);
  ASSERT_TRUE(slot.ok());
  EXPECT_NEAR(slot->time, 10.0, 1e-6);
  EXPECT_FALSE(d.sparse_keyframes());
  // Farther than an interval: decodes forward and marks keyframes sparse;
  // the next nearby slot continues from there.
  slot = d.decode_slot_frame(6.0, 5.0);
  ASSERT_TRUE(slot.ok());
  EXPECT_NEAR(slot->time, 6.0, 1e-6);
  EXPECT_TRUE(d.sparse_keyframes());
  slot = d.decode_slot_frame(8.0, 5.0);
  ASSERT_TRUE(slot.ok());
  EXPECT_NEAR(slot->time, 8.0, 1e-6);
}

TEST(ThumbService, WorkerFillsTheCacheFileAndStartsReadIt) {
  TempDir cache;
  ThumbState state(CacheDirs{cache.path(), {}});
  const std::string video = clips().short_clip;  // 6 s: 24 slots of 0.25 s
  ASSERT_TRUE(thumb_start(state, video, 6.0));
  auto file = thumb_cache_file_path(*state.dirs, video);
  ASSERT_TRUE(file);
  ASSERT_TRUE(wait_until([&] {
    auto c = read_thumb_cache_file(*file);
    return c && c->thumbs.size() == 24;
  }));
  std::string raw;
  std::ifstream(*file, std::ios::binary) >> raw;
  EXPECT_EQ(raw.substr(0, 4), "6BTK");
  auto c = read_thumb_cache_file(*file);
  EXPECT_EQ(c->source, video);
  EXPECT_EQ(c->interval, 0.25);
  EXPECT_NEAR(c->thumbs.at(12).first, 3.0, 1e-6);

  // Storyboard answers: slot keys, clamped to the video.
  struct Case {
    double pos;
    double key;
  };
  for (auto k : {Case{-3, 0}, Case{100, 23}, Case{0.125, 1}, Case{2.0, 8}}) {
    auto r = thumb_get(state, video, k.pos, false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(key_of(*r), k.key) << k.pos;
    EXPECT_EQ(r->substr(8, 2), "\xff\xd8");
  }
  auto exact = thumb_get(state, video, 2.52, true);
  ASSERT_TRUE(exact.ok());
  EXPECT_NEAR(key_of(*exact), 2.52, 1e-6);

  // A fully cached video: the next run's worker decodes and writes nothing.
  const auto written = fs::last_write_time(*file);
  {
    ThumbState next(CacheDirs{cache.path(), {}});
    ASSERT_TRUE(thumb_start(next, video, 6.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::lock_guard lock(next.session->mutex);
    EXPECT_EQ(next.session->data.thumbs.size(), 24u);
    EXPECT_FALSE(next.session->data.decoder);
    EXPECT_FALSE(next.session->data.dirty);
  }
  EXPECT_EQ(fs::last_write_time(*file), written);

  // A new state (another run) takes the storyboard from the file, with the
  // file's interval.
  ThumbMap doctored = c->thumbs;
  write_thumb_cache_file(*file, video, 0.5, doctored);
  ThumbState again(CacheDirs{cache.path(), {}});
  ASSERT_TRUE(thumb_start(again, video, 6.0));
  auto r = thumb_get(again, video, 1.0, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(key_of(*r), 2.0);  // 1.0 s / 0.5 s
  thumb_release_path(again, video);
  EXPECT_TRUE(again.session->data.source.empty());
  EXPECT_FALSE(again.session->data.decoder);
}

TEST(ThumbService, PrivateFilesAndOtherPaths) {
  TempDir cache;
  ThumbState state(CacheDirs{cache.path(), {}});
  const std::string video = clips().short_clip;
  set_private_paths({fs::path(video).parent_path().string()}, false);
  ASSERT_TRUE(thumb_start(state, video, 6.0));
  // The storyboard is built in memory only.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(state.session->mutex);
    return state.session->data.thumbs.size() == 24;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(!fs::exists(cache.path() / "thumbs") || fs::is_empty(cache.path() / "thumbs"));
  set_private_paths({}, false);

  // A get for another path resets the session and stops the old worker.
  auto r = thumb_get(state, clips().gop250, 3.0, false);
  ASSERT_TRUE(r.ok()) << r.error();
  {
    std::lock_guard lock(state.session->mutex);
    EXPECT_EQ(state.session->data.source, clips().gop250);
    EXPECT_EQ(state.session->data.thumbs.size(), 1u);
  }
  EXPECT_EQ(thumb_get(state, clips().audio, 1.0, false).error(), "no video stream");
}
