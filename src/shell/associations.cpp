/*
 * Filters the file-association groups and keeps the first result for the whole process.
 */
#include "src/shell/associations.h"

#include <mutex>

#include "base/log/log.h"

namespace hv::shell {

std::vector<AssociationGroup> usable_groups(AssociationReading reading) {
  if (reading.error) {
    hv::log::line("shell", "cannot read the file associations: " + *reading.error);
    return {};
  }
  std::vector<AssociationGroup> out;
  for (auto& g : reading.groups)
    if (!g.ext.empty()) out.push_back(std::move(g));
  return out;
}

const std::vector<AssociationGroup>& load_file_associations(const std::function<AssociationReading()>& read) {
  static std::once_flag once;
  static std::vector<AssociationGroup> groups;
  // Concurrent first callers wait here for one reading. A reading that reports an error is kept as
  // an empty list and not retried.
  std::call_once(once, [&] { groups = usable_groups(read()); });
  return groups;
}

}  // namespace hv::shell
