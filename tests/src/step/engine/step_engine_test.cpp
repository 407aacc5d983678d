// Step engine and step commands on clips made with ffmpeg, plus the ring's
// own rules on synthetic pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/step/frame/frame_step.h"
#include "src/step/engine/picture_pool.h"
#include "src/step/engine/step_engine.h"
#include "tests/support/media/media_fixture.h"

using namespace hv::step;
using hv::testmedia::ClipSpec;
using hv::test::TempDir;

namespace {

StepFrame fake(double pts, size_t bytes) {
  StepFrame f;
  f.pts = pts;
  f.pixels.resize(bytes);
  return f;
}

StepRing ring_of(const std::vector<size_t>& sizes, size_t cursor) {
  StepRing r;
  for (size_t i = 0; i < sizes.size(); ++i) r.push_newest(fake(static_cast<double>(i), sizes[i]));
  r.set_cursor(cursor);
  return r;
}

std::vector<double> pts_of(const StepRing& r) {
  std::vector<double> out;
  for (auto& f : r.frames()) out.push_back(f.pts);
  return out;
}

int number_of(const StepFrame& f) {
  return hv::testmedia::read_frame_number(f.pixels.data(), static_cast<int>(f.width),
                                          static_cast<int>(f.height), 4, f.width * 4);
}

// The current picture as it is handed out, read back from its bytes.
StepFrame current(StepSession& s) {
  StepFrame f;
  auto bytes = step_current_frame(s);
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  if (!bytes.ok() || bytes->size() < kFrameHeader) return f;
  std::memcpy(&f.width, bytes->data(), 4);
  std::memcpy(&f.height, bytes->data() + 4, 4);
  std::memcpy(&f.pts, bytes->data() + 8, 8);
  EXPECT_EQ(bytes->size(), kFrameHeader + size_t{f.width} * f.height * 4);
  f.pixels.assign(bytes->begin() + kFrameHeader, bytes->end());
  return f;
}

// Clips shared by the tests of this binary, made once.
struct Clips {
  TempDir dir;
  std::string gop250, gop25, vfr, audio, open_gop;
  Clips() {
    gop250 = dir.file("gop250.mp4");
    gop25 = dir.file("gop25.mp4");
    vfr = dir.file("vfr.mkv");
    audio = dir.file("audio.m4a");
    EXPECT_TRUE(hv::testmedia::make_numbered_clip(gop250, ClipSpec{}));
    ClipSpec s25;
    s25.gop = 25;
    s25.seconds = 8;
    EXPECT_TRUE(hv::testmedia::make_numbered_clip(gop25, s25));
    ClipSpec v;
    v.seconds = 4;  // 100 frames: 60 at 25 fps, then 40 at 8.3 fps
    v.gop = 50;
    v.pts_expr = "if(lt(N,60),N,60+(N-60)*3)";
    EXPECT_TRUE(hv::testmedia::make_numbered_clip(vfr, v));
    EXPECT_TRUE(hv::testmedia::run_ffmpeg("-f lavfi -i sine=d=1 -c:a aac \"" + audio + "\""));
    // MPEG-2 keeps its groups open: the B-pictures after each keyframe come
    // before it on the time line and refer to the interval before.
    open_gop = dir.file("open_gop.mkv");
    ClipSpec og;
    og.gop = 25;
    og.seconds = 4;
    og.extra = "-c:v mpeg2video -bf 2 -q:v 2";
    EXPECT_TRUE(hv::testmedia::make_numbered_clip(open_gop, og));
  }
};
Clips& clips() {
  static Clips c;
  return c;
}

double vfr_pts(int n) { return n < 60 ? n * 0.04 : 2.4 + (n - 60) * 0.12; }

}  // namespace

