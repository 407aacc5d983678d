#pragma once
// The system's default playback device, polled by a background thread and
// told to the page whenever it changes.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace hv::audio_outputs {

struct AudioOutput {
  std::string id;    // the sound server's name for the device
  std::string name;  // its description; the id when it has none
  bool operator==(const AudioOutput&) const = default;
};

// Process-wide: none until the first poll and while there is no default
// playback device.
std::optional<AudioOutput> current_audio_output();

// Stores `now`; answers whether that is a change (always on the first poll).
bool record_audio_output(const std::optional<AudioOutput>& now, bool first);

// null, or {"id":…,"name":…} in that order.
std::string audio_output_json(const std::optional<AudioOutput>& out);

// One connection to the sound server, reused between polls.
class DefaultOutputReader {
 public:
  // `server` as libpulse takes it ("unix:/path"); none for the user's own.
  explicit DefaultOutputReader(std::optional<std::string> server = std::nullopt);
  ~DefaultOutputReader();
  DefaultOutputReader(const DefaultOutputReader&) = delete;
  DefaultOutputReader& operator=(const DefaultOutputReader&) = delete;

  struct Reading {
    bool ok = false;  // false: the server could not be reached
    std::optional<AudioOutput> device;
    std::string error;
  };
  Reading read();

 private:
  struct Impl;
  Impl* impl_;
};

struct WatcherOptions {
  std::optional<std::string> server;
  std::chrono::milliseconds interval{1500};
  std::function<void(const std::string& json)> emit;
  // Ends the loop when it answers true (tests); the program's watcher never
  // stops.
  std::function<bool()> stop;
};

// The loop of the "audio-output" thread. It ends at once, reporting
// nothing, when the first poll finds no sound server.
void audio_output_watcher(const WatcherOptions& options);

// Starts the thread; a thread that cannot start is logged and start-up goes
// on. The emitter is called from the watcher thread.
void start_audio_output_watcher(std::function<void(const std::string& json)> emit);

}  // namespace hv::audio_outputs
