#pragma once
// Test media made with the ffmpeg tool in a per-test temporary folder.
// Numbered clips carry their frame number N in the picture: three vertical
// bands whose grey levels are 16 + 14 * d for the hexadecimal digits d of N,
// lowest digit on the left.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace hv::testmedia {

// Runs `ffmpeg -y -v error <args>`; true on exit status 0.
bool run_ffmpeg(const std::string& args);

struct ClipSpec {
  int width = 160;
  int height = 120;
  double fps = 25;
  double seconds = 12;
  int gop = 250;
  // setpts expression in ticks of 1/fps (N = frame number) for variable
  // frame rate; empty for constant rate.
  std::string pts_expr;
  std::string extra;  // further output options
};

// A numbered H.264 clip (with B-frames) as described above.
bool make_numbered_clip(const std::string& out, const ClipSpec& spec);

// A 40 s 1920x1080 H.264 clip at 25 fps with a keyframe every 250 frames,
// made once in the temporary folder and reused by later benchmark runs.
std::string bench_clip_1080p_gop250();

// Frame number read back from a picture: `px` points at packed pixels with
// `channels` bytes each (3 RGB or 4 RGBA), rows of `stride` bytes.
int read_frame_number(const uint8_t* px, int width, int height, int channels, size_t stride);

}  // namespace hv::testmedia
