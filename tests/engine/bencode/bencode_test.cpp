/*
 * Checks bencode at two levels: decode and encode, which work on whole Value trees, and Reader and
 * Writer, which work token by token on the text. The tree tests cover accepted and refused input,
 * limits, raw bytes and sorted output. The token tests walk a document in order, check where
 * errors are reported and compare the two syntaxes. The last test ties the levels together by
 * requiring Writer and encode to produce the same bytes.
 */
#include "engine/bencode/bencode.h"

#include <gtest/gtest.h>

#include <string>

namespace hv::bencode {
namespace {

TEST(Bencode, DecodesEachTypeAndKeepsRawBytes) {
  const std::string in = "d3:bari-7e3:fool4:spami0ee4:infod1:xi1eee";
  Value v = decode(in);
  // ASSERT stops the test here, since the lookups below make sense on a dictionary alone.
  ASSERT_TRUE(v.is_dict());
  EXPECT_EQ(v.get_int("bar"), -7);
  const List* foo = v.get_list("foo");
  ASSERT_NE(foo, nullptr);
  ASSERT_EQ(foo->size(), 2u);
  EXPECT_EQ(*(*foo)[0].string_if(), "spam");
  // A nested value knows its own stretch of the input, from its d to the matching e, without the
  // key before it.
  EXPECT_EQ(v.find("info")->raw(), "d1:xi1ee");
  EXPECT_EQ(v.raw(), in);
  EXPECT_EQ(v.get_string("bar"), nullptr);  // wrong type
  EXPECT_EQ(v.find("absent"), nullptr);
}

TEST(Bencode, IntegerRange) {
  EXPECT_EQ(*decode("i9223372036854775807e").int_if(), INT64_MAX);
  EXPECT_EQ(*decode("i-9223372036854775808e").int_if(), INT64_MIN);
  // One past either end of the signed 64-bit range must be refused rather than wrap around.
  EXPECT_THROW(decode("i9223372036854775808e"), DecodeError);
  EXPECT_THROW(decode("i-9223372036854775809e"), DecodeError);
}

TEST(Bencode, RejectsMalformedInput) {
  // Covers input cut short, integers and lengths with leading zeros, negative zero, a second value
  // after the first, keys that are not strings, and a length too big for any integer type in use.
  // Duplicate keys are refused even when apart: in the row with b, a, b the repeat is not next to
  // the first.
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
  // 65 nested lists are one level too many for the default limits or more; raising max_depth to
  // exactly 65 lets the same text through.
  std::string deep(65, 'l');
  deep += std::string(65, 'e');
  EXPECT_THROW(decode(deep), DecodeError);
  EXPECT_NO_THROW(decode(deep, Limits{.max_depth = 65, .max_items = 100}));

  // The list counts as an item too: 100 integers plus the list make 101, so a limit of 100 refuses
  // it and 101 accepts it.
  std::string many = "l";
  for (int i = 0; i < 100; ++i) many += "i1e";
  many += "e";
  EXPECT_THROW(decode(many, Limits{.max_depth = 4, .max_items = 100}), DecodeError);
  EXPECT_NO_THROW(decode(many, Limits{.max_depth = 4, .max_items = 101}));
}

TEST(Bencode, PrefixReportsConsumedBytes) {
  std::size_t used = 0;
  Value v = decode_prefix("d8:msg_typei1eeRAWBYTES", used);
  // One byte for d, ten for the key with its length, three for i1e and one for the closing e make
  // 15. The bytes after that are left to the caller, while decode refuses them.
  EXPECT_EQ(used, 15u);
  EXPECT_EQ(v.get_int("msg_type"), 1);
  EXPECT_THROW(decode("d8:msg_typei1eeRAW"), DecodeError);
}

TEST(Bencode, EncodeRoundTripsBinaryStrings) {
  // The length 5 is given because the first byte is zero and would end a C string. The colon and e
  // inside must be read as data, not as syntax.
  std::string bin("\x00\xff\x01:e", 5);
  Value v = Dict{{"k", Value(bin)}, {"n", Value(List{Value(-3), Value("")})}};
  std::string enc = encode(v);
  EXPECT_EQ(enc, std::string("d1:k5:") + bin + "1:nli-3e0:ee");
  EXPECT_EQ(decode(enc), v);
}

TEST(BencodeTokens, ReaderWalksTokensAndReportsWhereItFails) {
  Reader r("d1:ali-3e0:e1:bi7ee");
  // next() just looks at the coming token; enter() is what steps into the dictionary or list.
  EXPECT_EQ(r.next(), Reader::Token::Dict);
  r.enter();
  EXPECT_FALSE(r.end());
  EXPECT_EQ(r.string(), "a");
  EXPECT_EQ(r.next(), Reader::Token::List);
  r.enter();
  EXPECT_EQ(r.integer(), -3);
  EXPECT_EQ(r.string(), "");
  // A true end() also consumes the closing e, which is why the next read yields the key b of the
  // outer dictionary.
  EXPECT_TRUE(r.end());
  EXPECT_EQ(r.string(), "b");
  EXPECT_EQ(r.integer_text(), "7");
  EXPECT_TRUE(r.end());
  EXPECT_TRUE(r.at_eof());
  EXPECT_EQ(r.next(), Reader::Token::Eof);

  Reader bad("li1e?");
  bad.enter();
  bad.skip(1);
  try {
    bad.skip(1);
    FAIL() << "skipped a stray byte";
  } catch (const DecodeError& e) {
    // The offset is that of the offending byte: l is 0, i1e takes 1 to 3, and the question mark is
    // 4.
    EXPECT_EQ(e.offset(), 4u);
  }
  EXPECT_THROW(Reader("i1e").string(), DecodeError);
  EXPECT_THROW(Reader("3:ab").string(), DecodeError);
}

TEST(BencodeTokens, SyntaxDecidesOnLeadingZerosNegativeZeroAndLongSkippedIntegers) {
  struct Case {
    const char* in;
    bool canonical, lenient;  // whether skip() takes it
  } cases[] = {
      {"i7e", true, true},        {"i-7e", true, true},      {"3:abc", true, true},
      {"i007e", false, true},     {"i-0e", false, true},     {"03:abc", false, true},
      {"i99999999999999999999e", false, true},               {"i+1e", false, false},
      {"i-e", false, false},      {"ie", false, false},      {"i1x2e", false, false},
      {"4:abc", false, false},    {"di1ei2ee", false, false}, {"d1:bi1e1:ai2ee", true, true},
  };
  for (const auto& c : cases) {
    for (Syntax syntax : {Syntax::Canonical, Syntax::Lenient}) {
      bool want = syntax == Syntax::Canonical ? c.canonical : c.lenient;
      Reader r(c.in, syntax);
      bool took = true;
      try {
        // skip() takes one value and may leave text behind, so at_eof() decides whether the whole
        // input was taken.
        r.skip(4);
        took = r.at_eof();
      } catch (const DecodeError&) {
        took = false;
      }
      EXPECT_EQ(took, want) << c.in << (syntax == Syntax::Canonical ? " canonical" : " lenient");
    }
  }
  EXPECT_EQ(Reader("i007e", Syntax::Lenient).integer(), 7);
  EXPECT_EQ(Reader("02:ab", Syntax::Lenient).string(), "ab");
  // Lenient skipping passes over an integer of any length shown here because it needs no number;
  // integer() has to fit it into 64 bits and throws.
  EXPECT_THROW(Reader("i99999999999999999999e", Syntax::Lenient).integer(), DecodeError);
}

TEST(BencodeTokens, SkipBoundsNesting) {
  // The integer counts as a level: two lists and the 1 inside make three. That is also why skip(0)
  // refuses a bare i1e.
  const std::string nested = "lli1eee";  // three levels
  EXPECT_THROW(Reader(nested).skip(2), DecodeError);
  Reader r(nested);
  r.skip(3);
  EXPECT_TRUE(r.at_eof());
  EXPECT_THROW(Reader("i1e").skip(0), DecodeError);
}

TEST(BencodeTokens, WriterWritesWhatEncodeWrites) {
  std::string out;
  Writer(out).dict().string("a").list().integer(-3).string("").end().string("b").integer(7).end();
  // The Dict is given b before a, so equality also depends on encode sorting the keys; the Writer
  // calls above already go in sorted order.
  EXPECT_EQ(out, encode(Value(Dict{{"b", Value(7)}, {"a", Value(List{Value(-3), Value("")})}})));
  EXPECT_EQ(out, "d1:ali-3e0:e1:bi7ee");
}

}  // namespace
}  // namespace hv::bencode