TEST(StepRing, TrimDropsTheSideFartherFromTheCursor) {
  struct Case {
    std::vector<size_t> sizes;
    size_t cursor;
    uint64_t cap;
    std::vector<double> kept;
    size_t cursor_after;
    bool dropped_newest;
  };
  const Case cases[] = {
      {{10, 10, 10, 10, 10}, 4, 30, {2, 3, 4}, 2, false},  // cursor newest: oldest go
      {{10, 10, 10, 10, 10}, 0, 30, {0, 1, 2}, 0, true},   // cursor oldest: newest go
      {{10, 10, 10, 10}, 2, 20, {1, 2}, 1, true},          // middle: n/2 rule
      {{10, 10}, 1, 5, {0}, 0, true},                      // two left, cursor newest
      {{100}, 0, 5, {0}, 0, false},                        // one picture always stays
      {{10, 10, 10}, 1, 30, {0, 1, 2}, 1, false},          // exactly at the cap
  };
  for (const auto& c : cases) {
    StepRing r = ring_of(c.sizes, c.cursor);
    EXPECT_EQ(r.trim(c.cap), c.dropped_newest);
    EXPECT_EQ(pts_of(r), c.kept);
    EXPECT_EQ(r.cursor(), c.cursor_after);
    uint64_t sum = 0;
    for (auto& f : r.frames()) sum += f.pixels.size();
    EXPECT_EQ(r.bytes(), sum);
  }
}

TEST(StepRing, CursorForTimeTakesTheEarlierPicture) {
  StepRing r;
  for (double t : {1.0, 1.04, 1.08, 1.12}) r.push_newest(fake(t, 4));
  const std::pair<double, size_t> cases[] = {{0.5, 0}, {1.0, 0}, {1.0395, 1}, {1.06, 1},
                                             {1.12, 3}, {9.0, 3}};
  for (auto [x, c] : cases) {
    r.set_cursor_for(x);
    EXPECT_EQ(r.cursor(), c) << x;
  }
}

// Dropping pictures early while decoding must leave the state the trim
// alone would leave once the whole stretch had been kept, for any mix of
// sizes that lets two pictures fit the cap, and many pictures past the
// target (a high frame rate) included.
TEST(StepRing, EarlyBoundsMatchTheTrimOfTheWholeStretch) {
  const uint64_t cap = 100;
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  struct Shape {
    int before, after;
    size_t size;  // 0: mixed sizes from 1 to 50
  };
  std::vector<Shape> shapes;
  for (size_t size : {0u, 7u, 10u, 33u, 50u})
    for (int before : {1, 5, 40, 250})
      for (int after : {0, 1, 3, 30, 200}) shapes.push_back({before, after, size});
  for (const Shape& sh : shapes) {
    std::vector<size_t> sizes;
    for (int i = 0; i < sh.before + sh.after; ++i) sizes.push_back(sh.size ? sh.size : 1 + next() % 50);
    const size_t biggest = *std::max_element(sizes.begin(), sizes.end());

    // goto: pictures at 0..before-1 lie before the target, `after` past it.
    const double target = sh.before - 1;
    StepRing full, bounded;
    uint64_t past = 0;
    bool decoding = true;
    for (int i = 0; i < sh.before + sh.after; ++i) {
      full.push_newest(fake(i, sizes[i]));
      if (decoding) decoding = bounded.push_towards(fake(i, sizes[i]), target, past, cap);
    }
    EXPECT_LE(bounded.peak_bytes(), 2 * cap + 2 * biggest);
    full.set_cursor_for(target);
    bounded.set_cursor_for(target);
    EXPECT_EQ(full.trim(cap), bounded.trim(cap));
    EXPECT_EQ(pts_of(full), pts_of(bounded)) << sh.size << " " << sh.before << " " << sh.after;
    EXPECT_EQ(full.cursor(), bounded.cursor());

    // backward refill of `before` pictures in front of a ring of the rest,
    // at most the cap of them, as a trimmed ring holds.
    StepRing ring_a, ring_b;
    uint64_t held = 0;
    for (int i = sh.before; i < sh.before + sh.after + 1 && i < static_cast<int>(sizes.size()); ++i) {
      if (held + sizes[i] > cap && !ring_a.empty()) break;
      held += sizes[i];
      ring_a.push_newest(fake(1000 + i, sizes[i]));
      ring_b.push_newest(fake(1000 + i, sizes[i]));
    }
    if (ring_a.empty()) {
      ring_a.push_newest(fake(1000, 10));
      ring_b.push_newest(fake(1000, 10));
    }
    std::deque<StepFrame> all, kept;
    uint64_t kept_bytes = 0;
    for (int i = 0; i < sh.before; ++i) {
      all.push_back(fake(i, sizes[i]));
      kept.push_back(fake(i, sizes[i]));
      kept_bytes += sizes[i];
      bound_refill(kept, kept_bytes, ring_b, cap);
      EXPECT_LE(kept_bytes, 2 * cap + 2 * biggest);
    }
    ring_a.prepend(std::move(all));
    ring_b.prepend(std::move(kept));
    ring_a.set_cursor(ring_a.cursor() - 1);
    ring_b.set_cursor(ring_b.cursor() - 1);
    ring_a.trim(cap);
    ring_b.trim(cap);
    EXPECT_EQ(pts_of(ring_a), pts_of(ring_b)) << "refill " << sh.size << " " << sh.before << " " << sh.after;
    EXPECT_EQ(ring_a.cursor(), ring_b.cursor());
  }
}

