/*
 * Pins down the exact JSON text that values are written as, and the exact results and error
 * messages of reading them back. Two sample structs are tied to codecs through record
 * descriptions, and most reads go through from_text, which works on raw text, or from_value, which
 * walks a parsed nlohmann value. The two agree except where text order or repeated members matter.
 * The results hold either a value or an error string, so many checks compare whole messages. The
 * last test covers command arguments, which wrap those messages with the command and key.
 */
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/args.h"
#include "base/json/codec.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace {

struct Inner {
  double x = 0;
  double y = 0;
};

// Mixes the field kinds the reader treats differently: required, optional, defaulted, a narrow
// integer, a list and a nested record.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::int64_t width = 0;
  std::uint16_t port = 0;
  double rate = 0;  // defaulted
  std::vector<std::string> tags;
  std::optional<Inner> at;
  bool hidden = false;
};

}  // namespace

HV_JSON_CODEC(Inner);
HV_JSON_CODEC(Sample);

namespace {
// Both fields are required, so an Inner needs x and y in either form.
constexpr auto kInner = hv::json::record<Inner>("Inner", hv::json::field<&Inner::x>("x"),
                                                hv::json::field<&Inner::y>("y"));
// The order here decides the order of written members, the positions in the array form and which
// missing field is reported first. A field of optional type may be absent from an object, and a
// defaulted one then keeps its initial value.
constexpr auto kSample = hv::json::record<Sample>(
    "Sample", hv::json::field<&Sample::name>("name"), hv::json::field<&Sample::note>("note"),
    hv::json::field<&Sample::width>("width"), hv::json::field<&Sample::port>("port"),
    hv::json::defaulted<&Sample::rate>("rate"), hv::json::field<&Sample::tags>("tags"),
    hv::json::field<&Sample::at>("at"), hv::json::field<&Sample::hidden>("hidden"));
}  // namespace

// Comes after the descriptions because it names them.
HV_JSON_DEFINE_CODEC(Inner, kInner)
HV_JSON_DEFINE_CODEC(Sample, kSample)

namespace {

using hv::json::from_text;
using hv::json::from_value;
using hv::json::to_json_text;
using nlohmann::json;

// append_double adds to the end of its target, so an empty string yields just the number.
std::string dbl(double x) {
  std::string s;
  hv::json::append_double(s, x);
  return s;
}

// Plain decimals are used from 1e-5 up to, but not including, 1e16, and an exponent outside that
// range: 1e-5 gives 0.00001 while 1e-6 stays 1e-6, and 1e15 is written out while 1e16 becomes
// 1e+16. Whole numbers in plain form end in .0, which marks them as doubles. NaN and the
// infinities have no JSON form and become null.
TEST(JsonWrite, DoubleLayout) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {3.0, "3.0"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {5.0, "5.0"},
      {1920.0, "1920.0"},
      {0.25, "0.25"},
      {12.5, "12.5"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {23.976, "23.976"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e-7, "-1e-7"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dbl(c.x), c.text) << c.text;
    // The text must read back as the same double. Non-finite values are left out because null is
    // not a number to strtod. The sign of -0.0 is covered by the text comparison alone, as -0.0 ==
    // 0.0.
    if (std::isfinite(c.x)) {
      EXPECT_EQ(std::strtod(dbl(c.x).c_str(), nullptr), c.x) << c.text;
    }
  }
}

TEST(JsonWrite, IntegersAndScalars) {
  EXPECT_EQ(to_json_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(to_json_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_json_text(std::int32_t{-7}), "-7");
  EXPECT_EQ(to_json_text(std::uint16_t{0}), "0");
  EXPECT_EQ(to_json_text(true), "true");
  EXPECT_EQ(to_json_text(std::optional<std::string>()), "null");
  EXPECT_EQ(to_json_text(std::vector<int>{}), "[]");
  EXPECT_EQ(to_json_text(std::vector<std::array<double, 2>>{{0.0, 0.5}, {0.75, 1.0}}),
            "[[0.0,0.5],[0.75,1.0]]");
  // A present NaN and an absent value both come out as null, so a reader cannot tell them apart.
  EXPECT_EQ(to_json_text(std::vector<std::optional<double>>{1.0, std::nullopt, NAN}),
            "[1.0,null,null]");
}

TEST(JsonWrite, Escapes) {
  // The input is a std::string because one case holds a NUL byte and needs an explicit length.
  // "\xff" and "b" are separate literals because a hex escape would otherwise take the b as
  // another digit.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\tb\x1f/c", "\"a\\tb\\u001f/c\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {std::string("\0\x1b\x7f", 3), "\"\\u0000\\u001b\x7f\""},
      {"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x8e\xac", "\"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x8e\xac\""},
      // Bytes that are not UTF-8 never reach the output as such.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  // Control characters below 0x20 are escaped, by a short form where one exists; 0x7f, the slash
  // and valid UTF-8 pass through. Invalid bytes are replaced one by one: the three bytes of an
  // encoded surrogate give three replacement characters, and the overlong pair c0 af gives two.
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.in), c.out);
}

