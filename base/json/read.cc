/*
 * Fills records and free-form values from Views, writes them back through a Writer, and builds the
 * texts that say what was found and what was expected. A record is handled as a table of FieldDef
 * entries over an untyped pointer: read_fields picks the by-name or the positional reader from the
 * value's kind, and each entry's own function reads or writes one member. Members are stored
 * straight into the record and reading stops at the first failure, so a failed read can leave the
 * record partly filled.
 */
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/json/walk.h"

namespace hv::json {

std::string integer_text(std::uint64_t v) {
  std::string s = "integer `";
  append_u64(s, v);
  s += '`';
  return s;
}

std::string integer_text(std::int64_t v) {
  std::string s = "integer `";
  append_i64(s, v);
  s += '`';
  return s;
}

// The number kinds leave the switch to get the closing backtick they share; a string returns early
// because append_string has already quoted it. An unsigned 7 gives "integer `7`", while containers
// give only their kind, never their contents.
std::string found_text(View v) {
  std::string s;
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::U64:
      s = "integer `";
      append_u64(s, v.u64());
      break;
    case Kind::I64:
      s = "integer `";
      append_i64(s, v.i64());
      break;
    case Kind::F64:
      s = "floating point `";
      append_double(s, v.f64());
      break;
    case Kind::String:
      s = "string ";
      append_string(s, v.str());
      return s;
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  s += '`';
  return s;
}

std::string invalid_type(View found, std::string_view expected) {
  std::string s = "invalid type: ";
  s += found_text(found);
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value(View found, std::string_view expected) {
  return invalid_value(found_text(found), expected);
}


std::string missing_field(std::string_view name) {
  std::string s = "missing field `";
  s += name;
  s += '`';
  return s;
}

std::string duplicate_field(std::string_view name) {
  std::string s = "duplicate field `";
  s += name;
  s += '`';
  return s;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string s = "invalid length ";
  s += std::to_string(n);
  s += ", expected ";
  s += expected;
  return s;
}

// The comma goes before each name but the first: a and b give "expected one of `a`, `b`".
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t n) {
  std::string s = "unknown variant `";
  s += name;
  s += "`, expected one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += '`';
    s += names[i];
    s += '`';
  }
  return s;
}

std::string expecting_struct(std::string_view name) {
  std::string s = "struct ";
  s += name;
  return s;
}

std::string positional_text(std::string_view prefix, std::size_t n) {
  std::string s(prefix);
  s += " with ";
  s += std::to_string(n);
  s += n == 1 ? " element" : " elements";
  return s;
}

// Matches members to fields by key, in any order. The field of an absent member is not touched, so
// the record keeps what it held there; only a Required one makes the read fail.
bool read_object_fields(const FieldDef* fields, std::size_t n, View v, void* out,
                        std::string& err) {
  constexpr std::size_t kMax = 64;
  bool seen[kMax] = {};
  // Members mostly come in the declared order: the search starts after the
  // last one found.
  std::size_t from = 0;
  for (View::Member m : v.members()) {
    // With fields a, b, c, a match on b sets from to 2, so a following c is found at the first try
    // and the search after it starts again at 0. tried ends the loop after n misses, and at once
    // when n is 0.
    std::size_t i = from, tried = 0;
    while (tried < n && fields[i].name != m.key) {
      ++tried;
      if (++i == n) i = 0;
    }
    if (tried == n) continue;  // unknown members are skipped
    from = i + 1 == n ? 0 : i + 1;
    // Tested before the read, so the second value of a repeated known key is not looked at.
    // Repeats of unknown keys never get here.
    if (seen[i]) {
      err = duplicate_field(fields[i].name);
      return false;
    }
    seen[i] = true;
    if (!fields[i].read(m.value, out, err)) return false;
  }
  // Runs after all members, so a bad or repeated member is reported ahead of a missing one. Of
  // several missing fields, the first declared is named.
  for (std::size_t i = 0; i < n && i < kMax; ++i) {
    if (!seen[i] && fields[i].presence == Presence::Required) {
      err = missing_field(fields[i].name);
      return false;
    }
  }
  return true;
}