// Pictures that grow between keyframe intervals: the refill keeps no more
// than about twice the cap even where the exact rule would keep more.
TEST(StepRing, RefillOfLargerPicturesStaysNearTheCap) {
  StepRing ring;
  for (int i = 0; i < 20; ++i) ring.push_newest(fake(1000 + i, 5));  // the cap's worth of small pictures
  std::deque<StepFrame> refill;
  uint64_t bytes = 0;
  for (int i = 0; i < 200; ++i) {
    refill.push_back(fake(i, 60));
    bytes += 60;
    bound_refill(refill, bytes, ring, 100);
    ASSERT_LE(bytes, 2 * 100 + 60u);
  }
  EXPECT_EQ(refill.back().pts, 199);
}

TEST(StepFrameBytes, Layout) {
  StepFrame f;
  f.width = 2;
  f.height = 1;
  f.pts = 1.5;
  f.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  std::string b = step_frame_bytes(f);
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(std::string(b.data(), 8), std::string("\x02\0\0\0\x01\0\0\0", 8));
  double pts;
  std::memcpy(&pts, b.data() + 8, 8);
  EXPECT_EQ(pts, 1.5);
  EXPECT_EQ(b[16], 1);
  EXPECT_EQ(b[23], 8);
}

TEST(StepEngine, OpenFailures) {
  struct Case {
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {clips().audio, "no video stream"},
      {clips().dir.file("missing.mp4"), "open: "},
      // Only local files are opened; nothing is fetched.
      {"http://127.0.0.1:9/clip.mp4", "open: "},
  };
  for (const auto& c : cases) {
    StepSlot slot;
    auto err = step_session_open(slot, c.path);
    ASSERT_TRUE(err.has_value()) << c.path;
    EXPECT_EQ(err->rfind(c.prefix, 0), 0u) << *err;
    EXPECT_FALSE(slot);
  }
}