// Paths are stricter than strings: a bad byte is an error, since a replaced character would name a
// different file.
TEST(JsonWrite, PathMustBeUtf8) {
  EXPECT_EQ(*hv::json::to_json(std::filesystem::path("/tmp/\xc3\xa9/a b")), "\"/tmp/\xc3\xa9/a b\"");
  // One bad element fails the whole list, even though the first path is fine.
  auto r = hv::json::to_json(std::vector<std::filesystem::path>{"/ok", "/bad\xff"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(hv::json::json_error_text(r.error()),
            "JSON error: path contains invalid UTF-8 characters");
}

// command_result gives its error with the "JSON error: " prefix already added. command_error turns
// the message into a quoted JSON string, so quotes inside it are escaped.
TEST(JsonWrite, CommandAnswers) {
  EXPECT_EQ(*hv::json::command_result(std::optional<double>(NAN)), "null");
  EXPECT_EQ(*hv::json::command_result(std::vector<std::string>{"a"}), R"(["a"])");
  EXPECT_EQ(hv::json::command_result(std::filesystem::path("/x\xff")).error(),
            "JSON error: path contains invalid UTF-8 characters");
  EXPECT_EQ(hv::json::command_error("route_missing:wg0 \"x\""), R"("route_missing:wg0 \"x\"")");
}

TEST(JsonWrite, FreeFormKeysInByteOrder) {
  json v = json::parse(R"({"b":1,"a":[{"z":null,"Z":2.5}],"B":"x","\u00e9":-3})");
  // Bytes are compared, not letters: B is 0x42, a is 0x61 and the first byte of the accented key
  // is 0xc3, hence this order. Nested objects are sorted too.
  EXPECT_EQ(to_json_text(v), "{\"B\":\"x\",\"a\":[{\"Z\":2.5,\"z\":null}],\"b\":1,\"\xc3\xa9\":-3}");
  // 1.0 keeps its fraction and the largest u64 keeps all its digits, because the parsed value
  // remembers which kind of number it held.
  EXPECT_EQ(hv::json::Raw::from(json::parse("[1.0, 1e16, 18446744073709551615]")).text,
            "[1.0,1e+16,18446744073709551615]");
}

// Unset optionals are written as null and the default rate as 0.0; no member is left out.
TEST(JsonWrite, RecordMemberOrderAndNulls) {
  Sample s;
  s.name = "n";
  s.width = -3;
  s.port = 8009;
  s.tags = {"a"};
  EXPECT_EQ(to_json_text(s),
            R"({"name":"n","note":null,"width":-3,"port":8009,"rate":0.0,"tags":["a"],"at":null,"hidden":false})");
}

// Reading the same value parsed and as text gives the same answer.
TEST(JsonRead, ValueAndTextAgree) {
  // In the messages, "invalid type" means the wrong kind of JSON value and "invalid value" an
  // integer out of range: 1920.0 is the wrong type for i64 even though it is whole, while 70000 is
  // a bad value for u16. In the array form, ["a",null,1,2] fails with length 5, not 4: position 4
  // is the defaulted rate, which may be missing, so the first real gap is tags at position 5.
  struct Case {
    const char* text;
    const char* want;  // written form of the result, or the failure text
  } cases[] = {
      {R"({"name":"a","width":1920,"port":0,"tags":[],"hidden":true})",
       R"({"name":"a","note":null,"width":1920,"port":0,"rate":0.0,"tags":[],"at":null,"hidden":true})"},
      {R"({"name":"a","note":null,"width":-5,"port":65535,"rate":30,"tags":["x"],"at":{"y":2,"x":1.5},"hidden":false,"extra":[1,{"q":2}]})",
       R"({"name":"a","note":null,"width":-5,"port":65535,"rate":30.0,"tags":["x"],"at":{"x":1.5,"y":2.0},"hidden":false})"},
      {R"(["a","b",1,2,0.5,[],[3,4],false])",
       R"({"name":"a","note":"b","width":1,"port":2,"rate":0.5,"tags":[],"at":{"x":3.0,"y":4.0},"hidden":false})"},
      {R"("x")", R"(invalid type: string "x", expected struct Sample)"},
      {"null", "invalid type: null, expected struct Sample"},
      {"5", "invalid type: integer `5`, expected struct Sample"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
      {R"("a\"b\n")", R"(invalid type: string "a\"b\n", expected struct Sample)"},
      {R"({"name":"a","width":1920.5,"port":0,"tags":[],"hidden":true})",
       "invalid type: floating point `1920.5`, expected i64"},
      {R"({"name":"a","width":1920.0,"port":0,"tags":[],"hidden":true})",
       "invalid type: floating point `1920.0`, expected i64"},
      {R"({"name":"a","width":9223372036854775808,"port":0,"tags":[],"hidden":true})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"a","width":1,"port":70000,"tags":[],"hidden":true})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","width":1,"port":-1,"tags":[],"hidden":true})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","width":1,"port":8009.0,"tags":[],"hidden":true})",
       "invalid type: floating point `8009.0`, expected u16"},
      {R"({"name":"a","width":1,"port":1,"rate":"1","tags":[],"hidden":true})",
       R"(invalid type: string "1", expected f64)"},
      {R"({"name":"a","width":1,"port":1,"tags":{},"hidden":true})",
       "invalid type: map, expected a sequence"},
      {R"({"name":"a","width":1,"port":1,"tags":[1],"hidden":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","width":1,"port":1,"tags":[],"hidden":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"name":"a","note":7,"width":1,"port":1,"tags":[],"hidden":true})",
       "invalid type: integer `7`, expected a string"},
      {R"({"name":"a","width":1,"port":1,"tags":[],"at":{"x":1},"hidden":true})",
       "missing field `y`"},
      {R"({"name":"a","width":1,"port":1,"tags":[],"at":[],"hidden":true})",
       "invalid length 0, expected struct Inner with 2 elements"},
      {R"({"name":"a","width":1,"port":1,"tags":[],"at":[1,2,3],"hidden":true})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"name":"a","width":1,"port":1,"tags":[],"at":"x","hidden":true})",
       R"(invalid type: string "x", expected struct Inner)"},
      // The first missing field in declaration order is reported.
      {R"({"name":"a","tags":[]})", "missing field `width`"},
      {"{}", "missing field `name`"},
      {"[]", "invalid length 0, expected struct Sample with 8 elements"},
      // An optional field must be there in the array form; a defaulted one need not.
      {R"(["a"])", "invalid length 1, expected struct Sample with 8 elements"},
      {R"(["a",null,1,2])", "invalid length 5, expected struct Sample with 8 elements"},
      {R"(["a",null,1,2,0.5,[],null,true,1])", "invalid length 9, expected fewer elements in array"},
      {R"(["a",null,1.5])", "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    auto from_t = from_text<Sample>(c.text);
    auto from_v = from_value<Sample>(json::parse(c.text));
    // Success is compared by writing the result out again, which also shows the defaults that were
    // filled in and the unknown members that were dropped.
    std::string got_t = from_t ? to_json_text(*from_t) : from_t.error();
    std::string got_v = from_v ? to_json_text(*from_v) : from_v.error();
    EXPECT_EQ(got_t, c.want) << c.text;
    EXPECT_EQ(got_v, c.want) << c.text;
  }
}

