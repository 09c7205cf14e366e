/*
 * Builds DNS messages in wire form for the mDNS tests and runs ParseMessage over them, keeping a
 * copy of every entry it hands over. The Append helpers write big-endian fields, uncompressed
 * labels and compression pointers onto a growing byte vector, and Header, Query and PackedQuery
 * combine them into whole messages. Parse gives ParseMessage a Recorder as its user pointer.
 * Recorder::Handle copies each entry's fields, dotted name and raw record bytes, and can end the
 * walk early. NameAt reads a name back at any offset through the same ExtractName.
 */
#pragma once

// Builds DNS messages byte by byte and records what the parser hands over.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "headTracking/service/windows/mdns/mdnsCommonPrivate.h"

namespace tarsin::head::mdns::testing {

using Bytes = std::vector<uint8_t>;

// High byte first, as DNS requires: 0x8400 goes out as 0x84 then 0x00.
inline void Append16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void Append32(Bytes& out, uint32_t v) {
  Append16(out, static_cast<uint16_t>(v >> 16));
  Append16(out, static_cast<uint16_t>(v));
}

inline void AppendBytes(Bytes& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The six 16-bit fields make the 12-byte header; counts are written as given, so a test can claim
// more entries than follow.
inline Bytes Header(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers = 0, uint16_t authority = 0,
                    uint16_t additional = 0) {
  Bytes out;
  for (uint16_t v : {id, flags, questions, answers, authority, additional}) {
    Append16(out, v);
  }
  return out;
}

// Uncompressed labels of a dotted name, with the terminating zero.
inline void AppendName(Bytes& out, std::string_view dotted) {
  // Each dot ends a label and a trailing dot adds none: "a.local" and "a.local." both give 1 'a' 5
  // 'local' 0; two dots in a row write a zero-length label.
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) {
      dot = dotted.size();
    }
    out.push_back(static_cast<uint8_t>(dot - start));
    AppendBytes(out, dotted.substr(start, dot - start));
    start = dot + 1;
  }
  out.push_back(0);
}

// The top two bits set mark a pointer, so the offset must stay below 0x4000 to leave them intact.
inline void AppendPointer(Bytes& out, uint16_t offset) { Append16(out, static_cast<uint16_t>(0xC000 | offset)); }

struct Question {
  std::string name;
  uint16_t type = kTypePtr;
  uint16_t rclass = kClassIn;
};

inline Bytes Query(uint16_t id, const std::vector<Question>& questions, uint16_t flags = 0) {
  Bytes out = Header(id, flags, static_cast<uint16_t>(questions.size()));
  for (const auto& q : questions) {
    AppendName(out, q.name);
    Append16(out, q.type);
    Append16(out, q.rclass);
  }
  return out;
}

// One question asked `count` times, as a flood packs a datagram: the name in
// full once, then a pointer to it.
inline Bytes PackedQuery(uint16_t id, const Question& question, size_t count, uint16_t flags = 0) {
  Bytes out = Header(id, flags, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) {
    // The first name sits right after the 12-byte header, where every later pointer points, so
    // each question after the first costs 6 bytes.
    if (i == 0) {
      AppendName(out, question.name);
    } else {
      AppendPointer(out, static_cast<uint16_t>(kDnsHeaderSize));
    }
    Append16(out, question.type);
    Append16(out, question.rclass);
  }
  return out;
}

struct Entry {
  DnsEntryType entry;
  uint16_t id;
  uint16_t type;
  uint16_t rclass;
  uint32_t ttl;
  std::string name;   // dotted, as the advertiser extracts it
  std::string rdata;  // raw bytes of the record extent
  size_t nameOffset, nameLength, recordOffset, recordLength;
};

struct Recorder {
  std::vector<Entry> entries;
  size_t stopAfter = SIZE_MAX;  // non-zero result after this many entries

  // Matches the callback ParseMessage expects; the socket, address and address length are ignored.
  // Returning 1 once the count reaches stopAfter ends the walk, so stopAfter 1 keeps only the
  // first entry.
  static int Handle(int, const sockaddr*, socklen_t, DnsEntryType entry, uint16_t id, uint16_t type, uint16_t rclass,
                    uint32_t ttl, const void* data, size_t size, size_t nameOffset, size_t nameLength,
                    size_t recordOffset, size_t recordLength, void* user) {
    auto* self = static_cast<Recorder*>(user);
    char name[256];
    // The string is built from the returned character count rather than from a terminator.
    const size_t length = ExtractName(data, size, nameOffset, nameLength, name, sizeof name);
    const auto* bytes = static_cast<const char*>(data);
    self->entries.push_back({entry, id, type, rclass, ttl, std::string(name, length),
                             std::string(bytes + recordOffset, recordLength), nameOffset, nameLength, recordOffset,
                             recordLength});
    return self->entries.size() >= self->stopAfter ? 1 : 0;
  }
};

inline std::vector<Entry> Parse(const Bytes& message, size_t stopAfter = SIZE_MAX,
                                size_t* furtherQuestions = nullptr) {
  Recorder recorder;
  recorder.stopAfter = stopAfter;
  // No socket or source address is given; furtherQuestions is forwarded as is, and null walks with
  // no allowance.
  ParseMessage(-1, nullptr, 0, message.data(), message.size(), &Recorder::Handle, &recorder, furtherQuestions);
  return recorder.entries;
}

// Dotted text of the name at `offset` of a message.
inline std::string NameAt(const Bytes& message, size_t offset) {
  char name[256];
  // The extent runs to the end of the message, so the name may use any bytes after offset.
  return std::string(name, ExtractName(message.data(), message.size(), offset, message.size() - offset, name,
                                       sizeof name));
}

}  // namespace tarsin::head::mdns::testing
