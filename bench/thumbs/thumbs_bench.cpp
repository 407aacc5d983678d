// Seek-bar previews on a 1080p H.264 file with a 250-frame keyframe interval:
// an uncached exact preview at 37 s beside
// `ffmpeg -ss 37 -i FILE -frames:v 1 -vf scale=320:-2`, and the round trip of
// a storyboard slot already in memory, in the same run.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/thumbs/service/thumb_service.h"
#include "tests/support/media/media_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int runs = 5;
  const std::string file = hv::testmedia::bench_clip_1080p_gop250();
  if (file.empty()) {
    std::fprintf(stderr, "could not make the 1080p clip with ffmpeg\n");
    return 1;
  }
  hv::test::TempDir dir;

  std::vector<double> ours, theirs, cached;
  for (int i = 0; i < runs; ++i) {
    // A fresh state each time: the file is opened and nothing is cached.
    hv::thumbs::ThumbState state;
    auto t0 = Clock::now();
    auto r = hv::thumbs::thumb_get(state, file, 37.0, true);
    ours.push_back(ms_since(t0));
    if (!r.ok()) {
      std::fprintf(stderr, "thumb_get: %s\n", r.error().c_str());
      return 1;
    }
    if (!hv::thumbs::thumb_get(state, file, 37.0, false).ok()) return 1;  // fills the slot
    t0 = Clock::now();
    r = hv::thumbs::thumb_get(state, file, 37.0, false);
    cached.push_back(ms_since(t0));

    const std::string cmd = "ffmpeg -nostdin -v error -y -ss 37 -i \"" + file +
                            "\" -frames:v 1 -vf scale=320:-2 \"" + dir.file("out.jpg") + "\"";
    t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    theirs.push_back(ms_since(t0));
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
  }
  const double a = median(ours), b = median(theirs), c = median(cached);
  std::printf("exact preview at 37 s, 1080p H.264, GOP 250 (median of %d)\n", runs);
  std::printf("  halvane thumb_get exact:  %9.2f ms\n", a);
  std::printf("  ffmpeg -ss 37 scale=320:  %9.2f ms\n", b);
  std::printf("  ratio ffmpeg / halvane:   %9.2f\n", b / a);
  std::printf("  cached slot round trip:   %9.3f ms\n", c);
  return 0;
}