TEST(StepEngine, BackwardInsideTheRingThenRefillFromTheEarlierKeyframe) {
  StepSlot slot;
  ASSERT_FALSE(step_session_open(slot, clips().gop250));
  StepSession& s = *slot;
  ASSERT_FALSE(step_goto(s, 11.0));  // keyframes at 0 and 10 s
  EXPECT_EQ(number_of(current(s)), 275);
  EXPECT_NEAR(current(s).pts, 11.0, 1e-6);
  EXPECT_NEAR(s.ring().frames().front().pts, 10.0, 1e-6);
  EXPECT_TRUE(s.decoder_at_tail());
  // The pictures are decoded into the session's own buffers.
  EXPECT_GE(s.pictures_pooled(), s.pictures_decoded());

  // A goto inside the decoded stretch moves only the cursor.
  const size_t size = s.ring().size();
  ASSERT_FALSE(step_goto(s, 10.5));
  EXPECT_EQ(number_of(current(s)), 262);
  EXPECT_EQ(s.ring().size(), size);
  EXPECT_TRUE(s.decoder_at_tail());

  // Down to the keyframe without decoding, then one refill of the interval.
  for (int n = 261; n >= 250; --n) {
    ASSERT_FALSE(step_by(s, -1));
    ASSERT_EQ(number_of(current(s)), n);
  }
  EXPECT_EQ(s.ring().size(), size);
  ASSERT_FALSE(step_by(s, -3));
  EXPECT_EQ(number_of(current(s)), 249);
  EXPECT_NEAR(current(s).pts, 9.96, 1e-6);
  EXPECT_FALSE(s.decoder_at_tail());
  EXPECT_NEAR(s.ring().frames().front().pts, 0.0, 1e-6);

  // Forward again across the refilled stretch and beyond the newest picture:
  // the decoder is not at the tail any more, so it seeks and goes on.
  for (int n = 250; n <= 290; ++n) {
    ASSERT_FALSE(step_by(s, 5));
    ASSERT_EQ(number_of(current(s)), n);
    ASSERT_NEAR(current(s).pts, n * 0.04, 1e-6);
  }
  EXPECT_TRUE(s.decoder_at_tail());
  ASSERT_FALSE(step_by(s, 0));
  EXPECT_EQ(number_of(current(s)), 290);
}

TEST(StepEngine, EdgesOfTheStream) {
  StepSlot slot;
  ASSERT_FALSE(step_session_open(slot, clips().gop25));  // 200 frames, keyframe each second
  StepSession& s = *slot;

  // Before the first picture: the first one is current; a step back stays.
  ASSERT_FALSE(step_goto(s, -3.0));
  EXPECT_EQ(s.ring().cursor(), 0u);
  EXPECT_EQ(number_of(current(s)), 0);
  ASSERT_FALSE(step_by(s, -1));
  EXPECT_EQ(number_of(current(s)), 0);

  // Past the end: the decode runs out and the last picture is current; a
  // forward step keeps it.
  ASSERT_FALSE(step_goto(s, 30.0));
  EXPECT_EQ(number_of(current(s)), 199);
  ASSERT_FALSE(step_by(s, 1));
  EXPECT_EQ(number_of(current(s)), 199);

  // Backward across several keyframe intervals, one picture per step.
  ASSERT_FALSE(step_goto(s, 3.04));
  EXPECT_EQ(number_of(current(s)), 76);
  for (int n = 75; n >= 20; --n) {
    ASSERT_FALSE(step_by(s, -1));
    ASSERT_EQ(number_of(current(s)), n);
  }
}

TEST(StepEngine, BackwardAcrossOpenKeyframeIntervals) {
  StepSlot slot;
  ASSERT_FALSE(step_session_open(slot, clips().open_gop));
  StepSession& s = *slot;
  ASSERT_FALSE(step_goto(s, 2.6));
  const int at = number_of(current(s));
  EXPECT_NEAR(at, 65, 1);
  for (int n = at - 1; n >= 5; --n) {
    ASSERT_FALSE(step_by(s, -1));
    ASSERT_EQ(number_of(current(s)), n);
  }
}

TEST(StepEngine, VariableFrameRateStepsLandOnEveryFrame) {
  StepSlot slot;
  ASSERT_FALSE(step_session_open(slot, clips().vfr));
  StepSession& s = *slot;
  ASSERT_FALSE(step_goto(s, 2.0));
  EXPECT_EQ(number_of(current(s)), 50);
  for (int n = 51; n < 100; ++n) {
    ASSERT_FALSE(step_by(s, 1));
    ASSERT_EQ(number_of(current(s)), n);
    ASSERT_NEAR(current(s).pts, vfr_pts(n), 1e-3);
  }
  for (int n = 98; n >= 40; --n) {
    ASSERT_FALSE(step_by(s, -1));
    ASSERT_EQ(number_of(current(s)), n);
    ASSERT_NEAR(current(s).pts, vfr_pts(n), 1e-3);
  }
}

