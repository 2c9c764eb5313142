/*
 * Checks the in-memory ProtoValue: kind constructors and typed accessors, the codes and messages
 * thrown on misuse, and how Null reads as zero or empty through shared constant values. It also
 * covers list growth through operator[] and append, map insertion through key lookup, deep copy
 * and move, including assigning a part of a value to itself, map key order, and equality. Errors
 * are checked through ExpectThrows, which also pins the source file name and a positive line.
 */
#include "core/ProtoValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/ProtoValueException.h"

namespace nrob {
namespace {

// Runs `action`, expecting a ProtoValueException with this code and message.
void ExpectThrows(const std::function<void()>& action, int32_t code, const std::string& message) {
  try {
    action();
    // Reached only when action returned normally; any other exception type escapes and fails the
    // test.
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const ProtoValueException& e) {
    EXPECT_EQ(e.GetCode(), code);
    EXPECT_EQ(e.GetMessage(), message);
    EXPECT_EQ(e.GetSourceFile(), "core/ProtoValue");
    EXPECT_GT(e.GetLine(), 0);
  }
}

// Collects map keys in the map's iteration order, which is what the order test compares.
std::vector<std::u16string> Keys(const ProtoValue& v) {
  std::vector<std::u16string> keys;
  for (const auto& [key, value] : v.map()) keys.push_back(key);
  return keys;
}

TEST(ProtoValueTest, KindConstructorsGiveEmptyPayloads) {
  // Each tag from 0 to 6 constructs that kind with an empty payload and size 0.
  for (int tag = 0; tag <= 6; ++tag) {
    ProtoValue v(static_cast<ProtoValue::Type>(tag));
    SCOPED_TRACE(tag);
    EXPECT_EQ(v.type(), tag);
    EXPECT_EQ(v.size(), 0u);
  }
  EXPECT_EQ(ProtoValue(ProtoValue::Integer).integer(), 0);
  EXPECT_EQ(ProtoValue(ProtoValue::Real).real(), 0.0);
  EXPECT_TRUE(ProtoValue(ProtoValue::String).wstring().empty());
  EXPECT_TRUE(ProtoValue(ProtoValue::Binary).binary().empty());
  // A tag outside the known range falls back to Null rather than throwing.
  EXPECT_EQ(ProtoValue(static_cast<ProtoValue::Type>(9)).type(), ProtoValue::Null);
}

TEST(ProtoValueTest, ScalarConstructorsAndAccessors) {
  EXPECT_EQ(ProtoValue(-5).integer(), -5);
  EXPECT_EQ(ProtoValue(INT64_MIN).integer(), INT64_MIN);
  // An unsigned value above INT64_MAX is stored by its bit pattern, so UINT64_MAX reads as -1.
  EXPECT_EQ(ProtoValue(uint64_t{UINT64_MAX}).integer(), -1);
  EXPECT_EQ(ProtoValue(true).integer(), 1);
  EXPECT_EQ(ProtoValue(2.5).real(), 2.5);

  ProtoValue text("下载 ok 😀");
  EXPECT_EQ(text.type(), ProtoValue::String);
  EXPECT_EQ(text.string(), "下载 ok 😀");
  EXPECT_EQ(text.wstring(), u"下载 ok 😀");

  // Counted forms keep zero units and bytes.
  const char16_t units[] = {u'a', 0, 0xD800, u'b'};
  ProtoValue wide(units, 4);
  EXPECT_EQ(wide.wstring().size(), 4u);
  EXPECT_EQ(wide.wstring()[2], 0xD800);
  EXPECT_EQ(wide.string(), std::string("a\0\xEF\xBF\xBD"
                                       "b",
                                       6));  // the lone surrogate reads as U+FFFD

  const uint8_t bytes[] = {0, 0xFF, 7};
  ProtoValue binary(bytes, 3);
  EXPECT_EQ(binary.type(), ProtoValue::Binary);
  EXPECT_EQ(binary.binary(), std::string("\0\xFF\x07", 3));
  EXPECT_EQ(ProtoValue::MakeBinary("xy").binary(), "xy");
}

TEST(ProtoValueTest, TypedReadsOfWrongKindThrowCode3) {
  // Code 3 is the wrong-type code for typed reads; wstring shares the string accessor's message.
  ExpectThrows([] { (void)ProtoValue(5.0).integer(); }, 3, "ProtoValue::integer wrong type");
  ExpectThrows([] { (void)ProtoValue(5).real(); }, 3, "ProtoValue::real wrong type");
  ExpectThrows([] { (void)ProtoValue::MakeBinary("ab").string(); }, 3, "ProtoValue::string wrong type");
  ExpectThrows([] { (void)ProtoValue::MakeBinary("ab").wstring(); }, 3, "ProtoValue::string wrong type");
  ExpectThrows([] { (void)ProtoValue("ab").binary(); }, 3, "ProtoValue::binary wrong type");
  ExpectThrows([] { (void)ProtoValue(1).list(); }, 3, "ProtoValue::list wrong type");
  ExpectThrows([] { (void)ProtoValue(1).map(); }, 3, "ProtoValue::map wrong type");
}

// A Null reads as the zero or empty value of whatever kind is asked for, and the address checks
// show reference accessors return the shared static values.
TEST(ProtoValueTest, NullReadsAsZeroAndEmptyWithoutThrowing) {
  const ProtoValue null;
  EXPECT_EQ(null.integer(), 0);
  EXPECT_EQ(null.real(), 0.0);
  EXPECT_EQ(null.string(), "");
  EXPECT_EQ(&null.wstring(), &ProtoValue::SharedEmptyString().wstring());
  EXPECT_TRUE(null.binary().empty());
  EXPECT_TRUE(null.list().empty());
  EXPECT_TRUE(null.map().empty());
  EXPECT_EQ(null.size(), 0u);
  EXPECT_EQ(&null.get("a"), &ProtoValue::SharedNull());
  EXPECT_FALSE(null.has("a"));
  // The shared values are what their names say.
  EXPECT_TRUE(ProtoValue::SharedNull().isNull());
  EXPECT_EQ(ProtoValue::SharedZero().type(), ProtoValue::Integer);
  EXPECT_EQ(ProtoValue::SharedRealZero().type(), ProtoValue::Real);
  EXPECT_EQ(ProtoValue::SharedEmptyString().type(), ProtoValue::String);
}

TEST(ProtoValueTest, IndexOperatorGrowsByOneOrThrows) {
  ProtoValue v;
  // Index 0 on a Null turns it into a list of one Null and returns a reference to that element.
  ProtoValue& first = v[0];
  EXPECT_EQ(v.type(), ProtoValue::List);
  EXPECT_EQ(v.size(), 1u);
  EXPECT_TRUE(first.isNull());

  v[1] = 10;
  v[2] = "x";  // index == size appends
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.at(1).integer(), 10);
  // Index 4 on a list of size 3 is past the appending slot, so it throws code 1 and the size stays
  // as it was.
  ExpectThrows([&] { v[4]; }, 1, "ProtoValue operator[int] out of range");
  EXPECT_EQ(v.size(), 3u);
  // at never grows the list, so even index == size throws.
  ExpectThrows([&] { (void)v.at(3); }, 1, "ProtoValue operator[int] out of range");

