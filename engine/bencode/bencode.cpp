/*
 * Turns bencoded bytes into a Value tree and a Value tree back into bytes. Reader walks the input
 * with a single position and throws a DecodeError at that position on bad syntax. Decoder recurses
 * on top of it, adding the depth and item limits, the check for repeated keys and the raw byte
 * range of each value. Writer appends tokens to a caller's string, and encode_to recurses over a
 * tree with it. After enter, a list or dictionary is read by calling end before each element until
 * it answers true.
 */
#include "engine/bencode/bencode.h"

#include <algorithm>
#include <limits>

namespace hv::bencode {

DecodeError::DecodeError(const std::string& what, std::size_t offset)
    : std::runtime_error(what + " at offset " + std::to_string(offset)), offset_(offset) {}

// A linear scan, because a Dict is a vector in input order and can't be searched by halves. The
// pointer leads into that vector, so adding or removing members may leave it dangling.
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

// Decides by one byte and checks nothing behind it. A digit means a string, since a string starts
// with its length.
Reader::Token Reader::next() const {
  if (at_eof()) return Token::Eof;
  const char c = in_[pos_];
  if (c == 'i') return Token::Integer;
  if (c >= '0' && c <= '9') return Token::String;
  if (c == 'l') return Token::List;
  if (c == 'd') return Token::Dict;
  if (c == 'e') return Token::End;
  return Token::Other;
}

void Reader::fail(const char* what) const { throw DecodeError(what, pos_); }

// Failing at the end of input is what stops the loops that look for a closing byte when the input
// is cut short.
char Reader::peek() const {
  if (at_eof()) fail("unexpected end of input");
  return in_[pos_];
}

// Digits up to `end`, with an optional minus sign. An unbounded number may
// be longer than 64 bits; it is only checked, and its value is not kept.
std::int64_t Reader::number(char end, bool bounded) {
  const bool canonical = syntax_ == Syntax::Canonical;
  bool negative = false;
  if (peek() == '-') {
    if (end == ':') fail("negative length");
    negative = true;
    ++pos_;
  }
  const std::size_t first = pos_;
  std::uint64_t magnitude = 0;
  // A negative number may reach 2^63, one more than the largest positive value, so that the
  // smallest 64-bit integer can be read.
  const std::uint64_t cap = negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  bool too_long = false;
  while (peek() != end) {
    char c = peek();
    if (c < '0' || c > '9') fail("bad digit");
    // Looks back from the second digit on, so "0" alone passes while "03" fails at the 3.
    if (canonical && pos_ > first && in_[first] == '0') fail("leading zero");
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests whether magnitude * 10 + digit would pass cap without computing it, as the product
    // could wrap. With magnitude 922337203685477580 and the positive cap, digit 7 gives a bound of
    // 922337203685477580 and passes; digit 8 gives 922337203685477579 and is refused.
    if (magnitude > (cap - digit) / 10) {
      if (bounded) fail("integer out of range");
      too_long = true;
    }
    if (!too_long) magnitude = magnitude * 10 + digit;
    ++pos_;
  }
  if (pos_ == first) fail("empty integer");
  if (canonical && negative && magnitude == 0) fail("negative zero");
  ++pos_;  // end byte
  if (too_long) return 0;
  // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
  if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::string_view Reader::string() {
  if (next() != Token::String) fail("expected a string");
  const std::int64_t len = number(':', true);
  // Compares with the bytes left instead of adding len to pos_, which can't overflow. For "5:abc"
  // pos_ is 2 after the colon, 3 bytes are left, and 5 > 3 fails.
  if (static_cast<std::uint64_t>(len) > in_.size() - pos_) fail("string past end of input");
  std::string_view s = in_.substr(pos_, static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  return s;
}

std::int64_t Reader::integer() {
  if (next() != Token::Integer) fail("expected an integer");
  ++pos_;
  return number('e', true);
}

// Digits are not checked: "i-0e" gives "-0" and "ie" gives an empty view. The view points into the
// input.
std::string_view Reader::integer_text() {
  if (next() != Token::Integer) fail("expected an integer");
  const std::size_t first = ++pos_;
  while (peek() != 'e') ++pos_;
  return in_.substr(first, pos_++ - first);
}

// Reads only the opening byte and does not tell which kind it was; a caller that accepts both asks
// next first.
void Reader::enter() {
  const Token t = next();
  if (t != Token::List && t != Token::Dict) fail("expected a list or a dictionary");
  ++pos_;
}

bool Reader::end() {
  if (peek() != 'e') return false;
  ++pos_;
  return true;
}

// The levels left shrink with each recursion, which bounds the stack. With 2 levels "li1ee"
// passes, while "lli1eee" fails at the i, where none is left. Keys are read directly and take no
// level.
void Reader::skip(std::size_t levels) {
  if (levels == 0) fail("nesting too deep");
  switch (next()) {
    case Token::Integer:
      ++pos_;
      number('e', syntax_ == Syntax::Canonical);
      break;
    case Token::String:
      string();
      break;
    case Token::List:
      ++pos_;
      while (!end()) skip(levels - 1);
      break;
    case Token::Dict:
      ++pos_;
      while (!end()) {
        if (next() != Token::String) fail("dictionary key is not a string");
        string();
        skip(levels - 1);
      }
      break;
    // fail does not return, so this case can't run on into the default one.
    case Token::Eof:
      fail("unexpected end of input");
    default:
      fail("unexpected byte");
  }
}

Writer& Writer::string(std::string_view s) {
  out_ += std::to_string(s.size());
  out_ += ':';
  out_ += s;
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  out_ += 'i';
  out_ += std::to_string(v);
  out_ += 'e';
  return *this;
}

// Serves one decode: position and item count run through the whole recursion. It keeps a reference
// to the limits, which must outlive it.
class Decoder {
 public:
  Decoder(std::string_view in, const Limits& limits) : r_(in), limits_(limits) {}

  Value parse(std::size_t depth) {
    // Counted before the value is read, and keys are not counted: "d1:ai1ee" makes two items, the
    // dictionary and the integer.
    if (++items_ > limits_.max_items) r_.fail("too many values");
    const std::size_t start = r_.pos();
    Value out;
    switch (r_.next()) {
      case Reader::Token::Integer:
        out.v_ = r_.integer();
        break;
      case Reader::Token::String:
        out.v_ = std::string(r_.string());
        break;
      case Reader::Token::List: {
        // The outermost value has depth 0, so max_depth 64 admits 64 nested containers and refuses
        // the 65th at its opening byte. Plain values are not held to this limit.
        if (depth >= limits_.max_depth) r_.fail("nesting too deep");
        r_.enter();
        List list;
        while (!r_.end()) list.push_back(parse(depth + 1));
        out.v_ = std::move(list);
        break;
      }
      case Reader::Token::Dict:
        if (depth >= limits_.max_depth) r_.fail("nesting too deep");
        r_.enter();
        out.v_ = parse_dict(depth);
        break;
      case Reader::Token::Eof:
        r_.fail("unexpected end of input");
      default:
        r_.fail("unexpected byte");
    }
    // Taken once the value is fully read, so it covers prefix and closing byte: for "4:spam" raw
    // is all 6 bytes, the string only 4.
    out.raw_ = r_.input().substr(start, r_.pos() - start);
    return out;
  }

  std::size_t pos() const { return r_.pos(); }

 private:
  Dict parse_dict(std::size_t depth) {
    Dict dict;
    bool sorted = true;
    while (!r_.end()) {
      if (r_.next() != Reader::Token::String) r_.fail("dictionary key is not a string");
      std::string key(r_.string());
      // Compares with the previous key only. If every key is greater than the one before, none can
      // repeat, so sorted input skips the sort below. Equal neighbours also clear the flag.
      if (!dict.empty() && !(dict.back().first < key)) sorted = false;
      Value v = parse(depth + 1);
      dict.emplace_back(std::move(key), std::move(v));
    }
    if (!sorted) {
      // Sorts views of the keys, leaving the members in input order. Keys b, a are accepted; a, b,
      // a sort to a, a, b and the equal neighbours are found. The views point into dict, which
      // must not change while they are in use.
      std::vector<std::string_view> keys;
      keys.reserve(dict.size());
      for (const auto& member : dict) keys.push_back(member.first);
      std::sort(keys.begin(), keys.end());
      // Reported at the dictionary's closing 'e'.
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
        throw DecodeError("duplicate dictionary key", r_.pos() - 1);
    }
    return dict;
  }

  Reader r_;
  const Limits& limits_;
  std::size_t items_ = 0;
};

// consumed is set only on success; when parsing throws it keeps its old value.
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

// Nested calls append to the same string, and a Writer holds nothing but a reference to it, so the
// tokens come out in order.
void encode_to(std::string& out, const Value& value) {
  Writer w(out);
  switch (value.type()) {
    case Value::Type::Integer:
      w.integer(*value.int_if());
      break;
    case Value::Type::String:
      w.string(*value.string_if());
      break;
    case Value::Type::List:
      w.list();
      for (const Value& v : *value.list_if()) encode_to(out, v);
      w.end();
      break;
    case Value::Type::Dict: {
      const Dict& d = *value.dict_if();
      // Sorts pointers, so the value stays untouched and no member is copied. Should a tree built
      // in code repeat a key, the stable sort keeps those members in their given order.
      std::vector<const std::pair<std::string, Value>*> members;
      members.reserve(d.size());
      for (const auto& m : d) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      w.dict();
      for (const auto* m : members) {
        w.string(m->first);
        encode_to(out, m->second);
      }
      w.end();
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