TEST(JsonRead, DefaultedFieldInArrayForm) {
  auto r = from_text<Inner>("[1]");
  ASSERT_FALSE(r);
  // x is taken from position 0 and nothing is left for y at position 1, so the reported length is
  // 1.
  EXPECT_EQ(r.error(), "invalid length 1, expected struct Inner with 2 elements");
}

// Text is visited in text order and can repeat a member; a parsed value has
// one value per key, visited in ascending key order.
TEST(JsonRead, OrderAndDuplicatesDependOnSource) {
  // Both width and name are wrong. Text meets width first, while the parsed value goes through
  // hidden and then name, so it stops at name.
  const char* two_bad = R"({"width":"w","name":5,"port":1,"tags":[],"hidden":true})";
  EXPECT_EQ(from_text<Sample>(two_bad).error(), R"(invalid type: string "w", expected i64)");
  EXPECT_EQ(from_value<Sample>(json::parse(two_bad)).error(),
            "invalid type: integer `5`, expected a string");

  // The parser has already dropped the first name before from_value sees the object, so the repeat
  // can be noticed in the text alone.
  const char* dup = R"({"name":"a","name":"b","width":1,"port":1,"tags":[],"hidden":true})";
  EXPECT_EQ(from_text<Sample>(dup).error(), "duplicate field `name`");
  auto v = from_value<Sample>(json::parse(dup));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->name, "b");
}

