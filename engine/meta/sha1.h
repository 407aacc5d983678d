#pragma once
// SHA-1 through OpenSSL's libcrypto.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hv::engine {

using Sha1Digest = std::array<std::uint8_t, 20>;

class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  // Starts a new digest, reusing the context.
  void reset();
  void update(const void* data, std::size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Sha1Digest finish();

 private:
  void* ctx_;
};

Sha1Digest sha1(std::string_view data);

}  // namespace hv::engine
