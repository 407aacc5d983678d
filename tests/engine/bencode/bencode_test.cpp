#include "engine/bencode/bencode.h"

#include <gtest/gtest.h>

#include <string>

namespace hv::bencode {
namespace {

TEST(Bencode, DecodesEachTypeAndKeepsRawBytes) {
  const std::string in = "d3:bari-7e3:fool4:spami0ee4:infod1:xi1eee";
  Value v = decode(in);
  ASSERT_TRUE(v.is_dict());
  EXPECT_EQ(v.get_int("bar"), -7);
  const List* foo = v.get_list("foo");
  ASSERT_NE(foo, nullptr);
  ASSERT_EQ(foo->size(), 2u);
  EXPECT_EQ(*(*foo)[0].string_if(), "spam");
  EXPECT_EQ(v.find("info")->raw(), "d1:xi1ee");
  EXPECT_EQ(v.raw(), in);
  EXPECT_EQ(v.get_string("bar"), nullptr);  // wrong type
  EXPECT_EQ(v.find("absent"), nullptr);
}

TEST(Bencode, IntegerRange) {
  EXPECT_EQ(*decode("i9223372036854775807e").int_if(), INT64_MAX);
  EXPECT_EQ(*decode("i-9223372036854775808e").int_if(), INT64_MIN);
  EXPECT_THROW(decode("i9223372036854775808e"), DecodeError);
  EXPECT_THROW(decode("i-9223372036854775809e"), DecodeError);
}

TEST(Bencode, RejectsMalformedInput) {
  const char* bad[] = {
      "",        "i",      "ie",     "i-e",        "i-0e",      "i01e",    "i1",      "i1x2e",
      "01:a",    "-1:a",   "5:abc",  "l",          "li1e",      "d",       "d1:a",    "di1ei2ee",
      "d1:ai1e1:ai2ee",    "d1:bi1e1:ai2e1:bi3ee",   "x",         "i1ei2e",  "le1",     "99999999999999999999:a",
  };
  for (const char* s : bad) {
    EXPECT_THROW(decode(s), DecodeError) << '"' << s << '"';
  }
}

TEST(Bencode, UnsortedKeysAreAcceptedAndEncodedSorted) {
  Value v = decode("d1:bi1e1:ai2ee");
  EXPECT_EQ(v.dict_if()->front().first, "b");  // input order kept
  EXPECT_EQ(encode(v), "d1:ai2e1:bi1ee");
}

TEST(Bencode, LimitsBoundDepthAndItems) {
  std::string deep(65, 'l');
  deep += std::string(65, 'e');
  EXPECT_THROW(decode(deep), DecodeError);
  EXPECT_NO_THROW(decode(deep, Limits{.max_depth = 65, .max_items = 100}));

  std::string many = "l";
  for (int i = 0; i < 100; ++i) many += "i1e";
  many += "e";
  EXPECT_THROW(decode(many, Limits{.max_depth = 4, .max_items = 100}), DecodeError);
  EXPECT_NO_THROW(decode(many, Limits{.max_depth = 4, .max_items = 101}));
}

TEST(Bencode, PrefixReportsConsumedBytes) {
  std::size_t used = 0;
  Value v = decode_prefix("d8:msg_typei1eeRAWBYTES", used);
  EXPECT_EQ(used, 15u);
  EXPECT_EQ(v.get_int("msg_type"), 1);
  EXPECT_THROW(decode("d8:msg_typei1eeRAW"), DecodeError);
}

TEST(Bencode, EncodeRoundTripsBinaryStrings) {
  std::string bin("\x00\xff\x01:e", 5);
  Value v = Dict{{"k", Value(bin)}, {"n", Value(List{Value(-3), Value("")})}};
  std::string enc = encode(v);
  EXPECT_EQ(enc, std::string("d1:k5:") + bin + "1:nli-3e0:ee");
  EXPECT_EQ(decode(enc), v);
}

}  // namespace
}  // namespace hv::bencode