// With a small cap, a goto far into a long keyframe interval and a refill
// of a whole interval keep about twice the cap at most, and end in the state
// of the trim over everything they decoded.
TEST(StepEngine, DecodingTowardsATargetStaysNearTheCap) {
  const uint64_t picture = 160 * 120 * 4;
  const uint64_t cap = 20 * picture;
  StepSlot bounded_slot, open_slot;
  ASSERT_FALSE(step_session_open(bounded_slot, clips().gop250));
  ASSERT_FALSE(step_session_open(open_slot, clips().gop250));
  StepSession& bounded = *bounded_slot;
  StepSession& open = *open_slot;  // keeps every picture
  bounded.set_ring_cap(cap);
  open.set_ring_cap(UINT64_MAX);

  // 248 pictures from the keyframe at 0 up to 9.9 s.
  ASSERT_FALSE(step_goto(bounded, 9.9));
  ASSERT_FALSE(step_goto(open, 9.9));
  EXPECT_LE(bounded.ring().peak_bytes(), 2 * cap + 2 * picture);
  EXPECT_GT(open.ring().peak_bytes(), 200 * picture);
  StepRing want = open.ring();
  want.trim(cap);
  EXPECT_EQ(pts_of(bounded.ring()), pts_of(want));
  EXPECT_EQ(bounded.ring().cursor(), want.cursor());
  EXPECT_EQ(number_of(current(bounded)), 247);
  // Pictures that the bounds drop and nothing refers to are not decoded.
  EXPECT_LT(bounded.pictures_decoded(), open.pictures_decoded() * 4 / 5);

  // Back from 10.1 s across the keyframe at 10 s in fresh sessions: the
  // refill decodes the 250 pictures of the interval before.
  StepSlot b2, o2;
  ASSERT_FALSE(step_session_open(b2, clips().gop250));
  ASSERT_FALSE(step_session_open(o2, clips().gop250));
  b2->set_ring_cap(cap);
  o2->set_ring_cap(UINT64_MAX);
  ASSERT_FALSE(step_goto(*b2, 10.1));
  ASSERT_FALSE(step_goto(*o2, 10.1));
  ASSERT_EQ(number_of(current(*b2)), 252);
  const uint64_t open_before = o2->pictures_decoded();
  for (int n = 251; n >= 249; --n) {  // the last one refills
    ASSERT_FALSE(step_by(*b2, -1));
    ASSERT_FALSE(step_by(*o2, -1));
    ASSERT_EQ(number_of(current(*b2)), n);
  }
  EXPECT_LE(b2->ring().peak_bytes(), 2 * cap + 3 * picture);
  EXPECT_GT(o2->ring().peak_bytes(), 250 * picture);
  want = o2->ring();
  want.trim(cap);
  EXPECT_EQ(pts_of(b2->ring()), pts_of(want));
  EXPECT_EQ(b2->ring().cursor(), want.cursor());
  EXPECT_LE(b2->ring().bytes(), cap);
  EXPECT_LT(b2->pictures_decoded(), o2->pictures_decoded() * 4 / 5);
  // The refill puts out the 250 pictures before the keyframe and nothing of
  // the stretch the ring already holds.
  EXPECT_EQ(o2->pictures_decoded() - open_before, 250u);
}

// Picture memory outlives its session: the next session's pictures are
// written into what the last one let go, not into fresh pages.
TEST(StepEngine, NextSessionReusesThePicturesMemory) {
  {
    StepSlot slot;
    ASSERT_FALSE(step_session_open(slot, clips().gop250));
    ASSERT_FALSE(step_goto(*slot, 4.0));
  }
  const uint64_t kept = PicturePool::kept_bytes();
  EXPECT_GT(kept, 0u);
  StepSlot slot;
  ASSERT_FALSE(step_session_open(slot, clips().gop250));
  ASSERT_FALSE(step_goto(*slot, 4.0));
  EXPECT_LT(PicturePool::kept_bytes(), kept);
  EXPECT_EQ(number_of(current(*slot)), 100);
}

