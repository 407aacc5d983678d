// Compact JSON writer: no blanks, members in the order they are written,
// integers and doubles in their fixed layouts, a fixed set of escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/result.h"

namespace hv::json {

// Layouts shared by the writer and by the failure texts of the readers.
void append_double(std::string& out, double x);  // NaN and infinities: null
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// A quoted JSON string. Invalid UTF-8 sequences become U+FFFD.
void append_string(std::string& out, std::string_view s);

inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

class Writer {
 public:
  Writer() { out_.reserve(128); }

  void null() { sep(); out_ += "null"; }
  void boolean(bool v) { sep(); out_ += v ? "true" : "false"; }
  void u64(std::uint64_t v) { sep(); append_u64(out_, v); }
  void i64(std::int64_t v) { sep(); append_i64(out_, v); }
  void f64(double v) { sep(); append_double(out_, v); }
  void string(std::string_view s) { sep(); append_string(out_, s); }
  // A path's bytes; text that is not valid UTF-8 makes the whole write fail.
  void path(std::string_view native);
  // Already written JSON text, taken as one value.
  void raw(std::string_view json) { sep(); out_ += json; }

  void begin_object() { sep(); out_ += '{'; comma_ = false; }
  void end_object() { out_ += '}'; comma_ = true; }
  void begin_array() { sep(); out_ += '['; comma_ = false; }
  void end_array() { out_ += ']'; comma_ = true; }
  void key(std::string_view k) {
    sep();
    append_string(out_, k);
    out_ += ':';
    comma_ = false;
  }

  template <class T>
  void value(const T& v);  // codec.h
  template <class T>
  void member(std::string_view k, const T& v) {
    key(k);
    value(v);
  }

  // The first failure wins; the text is discarded by finish().
  void fail(std::string_view reason) {
    if (error_.empty()) error_ = reason;
  }
  bool failed() const { return !error_.empty(); }
  const std::string& text() const { return out_; }
  Result<std::string> finish() &&;

 private:
  void sep() {
    if (comma_) out_ += ',';
    comma_ = true;
  }
  std::string out_;
  std::string error_;
  bool comma_ = false;
};

// What a command answers when its result cannot be written.
std::string json_error_text(std::string_view reason);

}  // namespace hv::json