TEST(JsonRead, NumbersStayApart) {
  auto u = from_text<std::uint64_t>("18446744073709551615");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(to_json_text(*u), "18446744073709551615");
  auto i = from_text<std::int64_t>("-9223372036854775808");
  ASSERT_TRUE(i);
  EXPECT_EQ(to_json_text(*i), "-9223372036854775808");
  // A negative number is still an integer, so it is reported as a bad value rather than a wrong
  // type.
  EXPECT_EQ(from_text<std::uint64_t>("-1").error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(from_text<std::int64_t>("18446744073709551615").error(),
            "invalid value: integer `18446744073709551615`, expected i64");
  // Beyond u64, the text reads as a double.
  EXPECT_EQ(from_text<std::uint64_t>("18446744073709551616").error(),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  auto d = from_text<double>("1920");
  ASSERT_TRUE(d);
  EXPECT_EQ(to_json_text(*d), "1920.0");
  auto big = from_value<double>(json(std::numeric_limits<std::uint64_t>::max()));
  // The largest u64 has no exact double; it rounds to 2 to the 64th, and the literal here rounds
  // the same way.
  EXPECT_EQ(*big, 18446744073709551615.0);
  EXPECT_EQ(from_text<std::uint32_t>("4294967296").error(),
            "invalid value: integer `4294967296`, expected u32");
  // The message names the offending number but not its position in the list.
  EXPECT_EQ(from_text<std::vector<std::uint8_t>>("[0,255,256]").error(),
            "invalid value: integer `256`, expected u8");
}

TEST(JsonRead, TextSyntax) {
  EXPECT_FALSE(from_text<std::string>("\"a\" x"));
  EXPECT_FALSE(from_text<std::string>(""));
  EXPECT_FALSE(from_text<std::string>("[1,]"));
  EXPECT_TRUE(from_text<std::string>(" \"a\"\n"));
  // One value and only white space after it: a NUL byte is trailing data too.
  using namespace std::string_literals;
  struct Trailing {
    std::string text;
    const char* error;
  } trailing[] = {
      {"{\"a\":1}\0{\"b\":2}"s, "trailing characters at line 1 column 8"},
      {"1\0"s, "trailing characters at line 1 column 2"},
      {"[1]\n \0"s, "trailing characters at line 2 column 2"},
  };
  // The size labels a failure, since the text itself contains a NUL.
  for (const auto& t : trailing)
    EXPECT_EQ(from_text<nlohmann::json>(t.text).error(), t.error) << t.text.size();
  EXPECT_FALSE(from_text<std::string>("\"a\0b\""s));  // a raw NUL inside a string
  // Deep nesting is skipped without recursion.
  std::string deep = R"({"name":"a","width":1,"port":1,"tags":[],"hidden":true,"x":)" +
                     std::string(200000, '[') + std::string(200000, ']') + "}";
  // The unknown member x is 200000 arrays deep; a reader using one stack frame per level could run
  // out of stack here.
  EXPECT_TRUE(from_text<Sample>(deep));
  EXPECT_EQ(to_json_text(json::parse(std::string(1000, '[') + std::string(1000, ']'))).size(), 2000u);
}

// Text takes the same reading as the library gives it, or fails where the
// library's reader fails: escapes, UTF-8, numbers, and broken text.
TEST(JsonRead, TextReadsAsTheLibraryReads) {
  // Long plain stretches put escapes and multi-byte characters well inside a string, at its middle
  // and cut off at its very end.
  const std::string long_run(37, 'x');
  const std::string texts[] = {
      R"("a\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")",
      R"("\u0000x\u001F\uFFFF")",
      "\"\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x82\xac \xed\x9f\xbf \xf4\x8f\xbf\xbf\"",
      "\"" + long_run + "\\n" + long_run + "\xd0\x9f" + long_run + "\"",
      R"([-0, 0, -1, 9223372036854775807, -999999999999999999, -9223372036854775808, 18446744073709551615,
          18446744073709551616, 1.5e3, -2.5E-3, 0.1, 1e308, 1e400, 1E+2, 0e0, 123456789012345678901234])",
      R"({"a":1,"b":[true,false,null],"c":{},"d":[],"a":2})",
      " \t\r\n[ ] \n",
      "\xef\xbb\xbf[1]",
      // Broken text.
      R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\x")", R"("\u12G4")",
      "\"a\tb\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe0\x80\x80\"",
      "\"\xf0\x80\x80\x80\"", "\"\xe2\x82\"", "\"\x80\"", "\"\xff\"", "\"" + long_run + "\xe2\x82",
      "01", "1.", ".5", "-", "+1", "1e", "1e+", "-x", "[1,]", "[,1]", R"({"a"})", R"({"a":})", "{1:2}",
      R"({"a":1,})", "tru", "nulll", "[1 2]", R"("abc)", "[", "]", "{", "", "  ", "[1]]",
  };
  for (const auto& t : texts) {
    auto ours = from_text<json>(t);
    // The last argument turns exceptions off, so broken text yields a discarded value. The library
    // therefore decides which texts count as valid, and the table needs no expected results of its
    // own.
    json ref = json::parse(t, nullptr, false);
    ASSERT_EQ(static_cast<bool>(ours), !ref.is_discarded()) << t;
    if (ours) {
      // Needed beside the comparison below, which treats the integer 1 and the double 1.0 as
      // equal; the dump shows them as 1 and 1.0.
      EXPECT_EQ(ours->dump(), ref.dump()) << t;
      EXPECT_EQ(*ours, ref) << t;
    }
  }
}

