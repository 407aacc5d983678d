#pragma once
// A small JSON document for reading the state file: objects keep their
// members in order with repeats, so the record readers can refuse duplicate
// keys; values nested past a depth bound are not built.
#include <cstdint>
#include <initializer_list>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::dht::json {

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Value {
  enum Kind { Null, Bool, Int, Uint, Float, String, Array, Object, TooDeep } kind = Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Reads one JSON document to the end of the stream. Values nested deeper
// than `max_depth` become TooDeep placeholders (fine under skipped keys, an
// error where a record expects something).
Value parse(std::istream& in, int max_depth = 24);
Value parse(std::string_view text, int max_depth = 24);

std::string kind_text(const Value& v);
[[noreturn]] void type_error(const Value& v, std::string_view expected);

// A record read from either an object (keys in any order, unknown keys
// skipped, duplicates refused) or an array of its field values in order.
class Record {
 public:
  // `fields` lists every field; `array_text` is e.g. "struct BucketTree with 3 elements".
  Record(const Value& v, std::string_view name, std::initializer_list<const char*> fields,
         std::string_view array_text);
  const Value& required(std::size_t i) const;
  // Absent or null gives nullptr.
  const Value* optional(std::size_t i) const;

 private:
  std::vector<const char*> fields_;
  std::vector<const Value*> slots_;
};

std::uint64_t as_uint(const Value& v, std::uint64_t max, std::string_view expected);
const std::string& as_string(const Value& v, std::string_view expected);
const std::vector<Value>& as_array(const Value& v, std::string_view expected);

}  // namespace hv::dht::json
