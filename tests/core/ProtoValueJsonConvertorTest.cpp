/*
 * Tests conversion between JSON text and ProtoValue. ParseJson reads text, comments included, into
 * a ProtoValue; ToJson builds a JsonCpp Json::Value, and ToJsonText writes styled text. Empty
 * arrays and objects become Null, booleans become integers, numbers above the int64 range keep
 * their 64-bit pattern, and binary values have no JSON form. Parse failures, very deep nesting
 * included, return false and log an error line that holds the input and the parser's message.
 */
#include "core/ProtoValueJsonConvertor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace nrob {
namespace {

// Builds a List from the elements, in the given order.
ProtoValue List(std::initializer_list<ProtoValue> elements) {
  ProtoValue v(ProtoValue::List);
  for (const auto& e : elements) v.append(e);
  return v;
}

struct ParseCase {
  const char* name;
  const char* text;
  ProtoValue expected;
};

TEST(ProtoValueJsonConvertorTest, ParsesEveryJsonKind) {
  ProtoValue object;
  object["a"] = 1;
  object["b"] = List({1, 2.5, "x"});
  ProtoValue emptyMember;
  emptyMember["a"] = ProtoValue();
  ProtoValue chinese;
  chinese["名字"] = "下载器 😀";

  const std::vector<ParseCase> cases = {
      {"object with bool and mixed array", R"({"a": true, "b": [1, 2.5, "x"]})", object},
      {"empty array member is Null", R"({"a": []})", emptyMember},
      {"empty object", "{}", ProtoValue()},
      {"empty array", "[]", ProtoValue()},
      {"null", "null", ProtoValue()},
      {"false", "false", ProtoValue(0)},
      {"negative", "-9223372036854775808", ProtoValue(INT64_MIN)},
      {"unsigned above int64 keeps its bits", "18446744073709551615", ProtoValue(-1)},
      {"unsigned 2^63", "9223372036854775808", ProtoValue(INT64_MIN)},
      {"real", "1.5e3", ProtoValue(1500.0)},
      {"utf-8 text and keys", R"({"名字": "下载器 😀"})", chinese},
      {"escaped surrogate pair", R"("\ud83d\ude00")", ProtoValue("😀")},
      {"member name ends at a zero character", R"({"a\u0000b": true, "b": [1, 2.5, "x"]})", object},
      {"comments allowed", "// note\n{\"a\": 1, /* b */ \"b\": [1, 2.5, \"x\"]}", object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-null, so the cases that expect Null show the parser overwrote it.
    ProtoValue value("not null before");
    EXPECT_TRUE(ParseJson(c.text, value));
    EXPECT_EQ(value, c.expected);
  }
}

TEST(ProtoValueJsonConvertorTest, MalformedTextIsLoggedAndFails) {
  // A truncated object, a doubled comma, empty text, a missing colon and a misspelled literal.
  const std::vector<const char*> inputs = {"{\"a\":", "[1,,2]", "", "{\"a\" 1}", "tru"};
  for (const char* text : inputs) {
    SCOPED_TRACE(text);
    LogCapture log;
    ProtoValue value;
    EXPECT_FALSE(ParseJson(text, value));
    std::string lines = log.Text();
    EXPECT_NE(lines.find("[ERRO]"), std::string::npos) << lines;
    EXPECT_NE(
        lines.find(std::string("]解析 AddGameInvite json失败，data:") + text + " error:* Line 1, Column"),
        std::string::npos)
        << lines;
  }
}

TEST(ProtoValueJsonConvertorTest, DeepNestingFailsInsteadOfCrashing) {
  // Two hundred thousand opening brackets must end in false and a log line.
  std::string deep(200000, '[');
  LogCapture log;
  ProtoValue value;
  EXPECT_FALSE(ParseJson(deep, value));
  EXPECT_NE(log.Text().find("解析 AddGameInvite json失败"), std::string::npos);

  // Moderate nesting still parses and converts back.
  std::string fine = std::string(200, '[') + "1" + std::string(200, ']');
  ASSERT_TRUE(ParseJson(fine, value));
  std::string text;
  ASSERT_TRUE(ToJsonText(value, text));
  ProtoValue again;
  ASSERT_TRUE(ParseJson(text, again));
  EXPECT_EQ(again, value);
}

TEST(ProtoValueJsonConvertorTest, WritesStyledText) {
  ProtoValue v;
  v["b"] = List({1, "x"});
  v["a"] = int64_t{-5};
  v["r"] = 0.5;
  v["n"] = ProtoValue();
  v["bin"] = ProtoValue::MakeBinary("raw");  // no JSON form: null inside a map
  v["e"] = ProtoValue(ProtoValue::List);     // empty: null
  std::string text;
  // Keys come out sorted and indented by three spaces, and a short array stays on one line.
  ASSERT_TRUE(ToJsonText(v, text));
  EXPECT_EQ(text,
            "{\n"
            "   \"a\" : -5,\n"
            "   \"b\" : [ 1, \"x\" ],\n"
            "   \"bin\" : null,\n"
            "   \"e\" : null,\n"
            "   \"n\" : null,\n"
            "   \"r\" : 0.5\n"
            "}\n");

  std::string kept = "kept";
  // A top-level binary value fails and leaves the output string as it was.
  EXPECT_FALSE(ToJsonText(ProtoValue::MakeBinary("raw"), kept));
  EXPECT_EQ(kept, "kept");
  Json::Value json(5);
  EXPECT_FALSE(ToJson(ProtoValue::MakeBinary("raw"), json));
  // An empty map converts to JSON null.
  EXPECT_TRUE(ToJson(ProtoValue(ProtoValue::Map), json));
  EXPECT_TRUE(json.isNull());
  ASSERT_TRUE(ToJsonText(ProtoValue(), text));
  EXPECT_EQ(text, "null\n");
}

// Non-ASCII keys, the int64 extremes, escaped characters and 1e-300 all come back equal after a
// trip through text.
TEST(ProtoValueJsonConvertorTest, TextRoundTripKeepsNonAsciiAndExtremes) {
  ProtoValue v;
  v["任务"]["名字"] = "下载器 😀";
  v["任务"]["大小"] = INT64_MAX;
  v["任务"]["最小"] = INT64_MIN;
  v["list"] = List({List({1, 2}), "a\"b\\c\n", 1e-300});
  std::string text;
  ASSERT_TRUE(ToJsonText(v, text));
  ProtoValue back;
  ASSERT_TRUE(ParseJson(text, back));
  EXPECT_EQ(back, v);
}

}  // namespace
}  // namespace nrob
