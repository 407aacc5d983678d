#pragma once
// Command bodies of frame stepping: the shared step slot and the commands
// that drive the step engine, plus the probe that measures what stepping
// backward at a position would cost. Every body here blocks (file reading and
// decoding) except step_exit; the dispatcher runs them as blocking jobs.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/records/playback.h"
#include "src/step/engine/step_engine.h"

namespace hv::step {

// The process-wide frame-step state: a shared handle to one mutex-guarded
// slot holding no session or one. Copies share the slot.
class StepState {
 public:
  struct Shared {
    std::mutex mutex;
    StepSlot slot;
  };
  StepState() : shared_(std::make_shared<Shared>()) {}
  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

// step_enter {path, pos}: raw StepFrameBytes.
Result<std::string> step_enter(const StepState& state, const std::string& path, double pos);
// step_prewarm {path, pos}: opens and positions the session; null on success.
Status step_prewarm(const StepState& state, const std::string& path, double pos);
// step_move {delta}: raw StepFrameBytes; "no step session" before any open.
Result<std::string> step_move(const StepState& state, int32_t delta);
// step_exit: empties the ring, keeps the session open; always null.
void step_exit(const StepState& state);

// start, next, prev, longest, ram: the record the interface receives.
using StepProbe = hv::records::StepProbe;

// frame_step_probe {path, pos}: reads packets only, decodes nothing.
Result<StepProbe> frame_step_probe(const std::string& path, double pos);

// Total physical memory in bytes; 0 when it cannot be read.
uint64_t total_physical_memory();

}  // namespace hv::step
