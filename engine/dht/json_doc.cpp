/*
 * Turns JSON text into a tree of Values and gives callers typed, checked access to it. parse feeds
 * the parser's events to a Builder, which hangs each value under the container open at that
 * moment. Record then maps an object or array onto a fixed list of fields, and as_uint, as_string
 * and as_array check single values. Failures surface as ReadError, but excess depth does not fail
 * the parse: it leaves a TooDeep value that is rejected only if a reader asks for it. Record and
 * the string and array readers hand out references into the tree, so the tree must outlive them.
 */
#include "engine/dht/json_doc.h"

#include <nlohmann/json.hpp>

#include <sstream>

namespace hv::dht::json {
namespace {

// Builds Values with an explicit stack (the parser itself does not recurse).
// Events arrive depth first, so a parent's vector only grows after the
// previous child has closed: the pointers on the stack stay valid.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Bool;
    x.b = v;
    return put(std::move(x));
  }
  // The parser reports negative integers here and non-negative ones through number_unsigned.
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::Int;
    x.i = v;
    return put(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::Uint;
    x.u = v;
    return put(std::move(x));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value x;
    x.kind = Value::Float;
    x.f = v;
    return put(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::String;
    x.s = std::move(v);
    return put(std::move(x));
  }
  bool binary(binary_t&) override { return put(Value{}); }
  bool start_object(std::size_t) override { return open(Value::Object); }
  bool key(string_t& k) override {
    if (skipping_ == 0) pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Array); }
  bool end_array() override { return close(); }
  // Returning false ends the parse; the text is kept for parse to throw.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Containers past max_depth_ collapse into one TooDeep value. With max_depth 1, [[1],2] gives an
  // array of TooDeep and 2: the inner array is replaced, its 1 is dropped, and its end brings
  // skipping_ back to 0.
  bool open(Value::Kind kind) {
    if (skipping_ > 0 || static_cast<int>(stack_.size()) >= max_depth_) {
      if (skipping_ == 0) {
        Value x;
        x.kind = Value::TooDeep;
        // Must come before the increment, since put drops values while skipping_ is above 0.
        put(std::move(x));
      }
      ++skipping_;
      return true;
    }
    Value x;
    x.kind = kind;
    Value* slot = place(std::move(x));
    stack_.push_back(slot);
    return true;
  }
  // Skipped containers were never pushed, so their ends only lower the count.
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
  bool put(Value v) {
    if (skipping_ > 0) return true;
    place(std::move(v));
    return true;
  }
  // Stores v as the root, an array item or an object member under the pending key, and returns
  // where it now lives so that open can push it.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (top->kind == Value::Array) {
      top->items.push_back(std::move(v));
      return &top->items.back();
    }
    top->members.emplace_back(std::move(pending_key_), std::move(v));
    return &top->members.back().second;
  }

  int max_depth_;
  // Number of open containers inside the too-deep part, counting its outermost one.
  int skipping_ = 0;
  std::vector<Value*> stack_;
  std::string pending_key_;
  Value root_;
  std::string error_;
};

}  // namespace

Value parse(std::istream& in, int max_depth) {
  Builder b(max_depth);
  // The true makes anything but whitespace after the document an error; the false rejects
  // comments.
  bool ok = nlohmann::json::sax_parse(in, &b, nlohmann::json::input_format_t::json, true, false);
  if (!ok) throw ReadError(b.error().empty() ? "parse error" : b.error());
  return b.take();
}

Value parse(std::string_view text, int max_depth) {
  std::istringstream in{std::string(text)};
  return parse(in, max_depth);
}

std::string kind_text(const Value& v) {
  switch (v.kind) {
    case Value::Null: return "null";
    case Value::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Value::Int: return "integer `" + std::to_string(v.i) + "`";
    case Value::Uint: return "integer `" + std::to_string(v.u) + "`";
    case Value::Float: return "floating point `" + std::to_string(v.f) + "`";
    case Value::String: return "string \"" + v.s.substr(0, 64) + "\"";
    case Value::Array: return "sequence";
    case Value::Object: return "map";
    default: return "value nested too deeply";
  }
}

// Always throws; as_uint relies on this to end without a return.
void type_error(const Value& v, std::string_view expected) {
  throw ReadError("invalid type: " + kind_text(v) + ", expected " + std::string(expected));
}

// Unknown keys are ignored, and a repeated known key is an error even if its value is null. The
// array form is positional and needs exactly one item per field. Absent object fields are noticed
// only when required asks for them.
Record::Record(const Value& v, std::string_view name, std::initializer_list<const char*> fields,
               std::string_view array_text)
    : fields_(fields), slots_(fields.size(), nullptr) {
  if (v.kind == Value::Object) {
    for (const auto& [k, val] : v.members) {
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (k == fields_[i]) {
          if (slots_[i]) throw ReadError("duplicate field `" + k + "`");
          slots_[i] = &val;
        }
      }
    }
  } else if (v.kind == Value::Array) {
    if (v.items.size() != fields_.size())
      throw ReadError("invalid length " + std::to_string(v.items.size()) + ", expected " +
                      std::string(array_text));
    for (std::size_t i = 0; i < fields_.size(); ++i) slots_[i] = &v.items[i];
  } else {
    type_error(v, name);
  }
}

// An explicit null counts as present here, unlike in optional.
const Value& Record::required(std::size_t i) const {
  if (!slots_[i]) throw ReadError(std::string("missing field `") + fields_[i] + "`");
  return *slots_[i];
}

const Value* Record::optional(std::size_t i) const {
  if (!slots_[i] || slots_[i]->kind == Value::Null) return nullptr;
  return slots_[i];
}

std::uint64_t as_uint(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.kind == Value::Uint) {
    if (v.u > max)
      throw ReadError("invalid value: integer `" + std::to_string(v.u) + "`, expected " +
                      std::string(expected));
    return v.u;
  }
  if (v.kind == Value::Int && v.i >= 0 && static_cast<std::uint64_t>(v.i) <= max)
    return static_cast<std::uint64_t>(v.i);
  if (v.kind == Value::Int)
    throw ReadError("invalid value: integer `" + std::to_string(v.i) + "`, expected " +
                    std::string(expected));
  type_error(v, expected);
}

const std::string& as_string(const Value& v, std::string_view expected) {
  if (v.kind != Value::String) type_error(v, expected);
  return v.s;
}

const std::vector<Value>& as_array(const Value& v, std::string_view expected) {
  if (v.kind != Value::Array) type_error(v, expected);
  return v.items;
}

}  // namespace hv::dht::json
