/*
 * Turns JSON into a flat list of tokens in document order, with all string bytes gathered in one
 * shared buffer that tokens point into by offset and length. Text goes first through a strict
 * hand-written scanner; whatever that declines is read again from the start by the nlohmann SAX
 * parser, which gives the final answer or the failure text. An already parsed value is walked
 * instead. All three routes fill the same builder, which must see balanced start and end calls and
 * a key before each object value.
 */
#include "base/json/doc.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/walk.h"

namespace hv::json {

// Linear search that returns the first match, so {"a":1,"a":2} gives 1 for "a". When nothing
// matches, out is left as it was.
bool View::find(std::string_view key, View& out) const {
  for (Member m : members()) {
    if (m.key == key) {
      out = m.value;
      return true;
    }
  }
  return false;
}

// Appends tokens in document order; used by the SAX reader and by the walk
// over a parsed value, so both give the same token list.
Doc::Doc() {
  // A default document is one null token rather than an empty list, so it reads as JSON null.
  Tok t{};
  t.kind = Kind::Null;
  toks_.push_back(t);
}

// A container token carries its number of elements or members in count and, in end, the index just
// past its last descendant, which lets a reader skip it whole. For {"a":[1,2]} the tokens are
// object, "a", array, 1, 2: the object has count 1 and end 5, the array count 2 and end 5.
struct DocBuilder {
  Doc doc;
  // Removes the null token of a default Doc; otherwise it would stay at index 0, ahead of the real
  // root.
  DocBuilder() { doc.toks_.clear(); }
  std::vector<std::uint32_t> open;  // indices of the containers not yet closed
  bool too_large = false;

  // Counts the new token in an enclosing array only, since object members are counted when their
  // key arrives. The returned reference holds until the next token is appended, which may move the
  // list.
  Doc::Tok& push(Kind k) {
    if (!open.empty()) {
      Doc::Tok& parent = doc.toks_[open.back()];
      if (parent.kind == Kind::Array) ++parent.count;
    }
    Doc::Tok t{};
    t.kind = k;
    doc.toks_.push_back(t);
    // Token indices are stored in 32 bits, so the list must stay below that range.
    if (doc.toks_.size() >= std::numeric_limits<std::uint32_t>::max()) too_large = true;
    return doc.toks_.back();
  }
  // Copies s to the end of the shared buffer and records its place in t. When the offsets would no
  // longer fit in 32 bits, nothing is copied and t keeps its zeroed range; the SAX callbacks see
  // too_large and stop the parse.
  void add_chars(Doc::Tok& t, std::string_view s) {
    if (doc.chars_.size() + s.size() >= std::numeric_limits<std::uint32_t>::max()) {
      too_large = true;
      return;
    }
    t.off = static_cast<std::uint32_t>(doc.chars_.size());
    t.count = static_cast<std::uint32_t>(s.size());
    doc.chars_.append(s);
  }
  void null() { push(Kind::Null); }
  void boolean(bool v) { push(Kind::Bool).b = v; }
  void u64(std::uint64_t v) { push(Kind::U64).u = v; }
  void i64(std::int64_t v) { push(Kind::I64).i = v; }
  void f64(double v) { push(Kind::F64).f = v; }
  void string(std::string_view s) {
    Doc::Tok& t = push(Kind::String);
    add_chars(t, s);
  }
  // Needs an open object. The member is counted here, once per key even if the name repeats, and
  // the key is appended without push because it is not a value of its own.
  void key(std::string_view s) {
    Doc::Tok& parent = doc.toks_[open.back()];
    ++parent.count;
    Doc::Tok t{};
    t.kind = Kind::String;
    doc.toks_.push_back(t);
    add_chars(doc.toks_.back(), s);
  }
  void start(Kind k) {
    push(k);
    // An index is kept, not a pointer, because toks_ may reallocate as it grows.
    open.push_back(static_cast<std::uint32_t>(doc.toks_.size() - 1));
  }
  void end() {
    // Written only now because the number of descendants is not known when the container opens.
    doc.toks_[open.back()].end = static_cast<std::uint32_t>(doc.toks_.size());
    open.pop_back();
  }
  void begin_array() { start(Kind::Array); }
  void begin_object() { start(Kind::Object); }
  void end_array() { end(); }
  void end_object() { end(); }