// Positional form: element i fills field i, and no keys are involved. Once the elements run out,
// only Defaulted fields may remain.
bool read_array_fields(std::string_view name, const FieldDef* fields, std::size_t n, View v,
                       void* out, std::string& err) {
  std::size_t given = v.size();
  auto it = v.elements().begin();
  for (std::size_t i = 0; i < n; ++i) {
    if (i < given) {
      if (!fields[i].read(*it, out, err)) return false;
      ++it;
    } else if (fields[i].presence != Presence::Defaulted) {
      // The length given is the position of the field that has no element: two elements for three
      // required fields of HlsPlan give "invalid length 2, expected struct HlsPlan with 3
      // elements".
      err = invalid_length(i, positional_text(expecting_struct(name), n));
      return false;
    }
  }
  // Checked last, so a failing element is reported before a surplus.
  if (given > n) {
    err = invalid_length(given, kFewerElements);
    return false;
  }
  return true;
}

bool read_fields(std::string_view name, const FieldDef* fields, std::size_t n, View v, void* out,
                 std::string& err) {
  switch (v.kind()) {
    case Kind::Object: return read_object_fields(fields, n, v, out, err);
    case Kind::Array: return read_array_fields(name, fields, n, v, out, err);
    default: err = invalid_type(v, expecting_struct(name)); return false;
  }
}

// The caller must have an object open, since no braces are written here. No field is left out,
// whatever its presence.
void write_members(const FieldDef* fields, std::size_t n, Writer& w, const void* in) {
  for (std::size_t i = 0; i < n; ++i) {
    w.key(fields[i].name);
    fields[i].write(w, in);
  }
}

void write_fields(const FieldDef* fields, std::size_t n, Writer& w, const void* in) {
  w.begin_object();
  write_members(fields, n, w, in);
  w.end_object();
}

// ---- free-form values ----

void Codec<nlohmann::json>::write(Writer& w, const nlohmann::json& value) { walk(value, w); }

bool Codec<nlohmann::json>::read(View v, nlohmann::json& out, std::string&) {
  struct Frame {
    nlohmann::json* target;
    View::ElementIter ei;
    View::MemberIter mi;
    bool object;
  };
  // The innermost open container is at the back. Its target pointer stays good because a child is
  // filled completely before its parent array grows or its parent object takes another member.
  std::vector<Frame> stack;
  // Fills *slot with a scalar, or an empty container pushed for filling.
  auto visit = [&](View x, nlohmann::json& slot) {
    switch (x.kind()) {
      case Kind::Null: slot = nullptr; break;
      case Kind::Bool: slot = x.boolean(); break;
      case Kind::U64: slot = x.u64(); break;
      case Kind::I64: slot = x.i64(); break;
      case Kind::F64: slot = x.f64(); break;
      case Kind::String: slot = std::string(x.str()); break;
      case Kind::Array:
        slot = nlohmann::json::array();
        // Only the iterator that fits the container is used; the other is an end iterator that
        // fills the place.
        stack.push_back({&slot, x.elements().begin(), x.members().end(), false});
        break;
      case Kind::Object:
        slot = nlohmann::json::object();
        stack.push_back({&slot, x.elements().end(), x.members().begin(), true});
        break;
    }
  };
  visit(v, out);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.object) {
      // Iterators compare by the number of items left, so one built with a null Doc and 0 serves
      // as the end of any container.
      if (!(f.mi != View::MemberIter(nullptr, 0, 0))) {
        stack.pop_back();
        continue;
      }
      View::Member m = *f.mi;
      // Step on before visit: it may push a frame and move the stack's storage, after which f no
      // longer refers to this frame.
      ++f.mi;
      nlohmann::json& slot = (*f.target)[std::string(m.key)];  // last value wins
      visit(m.value, slot);
    } else {
      if (!(f.ei != View::ElementIter(nullptr, 0, 0))) {
        stack.pop_back();
        continue;
      }
      View e = *f.ei;
      ++f.ei;
      // The null makes a slot inside the array, so that visit can fill the element in place.
      f.target->push_back(nullptr);
      visit(e, f.target->back());
    }
  }
  return true;
}

Raw Raw::from(const nlohmann::json& value) {
  Writer w;
  w.value(value);
  return Raw{w.text()};
}

}  // namespace hv::json
