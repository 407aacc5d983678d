#pragma once
// One video file held open for small pictures: a keyframe seek, a forward
// decode as far as needed, scaling to at most 320 pixels wide (tone-mapping
// HDR material) and JPEG encoding. Used by one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "src/media/av/status.h"

namespace hv::thumbs {

using media::Status;

enum class ToneMapMode : uint8_t { pq = 0, hlg = 1, dolby_vision = 2, none = 255 };

struct ThumbPicture {
  double time = 0;   // frame time in seconds, 0 when the picture had none
  std::string jpeg;  // JFIF file
};

class ThumbDecoder {
 public:
  // media_decoder_open
  static Result<std::unique_ptr<ThumbDecoder>> open(const std::string& path);
  ~ThumbDecoder();
  ThumbDecoder(const ThumbDecoder&) = delete;
  ThumbDecoder& operator=(const ThumbDecoder&) = delete;

  // True when a new picture is current, false at the end of the stream.
  Result<bool> decode_next_frame();
  // Keyframe seek to t (stream seconds) with a decoder flush.
  Status seek(double t);
  // The exact picture at t.
  Result<ThumbPicture> decode_frame_at(double t);
  // A storyboard picture for slot time a with slot interval b.
  Result<ThumbPicture> decode_slot_frame(double a, double b);
  // The current picture as packed RGB24 at the thumbnail size.
  Result<std::string> scale_current_frame();
  Result<std::string> encode_thumb_jpeg();

  uint32_t thumb_width() const { return thumb_width_; }
  uint32_t thumb_height() const { return thumb_height_; }
  ToneMapMode tone_map() const { return tone_map_; }
  std::optional<double> frame_time() const { return frame_time_; }
  bool has_picture() const { return has_picture_; }
  bool at_end() const { return at_end_; }
  bool sparse_keyframes() const { return sparse_keyframes_; }
  double start() const { return start_; }

  struct Av;

 private:
  ThumbDecoder();
  void forward_decode(double t);

  std::unique_ptr<Av> av_;
  double time_base_ = 0;
  double start_ = 0;
  std::optional<double> frame_time_;
  bool has_picture_ = false;
  bool at_end_ = false;
  bool sparse_keyframes_ = false;
  // While decoding forward to a time: pictures shown before it that no
  // other picture refers to are left undecoded.
  std::optional<double> skip_before_;
  uint32_t thumb_width_ = 2;
  uint32_t thumb_height_ = 2;
  ToneMapMode tone_map_ = ToneMapMode::none;
};

// Thumbnail size for a coded size and sample aspect ratio: at most 320 wide,
// even, in the display aspect.
struct ThumbSize {
  uint32_t width, height;
};
ThumbSize thumb_size_for(int width, int height, int sar_num, int sar_den);

}  // namespace hv::thumbs
