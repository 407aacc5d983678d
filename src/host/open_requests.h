#pragma once
#include <string>
#include <vector>

namespace hv::host {

// The files and the start-in-fullscreen request waiting for the interface,
// as the pages take them; the program's start-up keeps them.
class OpenRequests {
 public:
  virtual ~OpenRequests() = default;
  // The first launch's files once, then what later launches left.
  virtual std::vector<std::string> take_pending_files() = 0;
  virtual bool take_fullscreen_request() = 0;
  // The page is ready: what waits is announced.
  virtual void open_file_ready() = 0;
};

}  // namespace hv::host