  ProtoValue integer(7);
  // A value that is neither list nor Null cannot be indexed or appended to and keeps its content
  // after the throw; append reports the operator[int] message.
  ExpectThrows([&] { integer[0]; }, 1, "ProtoValue operator[int] out of range");
  EXPECT_EQ(integer.size(), 0u);
  ExpectThrows([&] { integer.append(1); }, 1, "ProtoValue operator[int] out of range");
  EXPECT_EQ(integer.integer(), 7);
}

TEST(ProtoValueTest, AppendStartsAListAndCopiesItsArgument) {
  ProtoValue v;
  // append returns a reference to the new element.
  v.append(1).integer();
  v.append("two");
  EXPECT_EQ(v.size(), 2u);
  // Appending an element of the same list (or the list itself) must copy
  // before the list grows and moves its elements.
  for (int i = 0; i < 20; ++i) v.append(v.at(1));
  EXPECT_EQ(v.size(), 22u);
  EXPECT_EQ(v.at(21).string(), "two");
  ProtoValue copy = v;
  // Appending the list to itself adds a copy of its content as it was before the append.
  v.append(v);
  EXPECT_EQ(v.size(), 23u);
  EXPECT_EQ(v.at(22), copy);
}

TEST(ProtoValueTest, KeyOperatorInsertsOrThrowsCode2) {
  ProtoValue v;
  EXPECT_TRUE(v["a"].isNull());
  EXPECT_EQ(v.type(), ProtoValue::Map);
  EXPECT_EQ(v.size(), 1u);
  v["a"] = 1;
  v[u"a"] = 2;  // same key in either form
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v.get("a").integer(), 2);
  EXPECT_TRUE(v.has(u"a"));

