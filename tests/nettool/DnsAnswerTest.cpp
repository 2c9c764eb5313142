/*
 * Tests the DNS answer reader ParseDnsAnswer and the writers EncodeDnsName and BuildDnsQuery
 * against messages built byte by byte. Msg appends big-endian fields, labels and compression
 * pointers. Start writes a header with the fixed id and one A/IN question. Parse runs the reader
 * with both output vectors pre-filled, so each test can see whether they were cleared. The rows
 * check three things: only a well-formed response to our own question is accepted, any unreadable
 * record refuses the whole answer and drops what was already read, and no prefix of a good answer
 * is accepted.
 */
#include "nettool/DnsAnswer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nrob {
namespace {

using Strings = std::vector<std::string>;

// Every built message carries this id and Parse expects it, so the "another id" row only has to
// overwrite the first two bytes.
const uint16_t kId = 0x4321;
const char kName[] = "www.example.test";
// In every message below the question name starts at 12 and "example.test"
// at 16.
const size_t kQuestionName = 12;
// The header is 12 bytes, so the question name starts at 12; the label \3www takes 4 bytes, so
// example.test starts at 12 + 4 = 16.
const size_t kExampleTest = 16;

// A DNS message written byte by byte.
struct Msg {
  std::string bytes;
  // Only the low 8 bits are kept, which lets U16 pass v >> 8 without masking it.
  Msg& U8(int v) {
    bytes += static_cast<char>(v & 0xFF);
    return *this;
  }
  // Big-endian order: U16(0x4321) writes 0x43, then 0x21.
  Msg& U16(int v) { return U8(v >> 8).U8(v); }
  // Writes the high half first, so 300 becomes 00 00 01 2C.
  Msg& U32(uint32_t v) { return U16(static_cast<int>(v >> 16)).U16(static_cast<int>(v & 0xFFFF)); }
  // Labels of a dotted name, without the root label.
  Msg& Labels(const std::string& dotted) {
    // Each dot-separated piece becomes a length byte and its text. An empty piece, as in "a..b",
    // writes a zero length byte. A trailing dot ends the loop without writing anything.
    size_t start = 0;
    while (start < dotted.size()) {
      size_t dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      U8(static_cast<int>(dot - start));
      bytes += dotted.substr(start, dot - start);
      start = dot + 1;
    }
    return *this;
  }
  // The zero byte is the root label that ends a name written in full.
  Msg& Name(const std::string& dotted) { return Labels(dotted).U8(0); }
  // The top two bits 11 mark a compression pointer and the low 14 bits hold the offset, so Ptr(12)
  // writes C0 0C.
  Msg& Ptr(size_t offset) { return U16(0xC000 | static_cast<int>(offset)); }
  // Type, class, TTL and data length; the owner name is already written.
  Msg& Fixed(int type, int dataLength) { return U16(type).U16(1).U32(300).U16(dataLength); }
  // An A record after its owner name: type 1, class 1, TTL 300, 4 data bytes and then the four
  // address bytes.
  Msg& A(int a, int b, int c, int d) { return Fixed(1, 4).U8(a).U8(b).U8(c).U8(d); }
  // Tests read the size right after writing a name to get offsets that later pointers aim at.
  size_t size() const { return bytes.size(); }
};

// Header and our question; `answers` records to follow.
Msg Start(int answers, int flags = 0x8180, const std::string& question = kName) {
  Msg m;
  // The id, flags, one question, `answers` answer records and no other records are followed by the
  // question name, type 1 and class 1. For kName the name takes 18 bytes, so the type sits at 30
  // and the class at 32.
  m.U16(kId).U16(flags).U16(1).U16(answers).U16(0).U16(0).Name(question).U16(1).U16(1);
  return m;
}

// The results of one ParseDnsAnswer call, with `why` holding the reason the reader gives.
struct Parsed {
  DnsAnswerStatus status;
  Strings addresses;
  Strings aliases;
  std::string why;
};

Parsed Parse(const std::string& bytes, const std::string& question = kName) {
  Parsed p;
  // Both vectors start with "stale", so an expectation of empty proves that the reader cleared
  // them rather than left them alone.
  p.addresses = {"stale"};
  p.aliases = {"stale"};
  p.status = ParseDnsAnswer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kId, question,
                            p.addresses, p.aliases, &p.why);
  return p;
}

// Comparing names rather than enum values makes a failed expectation print a readable word; "?"
// covers any value outside the three cases.
const char* StatusName(DnsAnswerStatus status) {
  switch (status) {
    case DnsAnswerStatus::kAccepted:
      return "accepted";
    case DnsAnswerStatus::kIgnored:
      return "ignored";
    case DnsAnswerStatus::kRefused:
      return "refused";
  }
  return "?";
}

