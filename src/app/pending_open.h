#pragma once
// Files and the start-in-fullscreen request waiting for the interface.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/host/process_args.h"
#include "src/host/open_requests.h"

namespace hv::app {

class PendingOpen : public hv::host::OpenRequests {
 public:
  // What the interface is told when something waits (halvane://open-file).
  using Announce = std::function<void()>;
  // The first launch's own arguments (program path first) and folder, read
  // when the command line is first handed out.
  using ProcessArgs = hv::host::ProcessArgs;
  using ReadProcessArgs = std::function<ProcessArgs()>;

  PendingOpen(bool fullscreen, Announce announce, ReadProcessArgs read_args);

  // First call: the first launch's files, then what waits; later: what waits.
  std::vector<std::string> take_pending_files() override;
  bool take_fullscreen_request() override;
  void open_file_ready() override;

  // The two steps of a later launch.
  void append_pending_files(std::vector<std::string> files);
  void request_fullscreen();

  // A copy of what waits, without taking it.
  std::vector<std::string> peek_files() const;
  bool fullscreen_waiting() const { return fullscreen_.load(); }
  bool ready() const { return ready_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> files_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> command_line_taken_{false};
  std::atomic<bool> fullscreen_;
  Announce announce_;
  ReadProcessArgs read_args_;
};

using hv::host::take_launch_magnet;

}  // namespace hv::app
