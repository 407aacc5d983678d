/*
 * Turns JSON values into typed fields and reports a mismatch as a ReadError that tells what was
 * found and what was expected. A Record sorts an object's or array's values into slots numbered by
 * the field list, and the caller then fetches them by index with required or optional. The values
 * go on to as_uint, as_string or as_array, which check the kind. Failures of kind end in
 * type_error, which words them through kind_text.
 */
#include "engine/dht/state_json.h"

namespace hv::dht::state_json {

using hv::json::Kind;

// Strings are cut to 64 bytes, so a huge value in the file can't blow up the error message.
std::string kind_text(View v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::I64: return "integer `" + std::to_string(v.i64()) + "`";
    case Kind::U64: return "integer `" + std::to_string(v.u64()) + "`";
    case Kind::F64: return "floating point `" + std::to_string(v.f64()) + "`";
    case Kind::String: return "string \"" + std::string(v.str().substr(0, 64)) + "\"";
    case Kind::Array: return "sequence";
    default: return "map";
  }
}

// Does not return; as_uint relies on this, as it has no return after its last call.
void type_error(View v, std::string_view expected) {
  throw ReadError("invalid type: " + kind_text(v) + ", expected " + std::string(expected));
}

// Keeps the field name pointers without copying the text, so the names must outlive the Record, as
// string literals do. A missing field is no error here, only once required asks for it.
Record::Record(View v, std::string_view name, std::initializer_list<const char*> fields,
               std::string_view array_text)
    : fields_(fields), slots_(fields.size()), present_(fields.size(), false) {
  if (v.kind() == Kind::Object) {
    for (auto m : v.members()) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (m.key == fields_[i]) {
          // A repeat of a listed field is refused even if the caller never reads that field.
          if (present_[i]) throw ReadError("duplicate field `" + std::string(m.key) + "`");
          present_[i] = true;
          slots_[i] = m.value;
        }
      }
    }
  } else if (v.kind() == Kind::Array) {
    // An exact length is needed because elements are matched to fields by position; it also keeps
    // i within the slots below.
    if (v.size() != fields_.size())
      throw ReadError("invalid length " + std::to_string(v.size()) + ", expected " +
                      std::string(array_text));
    std::size_t i = 0;
    for (View e : v.elements()) {
      slots_[i] = e;
      present_[i++] = true;
    }
  } else {
    type_error(v, name);
  }
}

// A field that is present but null passes here and is left to the caller's kind check.
View Record::required(std::size_t i) const {
  if (!present_[i]) throw ReadError(std::string("missing field `") + fields_[i] + "`");
  return slots_[i];
}

// Leaves `out` untouched when it returns false, so a default set beforehand survives.
bool Record::optional(std::size_t i, View& out) const {
  if (!present_[i] || slots_[i].is_null()) return false;
  out = slots_[i];
  return true;
}

// Accepts either integer kind if the value is not negative. With max 255, 256 and -1 are an
// "invalid value", while 1.5 is an "invalid type".
std::uint64_t as_uint(View v, std::uint64_t max, std::string_view expected) {
  if (v.kind() == Kind::U64 || (v.kind() == Kind::I64 && v.i64() >= 0)) {
    std::uint64_t u = v.kind() == Kind::U64 ? v.u64() : static_cast<std::uint64_t>(v.i64());
    if (u > max)
      throw ReadError("invalid value: integer `" + std::to_string(u) + "`, expected " +
                      std::string(expected));
    return u;
  }
  if (v.kind() == Kind::I64)
    throw ReadError("invalid value: integer `" + std::to_string(v.i64()) + "`, expected " +
                    std::string(expected));
  type_error(v, expected);
}

std::string_view as_string(View v, std::string_view expected) {
  if (v.kind() != Kind::String) type_error(v, expected);
  return v.str();
}

View as_array(View v, std::string_view expected) {
  if (v.kind() != Kind::Array) type_error(v, expected);
  return v;
}

}  // namespace hv::dht::state_json
