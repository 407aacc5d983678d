// How each C++ type is read from and written as JSON, and the failure texts
// of the readers. Records declare their Codec with HV_JSON_RECORD_CODEC
// (base/json/record.h holds the machinery their sources use).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/doc.h"
#include "base/json/result.h"
#include "base/json/writer.h"

namespace hv::json {

// Codec<T> has: static bool read(View, T&, std::string& failure) and
// static void write(Writer&, const T&). A type may have only one of them.
template <class T>
struct Codec;

// ---- failure texts ----
// What was found, as the failure texts name it: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string found_text(View v);
// invalid type: {found}, expected {expected}
std::string invalid_type(View found, std::string_view expected);
// invalid value: {found}, expected {expected}
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_value(View found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// invalid length {n}, expected {expected}
std::string invalid_length(std::size_t n, std::string_view expected);
inline constexpr std::string_view kFewerElements = "fewer elements in array";
// unknown variant `{name}`, expected one of `a`, `b`, `c`
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t n);

// ---- scalars ----
template <class I>
struct IntName;
template <> struct IntName<std::uint8_t> { static constexpr std::string_view v = "u8"; };
template <> struct IntName<std::uint16_t> { static constexpr std::string_view v = "u16"; };
template <> struct IntName<std::uint32_t> { static constexpr std::string_view v = "u32"; };
template <> struct IntName<std::uint64_t> { static constexpr std::string_view v = "u64"; };
template <> struct IntName<std::int8_t> { static constexpr std::string_view v = "i8"; };
template <> struct IntName<std::int16_t> { static constexpr std::string_view v = "i16"; };
template <> struct IntName<std::int32_t> { static constexpr std::string_view v = "i32"; };
template <> struct IntName<std::int64_t> { static constexpr std::string_view v = "i64"; };

// integer `{v}`
std::string integer_text(std::uint64_t v);
std::string integer_text(std::int64_t v);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static constexpr std::string_view expecting = IntName<I>::v;
  static bool read(View v, I& out, std::string& err) {
    if (v.kind() == Kind::U64) {
      std::uint64_t u = v.u64();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(u);
        return true;
      }
      err = invalid_value(integer_text(u), expecting);
      return false;
    }
    if (v.kind() == Kind::I64) {
      std::int64_t i = v.i64();
      bool fits;
      if constexpr (std::is_signed_v<I>) {
        fits = i >= std::numeric_limits<I>::min() && i <= std::numeric_limits<I>::max();
      } else {
        fits = i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<I>::max();
      }
      if (fits) {
        out = static_cast<I>(i);
        return true;
      }
      err = invalid_value(integer_text(i), expecting);
      return false;
    }
    err = invalid_type(v, expecting);
    return false;
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
};