// A CNAME to cdn.example.test, then two A records owned by it; compressed
// or with every name in full.
std::string CnameAndTwoA(bool compress) {
  // Compressed, the CNAME data is the label "cdn" (4 bytes) plus a pointer to example.test (2
  // bytes), hence a data length of 6.
  Msg m = Start(3);
  if (compress) {
    m.Ptr(kQuestionName).Fixed(5, 6).Labels("cdn").Ptr(kExampleTest);
    // The 6 data bytes were just written, so size minus 6 is where the "cdn" label starts; both A
    // records point there as their owner.
    size_t cdn = m.size() - 6;
    m.Ptr(cdn).A(10, 0, 0, 1);
    m.Ptr(cdn).A(10, 0, 0, 2);
  } else {
    // Written in full, "cdn.example.test" takes 1+3 + 1+7 + 1+4 + 1 = 18 bytes, the data length
    // given here.
    m.Name(kName).Fixed(5, 18).Name("cdn.example.test");
    m.Name("cdn.example.test").A(10, 0, 0, 1);
    m.Name("cdn.example.test").A(10, 0, 0, 2);
  }
  return m.bytes;
}

// Both layouts must give the same addresses in record order and the one alias.
TEST(DnsAnswerTest, ACnameAndTwoAddressesReadTheSameCompressedOrNot) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "in full");
    Parsed p = Parse(CnameAndTwoA(compress));
    EXPECT_EQ(p.status, DnsAnswerStatus::kAccepted) << p.why;
    EXPECT_EQ(p.addresses, (Strings{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(p.aliases, Strings{"cdn.example.test"});
  }
}

// There are four answers: a CNAME to cdn, a CNAME from cdn to edge, an AAAA record (type 28) that
// must be skipped, and an A record owned by edge.
TEST(DnsAnswerTest, RecordsOfOtherTypesAreSkippedAndPointerChainsAreFollowed) {
  Msg m = Start(4);
  m.Ptr(kQuestionName).Fixed(5, 6).Labels("cdn").Ptr(kExampleTest);
  // This is the start of the "cdn" label, as in CnameAndTwoA.
  size_t cdn = m.size() - 6;
  // An alias whose name ends in a pointer to a name that itself ends in one.
  m.Ptr(cdn).Fixed(5, 7).Labels("edge").Ptr(cdn);
  // The data is the label "edge" (5 bytes) plus a pointer (2), so edge's name starts 7 bytes back.
  size_t edge = m.size() - 7;
  m.Ptr(edge).Fixed(28, 16).bytes += std::string(16, '\x01');  // an IPv6 address
  m.Ptr(edge).A(192, 168, 255, 254);
  Parsed p = Parse(m.bytes);
  EXPECT_EQ(p.status, DnsAnswerStatus::kAccepted) << p.why;
  EXPECT_EQ(p.addresses, Strings{"192.168.255.254"});
  // Aliases come out in record order, with the pointer chain resolved to the full name.
  EXPECT_EQ(p.aliases, (Strings{"cdn.example.test", "edge.cdn.example.test"}));
}

TEST(DnsAnswerTest, OnlyAGoodAnswerToOurQuestionIsRead) {
  std::string good = CnameAndTwoA(true);
  // Overwrites one big-endian 16-bit field of the good answer: offset 0 is the id, 2 the flags, 4
  // the question count and 6 the answer count.
  auto with = [&](size_t at, int v16) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(v16 >> 8);
    bytes[at + 1] = static_cast<char>(v16 & 0xFF);
    return bytes;
  };
  // Each row changes one thing about the good compressed answer. Flags follow the standard DNS
  // layout: 0x8000 response, 0x0400 authoritative, 0x0200 truncated, 0x0100 recursion desired,
  // 0x0080 recursion available, bits 11–14 the opcode and the low 4 bits the rcode. The question
  // is matched ignoring case and empty labels.
  struct Row {
    const char* what;
    std::string bytes;
    std::string question;
    DnsAnswerStatus status;
  } rows[] = {
      {"control", good, kName, DnsAnswerStatus::kAccepted},
      {"authoritative, recursion available", with(2, 0x8580), kName, DnsAnswerStatus::kAccepted},
      {"neither", with(2, 0x8100), kName, DnsAnswerStatus::kAccepted},
      {"question echoed in another case", good, "WWW.Example.TEST", DnsAnswerStatus::kAccepted},
      {"asked with empty labels", good, ".www..example.test.", DnsAnswerStatus::kAccepted},
      {"another id", with(0, kId + 1), kName, DnsAnswerStatus::kIgnored},
      {"truncated", with(2, 0x8380), kName, DnsAnswerStatus::kIgnored},
      {"server failure", with(2, 0x8182), kName, DnsAnswerStatus::kIgnored},
      {"name error", with(2, 0x8183), kName, DnsAnswerStatus::kIgnored},
      {"a query, not a response", with(2, 0x0100), kName, DnsAnswerStatus::kIgnored},
      {"another opcode", with(2, 0x8980), kName, DnsAnswerStatus::kIgnored},
      {"recursion not desired", with(2, 0x8080), kName, DnsAnswerStatus::kIgnored},
      {"no answer records", with(6, 0), kName, DnsAnswerStatus::kIgnored},
      {"no question", with(4, 0), kName, DnsAnswerStatus::kIgnored},
      {"two questions", with(4, 2), kName, DnsAnswerStatus::kIgnored},
      {"another question", good, "www.example.tesu", DnsAnswerStatus::kIgnored},
      {"a longer question", good, "www.example.test.x", DnsAnswerStatus::kIgnored},
      {"question type AAAA", with(12 + 18, 28), kName, DnsAnswerStatus::kIgnored},
      {"question class CH", with(12 + 20, 3), kName, DnsAnswerStatus::kIgnored},
      {"shorter than a header", good.substr(0, 11), kName, DnsAnswerStatus::kIgnored},
      {"question cut off", good.substr(0, 20), kName, DnsAnswerStatus::kIgnored},
      {"longer than 1024 bytes", good + std::string(1024, '\0'), kName, DnsAnswerStatus::kIgnored},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Parsed p = Parse(row.bytes, row.question);
    // Names are compared rather than enum values so that a mismatch prints readable words; `why`
    // shows the reader's reason.
    EXPECT_EQ(StatusName(p.status), StatusName(row.status)) << p.why;
    // Any answer that is not accepted must leave both outputs empty, replacing the "stale" fill.
    if (row.status != DnsAnswerStatus::kAccepted) {
      EXPECT_TRUE(p.addresses.empty());
      EXPECT_TRUE(p.aliases.empty());
    }
  }
}

