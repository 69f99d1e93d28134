/*
 * Fixes the exact text that writeJson emits, the values and error texts that readFirstJson yields,
 * and the rules for finding a member and reading it into a typed variable. Most tests run a table
 * or a short list of inputs and compare whole strings, so any change in wording, escaping or
 * spacing fails here. Results are checked with ok() before their value or error is used. One test
 * feeds the writer's output back to the reader, which ties the two halves together.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace belvane {
namespace {

// The keys are not in alphabetical order, so an object type that sorts its keys would fail:
// "channels" would come before "url".
TEST(WriteJson, CompactKeepsInsertionOrderWithoutWhitespace) {
  Json v = Json::object();
  v["url"] = "ws://192.168.1.2:7880";
  v["deviceName"] = "Mac";
  // Each inner brace list holds pairs that start with a string, so it becomes an object;
  // Json::array makes the outer list an array.
  v["channels"] = Json::array({Json{{"n", 1}, {"name", ""}}, Json{{"n", 2}, {"name", ""}}});
  v["empty"] = Json::array();
  v["none"] = nullptr;
  v["obj"] = Json::object();
  v["ok"] = true;
  EXPECT_EQ(writeJson(v),
            R"({"url":"ws://192.168.1.2:7880","deviceName":"Mac","channels":[{"n":1,"name":""},)"
            R"({"n":2,"name":""}],"empty":[],"none":null,"obj":{},"ok":true})");
}

TEST(WriteJson, IndentedUsesTwoSpacesAndNoFinalNewline) {
  Json v = Json::object();
  v["quoril"] = "https://q.example";
  v["list"] = Json::array({1, Json{{"x", nullptr}}});
  v["emptyList"] = Json::array();
  v["emptyObject"] = Json::object();
  v["flag"] = false;
  // Empty lists and objects stay on one line even in the indented layout; only containers with
  // content are broken up, two spaces deeper per level.
  EXPECT_EQ(writeJson(v, JsonLayout::Indented),
            "{\n"
            "  \"quoril\": \"https://q.example\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"emptyList\": [],\n"
            "  \"emptyObject\": {},\n"
            "  \"flag\": false\n"
            "}");
  EXPECT_EQ(writeJson(Json::object(), JsonLayout::Indented), "{}");
  EXPECT_EQ(writeJson(Json("a"), JsonLayout::Indented), "\"a\"");
}

// The input is raw bytes; the expected text is the escaped body alone, and the loop adds the
// quotes.
struct EscapeCase {
  std::string in;
  std::string out;  // without the surrounding quotes
};

TEST(WriteJson, StringEscapes) {
  const EscapeCase cases[] = {
      {"plain text", "plain text"},
      {"q\"b\\s/", "q\\\"b\\\\s/"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"\u2027\u202a", "\u2027\u202a"},
      {"caf\u00e9 \U0001F600 \uFFFD", "caf\u00e9 \U0001F600 \uFFFD"},
      // Every byte that is not part of well-formed UTF-8 becomes one U+FFFD.
      {"a\xff"
       "b",
       "a\\ufffdb"},
      {"\xe2\x82z", "\\ufffd\\ufffdz"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // an encoded surrogate
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong "/"
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // beyond U+10FFFF
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},             // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeJson(Json(c.in)), "\"" + c.out + "\"") << "input: " << c.in;
  }
}

TEST(WriteJson, KeysAreEscapedLikeValues) {
  Json v = Json::object();
  v["a&b"] = "c<d";
  EXPECT_EQ(writeJson(v), R"({"a\u0026b":"c\u003cd"})");
}

// The two integer extremes would lose digits if they passed through a double, so they show that
// integers are written from their own type.
TEST(WriteJson, Numbers) {
  EXPECT_EQ(writeJson(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(writeJson(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(writeJson(Json(0)), "0");
  EXPECT_EQ(writeJson(Json(1.5)), "1.5");
  // A whole double is written without a fraction, so its text no longer shows that it was a
  // double.
  EXPECT_EQ(writeJson(Json(123456789.0)), "123456789");
  // Small values change form between these two cases: 0.0000015 stays in plain digits, while 1e-7
  // takes an exponent, without zero padding. At the large end 1e21 has one, with a plus sign.
  EXPECT_EQ(writeJson(Json(0.0000015)), "0.0000015");
  EXPECT_EQ(writeJson(Json(1e-7)), "1e-7");
  EXPECT_EQ(writeJson(Json(1e21)), "1e+21");
  EXPECT_EQ(writeJson(Json(-2.5e-10)), "-2.5e-10");
  // JSON has no way to write NaN, so it becomes null and the number cannot be recovered on
  // reading.
  EXPECT_EQ(writeJson(Json(std::nan(""))), "null");
}

struct ReadErrorCase {
  std::string in;
  std::string error;
};

TEST(ReadFirstJson, ErrorTexts) {
  const std::string early = "the JSON text ends before its value does";
  const std::string invalid = "the text is not valid JSON";
  // Input that stops where more text could still complete the value gives the early-end error; a
  // byte that cannot continue it gives the invalid one. So "tru" is early and "trux" is invalid.
  // Input with nothing but whitespace has no value at all and gives "EOF".
  const ReadErrorCase cases[] = {
      {"", "EOF"},
      {" \n\t\r ", "EOF"},
      {"tru", early},
      {"nul", early},
      {"[", early},
      {"[1", early},
      {"{\"a\"", early},
      {"{\"a\":", early},
      {"\"abc", early},
      {"\"ab\\", early},
      {"\"\\u12", early},
      {"-", early},
      {"1.", early},
      {"1e+", early},
      {"fals", early},
      {"trux", invalid},
      {"nUll", invalid},
      {"[1,]", invalid},
      {"{\"a\" 1}", invalid},
      {"{\"a\":1 x", invalid},
      {"{\"a\":1,}", invalid},
      {"{,", invalid},
      {"[1 2]", invalid},
      {"[01]", invalid},
      {"\"a\x01\"", invalid},
      {"\"a\nb\"", invalid},
      {"\"\\x\"", invalid},
      {"\"\\u12g4\"", invalid},
      {"-x", invalid},
      {"1.x", invalid},
      {"1ex", invalid},
      {"'", invalid},
      {"\xff", invalid},
      {"\x80", invalid},
      {"<html>", invalid},
      {"\xEF\xBB\xBF{}", invalid},  // a byte order mark is not JSON
  };
  for (const auto& c : cases) {
    auto r = readFirstJson(c.in);
    // Stops the test here, because the next line needs a result that holds an error.
    ASSERT_FALSE(r.ok()) << "input: " << c.in;
    EXPECT_EQ(r.error().message(), c.error) << "input: " << c.in;
  }
}

// Success says nothing about the text after the first value, so a caller cannot take it as proof
// that the whole input is JSON.
TEST(ReadFirstJson, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    Json want;
  };
  // A number ends at the first byte that cannot extend it: "01" reads as 0, since a leading zero
  // takes no further digits. Inside a list the same digits fail, because the 1 stands where a
  // comma or bracket must come.
  const Case cases[] = {
      {"{}garbage", Json::object()},
      {"{} {}", Json::object()},
      {"  [1, 2]  x", Json::array({1, 2})},
      {"123abc", Json(123)},
      {"01", Json(0)},
      {"truex", Json(true)},
      {"null", Json(nullptr)},
      {"\"s\"\"t\"", Json("s")},
      {"\n{\"feeds\": null, \"extra\": [1, {\"x\": \"y\"}]}\n{",
       Json::parse(R"({"feeds":null,"extra":[1,{"x":"y"}]})")},
  };
  for (const auto& c : cases) {
    auto r = readFirstJson(c.in);
    ASSERT_TRUE(r.ok()) << "input: " << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << "input: " << c.in;
  }
}

TEST(ReadFirstJson, StringsDecodeEscapesAndReplaceInvalidUtf8) {
  auto r = readFirstJson(
      "\"\xff\xe2\x82z\\ud800\\ud83d\\ude00\\udc00x\\u00e9\\/\\b\\f\\n\\r\\t\\\"\\\\\\u0000\"");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The zero byte is appended separately, since it would end a plain literal.
  EXPECT_EQ(r->get<std::string>(), std::string("\uFFFD\uFFFD\uFFFDz\uFFFD\U0001F600\uFFFDx\u00e9/"
                                               "\b\f\n\r\t\"\\") +
                                       std::string(1, '\0'));
  // A high surrogate followed by an escape that is not a low surrogate stands alone.
  r = readFirstJson(R"("\ud83d\u0041")");
  ASSERT_TRUE(r.ok());
  // The escape after the lone surrogate is still decoded, so the A is not lost.
  EXPECT_EQ(r->get<std::string>(), "\uFFFDA");
  // Valid multi-byte text passes through unchanged.
  r = readFirstJson("\"caf\u00e9 \U0001F600\"");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->get<std::string>(), "caf\u00e9 \U0001F600");
}

TEST(ReadFirstJson, NumberKinds) {
  // ASSERT macros return nothing and so cannot be used in a lambda that returns a value; a failed
  // read is recorded and yields null instead.
  auto read = [](const char* text) {
    auto r = readFirstJson(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? *r : Json();
  };
  EXPECT_TRUE(read("-5").is_number_integer());
  EXPECT_EQ(read("-5").get<std::int64_t>(), -5);
  EXPECT_EQ(read("9223372036854775807").get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read("-9223372036854775808").get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  // Above the signed maximum, whole numbers up to 2^64 - 1 are kept exactly as unsigned.
  Json big = read("18446744073709551615");
  EXPECT_TRUE(big.is_number_unsigned());
  EXPECT_EQ(big.get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // One step past either integer range the number is still accepted, but as a double, which cannot
  // hold all its digits.
  EXPECT_TRUE(read("18446744073709551616").is_number_float());
  EXPECT_TRUE(read("-9223372036854775809").is_number_float());
  EXPECT_TRUE(read("1.0").is_number_float());
  EXPECT_DOUBLE_EQ(read("-1.25e2").get<double>(), -125.0);
  // Beyond the range of a double: refused, not read as infinity.
  EXPECT_FALSE(readFirstJson("1e400").ok());
  EXPECT_FALSE(readFirstJson("[-1e400]").ok());
  // Too small is treated differently from too large: underflow gives zero, not an error.
  EXPECT_EQ(read("1e-400").get<double>(), 0.0);
  // This is 1e-401 spelled out in digits, so the underflow rule holds without an exponent too.
  std::string tiny = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(read(tiny.c_str()).get<double>(), 0.0);
}

// The second "a" overwrites the value 1 with 3 in place, so "a" is still written before "b".
TEST(ReadFirstJson, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto r = readFirstJson(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(writeJson(*r), R"({"a":3,"b":2})");
}

TEST(ReadFirstJson, NestingIsBounded) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto r = readFirstJson(ok);
  EXPECT_TRUE(r.ok()) << r.error().message();

  // The brackets balance, so depth is the only reason to refuse this text; 10000 levels pass and
  // 10001 do not.
  std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  r = readFirstJson(tooDeep);
  ASSERT_FALSE(r.ok());
  const std::string tooDeepText = "the JSON text nests more than 10000 lists and objects";
  EXPECT_EQ(r.error().message(), tooDeepText);

  // Far deeper input ends with the same error instead of exhausting the stack.
  r = readFirstJson(std::string(1000000, '['));
  // These lists are never closed, yet the depth error is reported, because the limit is met long
  // before the text ends.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), tooDeepText);
  std::string mixed;
  // Each round opens one object and one list, and both count towards the same limit.
  for (int i = 0; i < 300000; ++i) mixed += "{\"a\":[";
  r = readFirstJson(mixed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), tooDeepText);
}

// Holds only for values the writer can express: NaN would come back as null, and malformed UTF-8
// as U+FFFD.
TEST(ReadFirstJson, WrittenValuesReadBack) {
  Json v = Json::object();
  v["text"] = "a<b>&c\u2028\"\\\n\x01 \U0001F600";
  v["n"] = -42;
  v["f"] = 0.1;
  v["list"] = Json::array({true, false, nullptr, Json::object(), Json::array()});
  for (auto layout : {JsonLayout::Compact, JsonLayout::Indented}) {
    auto r = readFirstJson(writeJson(v, layout));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, v);
  }
}

// No key is spelled "apikey", so all three match without regard to case and the last, "ApiKey",
// wins.
TEST(FindMember, ExactMatchWinsElseLastCaseInsensitiveMatch) {
  auto obj = readFirstJson(R"({"APIKEY":"upper","apiKey":"exact","ApiKey":"mixed"})").value();
  ASSERT_NE(findMember(obj, "apiKey"), nullptr);
  EXPECT_EQ(*findMember(obj, "apiKey"), "exact");
  EXPECT_EQ(*findMember(obj, "apikey"), "mixed");
  EXPECT_EQ(findMember(obj, "apiSecret"), nullptr);
  // A prefix of a key is no match, and on anything but an object the lookup gives a null pointer.
  EXPECT_EQ(findMember(obj, "apiKe"), nullptr);
  EXPECT_EQ(findMember(Json::array({1}), "apiKey"), nullptr);
  EXPECT_EQ(findMember(Json("apiKey"), "apiKey"), nullptr);

  // Case folding reaches beyond ASCII: accented Latin and Cyrillic capitals are found by their
  // small letters.
  auto uni = readFirstJson("{\"\u00c9T\u00c9\":1,\"\u041c\u0418\u0420\":2}").value();
  ASSERT_NE(findMember(uni, "\u00e9t\u00e9"), nullptr);
  EXPECT_EQ(*findMember(uni, "\u00e9t\u00e9"), 1);
  ASSERT_NE(findMember(uni, "\u043c\u0438\u0440"), nullptr);
  EXPECT_EQ(*findMember(uni, "\u043c\u0438\u0440"), 2);
}

// A missing or null member counts as success and writes nothing, so a caller can put its default
// in the variable beforehand. A null in place of the object behaves like an object without
// members.
TEST(TypedReads, AbsentAndNullLeaveTheFieldAlone) {
  auto obj = readFirstJson(R"({"s":null,"n":null,"b":null})").value();
  std::string s = "keep";
  std::int64_t n = 7;
  bool b = true;
  EXPECT_TRUE(readString(obj, "s", s).ok());
  EXPECT_TRUE(readInt64(obj, "n", n).ok());
  EXPECT_TRUE(readBool(obj, "b", b).ok());
  EXPECT_TRUE(readString(obj, "missing", s).ok());
  EXPECT_TRUE(readString(Json(nullptr), "s", s).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(b);
}

// "Token" is found by "token", so typed reads also accept a key in another case. The variables
// start with other values than expected, so a read that wrote nothing would show.
TEST(TypedReads, ValuesOfTheRightType) {
  auto obj =
      readFirstJson(R"({"Token":"t","danteChannel":3,"max":9223372036854775807,"paired":false})")
          .value();
  std::string token;
  std::int64_t channel = 0;
  std::int64_t max = 0;
  bool paired = true;
  EXPECT_TRUE(readString(obj, "token", token).ok());
  EXPECT_TRUE(readInt64(obj, "danteChannel", channel).ok());
  EXPECT_TRUE(readInt64(obj, "max", max).ok());
  EXPECT_TRUE(readBool(obj, "paired", paired).ok());
  EXPECT_EQ(token, "t");
  EXPECT_EQ(channel, 3);
  EXPECT_EQ(max, std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(paired);
}

TEST(TypedReads, WrongTypesGiveTypeErrorsAndLeaveTheFieldAlone) {
  // "whole" is refused although 2.0 has no fraction, because the reader keeps it as a double.
  // "huge" is one above the signed maximum.
  auto obj =
      readFirstJson(R"({"error":5,"n":"3","frac":1.5,"whole":2.0,"huge":9223372036854775808,)"
                    R"("b":"true","list":[],"obj":{}})")
          .value();
  std::string s = "keep";
  std::int64_t n = 7;
  bool b = true;

  auto r = readString(obj, "error", s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "\"error\" holds a number where text belongs.");
  r = readInt64(obj, "n", n);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "\"n\" holds text where a whole number belongs.");
  r = readBool(obj, "b", b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "\"b\" holds text where true or false belongs.");
  EXPECT_FALSE(readInt64(obj, "frac", n).ok());
  EXPECT_FALSE(readInt64(obj, "whole", n).ok());
  EXPECT_FALSE(readInt64(obj, "huge", n).ok());
  r = readString(obj, "list", s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "\"list\" holds a list where text belongs.");
  r = readBool(obj, "obj", b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "\"obj\" holds an object where true or false belongs.");
  // The failed reads above must not have touched the variables, not even with a partly converted
  // value.
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(n, 7);
  EXPECT_TRUE(b);
}

}  // namespace
}  // namespace belvane
