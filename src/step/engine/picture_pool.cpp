#include "src/step/engine/picture_pool.h"

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "src/media/av/av_util.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace hv::step {

namespace {

constexpr size_t kPicturesPerSlab = 8;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Huge pages where the kernel has them: a backward step writes a few hundred
// MiB of fresh pictures, and taking them 4 KiB at a time costs a fault each.
constexpr size_t kHugePage = size_t{2} << 20;

// Mappings whose pictures were all freed, kept for the next pool instead of
// unmapped: pages the kernel has to find and clear again cost more than the
// decoding of the pictures written into them (on a virtual machine that hands
// freed memory back to its host, several times more). They are kept lazily
// freed, so the kernel takes their pages whenever it needs them, and only
// ever held pictures, so no other memory of the process can show through a
// damaged picture. Bounded by the pixels a ring may hold.
class SlabCache {
 public:
  static SlabCache& get() {
    static auto* cache = new SlabCache;  // never destroyed: pictures may be freed at exit
    return *cache;
  }
  // The last kept mapping of at least `bytes` and not much more, or null:
  // the last given back is the likeliest to have kept its pages.
  uint8_t* take(size_t bytes, size_t& size) {
    std::lock_guard lock(mutex_);
    for (size_t i = kept_.size(); i-- > 0;) {
      if (kept_[i].second < bytes || kept_[i].second > bytes + bytes / 2) continue;
      uint8_t* base = kept_[i].first;
      size = kept_[i].second;
      held_ -= size;
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
      return base;
    }
    return nullptr;
  }
  size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void give(uint8_t* base, size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (held_ + size <= kKeep && madvise(base, size, MADV_FREE) == 0) {
        kept_.emplace_back(base, size);
        held_ += size;
        return;
      }
    }
    munmap(base, size);
  }

 private:
  static constexpr size_t kKeep = 734'003'200;
  std::mutex mutex_;
  std::vector<std::pair<uint8_t*, size_t>> kept_;
  size_t held_ = 0;
};

// One mapping cut into pictures; given back when its last picture is freed.
struct Slab {
  uint8_t* base = nullptr;
  size_t size = 0;
  std::atomic<size_t> refs{1};  // the carving side holds one

  void drop() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      SlabCache::get().give(base, size);
      delete this;
    }
  }
};

Slab* map_slab(size_t bytes) {
  bytes = round_up(bytes, kHugePage);
  size_t size = bytes;
  uint8_t* base = SlabCache::get().take(bytes, size);
  if (!base) {
    void* p = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // Trimmed to a huge page's alignment on both sides.
    auto* raw = static_cast<uint8_t*>(p);
    base = reinterpret_cast<uint8_t*>(round_up(reinterpret_cast<uintptr_t>(raw), kHugePage));
    if (base > raw) munmap(raw, static_cast<size_t>(base - raw));
    munmap(base + bytes, static_cast<size_t>(raw + kHugePage - base));
    madvise(base, bytes, MADV_HUGEPAGE);
  }
  auto* s = new Slab;
  s->base = base;
  s->size = size;
  return s;
}

// The opaque side of one AVBufferPool: carves pictures of one size.
struct Carver {
  size_t block = 0;
  Slab* slab = nullptr;
  size_t used = 0;

  static void free_block(void* opaque, uint8_t*) { static_cast<Slab*>(opaque)->drop(); }

  // Called under the AVBufferPool's own lock.
  static AVBufferRef* alloc(void* opaque, size_t size) {
    auto* c = static_cast<Carver*>(opaque);
    if (size != c->block) return nullptr;
    if (!c->slab || c->used + size > c->slab->size) {
      Slab* s = map_slab(size * kPicturesPerSlab);
      if (!s) return nullptr;
      if (c->slab) c->slab->drop();
      c->slab = s;
      c->used = 0;
    }
    uint8_t* at = c->slab->base + c->used;
    c->slab->refs.fetch_add(1, std::memory_order_relaxed);
    AVBufferRef* ref = av_buffer_create(at, size, free_block, c->slab, 0);
    if (!ref) {
      c->slab->drop();
      return nullptr;
    }
    c->used += size;
    return ref;
  }

  static void pool_free(void* opaque) {
    auto* c = static_cast<Carver*>(opaque);
    if (c->slab) c->slab->drop();
    delete c;
  }
};

bool poolable(const AVCodecContext* ctx, const AVFrame* f) {
  if (ctx->codec_type != AVMEDIA_TYPE_VIDEO || !(ctx->codec->capabilities & AV_CODEC_CAP_DR1)) return false;
  if (f->format != ctx->pix_fmt || f->width <= 0 || f->height <= 0) return false;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  return d && !(d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM));
}

}  // namespace

PicturePool::~PicturePool() { release(); }

void PicturePool::attach(AVCodecContext* ctx) {
  ctx->opaque = this;
  ctx->get_buffer2 = &PicturePool::get_buffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
  // Older libavcodec otherwise hands the callback to one thread at a time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ctx->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
}

void PicturePool::release() {
  std::lock_guard lock(mutex_);
  if (pool_) av_buffer_pool_uninit(&pool_);  // freed once its last picture returns
  format_ = -1;
}

uint64_t PicturePool::kept_bytes() { return SlabCache::get().held(); }

uint64_t PicturePool::handed_out() const {
  std::lock_guard lock(mutex_);
  return handed_out_;
}

int PicturePool::get_buffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
  auto* self = static_cast<PicturePool*>(ctx->opaque);
  if (self && poolable(ctx, frame) && self->fill(ctx, frame)) return 0;
  return avcodec_default_get_buffer2(ctx, frame, flags);
}

bool PicturePool::fill(AVCodecContext* ctx, AVFrame* frame) {
  std::lock_guard lock(mutex_);
  if (!pool_ || format_ != frame->format || width_ != frame->width || height_ != frame->height) {
    if (pool_) av_buffer_pool_uninit(&pool_);
    format_ = -1;
    const auto fmt = static_cast<AVPixelFormat>(frame->format);
    // The decoder's padding and row alignment, as FFmpeg's own pool lays them.
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &w, &h, align);
    int lines[4] = {};
    for (int tries = 0;; ++tries) {
      if (tries > 16 || av_image_fill_linesizes(lines, fmt, w) < 0) return false;
      bool aligned = true;
      for (int i = 0; i < 4; ++i) aligned = aligned && (align[i] <= 0 || lines[i] % align[i] == 0);
      if (aligned) break;
      w += w & ~(w - 1);
    }
    ptrdiff_t strides[4];
    for (int i = 0; i < 4; ++i) strides[i] = lines[i];
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, fmt, h, strides) < 0) return false;
    size_t at = 0;
    planes_ = 0;
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
      offset_[i] = at;
      linesize_[i] = lines[i];
      at += round_up(sizes[i] + 16 + 64, 64);  // room for the decoder's over-reads
      planes_ = i + 1;
    }
    auto* carver = new Carver;
    carver->block = round_up(at, 4096);
    pool_ = av_buffer_pool_init2(carver->block, carver, &Carver::alloc, &Carver::pool_free);
    if (!pool_) {
      delete carver;
      return false;
    }
    format_ = frame->format;
    width_ = frame->width;
    height_ = frame->height;
  }
  AVBufferRef* buf = av_buffer_pool_get(pool_);
  if (!buf) return false;
  frame->buf[0] = buf;
  for (int i = 0; i < planes_; ++i) {
    frame->data[i] = buf->data + offset_[i];
    frame->linesize[i] = linesize_[i];
  }
  frame->extended_data = frame->data;
  ++handed_out_;
  return true;
}

}  // namespace hv::step
