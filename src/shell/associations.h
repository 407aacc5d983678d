#pragma once
// The file-association groups that shell registration writes: read once per
// process from the application's embedded configuration.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hv::shell {

struct AssociationGroup {
  std::vector<std::string> ext;  // without the leading dot, in order
  std::optional<std::string> description;
  std::optional<std::string> rank;  // exactly "Alternate": offered in open-with lists only
};

// What reading the embedded configuration gave: the groups, or the reader's
// failure text.
struct AssociationReading {
  std::vector<AssociationGroup> groups;
  std::optional<std::string> error;
};

// Drops the groups without extensions, keeping the order; a failed reading
// logs "[shell] cannot read the file associations: <error>" and gives none.
std::vector<AssociationGroup> usable_groups(AssociationReading reading);

// usable_groups of `read()`, computed on the first call of the process and
// kept; later calls ignore `read`.
const std::vector<AssociationGroup>& load_file_associations(const std::function<AssociationReading()>& read);

}  // namespace hv::shell
