/*
 * Runs the frame-stepping commands on one shared session slot and measures the keyframe spacing
 * around a position. Each command holds the slot's mutex for its whole run, so another command
 * cannot move the session between a seek and the read of its frame. Entering or prewarming opens
 * the session that moving needs. The probe leaves the slot alone: it opens its own input and scans
 * packets.
 */
#include "src/step/frame/frame_step.h"

#include <sys/sysinfo.h>

#include "src/media/av/av_util.h"

namespace hv::step {

using namespace hv::media;

Result<std::string> step_enter(const StepState& state, const std::string& path, double pos) {
  auto& sh = state.shared();
  std::lock_guard lock(sh.mutex);
  if (auto e = step_session_open(sh.slot, path)) return hv::Failure{*e};
  if (auto e = step_goto(*sh.slot, pos)) return hv::Failure{*e};
  return step_current_frame(*sh.slot);
}

Status step_prewarm(const StepState& state, const std::string& path, double pos) {
  auto& sh = state.shared();
  std::lock_guard lock(sh.mutex);
  if (auto e = step_session_open(sh.slot, path)) return e;
  return step_goto(*sh.slot, pos);
}

Result<std::string> step_move(const StepState& state, int32_t delta) {
  auto& sh = state.shared();
  std::lock_guard lock(sh.mutex);
  if (!sh.slot) return hv::Failure{"no step session"};
  if (auto e = step_by(*sh.slot, delta)) return hv::Failure{*e};
  return step_current_frame(*sh.slot);
}

void step_exit(const StepState& state) {
  auto& sh = state.shared();
  std::lock_guard lock(sh.mutex);
  if (sh.slot) sh.slot->clear_ring();
}

uint64_t total_physical_memory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes; widening first keeps the product from wrapping where
  // unsigned long has 32 bits.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

namespace {

constexpr double kSlack = 0.0005;

struct ScanResult {
  double start = 0;
  std::optional<double> next;
};

// Seeks near x and reads forward, keeping the latest keyframe not past x until a later one ends
// the scan. With keyframes at 4 and 8 and x = 5, start is 4 and next is 8.
Result<ScanResult> keyframe_scan(AVFormatContext* input, const VideoStream& vs, AVPacket* pkt,
                                 double x) {
  int rc = keyframe_seek(input, seek_target_us(vs.start, x));
  if (rc < 0) return hv::Failure{"seek: " + av_error_text(rc)};
  std::optional<double> last_key;
  uint64_t count = 0;
  while (av_read_frame(input, pkt) >= 0) {
    const bool ours = pkt->stream_index == vs.index;
    const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    const bool key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    // Released before the skips below, so no path keeps the packet's data; the needed fields are
    // copied above.
    av_packet_unref(pkt);
    if (!ours) continue;
    ++count;
    if (ts == AV_NOPTS_VALUE) continue;
    const double t = stream_seconds(ts, vs.time_base, vs.start);
    if (key) {
      if (t <= x + kSlack) {
        last_key = t;
      } else {
        if (!last_key) return hv::Failure{"seek landed after the position"};
        return ScanResult{*last_key, t};
      }
    }
    // A start already found survives this limit, only without a next.
    if (count > 19'999 || t > x + 120) break;
  }
  if (!last_key) return hv::Failure{"no keyframe found"};
  return ScanResult{*last_key, std::nullopt};
}

}  // namespace

Result<StepProbe> frame_step_probe(const std::string& path, double pos) {
  AVFormatContext* raw = nullptr;
  std::string err = open_local_input(path, &raw);
  if (!err.empty()) return hv::Failure{err};
  InputPtr input{raw};
  VideoStream vs = find_video_stream(input.get());
  if (vs.index < 0) return hv::Failure{"no video stream"};
  PacketPtr pkt{av_packet_alloc()};

  auto first = keyframe_scan(input.get(), vs, pkt.get(), pos);
  if (!first.ok()) return hv::Failure{first.error()};
  StepProbe probe;
  probe.start = first->start;
  probe.next = first->next;
  if (probe.start > 0.01) {
    // The 1 ms step back exceeds kSlack, so the keyframe at start itself no longer qualifies.
    auto earlier = keyframe_scan(input.get(), vs, pkt.get(), probe.start - 0.001);
    if (earlier.ok() && earlier->start < probe.start - kSlack) probe.prev = earlier->start;
  }
  const double g = probe.next ? std::max(*probe.next - probe.start, 0.0) : 0.0;
  probe.longest = probe.prev ? std::max(g, probe.start - *probe.prev) : g;
  if (!(probe.longest > 0)) probe.longest = std::max(pos - probe.start, 0.0);
  probe.ram = total_physical_memory();
  return probe;
}

}  // namespace hv::step
