#pragma once
// Record reading for the state file over the shared JSON document: records
// come as objects (any key order, unknown keys skipped, repeats refused) or
// as arrays of their field values in order.
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/doc.h"

namespace hv::dht::state_json {

using hv::json::View;

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string kind_text(View v);
[[noreturn]] void type_error(View v, std::string_view expected);

class Record {
 public:
  // `array_text` is e.g. "struct BucketTree with 3 elements".
  Record(View v, std::string_view name, std::initializer_list<const char*> fields,
         std::string_view array_text);
  View required(std::size_t i) const;
  // Absent or null: false.
  bool optional(std::size_t i, View& out) const;

 private:
  std::vector<const char*> fields_;
  std::vector<View> slots_;
  std::vector<bool> present_;
};

std::uint64_t as_uint(View v, std::uint64_t max, std::string_view expected);
std::string_view as_string(View v, std::string_view expected);
// Checks the kind; iterate with v.elements().
View as_array(View v, std::string_view expected);

}  // namespace hv::dht::state_json