  ProtoValue integer(1);
  // Key lookup on a non-map throws code 2, while get and has on it just return Null and false.
  ExpectThrows([&] { integer["a"]; }, 2, "ProtoValue operator[string] wrong type");
  EXPECT_TRUE(integer.get("a").isNull());
  EXPECT_FALSE(integer.has("a"));
  // get on a missing key neither throws nor inserts.
  EXPECT_TRUE(v.get("missing").isNull());
  EXPECT_EQ(v.size(), 1u);
}

TEST(ProtoValueTest, CopiesAreDeep) {
  ProtoValue a;
  a["x"] = 1;
  a["list"].append("s");
  ProtoValue b;
  b = a;
  b["x"] = 2;
  b["list"][0] = "t";
  EXPECT_EQ(a.get("x").integer(), 1);
  EXPECT_EQ(a.get("list").at(0).string(), "s");

  ProtoValue c(a);
  c["list"].append(3);
  EXPECT_EQ(a.get("list").size(), 1u);

  a = a;  // self-assignment keeps the content
  EXPECT_EQ(a.get("x").integer(), 1);
  a = a.get("list");  // assigning a part of itself
  // This passes only if the assigned part is copied before a's old content is replaced.
  EXPECT_EQ(a.type(), ProtoValue::List);
  EXPECT_EQ(a.at(0).string(), "s");
}

TEST(ProtoValueTest, MovingLeavesTheSourceNull) {
  ProtoValue a("text");
  ProtoValue b(std::move(a));
  EXPECT_TRUE(a.isNull());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.string(), "text");
  ProtoValue c;
  c["k"]["inner"] = 5;
  c = std::move(c["k"]);  // moving a part of itself into itself
  EXPECT_EQ(c.get("inner").integer(), 5);
  // clear returns the value to Null, not to an empty map.
  c.clear();
  EXPECT_TRUE(c.isNull());
}

TEST(ProtoValueTest, MapKeysOrderByUtf16CodeUnits) {
  ProtoValue v;
  v["b"] = 1;
  v["a"] = 2;
  v["B"] = 3;
  // Keys sort by UTF-16 code unit, so upper-case 'B' (0x42) comes before 'a' (0x61).
  EXPECT_EQ(Keys(v), (std::vector<std::u16string>{u"B", u"a", u"b"}));

  // In UTF-8 bytes U+E000 (EE 80 80) and U+FFFD (EF BF BD) sort before an emoji
  // (F0 ...); in UTF-16 the emoji's high surrogate D83D sorts first. A prefix sorts first.
  ProtoValue w;
  w["\xEF\xBF\xBD"] = 1;
  w["\xEE\x80\x80"] = 2;
  w["😀"] = 3;
  w["ab"] = 4;
  w["a"] = 5;
  EXPECT_EQ(Keys(w), (std::vector<std::u16string>{u"a", u"ab", u"😀", u"\uE000", u"\uFFFD"}));
}

TEST(ProtoValueTest, EqualityComparesKindAndContent) {
  EXPECT_EQ(ProtoValue(), ProtoValue());
  // Values of different kinds are unequal, even when both read as zero.
  EXPECT_NE(ProtoValue(0), ProtoValue(0.0));
  EXPECT_NE(ProtoValue(0), ProtoValue());
  EXPECT_NE(ProtoValue("a"), ProtoValue::MakeBinary("a"));
  // Two NaNs compare equal and 0.0 differs from -0.0, so reals are not compared with the double ==
  // operator.
  EXPECT_EQ(ProtoValue(std::nan("")), ProtoValue(std::nan("")));
  EXPECT_NE(ProtoValue(0.0), ProtoValue(-0.0));
  ProtoValue a;
  a["k"].append(1);
  ProtoValue b = a;
  EXPECT_EQ(a, b);
  b["k"][0] = 2;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace nrob
