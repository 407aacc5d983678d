/*
 * Builds test video by shelling out to ffmpeg and reads frame numbers back from decoded pictures.
 * The numbered clip's filter paints each frame's number as three grey base-16 digits, and the
 * reader inverts that formula, so band layout and grey step must change in both together. Both
 * clip makers go through one command runner and fail when it does.
 */
#include "tests/support/media/media_fixture.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sys/wait.h>

namespace hv::testmedia {

bool run_ffmpeg(const std::string& args) {
  std::string cmd = "ffmpeg -nostdin -y -v error -threads 2 " + args;
  int rc = std::system(cmd.c_str());
  // A shell that could not be started (-1) or died from a signal counts as failure too.
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

bool make_numbered_clip(const std::string& out, const ClipSpec& s) {
  std::string vf =
      "geq=lum='16+14*mod(floor(N/pow(16\\,floor(3*X/W)))\\,16)':cb=128:cr=128";
  if (!s.pts_expr.empty()) vf += ",setpts='" + s.pts_expr + "'";
  vf += ",format=yuv420p";
  const int frames = static_cast<int>(std::lround(s.fps * s.seconds));
  std::string args = "-f lavfi -i \"nullsrc=s=" + std::to_string(s.width) + "x" +
                     std::to_string(s.height) + ":r=" + std::to_string(s.fps) + "\" -vf \"" + vf +
                     "\" -frames:v " + std::to_string(frames) +
                     " -c:v libx264 -preset veryfast -bf 2 -qp 8 -g " + std::to_string(s.gop) +
                     " -keyint_min " + std::to_string(s.gop) + " -sc_threshold 0";
  // Keeps the timestamps setpts made, with no frames duplicated or dropped to even out the rate.
  if (!s.pts_expr.empty()) args += " -fps_mode passthrough";
  args += " " + s.extra + " \"" + out + "\"";
  return run_ffmpeg(args);
}

std::string bench_clip_1080p_gop250() {
  auto path = std::filesystem::temp_directory_path() / "hv-bench-1080p-gop250.mp4";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return path.string();
  // Each maker writes its own part, so runs side by side do not collide.
  auto part = path.string() + "." + std::to_string(::getpid()) + ".part.mp4";
  if (!run_ffmpeg("-f lavfi -i testsrc2=s=1920x1080:r=25:d=40 -c:v libx264 -preset veryfast "
                  "-g 250 -keyint_min 250 -sc_threshold 0 -pix_fmt yuv420p \"" + part + "\"")) {
    return {};
  }
  // Renaming within one folder is atomic, so the existence check above never meets a half-written
  // clip.
  std::filesystem::rename(part, path, ec);
  return ec ? std::string() : path.string();
}

int read_frame_number(const uint8_t* px, int width, int height, int channels, size_t stride) {
  auto level = [&](int x) {
    // Average a small patch to ride over coding noise.
    double sum = 0;
    int n = 0;
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        const uint8_t* p = px + static_cast<size_t>(height / 2 + dy) * stride +
                           static_cast<size_t>(x + dx) * channels;
        // Grey has equal channels, so green alone will do. The patch needs a picture of at least
        // 13x5 pixels.
        sum += p[1];
        ++n;
      }
    }
    // RGB from limited-range luma: v = (Y - 16) * 255 / 219.
    double y = sum / n * 219.0 / 255.0;
    return static_cast<int>(std::lround(y / 14.0));
  };
  // Frame 300 has luma 184, 44 and 30, giving 12 + 16 * 2 + 256 * 1. Numbers wrap at 4096.
  return level(width / 6) + 16 * level(width / 2) + 256 * level(5 * width / 6);
}

}  // namespace hv::testmedia
