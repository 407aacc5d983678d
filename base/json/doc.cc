#include "base/json/doc.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json/walk.h"

namespace hv::json {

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
  Tok t{};
  t.kind = Kind::Null;
  toks_.push_back(t);
}

struct DocBuilder {
  Doc doc;
  DocBuilder() { doc.toks_.clear(); }
  std::vector<std::uint32_t> open;  // indices of the containers not yet closed
  bool too_large = false;

  Doc::Tok& push(Kind k) {
    if (!open.empty()) {
      Doc::Tok& parent = doc.toks_[open.back()];
      if (parent.kind == Kind::Array) ++parent.count;
    }
    Doc::Tok t{};
    t.kind = k;
    doc.toks_.push_back(t);
    if (doc.toks_.size() >= std::numeric_limits<std::uint32_t>::max()) too_large = true;
    return doc.toks_.back();
  }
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
    open.push_back(static_cast<std::uint32_t>(doc.toks_.size() - 1));
  }
  void end() {
    doc.toks_[open.back()].end = static_cast<std::uint32_t>(doc.toks_.size());
    open.pop_back();
  }
  void begin_array() { start(Kind::Array); }
  void begin_object() { start(Kind::Object); }
  void end_array() { end(); }
  void end_object() { end(); }
};

namespace {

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
  Sax sax;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                      nlohmann::json::input_format_t::json, true, false);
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

Doc Doc::from_value(const nlohmann::json& value) {
  DocBuilder b;
  walk(value, b);
  return std::move(b.doc);
}

}  // namespace hv::json
