#include "engine/bencode/bencode.h"

#include <algorithm>
#include <limits>

namespace hv::bencode {

DecodeError::DecodeError(const std::string& what, std::size_t offset)
    : std::runtime_error(what + " at offset " + std::to_string(offset)), offset_(offset) {}

const Value* Value::find(std::string_view key) const {
  const Dict* d = dict_if();
  if (d == nullptr) return nullptr;
  for (const auto& [k, v] : *d) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<std::int64_t> Value::get_int(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || !v->is_int()) return std::nullopt;
  return *v->int_if();
}

const std::string* Value::get_string(std::string_view key) const {
  const Value* v = find(key);
  return v != nullptr ? v->string_if() : nullptr;
}

const List* Value::get_list(std::string_view key) const {
  const Value* v = find(key);
  return v != nullptr ? v->list_if() : nullptr;
}

const Dict* Value::get_dict(std::string_view key) const {
  const Value* v = find(key);
  return v != nullptr ? v->dict_if() : nullptr;
}

class Decoder {
 public:
  Decoder(std::string_view in, const Limits& limits) : in_(in), limits_(limits) {}

  Value parse(std::size_t depth) {
    if (++items_ > limits_.max_items) fail("too many values");
    const std::size_t start = pos_;
    Value out;
    char c = peek();
    if (c == 'i') {
      ++pos_;
      out.v_ = parse_int('e');
    } else if (c >= '0' && c <= '9') {
      out.v_ = std::string(parse_string());
    } else if (c == 'l' || c == 'd') {
      if (depth >= limits_.max_depth) fail("nesting too deep");
      ++pos_;
      if (c == 'l') {
        List list;
        while (peek() != 'e') list.push_back(parse(depth + 1));
        out.v_ = std::move(list);
      } else {
        out.v_ = parse_dict(depth);
      }
      ++pos_;  // 'e'
    } else {
      fail("unexpected byte");
    }
    out.raw_ = in_.substr(start, pos_ - start);
    return out;
  }

  std::size_t pos() const { return pos_; }

 private:
  [[noreturn]] void fail(const char* what) const { throw DecodeError(what, pos_); }

  char peek() const {
    if (pos_ >= in_.size()) fail("unexpected end of input");
    return in_[pos_];
  }

  // Digits up to `end`, with an optional minus sign; no leading zeros, no
  // negative zero, no overflow.
  std::int64_t parse_int(char end) {
    bool negative = false;
    if (peek() == '-') {
      if (end == ':') fail("negative length");
      negative = true;
      ++pos_;
    }
    const std::size_t first = pos_;
    std::uint64_t magnitude = 0;
    const std::uint64_t cap = negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    while (peek() != end) {
      char c = peek();
      if (c < '0' || c > '9') fail("bad digit");
      if (pos_ > first && in_[first] == '0') fail("leading zero");
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (magnitude > (cap - digit) / 10) fail("integer out of range");
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
    if (pos_ == first) fail("empty integer");
    if (negative && magnitude == 0) fail("negative zero");
    ++pos_;  // end byte
    if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
  }

  std::string_view parse_string() {
    const std::int64_t len = parse_int(':');
    if (static_cast<std::uint64_t>(len) > in_.size() - pos_) fail("string past end of input");
    std::string_view s = in_.substr(pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return s;
  }

  Dict parse_dict(std::size_t depth) {
    Dict dict;
    bool sorted = true;
    while (peek() != 'e') {
      char c = peek();
      if (c < '0' || c > '9') fail("dictionary key is not a string");
      std::string key(parse_string());
      if (!dict.empty() && !(dict.back().first < key)) sorted = false;
      Value v = parse(depth + 1);
      dict.emplace_back(std::move(key), std::move(v));
    }
    if (!sorted) {
      std::vector<std::string_view> keys;
      keys.reserve(dict.size());
      for (const auto& member : dict) keys.push_back(member.first);
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) fail("duplicate dictionary key");
    }
    return dict;
  }

  std::string_view in_;
  const Limits& limits_;
  std::size_t pos_ = 0;
  std::size_t items_ = 0;
};

Value decode_prefix(std::string_view input, std::size_t& consumed, const Limits& limits) {
  Decoder d(input, limits);
  Value v = d.parse(0);
  consumed = d.pos();
  return v;
}

Value decode(std::string_view input, const Limits& limits) {
  std::size_t consumed = 0;
  Value v = decode_prefix(input, consumed, limits);
  if (consumed != input.size()) throw DecodeError("trailing bytes", consumed);
  return v;
}

void encode_to(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::Type::Integer:
      out += 'i';
      out += std::to_string(*value.int_if());
      out += 'e';
      break;
    case Value::Type::String: {
      const std::string& s = *value.string_if();
      out += std::to_string(s.size());
      out += ':';
      out += s;
      break;
    }
    case Value::Type::List:
      out += 'l';
      for (const Value& v : *value.list_if()) encode_to(out, v);
      out += 'e';
      break;
    case Value::Type::Dict: {
      const Dict& d = *value.dict_if();
      std::vector<const std::pair<std::string, Value>*> members;
      members.reserve(d.size());
      for (const auto& m : d) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      out += 'd';
      for (const auto* m : members) {
        out += std::to_string(m->first.size());
        out += ':';
        out += m->first;
        encode_to(out, m->second);
      }
      out += 'e';
      break;
    }
  }
}

std::string encode(const Value& value) {
  std::string out;
  encode_to(out, value);
  return out;
}

}  // namespace hv::bencode
