/*
 * Turns numbers, strings and paths into compact JSON text, and hands out a Writer's finished text
 * or its first failure. The append functions keep no state and add no commas, so they also serve
 * for failure texts; separators come from the Writer methods that call them.
 */
#include "base/json/writer.h"

#include "base/utf8/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace hv::json {

void append_u64(std::string& out, std::uint64_t v) {
  // 64-bit integers need at most 20 characters, sign included, so to_chars cannot run out of room
  // and its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  // Negative zero also compares equal to 0, so its sign has to come from signbit.
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, taken from the scientific form
  // "[-]d[.ddd]e[+-]xx" and laid out again.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(*p == '+' ? p + 1 : p, end, exp);

  // Plain layout from 1e-5 up to below 1e16. 1500 has digits 15 and exp 3: four whole places,
  // padded to "1500", then ".0". 0.00012 has digits 12 and exp -4: "0.", three zeros, then "12".
  if (exp >= -5 && exp < 16) {
    if (exp >= 0) {
      int whole = exp + 1;
      for (int i = 0; i < whole; ++i) out += i < n ? digits[i] : '0';
      out += '.';
      if (n > whole) {
        out.append(digits + whole, n - whole);
      } else {
        out += '0';
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, n - 1);
  }
  // The exponent is signed but not padded: 1e16 gives "1e+16" and 1e-7 gives "1e-7".
  out += 'e';
  out += exp < 0 ? '-' : '+';
  append_i64(out, exp < 0 ? -exp : exp);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_string(std::string& out, std::string_view sv) {
  auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  std::size_t n = sv.size();
  out += '"';
  // Bytes before run are already in out. Each escape first flushes the pending run, then moves run
  // past the byte it replaced.
  std::size_t run = 0;  // start of the bytes copied unchanged
  auto flush = [&](std::size_t i) { out.append(sv.data() + run, i - run); };
  for (std::size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t l = hv::utf8::sequence_length(sv, i);
      if (l) {
        i += l;
        continue;
      }
      // Replaces this one byte only; scanning resumes at the next, which may start a valid
      // sequence.
      flush(i);
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    run = ++i;
  }
  flush(n);
  out += '"';
}

void Writer::path(std::string_view native) {
  if (!hv::utf8::valid(native)) {
    // The null keeps the text well formed after a key; the recorded failure is what finish()
    // returns.
    fail(kPathNotUtf8);
    null();
    return;
  }
  string(native);
}

// Moves the text or the failure out, so the Writer is spent afterwards.
Result<std::string> Writer::finish() && {
  if (!error_.empty()) return Failure{std::move(error_)};
  return std::move(out_);
}

std::string json_error_text(std::string_view reason) {
  std::string s = "JSON error: ";
  s += reason;
  return s;
}

}  // namespace hv::json