  bool scan(std::string_view text);
  bool scan_string(const char*& p, const char* e, std::uint32_t tok);
  bool scan_number(const char*& p, const char* e);
};

namespace {

// Some byte of the eight is a quote, a backslash, a control character or
// not ASCII.
inline bool special8(const char* p) {
  // memcpy allows any alignment, and byte order is irrelevant because the result only says whether
  // some byte matched.
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const std::uint64_t q = x ^ (ones * '"'), bs = x ^ (ones * '\\');
  // Subtracting sets the high bit of a byte that was too small: a quote gives q = 0 and 0 - 1 =
  // 0xFF, a newline gives 0x0A - 0x20 = 0xEA. The ~ terms drop bytes whose high bit was set
  // already, and the bare x catches non-ASCII. A borrow can mark a neighbouring byte wrongly, but
  // only after a real match, so the yes or no stays exact.
  return (((q - ones) & ~q) | ((bs - ones) & ~bs) | ((x - ones * 0x20) & ~x) | x) & highs;
}

inline void skip_ws(const char*& p, const char* e) {
  while (p != e && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of the well-formed UTF-8 sequence at p, 0 when it is not one.
inline int utf8_len(const char* p, const char* e) {
  const auto c = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
  const auto cont = [&](std::ptrdiff_t i) { return (c(i) & 0xC0) == 0x80; };
  const std::ptrdiff_t left = e - p;
  // Read without a length check, so p must be before e. An ASCII byte also ends in 0, which is why
  // the caller handles those first.
  const unsigned char b = c(0);
  // Leads 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes: C1 BF
  // would be U+007F.
  if (b >= 0xC2 && b <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (b == 0xE0 && c(1) < 0xA0) return 0;  // overlong
    if (b == 0xED && c(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && c(1) < 0x90) return 0;  // overlong
    if (b == 0xF4 && c(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// Reads exactly four hex digits, so "00e9" gives 0xE9. On a bad digit p has already moved, and
// callers must give up.
inline bool hex4(const char*& p, const char* e, std::uint32_t& out) {
  if (e - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p++;
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    out = out << 4 | d;
  }
  return true;
}

// Expects a code point up to U+10FFFF that is not a surrogate, as scan_string ensures. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The string at p (on its opening quote) into chars_, for token tok.
bool DocBuilder::scan_string(const char*& p, const char* e, std::uint32_t tok) {
  std::string& out = doc.chars_;
  const std::size_t off = out.size();
  // Plain bytes are copied in runs: run marks the first byte not yet in out, and the run is
  // flushed at each escape and at the closing quote.
  const char* run = ++p;
  for (;;) {
    while (e - p >= 8 && !special8(p)) p += 8;
    if (p == e) return false;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out.append(run, p);
      ++p;
      Doc::Tok& t = doc.toks_[tok];
      t.off = static_cast<std::uint32_t>(off);
      // The length is that of the unescaped text, so it can be less than the distance p has moved.
      t.count = static_cast<std::uint32_t>(out.size() - off);
      return true;
    }
    if (c == '\\') {
      out.append(run, p);
      if (++p == e) return false;
      switch (*p++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(p, e, cp)) return false;
          // A low surrogate must not come first; it is only valid as the second half of a pair.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (e - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            p += 2;
            if (!hex4(p, e, lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
      // The next run begins after the escape, so the escape's own characters are never copied.
      run = p;
    } else if (c < 0x20) {
      return false;
    } else if (c < 0x80) {
      // Reached when fewer than eight bytes are left or a special byte lies within the next eight.
      ++p;
    } else {
      const int n = utf8_len(p, e);
      if (n == 0) return false;
      p += n;
    }
  }
}

// Integers of up to 18 digits (19 unsigned) and doubles in range; longer
// integers, which may need the library's turn to a double, are left to it.
bool DocBuilder::scan_number(const char*& p, const char* e) {
  const char* s = p;
  const bool neg = *p == '-';
  if (neg) ++p;
  if (p == e) return false;
  if (*p == '0') {
    // A leading zero ends the integer part, so in 012 the 1 is left over and the After state of
    // scan refuses it.
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p != e && is_digit(*p)) ++p;
  } else {
    return false;
  }
  const char* int_end = p;
  bool real = false;
  if (p != e && *p == '.') {
    ++p;
    if (p == e || !is_digit(*p)) return false;
    while (p != e && is_digit(*p)) ++p;
    real = true;
  }
  if (p != e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != e && (*p == '+' || *p == '-')) ++p;
    if (p == e || !is_digit(*p)) return false;
    while (p != e && is_digit(*p)) ++p;
    real = true;
  }
  if (real) {
    double d;
    const auto r = std::from_chars(s, p, d);
    // A value outside double's range, such as 1e400, is declined here and left to the library.
    if (r.ec != std::errc{} || r.ptr != p) return false;
    f64(d);
    return true;
  }
  const char* digits = s + (neg ? 1 : 0);
  // These digit counts cannot overflow: 18 nines fit in int64_t and 19 nines in uint64_t. The 20
  // digits of 18446744073709551615 would fit too, but go to the library.
  if (int_end - digits > (neg ? 18 : 19)) return false;
  std::uint64_t v = 0;
  for (const char* q = digits; q != int_end; ++q) v = v * 10 + static_cast<std::uint64_t>(*q - '0');
  if (neg) {
    // The sign alone picks the kind: 5 becomes U64, -5 becomes I64, and -0 becomes an I64 zero.
    i64(-static_cast<std::int64_t>(v));
  } else {
    u64(v);
  }
  return true;
}

// Strict JSON text straight into tokens, for text the library's reader would
// take. False on anything else, and on forms left to the library (a byte
// order mark, long integers, numbers out of range): its reader then gives
// the answer or the failure text.
bool DocBuilder::scan(std::string_view text) {
  // Each token takes at least one byte of text, so below this size token indices and string
  // offsets all fit in 32 bits.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max() / 2) return false;
  // Unescaping never lengthens a string; tokens are a guess.
  doc.chars_.reserve(text.size());
  doc.toks_.reserve(text.size() / 10 + 4);
  const char* p = text.data();
  const char* const e = p + text.size();
  // The state says what may come next: a value, a member's key, or what follows a finished value.
  // Nesting lives in the open list instead of in recursion, so deep input uses heap and not stack.
  enum class Want { Value, Key, After } want = Want::Value;
  skip_ws(p, e);
  for (;;) {
    if (want == Want::Value) {
      if (p == e) return false;
      switch (*p) {
        case '{':
          start(Kind::Object);
          ++p;
          skip_ws(p, e);
          if (p != e && *p == '}') {
            ++p;
            end();
            want = Want::After;
          } else {
            want = Want::Key;
          }
          continue;
        case '[':
          start(Kind::Array);
          ++p;
          skip_ws(p, e);
          // An empty array is accepted only right after its bracket. In [1,] the ] arrives where a
          // value is wanted, reaches scan_number and fails.
          if (p != e && *p == ']') {
            ++p;
            end();
            want = Want::After;
          }
          continue;
        case '"':
          push(Kind::String);
          if (!scan_string(p, e, static_cast<std::uint32_t>(doc.toks_.size() - 1))) return false;
          break;
        case 't':
          if (e - p < 4 || std::memcmp(p, "true", 4) != 0) return false;
          boolean(true);
          p += 4;
          break;
        case 'f':
          if (e - p < 5 || std::memcmp(p, "false", 5) != 0) return false;
          boolean(false);
          p += 5;
          break;
        case 'n':
          if (e - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
          null();
          p += 4;
          break;
        default:
          if (!scan_number(p, e)) return false;
      }
      want = Want::After;
    } else if (want == Want::Key) {
      if (p == e || *p != '"') return false;
      // Does the work of key(), but lets scan_string unescape straight into chars_ without a
      // temporary string.
      ++doc.toks_[open.back()].count;
      Doc::Tok t{};
      t.kind = Kind::String;
      doc.toks_.push_back(t);
      if (!scan_string(p, e, static_cast<std::uint32_t>(doc.toks_.size() - 1))) return false;
      skip_ws(p, e);
      if (p == e || *p != ':') return false;
      ++p;
      skip_ws(p, e);
      want = Want::Value;
    } else {
      skip_ws(p, e);
      // With no container open the root is complete, and anything but whitespace after it makes
      // the scan fail.
      if (open.empty()) return p == e;
      if (p == e) return false;
      const bool object = doc.toks_[open.back()].kind == Kind::Object;
      if (*p == ',') {
        ++p;
        skip_ws(p, e);
        want = object ? Want::Key : Want::Value;
      } else if (*p == (object ? '}' : ']')) {
        ++p;
        // want stays After, because the closed container is itself a finished value of its parent.
        end();
      } else {
        return false;
      }
    }
  }
}

namespace {

// Passes the library's parse events to the builder. Returning false stops the parser, which is how
// an oversized document ends early.
struct Sax {
  DocBuilder b;
  std::string error;

  bool null() { b.null(); return !b.too_large; }
  bool boolean(bool v) { b.boolean(v); return !b.too_large; }
  bool number_integer(std::int64_t v) { b.i64(v); return !b.too_large; }
  bool number_unsigned(std::uint64_t v) { b.u64(v); return !b.too_large; }
  bool number_float(double v, const std::string&) { b.f64(v); return !b.too_large; }
  bool string(std::string& s) { b.string(s); return !b.too_large; }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { b.start(Kind::Object); return !b.too_large; }
  bool key(std::string& s) { b.key(s); return !b.too_large; }
  bool end_object() { b.end(); return true; }
  bool start_array(std::size_t) { b.start(Kind::Array); return !b.too_large; }
  bool end_array() { b.end(); return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view w = ex.what();
    if (auto p = w.find("] "); p != std::string_view::npos && !w.empty() && w[0] == '[') {
      w.remove_prefix(p + 2);
    }
    error = std::string(w);
    return false;
  }
};

}  // namespace

Result<Doc> Doc::parse(std::string_view text) {
  {
    // A declined scan may leave half a document behind, so this builder is dropped and the second
    // reading starts with a fresh one.
    DocBuilder b;
    if (b.scan(text)) return std::move(b.doc);
  }
  Sax sax;
  // The two flags ask for the whole input to be consumed and for comments to be refused.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                      nlohmann::json::input_format_t::json, true, false);
  // Tested before ok, because a callback that stops for size leaves no error text and would be
  // reported as invalid JSON.
  if (sax.b.too_large) return Failure{"JSON text too large"};
  if (!ok) return Failure{sax.error.empty() ? std::string("invalid JSON text") : sax.error};
  // The lexer takes a NUL byte for the end of the input, so a value followed
  // by a NUL and more text would pass. Inside a string a raw NUL is refused,
  // and before the value it ends the input too early: any NUL left is after
  // the value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < nul; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Failure{"trailing characters at line " + std::to_string(line) + " column " + std::to_string(column)};
  }
  return std::move(sax.b.doc);
}

// No text is produced or parsed on the way. The value holds each object key once, so repeated
// members cannot occur here as they can after parse.
Doc Doc::from_value(const nlohmann::json& value) {
  DocBuilder b;
  walk(value, b);
  return std::move(b.doc);
}

}  // namespace hv::json
