#pragma once
// The public keys this build trusts for releases and announcements, as given
// when it was configured (the HV_UPDATE_KEY and HV_ANNOUNCE_KEY options).
// They sit alone in one small library: a test build links the same program
// with keys of its own by compiling only this again.
#include <string_view>

namespace hv::release_keys {

// Base64 of the release signing key's two-line public-key file; empty when
// the build has none.
std::string_view update_key();
// The announcement feed's Ed25519 public keys in Base64, comma-separated;
// empty when the build has none.
std::string_view announce_keys();

}  // namespace hv::release_keys