TEST(StepCommands, SessionLifecycle) {
  StepState state;
  EXPECT_EQ(step_move(state, 1).error(), "no step session");
  step_exit(state);  // no session: nothing to do

  auto enter = step_enter(state, clips().gop25, 2.0);
  ASSERT_TRUE(enter.ok()) << enter.error();
  uint32_t w, h;
  std::memcpy(&w, enter->data(), 4);
  std::memcpy(&h, enter->data() + 4, 4);
  EXPECT_EQ(w, 160u);
  EXPECT_EQ(h, 120u);
  EXPECT_EQ(enter->size(), 16u + 160 * 120 * 4);

  // A failed open keeps the previous session.
  auto bad = step_enter(state, clips().audio, 1.0);
  EXPECT_EQ(bad.error(), "no video stream");
  auto moved = step_move(state, 1);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(number_of(current(*state.shared().slot)), 51);

  // After exit a forward move starts over from the stream's start; a
  // backward one finds the ring empty.
  step_exit(state);
  EXPECT_EQ(state.shared().slot->ring().size(), 0u);
  moved = step_move(state, 1);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(number_of(current(*state.shared().slot)), 1);
  step_exit(state);
  EXPECT_EQ(step_move(state, -1).error(), "empty ring");
}

TEST(StepCommands, PrewarmThenEnterReusesTheRing) {
  StepState state;
  ASSERT_FALSE(step_prewarm(state, clips().gop250, 4.0));
  StepSession* session = state.shared().slot.get();
  const size_t size = session->ring().size();
  const AVFrame* oldest = session->ring().frames().front().decoded.get();
  ASSERT_NE(oldest, nullptr);  // kept as decoded
  auto enter = step_enter(state, clips().gop250, 4.1);
  ASSERT_TRUE(enter.ok());
  EXPECT_EQ(state.shared().slot.get(), session);
  EXPECT_EQ(session->ring().size(), size);
  EXPECT_EQ(session->ring().frames().front().decoded.get(), oldest);
  EXPECT_EQ(number_of(current(*session)), 102);
  // Handing the picture out converted no picture of the ring.
  for (const StepFrame& f : session->ring().frames()) {
    EXPECT_NE(f.decoded, nullptr);
    EXPECT_TRUE(f.pixels.empty());
  }
}

TEST(FrameStepProbe, KeyframesAroundThePosition) {
  struct Case {
    std::string path;
    double pos;
    double start;
    std::optional<double> next, prev;
    double longest;
  };
  const Case cases[] = {
      {clips().gop250, 5.0, 0.0, 10.0, std::nullopt, 10.0},
      {clips().gop250, 11.0, 10.0, std::nullopt, 0.0, 10.0},
      {clips().gop25, 5.5, 5.0, 6.0, 4.0, 1.0},
      {clips().gop25, 7.5, 7.0, std::nullopt, 6.0, 1.0},
      {clips().gop25, 0.3, 0.0, 1.0, std::nullopt, 1.0},
  };
  for (const auto& c : cases) {
    auto r = frame_step_probe(c.path, c.pos);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NEAR(r->start, c.start, 1e-6) << c.pos;
    ASSERT_EQ(r->next.has_value(), c.next.has_value()) << c.pos;
    if (c.next) { EXPECT_NEAR(*r->next, *c.next, 1e-6); }
    ASSERT_EQ(r->prev.has_value(), c.prev.has_value()) << c.pos;
    if (c.prev) { EXPECT_NEAR(*r->prev, *c.prev, 1e-6); }
    EXPECT_NEAR(r->longest, c.longest, 1e-6);
    EXPECT_GT(r->ram, 0u);
  }
}

TEST(FrameStepProbe, Failures) {
  EXPECT_EQ(frame_step_probe(clips().gop25, -1.0).error(), "seek landed after the position");
  EXPECT_EQ(frame_step_probe(clips().audio, 0.0).error(), "no video stream");
  EXPECT_EQ(frame_step_probe(clips().dir.file("none.mp4"), 0.0).error().rfind("open: ", 0), 0u);
}
