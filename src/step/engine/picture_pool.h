#pragma once
// Buffers for the step decoder's pictures. FFmpeg's own pool zero-fills each
// new buffer while the decoder sets a picture up, a step its frame threads
// take one at a time; a backward step keeps about ninety 1080p pictures, so
// that filling came in the way of every one of them. These come from anonymous
// mappings of several pictures each, which the kernel hands out zeroed, and
// are not filled again; a mapping whose pictures are all freed is kept,
// lazily freed, for the next pool, so only earlier pictures can show through
// a damaged picture.
#include <cstddef>
#include <cstdint>
#include <mutex>

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;

namespace hv::step {

class PicturePool {
 public:
  PicturePool() = default;
  ~PicturePool();
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;

  // Makes `ctx` take its pictures from this pool; call before opening it.
  // The pool must outlive the context; pictures may outlive both.
  void attach(AVCodecContext* ctx);
  // Lets the buffers go as their pictures are freed (until then the pool
  // keeps every returned buffer for the next picture).
  void release();

  // Pictures handed out since the pool was made.
  uint64_t handed_out() const;
  // Bytes of picture memory kept, across all pools, for pools to come.
  static uint64_t kept_bytes();

 private:
  static int get_buffer(AVCodecContext* ctx, AVFrame* frame, int flags);
  bool fill(AVCodecContext* ctx, AVFrame* frame);

  mutable std::mutex mutex_;  // the decoder's frame threads ask at once
  AVBufferPool* pool_ = nullptr;
  int format_ = -1;
  int width_ = 0;
  int height_ = 0;
  int linesize_[4] = {};
  size_t offset_[4] = {};
  int planes_ = 0;
  uint64_t handed_out_ = 0;
};

}  // namespace hv::step
