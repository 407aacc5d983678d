// A parsed JSON value held flat, as one token list: the form every reader
// works on, whether the value came from text or from a parsed nlohmann value.
// Object members keep the order in which they are held (text order for text,
// ascending key order for a parsed value) and, from text, every repetition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/result.h"

namespace hv::json {

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Doc;

// A light handle on one value inside a Doc; valid while the Doc lives.
class View {
 public:
  View() = default;

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool boolean() const;
  std::uint64_t u64() const;
  std::int64_t i64() const;
  double f64() const;
  std::string_view str() const;
  // Elements of an array, members of an object; 0 otherwise.
  std::uint32_t size() const;

  struct Member;
  class ElementIter;
  class MemberIter;
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };

  Range<ElementIter> elements() const;
  Range<MemberIter> members() const;
  // First member of an object with this key, in held order.
  bool find(std::string_view key, View& out) const;

 private:
  friend class Doc;
  View(const Doc* d, std::uint32_t i) : d_(d), i_(i) {}
  std::uint32_t next() const;  // index just past this value

  const Doc* d_ = nullptr;
  std::uint32_t i_ = 0;
};

class Doc {
 public:
  Doc();  // holds null
  // Strict JSON text: one value, then only white space.
  static Result<Doc> parse(std::string_view text);
  static Doc from_value(const nlohmann::json& value);

  View root() const { return View(this, 0); }

 private:
  friend class View;
  friend struct DocBuilder;
  struct Tok {
    Kind kind;
    std::uint32_t count;  // string length, or elements / members of a container
    union {
      bool b;
      std::uint64_t u;
      std::int64_t i;
      double f;
      std::uint32_t off;  // strings and keys: offset into chars_
      std::uint32_t end;  // containers: index just past their last token
    };
  };
  std::vector<Tok> toks_;
  std::string chars_;
};

struct View::Member {
  std::string_view key;
  View value;
};

class View::ElementIter {
 public:
  ElementIter(const Doc* d, std::uint32_t at, std::uint32_t left) : d_(d), at_(at), left_(left) {}
  View operator*() const { return View(d_, at_); }
  ElementIter& operator++() {
    at_ = View(d_, at_).next();
    --left_;
    return *this;
  }
  bool operator!=(const ElementIter& o) const { return left_ != o.left_; }

 private:
  const Doc* d_;
  std::uint32_t at_;
  std::uint32_t left_;
};

class View::MemberIter {
 public:
  MemberIter(const Doc* d, std::uint32_t at, std::uint32_t left) : d_(d), at_(at), left_(left) {}
  Member operator*() const { return Member{View(d_, at_).str(), View(d_, at_ + 1)}; }
  MemberIter& operator++() {
    at_ = View(d_, at_ + 1).next();
    --left_;
    return *this;
  }
  bool operator!=(const MemberIter& o) const { return left_ != o.left_; }

 private:
  const Doc* d_;
  std::uint32_t at_;
  std::uint32_t left_;
};

inline Kind View::kind() const { return d_->toks_[i_].kind; }
inline bool View::boolean() const { return d_->toks_[i_].b; }
inline std::uint64_t View::u64() const { return d_->toks_[i_].u; }
inline std::int64_t View::i64() const { return d_->toks_[i_].i; }
inline double View::f64() const { return d_->toks_[i_].f; }
inline std::string_view View::str() const {
  const auto& t = d_->toks_[i_];
  return std::string_view(d_->chars_.data() + t.off, t.count);
}
inline std::uint32_t View::size() const {
  const auto& t = d_->toks_[i_];
  return (t.kind == Kind::Array || t.kind == Kind::Object) ? t.count : 0;
}
inline std::uint32_t View::next() const {
  const auto& t = d_->toks_[i_];
  return (t.kind == Kind::Array || t.kind == Kind::Object) ? t.end : i_ + 1;
}
inline View::Range<View::ElementIter> View::elements() const {
  std::uint32_t n = kind() == Kind::Array ? size() : 0;
  return {ElementIter(d_, i_ + 1, n), ElementIter(d_, 0, 0)};
}
inline View::Range<View::MemberIter> View::members() const {
  std::uint32_t n = kind() == Kind::Object ? size() : 0;
  return {MemberIter(d_, i_ + 1, n), MemberIter(d_, 0, 0)};
}

}  // namespace hv::json
