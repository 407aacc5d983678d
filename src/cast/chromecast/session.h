#pragma once
// The Chromecast sender session: one task per connected receiver that
// launches the media receiver application, loads media, controls playback and
// volume, keeps the heartbeat and writes what it learns into its status cell.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "src/cast/status/status.h"
#include "src/records/cast.h"

namespace hv::cast {

struct Load {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> hls;  // the HLS segment format
  std::string content_type;
  double position = 0;
};
struct Play {};
struct Pause {};
struct Seek {
  double position = 0;
};
struct SetVolume {
  double level = 0;
};
struct SetMuted {
  bool muted = false;
};
struct Stop {};
using CastCommand = std::variant<Load, Play, Pause, Seek, SetVolume, SetMuted, Stop>;

// The unbounded queue from the commands to one session. Senders are counted:
// when the last one goes, the session ends at its next wait.
class CommandQueue {
 public:
  // Set by the session before it waits; called after every change.
  void set_waker(std::function<void()> wake);
  bool push(CastCommand c);  // false once the session has ended
  struct Closed {};
  std::optional<std::variant<CastCommand, Closed>> try_pop();
  void end();  // the session is gone
  bool ended() const;
  void add_sender();
  void drop_sender();

 private:
  mutable std::mutex mu_;
  std::deque<CastCommand> items_;
  std::function<void()> wake_;
  int senders_ = 0;
  bool senders_gone_ = false;
  bool ended_ = false;
};

// A sending end; copies count as senders of their own.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandQueue> q);
  CommandSender(const CommandSender& o);
  CommandSender& operator=(const CommandSender&) = delete;
  ~CommandSender();
  bool send(CastCommand c) const { return q_->push(std::move(c)); }
  const std::shared_ptr<CommandQueue>& queue() const { return q_; }

 private:
  std::shared_ptr<CommandQueue> q_;
};

// Spawns the session task on a strand of its own and returns at once; the
// task ends by itself (it is never aborted).
void cast_session_spawn(hv::records::CastDeviceInfo device, std::shared_ptr<CastStatus> status,
                        std::shared_ptr<CommandQueue> commands);

// The LOAD payload for a request id and application session.
std::string cast_load_payload(const Load& load, std::uint64_t request_id, const std::string& session_id);

// Receiver text made safe for one log line: control characters escaped.
std::string log_safe(std::string_view text);

}  // namespace hv::cast
