// Seek-bar previews on a 1080p H.264 file with a 250-frame keyframe interval:
// an uncached exact preview at 37 s beside
// `ffmpeg -ss 37 -i FILE -frames:v 1 -vf scale=320:-2`, both timed the same
// way, as a whole process from its start (ours is this program run again
// with "--one"), and each checked for its picture; then the round trip of
// a storyboard slot already in memory, in-process.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/figures.h"
#include "src/thumbs/service/thumb_service.h"
#include "tests/support/media/media_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
// The timed child: one uncached exact preview, then exit; 0 when it came.
int one_preview(const std::string& file) {
  hv::thumbs::ThumbState state;
  auto r = hv::thumbs::thumb_get(state, file, 37.0, true);
  if (!r.ok() || r->empty()) {
    std::fprintf(stderr, "thumb_get: %s\n", r.ok() ? "empty picture" : r.error().c_str());
    return 1;
  }
  return 0;
}

bool run_ok(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--one") return one_preview(argv[2]);
  const int runs = 5;
  const std::string file = hv::testmedia::bench_clip_1080p_gop250();
  if (file.empty()) {
    std::fprintf(stderr, "could not make the 1080p clip with ffmpeg\n");
    return 1;
  }
  hv::test::TempDir dir;

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string out = dir.file("out.jpg");
  std::vector<double> ours, theirs, cached;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!run_ok("\"" + self + "\" --one \"" + file + "\"")) return 1;
    ours.push_back(ms_since(t0));

    std::filesystem::remove(out);
    t0 = Clock::now();
    const bool ok = run_ok("ffmpeg -nostdin -v error -y -ss 37 -i \"" + file + "\" -frames:v 1 -vf scale=320:-2 \"" +
                           out + "\"");
    theirs.push_back(ms_since(t0));
    if (!ok || !std::filesystem::exists(out) || std::filesystem::file_size(out) == 0) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }

    hv::thumbs::ThumbState state;
    if (!hv::thumbs::thumb_get(state, file, 37.0, false).ok()) return 1;  // fills the slot
    t0 = Clock::now();
    auto r = hv::thumbs::thumb_get(state, file, 37.0, false);
    cached.push_back(ms_since(t0));
    if (!r.ok() || r->empty()) return 1;
  }
  std::printf("exact preview at 37 s, 1080p H.264, GOP 250; ms, whole process from its start\n");
  hv::bench::print_header();
  hv::bench::print_row("thumb_get vs ffmpeg -ss 37", ours, theirs);
  hv::bench::print_alone("cached slot round trip", cached);
  return 0;
}
