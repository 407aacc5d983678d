/*
 * Fills the registry of shared service objects, whose shared pointers keep them alive as long as
 * the registry.
 */
#include "src/host/services.h"

#include <cstdio>
#include <cstdlib>

namespace hv::host {

void ServiceRegistry::add(std::type_index type, std::shared_ptr<void> object) {
  // Checked before either container changes, so a type never appears twice in order_.
  if (objects_.count(type) != 0) {
    std::fprintf(stderr, "[startup] managed type registered twice: %s\n", type.name());
    std::abort();
  }
  objects_.emplace(type, std::move(object));
  // The map sorts by type, so the registration order is kept here.
  order_.push_back(type);
}

void register_services(ServiceRegistry& registry, std::shared_ptr<OpenRequests> pending,
                       hv::thumbs::CacheDirs thumb_dirs) {
  registry.manage(std::make_shared<StepState>());
  registry.manage(std::make_shared<ThumbState>(std::move(thumb_dirs)));
  // Stored under the interface type: a lookup by the concrete class returns null.
  registry.manage<OpenRequests>(std::move(pending));
  registry.manage(std::make_shared<TorrentService>());
  registry.manage(std::make_shared<CastService>());
  registry.manage(std::make_shared<DlnaService>());
}

}  // namespace hv::host
