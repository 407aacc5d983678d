#pragma once
// Bencoding: the value tree of torrent files, peer extension messages and
// DHT datagrams. Decoding is strict about syntax and bounded in depth and
// item count, since every input comes from outside.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace hv::bencode {

class Value;
using List = std::vector<Value>;
// Members in input order; keys are unique.
using Dict = std::vector<std::pair<std::string, Value>>;

class DecodeError : public std::runtime_error {
 public:
  DecodeError(const std::string& what, std::size_t offset);
  // Byte offset in the input where decoding failed.
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

struct Limits {
  std::size_t max_depth = 64;         // nesting of lists and dictionaries
  std::size_t max_items = 1u << 20;   // values in the whole input
};

class Value {
 public:
  enum class Type { Integer, String, List, Dict };

  Value() : v_(std::int64_t{0}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Dict d) : v_(std::move(d)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_int() const { return type() == Type::Integer; }
  bool is_string() const { return type() == Type::String; }
  bool is_list() const { return type() == Type::List; }
  bool is_dict() const { return type() == Type::Dict; }

  // Typed access: null when the value is of another type.
  const std::int64_t* int_if() const { return std::get_if<std::int64_t>(&v_); }
  const std::string* string_if() const { return std::get_if<std::string>(&v_); }
  const List* list_if() const { return std::get_if<List>(&v_); }
  const Dict* dict_if() const { return std::get_if<Dict>(&v_); }
  std::string* string_if() { return std::get_if<std::string>(&v_); }
  List* list_if() { return std::get_if<List>(&v_); }
  Dict* dict_if() { return std::get_if<Dict>(&v_); }

  // Dictionary member lookup: null when this is not a dictionary or the key
  // is absent, or (for the typed forms) when the member has another type.
  const Value* find(std::string_view key) const;
  std::optional<std::int64_t> get_int(std::string_view key) const;
  const std::string* get_string(std::string_view key) const;
  const List* get_list(std::string_view key) const;
  const Dict* get_dict(std::string_view key) const;

  // The exact input bytes this value was decoded from (empty for values
  // built in code). Points into the decoded buffer: valid while it lives.
  std::string_view raw() const { return raw_; }

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  friend class Decoder;
  std::variant<std::int64_t, std::string, List, Dict> v_;
  std::string_view raw_;
};

// Decodes exactly one value that spans the whole input.
Value decode(std::string_view input, const Limits& limits = {});

// Decodes one value at the start of the input; `consumed` receives its
// length (messages may carry raw bytes after the dictionary).
Value decode_prefix(std::string_view input, std::size_t& consumed, const Limits& limits = {});

// Canonical encoding: dictionary keys are written in sorted byte order.
std::string encode(const Value& value);
void encode_to(std::string& out, const Value& value);

}  // namespace hv::bencode
