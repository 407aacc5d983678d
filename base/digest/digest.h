#pragma once
// SHA-256 as 64 lower-case hexadecimal digits, whole or fed in pieces.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace hv::digest {

std::string sha256_hex(std::string_view data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* data, std::size_t n);
  std::string hex();  // once

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace hv::digest
