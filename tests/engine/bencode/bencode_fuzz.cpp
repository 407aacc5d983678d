#include "engine/bencode/bencode.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

// Anything that decodes re-encodes canonically, and the canonical form is a
// fixed point (dictionary keys come back sorted, so compare encodings).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    hv::bencode::Value v = hv::bencode::decode(in);
    std::string again = hv::bencode::encode(v);
    if (hv::bencode::encode(hv::bencode::decode(again)) != again) std::abort();
  } catch (const hv::bencode::DecodeError&) {
  }
  return 0;
}
