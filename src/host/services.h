#pragma once
// The managed service objects: created once at start, in a fixed order, and
// reached by the commands through the registry for the life of the process.
// Their behaviour comes with their own areas; here they hold what they hold
// at creation.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "src/host/open_requests.h"
#include "src/step/frame/frame_step.h"
#include "src/thumbs/service/thumb_service.h"

namespace hv::host {

// The frame-step slot and the thumbnail session with its worker counters
// belong to their areas.
using StepState = hv::step::StepState;
using ThumbState = hv::thumbs::ThumbState;

// The torrent service; its state, lock and session come with the torrent
// area, made on the first torrent command.
}  // namespace hv::host
namespace hv::torrent {
class TorrentService;
}
namespace hv::host {
struct TorrentService {
  std::once_flag made;
  std::shared_ptr<hv::torrent::TorrentService> service;
};

struct CastSession;
}  // namespace hv::host
namespace hv::cast {
struct MediaServerHandle;
struct PrepareChild;
struct CastDiscovery;
}  // namespace hv::cast
namespace hv::host {
struct CastService {
  std::mutex mutex;
  std::shared_ptr<CastSession> session;  // absent
  std::shared_ptr<hv::cast::MediaServerHandle> media_server;  // under `mutex`; none: not running
  std::shared_ptr<hv::cast::CastDiscovery> discovery;          // under `mutex`; none: stopped
  // The ffmpeg of the preparation running now; its own lock, held only to
  // store or take the child.
  std::mutex prepare_mutex;
  std::shared_ptr<hv::cast::PrepareChild> prepare_job;
};

struct DlnaSession;
struct DlnaDiscovery;
struct DlnaService {
  std::mutex mutex;
  std::shared_ptr<DlnaSession> session;      // absent
  std::shared_ptr<DlnaDiscovery> discovery;  // present while discovery runs
};

// Managed objects keyed by type; registering a type twice is a programming
// error and stops the process.
class ServiceRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> object) {
    add(typeid(T), std::static_pointer_cast<void>(std::move(object)));
  }
  template <typename T>
  T* get() const {
    auto it = objects_.find(typeid(T));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  const std::vector<std::type_index>& order() const { return order_; }

 private:
  void add(std::type_index type, std::shared_ptr<void> object);
  std::map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

// Creates and registers the six objects in their order.
// `thumb_dirs` is where the thumbnail and poster caches live.
void register_services(ServiceRegistry& registry, std::shared_ptr<OpenRequests> pending,
                       hv::thumbs::CacheDirs thumb_dirs = {});

}  // namespace hv::host