// Each message starts with a good A record, so a refusal must also take back
// what was read before the fault.
TEST(DnsAnswerTest, UnreadableRecordsRefuseTheWholeAnswer) {
  // Every message is a good A record for the question followed by the bad part; `answers` counts
  // both.
  auto after = [](int answers, const std::function<void(Msg&)>& bad) {
    Msg m = Start(answers);
    m.Ptr(kQuestionName).A(10, 1, 1, 1);
    bad(m);
    return m.bytes;
  };
  // 63 + 1 + 62 + 1 + 1 = 128 characters of text; in full on the wire the name takes 130 bytes,
  // hence the data length of size + 2 below.
  std::string alias128 = std::string(63, 'a') + "." + std::string(62, 'b') + ".c";  // 128 bytes
  std::string alias129 = alias128 + "c";
  struct Row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"pointer past the end", after(2, [](Msg& m) { m.Ptr(0x3FFF).A(10, 2, 2, 2); })},
      {"pointer cut in half", after(2, [](Msg& m) { m.U8(0xC0); })},
      {"pointer to itself", after(2, [](Msg& m) { m.Ptr(m.size()).A(10, 2, 2, 2); })},
      {"pointer forward", after(2, [](Msg& m) { m.Ptr(m.size() + 2).Name("x").Fixed(1, 4).U32(0); })},
      {"pointers in a ring",  // a label, then a pointer back to that label
       after(2,
             [](Msg& m) {
               // `at` is where the label x begins, and the pointer right after it leads back
               // there, so following the name never ends.
               size_t at = m.size();
               m.Labels("x").Ptr(at).A(10, 2, 2, 2);
             })},
      {"label past the end", after(2, [](Msg& m) { m.U8(20).bytes += "abc"; })},
      {"label type 01", after(2, [](Msg& m) { m.U8(0x41).U8(0).A(10, 2, 2, 2); })},
      {"label type 10", after(2, [](Msg& m) { m.U8(0x81).U8(0).A(10, 2, 2, 2); })},
      {"alias of 129 bytes",
       after(2, [&](Msg& m) { m.Ptr(12).Fixed(5, static_cast<int>(alias129.size() + 2)).Name(alias129); })},
      {"owner name over 255 bytes", after(2,
                                          [](Msg& m) {
                                            // Four 63-byte labels take 4 × 64 bytes plus the root
                                            // byte, which is 257 and over the 255-byte limit.
                                            for (int i = 0; i < 4; ++i) m.Labels(std::string(63, 'o'));
                                            m.U8(0).A(10, 2, 2, 2);
                                          })},
      {"more answers than the message holds", after(3, [](Msg& m) { m.Ptr(12).A(10, 2, 2, 2); })},
      {"fixed part cut off", after(2, [](Msg& m) { m.Ptr(12).U16(1).U16(1).U16(0); })},
      {"data past the end", after(2, [](Msg& m) { m.Ptr(12).Fixed(1, 40).U32(0x0A020202); })},
      {"address of 3 bytes", after(2, [](Msg& m) { m.Ptr(12).Fixed(1, 3).U8(1).U8(2).U8(3).U32(0); })},
      {"alias past its record",
       after(2, [](Msg& m) { m.Ptr(12).Fixed(5, 2).Labels("cdn").Ptr(kExampleTest).A(10, 2, 2, 2); })},
  };
  // A refusal must give a reason and drop the A record that was read before the fault.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Parsed p = Parse(row.bytes);
    EXPECT_EQ(StatusName(p.status), StatusName(DnsAnswerStatus::kRefused));
    EXPECT_FALSE(p.why.empty());
    EXPECT_TRUE(p.addresses.empty());
    EXPECT_TRUE(p.aliases.empty());
  }

  // The control of the length limit: 128 bytes fit.
  Parsed fits = Parse(
      after(2, [&](Msg& m) { m.Ptr(12).Fixed(5, static_cast<int>(alias128.size() + 2)).Name(alias128); }));
  // The same record with a 128-byte alias is accepted, so the limit sits between 128 and 129.
  EXPECT_EQ(fits.status, DnsAnswerStatus::kAccepted) << fits.why;
  EXPECT_EQ(fits.aliases, Strings{alias128});
}

