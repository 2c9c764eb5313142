/*
 * Pins the ProtoValue binary form: encoding a value must give exactly the listed bytes, and
 * decoding listed bytes must give the listed value or fail. Malformed or truncated input must
 * either fail or stop early with a well-formed partial value. Helpers turn space-separated hex
 * into bytes and back, so failed comparisons print readable hex, and build lists and maps from
 * brace lists. Lower-level tests drive OProtoValueStream and IProtoValueStream for varints and
 * per-value byte counts, and OBufferStream and IBufferStream for buffer growth and all-or-nothing
 * reads. Nesting depth is checked against kMaxProtoValueDepth for both reading and writing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/IBufferStream.h"
#include "core/IProtoValueStream.h"
#include "core/OBufferStream.h"
#include "core/OProtoValueStream.h"
#include "core/ProtoValue.h"
#include "core/ProtoValueCodec.h"

namespace nrob {
namespace {

// Parses whitespace-separated hex pairs into raw bytes, so "01 AC 02" gives three bytes; an empty
// string gives no bytes, and std::stoi throws on a token that is not hex.
std::string Hex(const std::string& text) {
  std::string bytes;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  return bytes;
}

// Inverse of Hex: upper-case pairs separated by single spaces, so test failures compare readable
// text rather than raw bytes.
std::string ToHex(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (char ch : bytes) {
    // The unsigned char cast keeps bytes at 0x80 and above from being printed as negative values.
    const auto c = static_cast<unsigned char>(ch);
    // buf fits the widest piece exactly: a space, two hex digits and the terminator.
    snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

// Records a test failure without stopping when encoding reports false; the bytes are returned
// either way.
std::string Encode(const ProtoValue& value) {
  std::string bytes;
  EXPECT_TRUE(EncodeProtoValue(value, bytes));
  return bytes;
}

// Builds a Map-kind value from pairs in the order given; a repeated key overwrites the earlier
// value through operator[].
ProtoValue Map(std::initializer_list<std::pair<const char*, ProtoValue>> entries) {
  ProtoValue v(ProtoValue::Map);
  for (const auto& [key, value] : entries) v[key] = value;
  return v;
}

// Builds a List-kind value, so even an empty brace list gives an empty list and not Null.
ProtoValue List(std::initializer_list<ProtoValue> elements) {
  ProtoValue v(ProtoValue::List);
  for (const auto& e : elements) v.append(e);
  return v;
}

// A record with every kind, nesting and text that is not ASCII.
ProtoValue RichRecord() {
  ProtoValue v;
  // The value needs more than 32 bits, so the integer path must carry the full 64-bit width.
  v["fs"] = int64_t{123456789012};
  v["neg"] = -42;
  v["r"] = 0.1;
  // NaN round-trips only because ProtoValue equality treats two NaNs as equal, as the value tests
  // check.
  v["nan"] = std::nan("");
  // The explicit length of 8 keeps the leading zero byte, which a C-string constructor would stop
  // at.
  v["bin"] = ProtoValue::MakeBinary(std::string("\0\x01\xFF zero", 8));
  v["tl"].append("下载开始 task started");
  v["tl"].append("😀 emoji, 中文");
  const char16_t odd[] = {u'x', 0, 0xDC00, 0xD800};
  v["tl"].append(ProtoValue(odd, 4));  // zero unit and unpaired surrogates survive
  v["ws"]["cdn"] = 1;
  v["ws"]["域名"] = 2;
  // Indexing a Null with a number turns it into a list and with a key into a map, so this one line
  // builds four nested levels.
  v["nested"][0][u"deep"][0] = List({ProtoValue(), 3, "z"});
  v["empty"] = "";
  return v;
}

// One row of the encoding table: a label for SCOPED_TRACE, the value, and the exact bytes
// expected, in Hex form.
struct EncodeCase {
  const char* name;
  ProtoValue value;
  const char* hex;
};

TEST(ProtoValueStreamTest, EncodesTheByteTable) {
  const std::vector<EncodeCase> cases = {
      {"null", ProtoValue(), "00"},
      {"integer 1", ProtoValue(1), "01 01"},
      {"integer 300", ProtoValue(300), "01 AC 02"},
      {"integer -1", ProtoValue(-1), "01 FF FF FF FF FF FF FF FF FF 01"},
      {"integer min", ProtoValue(INT64_MIN), "01 80 80 80 80 80 80 80 80 80 01"},
      {"integer max", ProtoValue(INT64_MAX), "01 FF FF FF FF FF FF FF FF 7F"},
      {"real 1.0", ProtoValue(1.0), "02 00 00 00 00 00 00 F0 3F"},
      {"string ab", ProtoValue("ab"), "04 04 61 00 62 00"},
      {"string emoji", ProtoValue("😀"), "04 04 3D D8 00 DE"},
      {"empty string", ProtoValue(""), "04 00"},
      {"binary", ProtoValue::MakeBinary(std::string("\0\xFF", 2)), "03 02 00 FF"},
      {"empty list", ProtoValue(ProtoValue::List), "05 00"},
      {"empty map", ProtoValue(ProtoValue::Map), "06 00"},
      {"list", List({1, "a"}), "05 02 01 01 04 02 61 00"},
      {"map a first", Map({{"b", 1}, {"a", 2}}), "06 02 02 61 00 01 02 02 62 00 01 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared through ToHex so that a mismatch prints both sides as hex.
    EXPECT_EQ(ToHex(Encode(c.value)), ToHex(Hex(c.hex)));
    OProtoValueStream stream;
    // WriteValue on a fresh stream must report the same number of bytes the codec produced.
    EXPECT_EQ(stream.WriteValue(c.value), static_cast<int64_t>(Hex(c.hex).size()));
  }
}

// Varints carry 7 bits per byte, low bits first, with the high bit marking that more bytes follow:
// 128 gives 0x80 (low seven bits zero, continuation set) and then 0x01 (128 >> 7), and the 64-bit
// maximum needs ten bytes.
TEST(ProtoValueStreamTest, WritesVarintsOfEveryLength) {
  const std::vector<std::pair<uint64_t, const char*>> cases = {
      {0, "00"},        {127, "7F"},         {128, "80 01"},
      {16383, "FF 7F"}, {16384, "80 80 01"}, {UINT64_MAX, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& [value, hex] : cases) {
    SCOPED_TRACE(hex);
    OProtoValueStream out;
    int64_t n = out.WriteVarint(value);
    EXPECT_EQ(ToHex(std::string(out.View())), ToHex(Hex(hex)));
    EXPECT_EQ(n, static_cast<int64_t>(out.Length()));
    IProtoValueStream in(out.Data(), out.Length(), false);
    // Seeded with 1 so that a read that leaves back untouched cannot pass the check for 0.
    uint64_t back = 1;
    EXPECT_EQ(in.ReadVarint(back), n);
    EXPECT_EQ(back, value);
    EXPECT_EQ(in.ReadVarint(back), 0);  // end of data
  }
}

// expected is compared even when ok is false, which pins what a failed decode leaves in its
// output.
struct DecodeCase {
  const char* name;
  const char* hex;
  bool ok;
  ProtoValue expected;
};

// The table pins the decoder's rules. A failed scalar leaves the output Null, and an empty list or
// map decodes as Null. A list count larger than the data ends the list with one Null, while a map
// stops at the last whole entry. A bad element fails the decode but keeps what was read before it.
// A tenth varint byte may only carry the one remaining bit.
TEST(ProtoValueStreamTest, DecodesTheByteTable) {
  const std::vector<DecodeCase> cases = {
      {"control: integer 300", "01 AC 02", true, ProtoValue(300)},
      {"empty input", "", false, ProtoValue()},
      {"varint cut short", "01 80", false, ProtoValue()},
      {"tag only", "01", false, ProtoValue()},
      {"tenth varint byte continues", "01 FF FF FF FF FF FF FF FF FF 81 01", false, ProtoValue()},
      {"overlong varint", "01 81 80 80 00", true, ProtoValue(1)},
      {"tenth varint byte holds the top bit", "01 FF FF FF FF FF FF FF FF FF 01", true, ProtoValue(-1)},
      {"tenth varint byte zero", "01 80 80 80 80 80 80 80 80 80 00", true, ProtoValue(0)},
      {"tenth varint byte beyond 64 bits", "01 FF FF FF FF FF FF FF FF FF 02", false, ProtoValue()},
      {"tenth varint byte all beyond", "01 80 80 80 80 80 80 80 80 80 7E", false, ProtoValue()},
      {"tenth byte beyond 64 bits in a count", "03 80 80 80 80 80 80 80 80 80 02", false, ProtoValue()},
      {"real cut short", "02 00 00 00", false, ProtoValue()},
      {"binary longer than data", "03 05 61 62", false, ProtoValue()},
      {"string longer than data", "04 06 61 00", false, ProtoValue()},
      {"odd string byte dropped", "04 03 61 00 62", true, ProtoValue("a")},
      {"unknown tag", "07", false, ProtoValue()},
      {"count 3 over two elements", "05 03 01 01 01 02", true, List({1, 2, ProtoValue()})},
      {"empty list reads Null", "05 00", true, ProtoValue()},
      {"empty map reads Null", "06 00", true, ProtoValue()},
      {"empty list inside a list", "05 02 05 00 01 01", true, List({ProtoValue(), 1})},
      {"bad element fails the list", "05 02 01 01 07", false, List({1})},
      {"map ends before a key", "06 03 02 61 00 01 01", true, Map({{"a", 1}})},
      {"map ends before a value", "06 02 02 61 00 01 01 02 62 00", true, Map({{"a", 1}})},
      {"map key longer than data", "06 01 04 61 00", false, ProtoValue()},
      {"bad value fails the map", "06 02 02 61 00 01 01 02 62 00 07", false, Map({{"a", 1}})},
      {"key ends at a zero unit", "06 01 06 61 00 00 00 62 00 01 05", true, Map({{"a", 5}})},
      {"repeated key replaces", "06 02 02 61 00 01 01 02 61 00 01 02", true, Map({{"a", 2}})},
      {"trailing bytes ignored", "01 05 FF FF", true, ProtoValue(5)},
  };
  // String counts are in bytes of UTF-16 code units, which is why an odd count drops its last byte
  // and a key stops at a zero unit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = Hex(c.hex);
    ProtoValue value;
    // Both the result and the output are checked, so partial values kept after a failure are
    // pinned too.
    EXPECT_EQ(DecodeProtoValue(bytes, value), c.ok);
    EXPECT_EQ(value, c.expected);
  }
}

// ReadValue returns the bytes consumed, 0 at end of data and -1 on a malformed value: here 3, then
// 2 for the empty list, then -1 for the cut varint.
TEST(ProtoValueStreamTest, ReadValueReportsConsumedBytesAndKeepsOutputOnEmptyOrFailedScalar) {
  std::string bytes = Hex("01 AC 02 05 00 01 80");
  IProtoValueStream in(bytes.data(), bytes.size(), true);
  ProtoValue out("keep");
  EXPECT_EQ(in.ReadValue(out), 3);
  EXPECT_EQ(out.integer(), 300);
  EXPECT_EQ(in.ReadValue(out), 2);  // empty list: output unchanged
  EXPECT_EQ(out.integer(), 300);
  EXPECT_EQ(in.ReadValue(out), -1);  // truncated integer: output unchanged
  EXPECT_EQ(out.integer(), 300);

  // A null buffer of length zero counts as end of data, not as an error.
  IProtoValueStream empty(nullptr, 0, false);
  EXPECT_EQ(empty.ReadValue(out), 0);
  EXPECT_EQ(out.integer(), 300);
}

TEST(ProtoValueStreamTest, RoundTripsNestedRecords) {
  ProtoValue record = RichRecord();
  std::string bytes = Encode(record);
  ProtoValue back;
  ASSERT_TRUE(DecodeProtoValue(bytes, back));
  EXPECT_EQ(back, record);
  EXPECT_EQ(back.get("tl").at(1).string(), "😀 emoji, 中文");
  // Four UTF-16 units come back, so the zero unit and both lone surrogates were kept rather than
  // replaced.
  EXPECT_EQ(back.get("tl").at(2).wstring().size(), 4u);
  // Re-encoding the decoded value gives the same bytes, so the encoder's map order and string form
  // are deterministic.
  EXPECT_EQ(Encode(back), bytes);
}

// Decodes every proper prefix of an encoded record; each must either fail or give a value that
// re-encodes to itself and differs from the full record.
TEST(ProtoValueStreamTest, EveryTruncationFailsOrEndsCleanly) {
  std::string bytes = Encode(RichRecord());
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    // An exact-size heap copy, so that a read past the end is caught by ASan.
    std::unique_ptr<char[]> prefix(new char[n == 0 ? 1 : n]);
    // Only n bytes are copied and passed on, so for the empty prefix the extra allocated byte is
    // never visible to the decoder.
    std::memcpy(prefix.get(), bytes.data(), n);
    ProtoValue value;
    if (DecodeProtoValue(std::string_view(prefix.get(), n), value)) {
      // Ended cleanly: what was read must encode and read back the same.
      ProtoValue again;
      ASSERT_TRUE(DecodeProtoValue(Encode(value), again));
      EXPECT_EQ(again, value);
      // A prefix that decodes must have lost something, since the full record needs its last byte.
      EXPECT_NE(value, RichRecord());
    }
  }
}

TEST(ProtoValueStreamTest, CorruptListCountCannotGrowTheList) {
  // A count of 2^60 as an overlong 10-byte varint, and no element: 11 bytes.
  std::string bytes = Hex("05 80 80 80 80 80 80 80 80 90 00");
  ASSERT_EQ(bytes.size(), 11u);
  ProtoValue value;
  // Decoding succeeds by stopping at the end of data instead of making room for the full count,
  // and the missing tail becomes one Null.
  EXPECT_TRUE(DecodeProtoValue(bytes, value));
  EXPECT_EQ(value, List({ProtoValue()}));

  // The same count over one real element: the element, then one Null.
  std::string withElement = Hex("05 80 80 80 80 80 80 80 80 10 01 05");
  ProtoValue second;
  EXPECT_TRUE(DecodeProtoValue(withElement, second));
  EXPECT_EQ(second, List({5, ProtoValue()}));

  // Huge counts for bytes, strings and maps fail or stop without allocating.
  const std::vector<DecodeCase> huge = {
      {"binary", "03 FF FF FF FF FF FF FF FF 7F 00", false, ProtoValue()},
      {"string", "04 FF FF FF FF FF FF FF FF 7F 00", false, ProtoValue()},
      {"map", "06 FF FF FF FF FF FF FF FF 7F 02 61 00 01 01", true, Map({{"a", 1}})},
  };
  for (const auto& c : huge) {
    SCOPED_TRACE(c.name);
    ProtoValue v;
    EXPECT_EQ(DecodeProtoValue(Hex(c.hex), v), c.ok);
    EXPECT_EQ(v, c.expected);
  }
}

// `depth` lists, each holding the next, the innermost holding 1.
std::string NestedLists(size_t depth) {
  std::string bytes;
  // Each level adds two bytes, so the depth of 512 * 1024 used below makes about a megabyte of
  // input.
  for (size_t i = 0; i < depth; ++i) bytes += "\x05\x01";
  return bytes + Hex("01 01");
}

// Reading accepts exactly kMaxProtoValueDepth nested lists and rejects one more; writing rejects a
// value one level deeper than it can read back.
TEST(ProtoValueStreamTest, NestingIsCappedBothWays) {
  ProtoValue value;
  EXPECT_TRUE(DecodeProtoValue(NestedLists(kMaxProtoValueDepth), value));
  EXPECT_FALSE(DecodeProtoValue(NestedLists(kMaxProtoValueDepth + 1), value));
  // A megabyte of nested list heads fails at the cap instead of overflowing the stack.
  ProtoValue deep;
  EXPECT_FALSE(DecodeProtoValue(NestedLists(512 * 1024), deep));

  ProtoValue map;
  ProtoValue* cursor = &map;
  // After the loop, cursor points kMaxProtoValueDepth maps deep, each created by operator[] on a
  // Null.
  for (int i = 0; i < kMaxProtoValueDepth; ++i) cursor = &(*cursor)["k"];
  *cursor = 1;
  std::string bytes;
  EXPECT_TRUE(EncodeProtoValue(map, bytes));
  ProtoValue back;
  EXPECT_TRUE(DecodeProtoValue(bytes, back));
  EXPECT_EQ(back, map);
  *cursor = ProtoValue();
  (*cursor)["k"] = 1;  // one level more than can be read back
  std::string unchanged = "x";
  // A refused encode leaves the output string as it was, not partly written.
  EXPECT_FALSE(EncodeProtoValue(map, unchanged));
  EXPECT_EQ(unchanged, "x");
}

TEST(ProtoValueStreamTest, GoldenRecordFile) {
  std::ifstream file(NROB_TEST_DATA "/record.pv", std::ios::binary);
  // NROB_TEST_DATA is a string literal from the build, so it joins the path at compile time.
  ASSERT_TRUE(file) << "missing " NROB_TEST_DATA "/record.pv";
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  ProtoValue expected;
  expected["fs"] = 123456789;
  expected["tl"] = List({"下载开始", "😀 done"});
  expected["ws"] = Map({{"cdn", 1}, {"domain", -1}});
  expected["r"] = 0.5;
  expected["b"] = ProtoValue::MakeBinary(std::string("\0\xFF", 2));
  // A Null entry is kept as a key whose value is Null.
  expected["e"] = ProtoValue();
  expected["nested"] = List({Map({{"x", List({1, 2})}})});

  ProtoValue value;
  ASSERT_TRUE(DecodeProtoValue(bytes, value));
  EXPECT_EQ(value, expected);
  // Byte equality with the file also pins the key order and string form the encoder writes.
  EXPECT_EQ(ToHex(Encode(expected)), ToHex(bytes));
}

// Capacity starts at 65535 and doubles until a write fits: 200000 bytes need 4 × 65535 = 262140,
// since 2 × 65535 = 131070 is too small.
TEST(ProtoValueStreamTest, OutputBufferGrowsByDoubling) {
  OBufferStream stream;
  EXPECT_EQ(stream.Capacity(), 65535u);
  std::string chunk(200000, 'x');
  EXPECT_EQ(stream.Write(chunk.data(), chunk.size()), 200000);
  EXPECT_EQ(stream.Capacity(), 4u * 65535u);
  EXPECT_EQ(stream.Length(), 200000u);
  EXPECT_EQ(stream.View(), chunk);

  // Exactly 10 spare bytes needed: 65525 bytes fit the first buffer, 65526 do not.
  OBufferStream edge;
  std::string fits(65525, 'y');
  edge.Write(fits.data(), fits.size());
  EXPECT_EQ(edge.Capacity(), 65535u);
  edge.Write("z", 1);
  EXPECT_EQ(edge.Capacity(), 2u * 65535u);
  EXPECT_EQ(edge.View(), fits + "z");

  // Truncate releases the buffer, so capacity reads 0; the next write allocates again, and this
  // test pins that size at 524288 rather than 65535.
  stream.Truncate();
  EXPECT_EQ(stream.Capacity(), 0u);
  EXPECT_EQ(stream.Length(), 0u);
  EXPECT_EQ(stream.Write("ab", 2), 2);
  EXPECT_EQ(stream.Capacity(), 524288u);
  EXPECT_EQ(stream.View(), "ab");
  stream.Close();
  EXPECT_EQ(stream.Capacity(), 0u);
  // After Close, a write of zero bytes still returns 0.
  EXPECT_EQ(stream.Write(nullptr, 0), 0);
}

// Read returns the count only when the whole request is available; it returns -1 and leaves the
// position unchanged when only part is, and 0 at end of data or after Close.
TEST(ProtoValueStreamTest, InputBufferReadsWholeRequestsOnly) {
  std::string source = "abcdef";
  // true makes the stream keep its own copy of the bytes.
  IBufferStream owned(source.data(), source.size(), true);
  source = "XXXXXX";  // the owned copy does not see later changes
  char buf[8] = {};
  EXPECT_EQ(owned.GetSize(), 6u);
  EXPECT_EQ(owned.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(owned.Read(buf, 3), -1);  // only two left: nothing is read
  EXPECT_EQ(owned.Position(), 4u);
  EXPECT_EQ(owned.Read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(owned.Read(buf, 1), 0);  // end of data
  owned.Close();
  EXPECT_EQ(owned.GetSize(), 0u);
  EXPECT_EQ(owned.Read(buf, 1), 0);

  // false reads the caller's buffer, so it sees source as it is now, after the overwrite above.
  IBufferStream borrowed(source.data(), source.size(), false);
  EXPECT_EQ(borrowed.Read(buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "XXXXXX");
}

}  // namespace
}  // namespace nrob
