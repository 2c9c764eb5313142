#include "nettool/DnsAnswer.h"

#include <cstdio>

namespace nrob {

namespace {

const size_t kHeaderBytes = 12;
const size_t kMaxWireName = 255;
const size_t kMaxLabel = 63;
const uint16_t kTypeA = 1;
const uint16_t kTypeCname = 5;
const uint16_t kClassIn = 1;
const uint16_t kQueryFlags = 0x0100;  // recursion desired
// Without the authoritative-answer (0x0400) and recursion-available (0x0080)
// bits the flags of a good answer read: response, standard query, not
// truncated, recursion desired, no error.
const uint16_t kAnswerFlagsMask = 0xFB7F;
const uint16_t kAnswerFlags = 0x8100;
const size_t kMinRecordBytes = 11;  // root name, type, class, TTL, data length

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void Put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameWireName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Reads the name at `pos`. Gives its labels in wire form (`wire`, root label
// included) and as dotted text (`text`, when not null, at most `maxText`
// bytes), and `next`, the offset just past the name's own bytes (past the
// first pointer or the root label). False, with `why`, when the name is not
// readable inside the message.
bool ReadName(const uint8_t* msg, size_t size, size_t pos, size_t maxText, std::string& wire,
              std::string* text, size_t& next, const char*& why) {
  wire.clear();
  if (text) text->clear();
  bool jumped = false;
  size_t floor = pos;  // start of the part being read; a pointer must go below it
  for (;;) {
    if (pos >= size) {
      why = "name runs past the end of the message";
      return false;
    }
    uint8_t length = msg[pos];
    if (length == 0) {
      wire += '\0';
      if (!jumped) next = pos + 1;
      return true;
    }
    if ((length & 0xC0) == 0xC0) {
      if (pos + 1 >= size) {
        why = "pointer runs past the end of the message";
        return false;
      }
      size_t target = Read16(msg + pos) & 0x3FFF;
      if (target >= floor) {
        why = "pointer does not point to an earlier name";
        return false;
      }
      if (!jumped) next = pos + 2;
      jumped = true;
      pos = floor = target;
      continue;
    }
    if (length > kMaxLabel) {
      why = "label type not in use";
      return false;
    }
    if (pos + 1 + length > size) {
      why = "label runs past the end of the message";
      return false;
    }
    if (wire.size() + 1 + length + 1 > kMaxWireName) {
      why = "name over 255 bytes";
      return false;
    }
    wire.append(reinterpret_cast<const char*>(msg + pos), 1 + length);
    if (text) {
      size_t grown = text->size() + (text->empty() ? 0 : 1) + length;
      if (grown > maxText) {
        why = "name over 128 bytes";
        return false;
      }
      if (!text->empty()) *text += '.';
      text->append(reinterpret_cast<const char*>(msg + pos + 1), length);
    }
    pos += 1 + length;
  }
}

DnsAnswerStatus Finish(DnsAnswerStatus status, const char* reason, std::string* why,
                       std::vector<std::string>& addresses, std::vector<std::string>& aliases) {
  if (status != DnsAnswerStatus::kAccepted) {
    addresses.clear();
    aliases.clear();
    if (why) *why = reason;
  }
  return status;
}

}  // namespace

bool EncodeDnsName(const std::string& name, std::string& wire) {
  wire.clear();
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t length = dot - start;
    if (length > kMaxLabel) {
      wire.clear();
      return false;
    }
    if (length > 0) {
      wire += static_cast<char>(length);
      wire.append(name, start, length);
    }
    start = dot + 1;
  }
  if (wire.empty() || wire.size() + 1 > kMaxWireName) {
    wire.clear();
    return false;
  }
  wire += '\0';
  return true;
}

bool BuildDnsQuery(const std::string& name, uint16_t id, std::string& packet) {
  packet.clear();
  std::string wire;
  if (!EncodeDnsName(name, wire)) return false;
  Put16(packet, id);
  Put16(packet, kQueryFlags);
  Put16(packet, 1);  // questions
  Put16(packet, 0);  // answers
  Put16(packet, 0);  // authority records
  Put16(packet, 0);  // additional records
  packet += wire;
  Put16(packet, kTypeA);
  Put16(packet, kClassIn);
  return true;
}

DnsAnswerStatus ParseDnsAnswer(const uint8_t* data, size_t size, uint16_t id, const std::string& questionName,
                               std::vector<std::string>& addresses, std::vector<std::string>& aliases,
                               std::string* why) {
  addresses.clear();
  aliases.clear();
  auto ignored = [&](const char* reason) {
    return Finish(DnsAnswerStatus::kIgnored, reason, why, addresses, aliases);
  };
  auto refused = [&](const char* reason) {
    return Finish(DnsAnswerStatus::kRefused, reason, why, addresses, aliases);
  };

  if (!data || size < kHeaderBytes) return ignored("shorter than a header");
  if (size > kDnsMaxAnswerBytes) return ignored("longer than an answer may be");
  if (Read16(data) != id) return ignored("another id");
  if ((Read16(data + 2) & kAnswerFlagsMask) != kAnswerFlags) return ignored("not a good answer (flags)");
  if (Read16(data + 4) != 1) return ignored("not one question");
  size_t answerCount = Read16(data + 6);
  if (answerCount == 0) return ignored("no answer records");

  // Only an echo of our own question makes the datagram an answer to us.
  std::string ours;
  if (!EncodeDnsName(questionName, ours)) return ignored("our name cannot be asked");
  std::string echoed;
  size_t pos = 0;
  const char* reason = "";
  if (!ReadName(data, size, kHeaderBytes, 0, echoed, nullptr, pos, reason)) return ignored(reason);
  if (!SameWireName(echoed, ours)) return ignored("another question");
  if (pos + 4 > size) return ignored("question runs past the end of the message");
  if (Read16(data + pos) != kTypeA || Read16(data + pos + 2) != kClassIn)
    return ignored("another question type");
  pos += 4;

  if (answerCount > (size - pos) / kMinRecordBytes)
    return refused("more answer records than the message holds");
  std::string wire;
  std::string text;
  for (size_t i = 0; i < answerCount; ++i) {
    // The owner name is only walked: its text is not kept.
    if (!ReadName(data, size, pos, 0, wire, nullptr, pos, reason)) return refused(reason);
    if (pos + 10 > size) return refused("record runs past the end of the message");
    uint16_t type = Read16(data + pos);
    size_t dataLength = Read16(data + pos + 8);
    pos += 10;
    if (dataLength > size - pos) return refused("record data runs past the end of the message");
    size_t dataEnd = pos + dataLength;
    if (type == kTypeA) {
      if (dataLength != 4) return refused("address record without 4 bytes");
      char address[16];
      snprintf(address, sizeof(address), "%d.%d.%d.%d", data[pos], data[pos + 1], data[pos + 2],
               data[pos + 3]);
      addresses.emplace_back(address);
    } else if (type == kTypeCname) {
      size_t nameEnd = 0;
      if (!ReadName(data, size, pos, kDnsMaxNameText, wire, &text, nameEnd, reason)) return refused(reason);
      if (nameEnd > dataEnd) return refused("alias runs past its record");
      aliases.push_back(text);
    }
    pos = dataEnd;
  }
  return DnsAnswerStatus::kAccepted;
}

}  // namespace nrob
