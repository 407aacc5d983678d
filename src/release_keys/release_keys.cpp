/*
 * Returns key text fixed by two macros when this is compiled.
 */
#include "src/release_keys/release_keys.h"

namespace hv::release_keys {

std::string_view update_key() { return HV_UPDATE_KEY; }
std::string_view announce_keys() { return HV_ANNOUNCE_BUILD_KEYS; }

}  // namespace hv::release_keys
