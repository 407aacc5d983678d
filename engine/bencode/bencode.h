#pragma once
// Bencoding: the value tree of torrent files and peer extension messages,
// and the tokens under it that DHT datagrams are read and written with.
// Decoding is strict about syntax and bounded in depth and item count, since
// every input comes from outside.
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

// How strict a reader is about numbers. Canonical input has no leading zeros
// and no negative zero, and every integer fits in 64 bits; lenient input may
// have leading zeros and negative zero, and an integer it only skips may have
// any length, as some DHT nodes write them.
enum class Syntax { Canonical, Lenient };

// Reads bencoded input one token at a time, for formats that put their own
// record rules (which keys, which types, repeats) on top. Every failure is a
// DecodeError at the offset where it happened.
class Reader {
 public:
  enum class Token { Integer, String, List, Dict, End, Other, Eof };

  explicit Reader(std::string_view in, Syntax syntax = Syntax::Canonical) : in_(in), syntax_(syntax) {}

  // What comes next, without reading it.
  Token next() const;
  std::size_t pos() const { return pos_; }
  bool at_eof() const { return pos_ >= in_.size(); }
  std::string_view input() const { return in_; }

  // Each reads one token of its kind and fails on any other.
  std::string_view string();
  std::int64_t integer();
  // The text between 'i' and 'e' as it stands, for callers with their own
  // number rules.
  std::string_view integer_text();
  // Enters a list or a dictionary.
  void enter();
  // True, having read it, when the list or dictionary ends here.
  bool end();

  // Reads one value of any type, checking its syntax but not the order or
  // uniqueness of its keys. It and what it holds may nest `levels` deep: a
  // plain value takes one level, each list or dictionary around it another.
  void skip(std::size_t levels);

  [[noreturn]] void fail(const char* what) const;

 private:
  char peek() const;
  std::int64_t number(char end, bool bounded);

  std::string_view in_;
  Syntax syntax_;
  std::size_t pos_ = 0;
};

// Writes bencoded tokens; the caller writes dictionary members in sorted key
// order.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t v);
  Writer& list() { return put('l'); }
  Writer& dict() { return put('d'); }
  Writer& end() { return put('e'); }

 private:
  Writer& put(char c) {
    out_ += c;
    return *this;
  }
  std::string& out_;
};

}  // namespace hv::bencode