// A map accepts a repeated key and the later value wins, so b ends as 3. A record read from text
// rejects the same repetition.
TEST(JsonRead, MapKeepsLastValue) {
  auto m = from_text<std::map<std::string, std::uint64_t>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(to_json_text(*m), R"({"a":2,"b":3})");
  using Map = std::map<std::string, std::uint64_t>;
  EXPECT_EQ(from_text<Map>(R"({"a":1.5})").error(),
            "invalid type: floating point `1.5`, expected u64");
}

TEST(JsonArgs, ReadingArguments) {
  json payload = json::parse(R"({"paths":["/a","/b"],"plan":{"name":"a"},"on":null,"n":"x"})");
  hv::json::Payload p(payload);

  // The command name serves the error messages; the value is found by the key that follows it.
  auto paths = hv::json::arg<std::vector<std::string>>(p, "paths_exist", "paths");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), 2u);

  // The reader's own message is kept at the end, after the part naming key and command. The plan
  // here holds just a name, and width is the first required field after it.
  EXPECT_EQ(hv::json::arg<Sample>(p, "airplay_hls_prepare", "plan").error(),
            "invalid args `plan` for command `airplay_hls_prepare`: missing field `width`");
  // An absent key has its own wording, unlike a key that is present with null, which is read as a
  // value of the wrong type.
  EXPECT_EQ(hv::json::arg<std::vector<std::string>>(p, "paths_exist", "keep").error(),
            "invalid args `keep` for command `paths_exist`: command paths_exist missing required key keep");
  EXPECT_EQ(hv::json::arg<bool>(p, "x_cmd", "on").error(),
            "invalid args `on` for command `x_cmd`: invalid type: null, expected a boolean");
  EXPECT_EQ(hv::json::arg<std::int64_t>(p, "x_cmd", "n").error(),
            R"(invalid args `n` for command `x_cmd`: invalid type: string "x", expected i64)");

  // Optional: absent and null are the same; a wrong type still fails.
  auto a1 = hv::json::arg_optional<Inner>(p, "airplay_open", "anchor");
  auto a2 = hv::json::arg_optional<Inner>(p, "airplay_open", "on");
  // There are two layers to check: the outer result says that reading worked, and the optional
  // inside it says whether a value was there.
  ASSERT_TRUE(a1);
  ASSERT_TRUE(a2);
  EXPECT_FALSE(a1->has_value());
  EXPECT_FALSE(a2->has_value());
  EXPECT_EQ(hv::json::arg_optional<Inner>(p, "airplay_open", "n").error(),
            R"(invalid args `n` for command `airplay_open`: invalid type: string "x", expected struct Inner)");

  // A payload that is not an object has no members.
  hv::json::Payload arr(json::array({1, 2}));
  // The array reads as an object without the key, so the message is the one for a missing key.
  EXPECT_EQ(hv::json::arg<bool>(arr, "shell_handler_set", "on").error(),
            "invalid args `on` for command `shell_handler_set`: command shell_handler_set missing required key on");
  auto bytes = hv::json::Payload::bytes();
  EXPECT_EQ(hv::json::arg<bool>(bytes, "shell_handler_set", "on").error(),
            "invalid args `on` for command `shell_handler_set`: command shell_handler_set expected a "
            "value for key on but the IPC call used a bytes payload");
  // A bytes payload is an error even for an optional argument, which does not quietly come back
  // empty as it does for an absent key.
  EXPECT_EQ(hv::json::arg_optional<bool>(bytes, "c", "on").error(),
            "invalid args `on` for command `c`: command c expected a value for key on but the IPC call "
            "used a bytes payload");
}

}  // namespace