template <>
struct Codec<bool> {
  static bool read(View v, bool& out, std::string& err) {
    if (v.kind() == Kind::Bool) {
      out = v.boolean();
      return true;
    }
    err = invalid_type(v, "a boolean");
    return false;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
  static bool read(View v, double& out, std::string& err) {
    switch (v.kind()) {
      case Kind::F64: out = v.f64(); return true;
      case Kind::U64: out = static_cast<double>(v.u64()); return true;
      case Kind::I64: out = static_cast<double>(v.i64()); return true;
      default: err = invalid_type(v, "f64"); return false;
    }
  }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
  static bool read(View v, std::string& out, std::string& err) {
    if (v.kind() == Kind::String) {
      out.assign(v.str());
      return true;
    }
    err = invalid_type(v, "a string");
    return false;
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<std::string_view> {
  static void write(Writer& w, std::string_view v) { w.string(v); }
};

// A path is written as a string and fails the write when it is not UTF-8.
template <>
struct Codec<std::filesystem::path> {
  static bool read(View v, std::filesystem::path& out, std::string& err) {
    if (v.kind() == Kind::String) {
      out = std::filesystem::path(std::string(v.str()));
      return true;
    }
    err = invalid_type(v, "path string");
    return false;
  }
  static void write(Writer& w, const std::filesystem::path& v) { w.path(v.native()); }
};

// JSON text written by someone else, taken as one value.
struct Raw {
  std::string text = "null";
  // Compact form of a free-form value: object keys in ascending byte order.
  static Raw from(const nlohmann::json& value);
  friend bool operator==(const Raw&, const Raw&) = default;
};
template <>
struct Codec<Raw> {
  static void write(Writer& w, const Raw& v) { w.raw(v.text); }
};

// Free-form values: written with object keys in ascending byte order.
template <>
struct Codec<nlohmann::json> {
  static bool read(View v, nlohmann::json& out, std::string& err);
  static void write(Writer& w, const nlohmann::json& v);
};

// ---- containers ----
template <class T>
concept Readable = requires(View v, T& t, std::string& e) { Codec<T>::read(v, t, e); };
template <class T>
concept Writable = requires(Writer& w, const T& t) { Codec<T>::write(w, t); };

template <class T>
struct Codec<std::optional<T>> {
  static bool read(View v, std::optional<T>& out, std::string& err)
    requires Readable<T>
  {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(v, inner, err)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v)
    requires Writable<T>
  {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(View v, std::vector<T>& out, std::string& err)
    requires Readable<T>
  {
    if (v.kind() != Kind::Array) {
      err = invalid_type(v, "a sequence");
      return false;
    }
    out.clear();
    out.reserve(v.size());
    for (View e : v.elements()) {
      T item{};
      if (!Codec<T>::read(e, item, err)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v)
    requires Writable<T>
  {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// Fixed-length lists such as [start, end] pairs.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static bool read(View v, std::array<T, N>& out, std::string& err)
    requires Readable<T>
  {
    if (v.kind() != Kind::Array) {
      err = invalid_type(v, "an array of length " + std::to_string(N));
      return false;
    }
    if (v.size() != N) {
      err = invalid_length(v.size(), "an array of length " + std::to_string(N));
      return false;
    }
    std::size_t i = 0;
    for (View e : v.elements()) {
      if (!Codec<T>::read(e, out[i++], err)) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::array<T, N>& v)
    requires Writable<T>
  {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A map from text; a key met twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(View v, std::map<std::string, T>& out, std::string& err)
    requires Readable<T>
  {
    if (v.kind() != Kind::Object) {
      err = invalid_type(v, "a map");
      return false;
    }
    out.clear();
    for (auto m : v.members()) {
      T item{};
      if (!Codec<T>::read(m.value, item, err)) return false;
      out.insert_or_assign(std::string(m.key), std::move(item));
    }
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T>& v)
    requires Writable<T>
  {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

template <class T>
void Writer::value(const T& v) {
  Codec<T>::write(*this, v);
}

// ---- entry points ----
template <class T>
Result<T> read_view(View v) {
  T out{};
  std::string err;
  if (!Codec<T>::read(v, out, err)) return Failure{std::move(err)};
  return out;
}

// Members visited in ascending key order, as the parsed value holds them.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  Doc d = Doc::from_value(value);
  return read_view<T>(d.root());
}

// Members visited in text order; a member named twice is reported.
template <class T>
Result<T> from_text(std::string_view text) {
  Result<Doc> d = Doc::parse(text);
  if (!d) return Failure{d.error()};
  return read_view<T>(d->root());
}

// Compact text, or the write failure (a path that is not UTF-8).
template <class T>
Result<std::string> to_json(const T& v) {
  Writer w;
  w.value(v);
  return std::move(w).finish();
}

// For values that hold no path and so cannot fail.
template <class T>
std::string to_json_text(const T& v) {
  Writer w;
  w.value(v);
  return w.text();
}

}  // namespace hv::json

// Declares the codec of a record (or other type) whose reader and writer are
// defined in a source file.
#define HV_JSON_CODEC(Type)                                                       \
  template <>                                                                     \
  struct hv::json::Codec<Type> {                                                  \
    static bool read(::hv::json::View v, Type& out, std::string& err);            \
    static void write(::hv::json::Writer& w, const Type& v);                      \
  }
#define HV_JSON_WRITE_CODEC(Type)                    \
  template <>                                        \
  struct hv::json::Codec<Type> {                     \
    static void write(::hv::json::Writer& w, const Type& v); \
  }
#define HV_JSON_READ_CODEC(Type)                                               \
  template <>                                                                  \
  struct hv::json::Codec<Type> {                                               \
    static bool read(::hv::json::View v, Type& out, std::string& err);         \
  }
