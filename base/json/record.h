// Readers and writers of records described by their field list. Included by
// the sources that define record codecs, not by record headers.
//
//   constexpr auto kDef = hv::json::record<HlsPlan>("HlsPlan",
//       hv::json::field<&HlsPlan::audio>("audio"),
//       hv::json::defaulted<&HlsPlan::frame_rate>("frameRate"), ...);
//   HV_JSON_DEFINE_CODEC(HlsPlan, kDef)
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/codec.h"

namespace hv::json {

enum class Presence : unsigned char {
  Required,   // must be there
  Optional,   // null or absent: not given; in the array form it must be there
  Defaulted,  // absent takes the default, in both forms
};

struct FieldDef {
  std::string_view name;
  Presence presence;
  bool (*read)(View, void* record, std::string& err);
  void (*write)(Writer&, const void* record);
};

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using record = R;
  using type = T;
};

template <class>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <auto M>
struct FieldOps {
  using R = typename MemberOf<decltype(M)>::record;
  using T = typename MemberOf<decltype(M)>::type;
  static bool read(View v, void* r, std::string& err) {
    if constexpr (Readable<T>) {
      return Codec<T>::read(v, static_cast<R*>(r)->*M, err);
    } else {
      return false;
    }
  }
  static void write(Writer& w, const void* r) {
    if constexpr (Writable<T>) {
      Codec<T>::write(w, static_cast<const R*>(r)->*M);
    }
  }
};

// Required, or Optional when the member is a std::optional.
template <auto M>
constexpr FieldDef field(std::string_view name) {
  using T = typename FieldOps<M>::T;
  return {name, kIsOptional<T> ? Presence::Optional : Presence::Required, &FieldOps<M>::read,
          &FieldOps<M>::write};
}

// Absent takes the member's initial value.
template <auto M>
constexpr FieldDef defaulted(std::string_view name) {
  return {name, Presence::Defaulted, &FieldOps<M>::read, &FieldOps<M>::write};
}

template <class R, std::size_t N>
struct RecordDef {
  std::string_view name;  // "HlsPlan": expecting text "struct HlsPlan"
  std::array<FieldDef, N> fields;
};

template <class R, class... F>
constexpr RecordDef<R, sizeof...(F)> record(std::string_view name, F... fields) {
  return {name, {fields...}};
}

// "struct {name}" and "struct {name} with {n} element(s)".
std::string expecting_struct(std::string_view name);
std::string positional_text(std::string_view prefix, std::size_t n);

bool read_fields(std::string_view name, const FieldDef* fields, std::size_t n, View v, void* out,
                 std::string& err);
bool read_object_fields(const FieldDef* fields, std::size_t n, View v, void* out,
                        std::string& err);
bool read_array_fields(std::string_view name, const FieldDef* fields, std::size_t n, View v,
                       void* out, std::string& err);
void write_fields(const FieldDef* fields, std::size_t n, Writer& w, const void* in);
// The members alone, for a record written as another's members plus its own.
void write_members(const FieldDef* fields, std::size_t n, Writer& w, const void* in);

template <class R, std::size_t N>
bool read_record(const RecordDef<R, N>& def, View v, R& out, std::string& err) {
  return read_fields(def.name, def.fields.data(), N, v, &out, err);
}

template <class R, std::size_t N>
void write_record(const RecordDef<R, N>& def, Writer& w, const R& in) {
  write_fields(def.fields.data(), N, w, &in);
}

}  // namespace hv::json

#define HV_JSON_DEFINE_CODEC(Type, def)                                              \
  bool hv::json::Codec<Type>::read(::hv::json::View v, Type& out, std::string& err) { \
    return ::hv::json::read_record(def, v, out, err);                                \
  }                                                                                  \
  void hv::json::Codec<Type>::write(::hv::json::Writer& w, const Type& v) {          \
    ::hv::json::write_record(def, w, v);                                             \
  }
#define HV_JSON_DEFINE_WRITE_CODEC(Type, def)                               \
  void hv::json::Codec<Type>::write(::hv::json::Writer& w, const Type& v) { \
    ::hv::json::write_record(def, w, v);                                    \
  }
#define HV_JSON_DEFINE_READ_CODEC(Type, def)                                         \
  bool hv::json::Codec<Type>::read(::hv::json::View v, Type& out, std::string& err) { \
    return ::hv::json::read_record(def, v, out, err);                                \
  }