// Every prefix, from 0 bytes up to one byte short of the whole, is expected to be refused or
// ignored, in both layouts.
TEST(DnsAnswerTest, NoCutOfAGoodAnswerIsAccepted) {
  for (bool compress : {true, false}) {
    std::string good = CnameAndTwoA(compress);
    for (size_t length = 0; length < good.size(); ++length) {
      SCOPED_TRACE(length);
      Parsed p = Parse(good.substr(0, length));
      EXPECT_NE(p.status, DnsAnswerStatus::kAccepted);
      EXPECT_TRUE(p.addresses.empty());
      EXPECT_TRUE(p.aliases.empty());
    }
  }
}

// name255 is three 64-byte labels plus a 62-byte one plus the root, 255 bytes in all; one more "b"
// makes 256 and fails.
TEST(DnsAnswerTest, NamesAreEncodedAsLabelsWithinTheLimits) {
  std::string l63(63, 'a');
  std::string name255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  struct Row {
    std::string name;
    bool ok;
    std::string wire;
  } rows[] = {
      {"www.example.test", true, std::string("\3www\7example\4test\0", 18)},
      {".a..b.", true, std::string("\1a\1b\0", 5)},
      {"localhost", true, std::string("\x09localhost\0", 11)},
      {l63, true, std::string(1, '\x3f') + l63 + std::string(1, '\0')},
      {"", false, ""},
      {"...", false, ""},
      {l63 + "a.test", false, ""},
      {name255, true, ""},
      {name255 + "b", false, ""},
  };
  // Each row starts from "stale", so failing rows prove that the output is emptied.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 24));
    std::string wire = "stale";
    EXPECT_EQ(EncodeDnsName(row.name, wire), row.ok);
    // An empty expected wire on a good row means only the result is checked, as for name255.
    if (!row.wire.empty() || !row.ok) {
      EXPECT_EQ(wire, row.wire);
    }
  }
  std::string wire;
  ASSERT_TRUE(EncodeDnsName(name255, wire));
  EXPECT_EQ(wire.size(), 255u);
}

// The expected packet has id BEEF, flags 0x0100 (recursion desired only), one question, no other
// records, then the name, type 1 and class 1.
TEST(DnsAnswerTest, TheQueryIsOneQuestionForTheAddressWithRecursionDesired) {
  std::string packet;
  ASSERT_TRUE(BuildDnsQuery("www.example.test", 0xBEEF, packet));
  std::string expected("\xBE\xEF\x01\x00\0\x01\0\0\0\0\0\0\3www\7example\4test\0\0\x01\0\x01", 34);
  EXPECT_EQ(packet, expected);
  // Header 12 plus root 1 plus type and class 4 is 17 bytes on top of the labels.
  EXPECT_EQ(packet.size(), std::string("\3www\7example\4test").size() + 17);
  // An empty name cannot be encoded, so building fails and leaves the packet empty.
  EXPECT_FALSE(BuildDnsQuery("", 1, packet));
  EXPECT_TRUE(packet.empty());
}

}  // namespace
}  // namespace nrob
