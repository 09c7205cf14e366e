/*
 * Builds mDNS responses in caller buffers, sends them over UDP, and walks received messages entry
 * by entry. The writers thread one position and one DnsStringTable through a message: the Build
 * functions write the header, then WriteAnswer and WriteSection call WriteRecord and
 * WriteTxtRecords, which use WriteName to turn a repeated name suffix into a compression pointer.
 * Each writer returns the next position or nullopt, and the first nullopt abandons the whole
 * message. On the reading side, ListenOnce and ListenBatch receive datagrams, and ParseMessage
 * walks the questions and then each record section. It hands every entry to a QueryHandler as
 * offsets into the datagram. WalkName is the one bounded routine that reads every name, whether
 * received or already written.
 */
#include "headTracking/service/windows/mdns/mdnsCommonPrivate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace tarsin::head::mdns {

namespace {

// The mask keeps only the top bit and the lowest bit, so a class other than IN collapses: 255
// becomes 1, 2 becomes 0, and 0x8001 stays 0x8001.
constexpr uint16_t kClassMask = 0x8001;  // IN, keeping the top bit
// A compression pointer carries a 14-bit offset, so a label that starts past 16383 can never be
// pointed to.
constexpr size_t kMaxPointerOffset = 0x3FFF;

// Stores big-endian (network order); for example, Put16(p, 0x8400) writes 0x84 then 0x00. Get16
// and Get32 below are the matching reads.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// ok is set only on reaching the terminating zero-length label, so a name that is cut short, loops
// or is refused by the visitor leaves ok false; callers read end only when ok is true.
struct WalkResult {
  bool ok = false;
  size_t end = 0;  // first byte after the name where it starts (not where pointers lead)
};

// Walks the wire name at `pos`, calling visit(label, length) for every label;
// visit returns false to stop early (the walk then reports not ok). Every
// label and pointer is checked against `size`; pointer chains are bounded per
// label and the label count is bounded, so loops end.
template <typename Visit>
WalkResult WalkName(const uint8_t* data, size_t size, size_t pos, Visit&& visit) {
  WalkResult result;
  bool jumped = false;
  size_t hops = 0;
  size_t labels = 0;
  for (;;) {
    if (pos >= size) {
      return result;
    }
    const uint8_t length = data[pos];
    // Top bits 11 mark a compression pointer whose other 14 bits are an offset; bytes C0 0C jump
    // to offset 12, just after the header.
    if ((length & 0xC0) == 0xC0) {
      if (size - pos < 2) {
        return result;
      }
      const size_t target = (size_t{length & 0x3Fu} << 8) | data[pos + 1];
      // The name ends in place at its first pointer; any later pointers only say where the labels
      // live.
      if (!jumped) {
        result.end = pos + 2;
        jumped = true;
      }
      // hops counts the pointers met since the last label and is reset after each label. A pointer
      // to itself (C0 0C at offset 12) therefore fails on the 17th pointer read. A target does not
      // have to lie earlier in the message.
      if (++hops > kMaxHopsPerLabel || target >= size) {
        return result;
      }
      pos = target;
      continue;
    }
    if (length & 0xC0) {
      return result;  // obsolete extended label types
    }
    if (length == 0) {
      if (!jumped) {
        result.end = pos + 1;
      }
      result.ok = true;
      return result;
    }
    // The label's bytes must fit before size, and pos < size here, so size - pos - 1 cannot wrap.
    // With size 20, pos 15 and length 5, only 4 bytes remain, so the walk fails.
    if (++labels > kMaxLabels || length > size - pos - 1) {
      return result;
    }
    // visit gets the raw label bytes, with no terminator, and its false ends the walk as not ok.
    if (!visit(data + pos + 1, size_t{length})) {
      return result;
    }
    pos += 1 + size_t{length};
    hops = 0;
  }
}

// Folds only ASCII A–Z; every other byte compares as it is.
char Lower(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// True only when the name walks cleanly and has exactly these four labels, each received byte
// lowered and compared with the lowercase table. A fifth label or a shorter name gives false.
bool IsServiceEnumeration(const uint8_t* data, size_t size, size_t pos) {
  static constexpr std::string_view kLabels[] = {"_services", "_dns-sd", "_udp", "local"};
  size_t index = 0;
  bool equal = true;
  const WalkResult walk = WalkName(data, size, pos, [&](const uint8_t* label, size_t length) {
    if (index >= std::size(kLabels) || length != kLabels[index].size()) {
      equal = false;
      return false;
    }
    for (size_t i = 0; i < length; ++i) {
      if (Lower(label[i]) != kLabels[index][i]) {
        equal = false;
        return false;
      }
    }
    ++index;
    return true;
  });
  return walk.ok && equal && index == std::size(kLabels);
}

// next wraps modulo kSlots and count stops at kSlots, so the 17th offset overwrites slot 0.
// Because slots fill in order, FindName's scan of [0, count) covers exactly the filled ones.
void Remember(DnsStringTable& table, size_t offset) {
  table.offsets[table.next] = offset;
  table.next = (table.next + 1) % DnsStringTable::kSlots;
  if (table.count < DnsStringTable::kSlots) {
    ++table.count;
  }
}

// The record's own class wins unless it is 0, and then the mask applies. For a PTR the top bit
// also goes, so a given 0x8001 yields 1.
uint16_t ClassFor(const DnsRecord& record, uint16_t given) {
  uint16_t rclass = static_cast<uint16_t>((record.rclass ? record.rclass : given) & kClassMask);
  if (record.type == kTypePtr) {
    rclass &= static_cast<uint16_t>(~kClassTopBit);  // never cache-flush a shared record
  }
  return rclass;
}

// A given TTL of 0 overrides the record's own: record 120 with given 0 gives 0, record 0 with
// given 4500 gives 4500, and record 120 with given 4500 gives 120.
uint32_t TtlFor(const DnsRecord& record, uint32_t given) { return record.ttl && given ? record.ttl : given; }

// Counts what WriteSection emits: each non-TXT record once, and all TXT records together as one.
// So 2 PTR plus 3 TXT count 3.
uint16_t RecordCount(const DnsRecord* records, size_t count) {
  size_t n = 0;
  bool txt = false;
  for (size_t i = 0; i < count; ++i) {
    if (records[i].type == kTypeTxt) {
      txt = true;
    } else {
      ++n;
    }
  }
  return static_cast<uint16_t>(n + (txt ? 1 : 0));
}

// Fills the 12-byte header; both callers first check capacity against kMinAnswerCapacity, which
// covers it.
void WriteHeader(uint8_t* buffer, uint16_t id, uint16_t questions, uint16_t answers, uint16_t authority,
                 uint16_t additional) {
  Put16(buffer, id);
  Put16(buffer + 2, kResponseFlags);
  Put16(buffer + 4, questions);
  Put16(buffer + 6, answers);
  Put16(buffer + 8, authority);
  Put16(buffer + 10, additional);
}

// Writes one section's records: the non-TXT ones one by one with `adjust`
// giving class and TTL, then all TXT ones as one record.
template <typename Adjust>
std::optional<size_t> WriteSection(uint8_t* buffer, size_t capacity, size_t pos, const DnsRecord* records,
                                   size_t count, uint16_t txtClass, uint32_t txtTtl, DnsStringTable& table,
                                   Adjust&& adjust) {
  for (size_t i = 0; i < count; ++i) {
    if (records[i].type == kTypeTxt) {
      continue;
    }
    // The first record that does not fit abandons the section. The bytes already written stay in
    // the buffer, but the nullopt makes the whole build fail.
    const auto next = WriteRecord(buffer, capacity, pos, adjust(records[i]), table);
    if (!next) {
      return std::nullopt;
    }
    pos = *next;
  }
  return WriteTxtRecords(buffer, capacity, pos, records, count, txtClass, txtTtl, table);
}

// A TXT answer goes alone through WriteTxtRecords, giving a one-string TXT record.
std::optional<size_t> WriteAnswer(uint8_t* buffer, size_t capacity, size_t pos, const DnsRecord& record,
                                  uint16_t rclass, uint32_t ttl, DnsStringTable& table) {
  if (record.type == kTypeTxt) {
    return WriteTxtRecords(buffer, capacity, pos, &record, 1, rclass, ttl, table);
  }
  return WriteRecord(buffer, capacity, pos, record, table);
}

// complete is false both when a record was malformed and when the handler stopped.
struct SectionWalk {
  size_t handed = 0;
  bool complete = false;  // every record of the section was walked
  bool stopped = false;   // the handler asked to stop
};

SectionWalk WalkRecords(int socket, const sockaddr* from, socklen_t fromLength, const uint8_t* data, size_t size,
                        size_t& pos, DnsEntryType entry, uint16_t queryId, size_t count, QueryHandler handler,
                        void* user) {
  SectionWalk walk;
  for (size_t i = 0; i < count; ++i) {
    const size_t nameOffset = pos;
    // The visitor accepts every label; this walk only validates the owner name and finds where its
    // 10 fixed bytes (type, class, TTL, rdata length) start.
    const WalkResult name = WalkName(data, size, pos, [](const uint8_t*, size_t) { return true; });
    if (!name.ok || size - name.end < 10) {
      return walk;
    }
    pos = name.end;
    const uint16_t rtype = Get16(data + pos);
    const uint16_t rclass = Get16(data + pos + 2);
    const uint32_t ttl = Get32(data + pos + 4);
    const size_t rdLength = Get16(data + pos + 8);
    pos += 10;
    if (rdLength > size - pos) {
      return walk;  // rdata runs past the message: nothing after it can be trusted
    }
    // The owner extent handed over is its in-place length, so a name ending in a pointer counts
    // the two pointer bytes rather than the labels they lead to.
    ++walk.handed;
    if (handler(socket, from, fromLength, entry, queryId, rtype, rclass, ttl, data, size, nameOffset,
                name.end - nameOffset, pos, rdLength, user) != 0) {
      walk.stopped = true;
      // After a stop, pos is left at the stopped record's rdata, not past it; after a malformed
      // name, it stays at that record's start.
      return walk;
    }
    pos += rdLength;
  }
  walk.complete = true;
  return walk;
}

}  // namespace

// Walks each remembered offset inside buffer[0, written) and matches its labels byte for byte,
// case-sensitively, against the dotted name. firstLabelLength is only range-checked.
std::optional<size_t> FindName(const DnsStringTable& table, const uint8_t* buffer, size_t written, const char* name,
                               size_t firstLabelLength, size_t length) {
  if (firstLabelLength == 0 || firstLabelLength > length) {
    return std::nullopt;
  }
  for (size_t slot = 0; slot < table.count; ++slot) {
    const size_t offset = table.offsets[slot];
    size_t next = 0;  // start of the next label of `name`; length + 1 once all are consumed
    const WalkResult walk = WalkName(buffer, written, offset, [&](const uint8_t* label, size_t labelLength) {
      // A stored name with more labels than name fails here once name is used up.
      if (next > length) {
        return false;
      }
      const char* dot = static_cast<const char*>(std::memchr(name + next, '.', length - next));
      const size_t end = dot ? static_cast<size_t>(dot - name) : length;
      if (end - next != labelLength || std::memcmp(name + next, label, labelLength) != 0) {
        return false;
      }
      next = end + 1;
      return true;
    });
    // For example, "b.local" (length 7) matches when "b" moves next to 2 and then "local", with no
    // dot left, moves it to 8 = length + 1. A stored "b" ends at next 2 and fails, and a stored
    // "b.local.x" fails on its third label.
    if (walk.ok && next == length + 1) {
      return offset;
    }
  }
  return std::nullopt;
}

std::optional<size_t> WriteName(uint8_t* buffer, size_t capacity, size_t pos, const char* name, size_t length,
                                DnsStringTable& table) {
  // Keeps the capacity - pos subtractions below from wrapping.
  if (pos > capacity) {
    return std::nullopt;
  }
  // One final dot is dropped. An empty name writes just the zero root byte.
  if (length > 0 && name[length - 1] == '.') {
    --length;
  }
  if (length > 0 && name[length - 1] == '.') {
    return std::nullopt;  // "a.." ends with an empty label
  }
  // Labels are remembered only once the whole name is written: a name that
  // fails half-way leaves bytes the next name overwrites, and a pointer to
  // them would lead into whatever comes there (chains the reader refuses).
  DnsStringTable staged = table;
  size_t start = 0;
  while (start < length) {
    const char* dot = static_cast<const char*>(std::memchr(name + start, '.', length - start));
    const size_t end = dot ? static_cast<size_t>(dot - name) : length;
    const size_t labelLength = end - start;
    if (labelLength == 0 || labelLength > kMaxLabelLength) {
      return std::nullopt;
    }
    // Each remaining suffix is looked up in the committed table, not in staged, so a name
    // compresses only against names finished before it. After "a.local" is written at 12
    // (remembering 12 and 14), "b.local" writes label "b", then finds "local" at 14 and ends with
    // C0 0E.
    if (const auto found = FindName(table, buffer, pos, name + start, labelLength, length - start)) {
      if (capacity - pos < 2) {
        return std::nullopt;
      }
      // The pointer ends the name; no zero byte follows it.
      Put16(buffer + pos, static_cast<uint16_t>(0xC000 | *found));
      table = staged;
      return pos + 2;
    }
    // A label needs its length byte, its bytes and at least one more byte, so a 5-byte label needs
    // 7 free bytes.
    if (capacity - pos <= labelLength + 1) {
      return std::nullopt;
    }
    // Every label start within pointer range is staged, so each suffix of this name becomes a
    // target for later names.
    if (pos <= kMaxPointerOffset) {
      Remember(staged, pos);
    }
    buffer[pos] = static_cast<uint8_t>(labelLength);
    std::memcpy(buffer + pos + 1, name + start, labelLength);
    pos += 1 + labelLength;
    start = end + 1;
  }
  if (capacity - pos < 1) {
    return std::nullopt;
  }
  buffer[pos] = 0;
  table = staged;
  return pos + 1;
}

// Class and TTL are written exactly as the record holds them, so callers adjust them first. The
// returned position is the rdata start, and the zeroed length sits in the two bytes before it for
// patching.
std::optional<size_t> WriteRecordHeader(uint8_t* buffer, size_t capacity, size_t pos, const DnsRecord& record,
                                        DnsStringTable& table) {
  const auto end = WriteName(buffer, capacity, pos, record.name.data(), record.name.size(), table);
  if (!end || capacity - *end < 10) {
    return std::nullopt;
  }
  uint8_t* p = buffer + *end;
  Put16(p, record.type);
  Put16(p + 2, record.rclass);
  Put32(p + 4, record.ttl);
  Put16(p + 8, 0);
  return *end + 10;
}

std::optional<size_t> WriteRecord(uint8_t* buffer, size_t capacity, size_t pos, const DnsRecord& record,
                                  DnsStringTable& table) {
  // Nothing is written for TXT; WriteTxtRecords merges those later.
  if (record.type == kTypeTxt) {
    return pos;
  }
  if (record.type != kTypePtr) {
    return std::nullopt;
  }
  const auto rdata = WriteRecordHeader(buffer, capacity, pos, record, table);
  if (!rdata) {
    return std::nullopt;
  }
  // The target compresses against the same table, which now includes the owner name's labels.
  const auto end = WriteName(buffer, capacity, *rdata, record.target.data(), record.target.size(), table);
  if (!end) {
    return std::nullopt;
  }
  // The rdata length is the target as written, with a pointer counting two bytes.
  Put16(buffer + *rdata - 2, static_cast<uint16_t>(*end - *rdata));
  return end;
}

std::optional<size_t> WriteTxtRecords(uint8_t* buffer, size_t capacity, size_t pos, const DnsRecord* records,
                                      size_t count, uint16_t rclass, uint32_t ttl, DnsStringTable& table) {
  // The first TXT record alone supplies the owner name, class and TTL of the merged record.
  const DnsRecord* first = nullptr;
  for (size_t i = 0; i < count && !first; ++i) {
    if (records[i].type == kTypeTxt) {
      first = &records[i];
    }
  }
  if (!first) {
    return pos;
  }
  DnsRecord header = *first;
  // Unlike ClassFor, the top bit is kept here, so a TXT record can carry it.
  header.rclass = static_cast<uint16_t>((first->rclass ? first->rclass : rclass) & kClassMask);
  header.ttl = TtlFor(*first, ttl);
  const auto rdata = WriteRecordHeader(buffer, capacity, pos, header, table);
  if (!rdata) {
    return std::nullopt;
  }
  size_t p = *rdata;
  for (size_t i = 0; i < count; ++i) {
    const DnsRecord& record = records[i];
    if (record.type != kTypeTxt) {
      continue;
    }
    // Each string is a length byte then "key=value". For example, key "id" and value "7" write 04
    // 'i' 'd' '=' '7', and an empty value still writes "id=". The capacity check needs one byte
    // beyond the string.
    const size_t length = record.key.size() + 1 + record.value.size();
    if (length > 255 || capacity - p <= length) {
      return std::nullopt;
    }
    buffer[p++] = static_cast<uint8_t>(length);
    std::memcpy(buffer + p, record.key.data(), record.key.size());
    p += record.key.size();
    buffer[p++] = '=';
    if (!record.value.empty()) {
      std::memcpy(buffer + p, record.value.data(), record.value.size());
    }
    p += record.value.size();
  }
  // The whole rdata must fit the 16-bit length patched below.
  if (p - *rdata > 0xFFFF) {
    return std::nullopt;
  }
  Put16(buffer + *rdata - 2, static_cast<uint16_t>(p - *rdata));
  return p;
}

std::optional<size_t> BuildMulticastAnswer(uint8_t* buffer, size_t capacity, const DnsRecord& answer,
                                           const DnsRecord* authority, size_t authorityCount,
                                           const DnsRecord* additional, size_t additionalCount, uint16_t rclass,
                                           uint32_t ttl) {
  if (capacity < kMinAnswerCapacity) {
    return std::nullopt;
  }
  // The header has query id 0, no question and one answer. The authority and additional counts
  // match what the sections write whenever the build succeeds.
  WriteHeader(buffer, 0, 0, 1, RecordCount(authority, authorityCount), RecordCount(additional, additionalCount));
  // A fresh table is used, because its offsets point only into this buffer.
  DnsStringTable table;
  const auto adjust = [&](const DnsRecord& record) {
    DnsRecord out = record;
    out.rclass = ClassFor(record, rclass);
    out.ttl = TtlFor(record, ttl);
    return out;
  };
  // Answer, authority and additional follow in order, each starting where the last ended; the
  // first nullopt skips the rest and is returned. TXT records receive rclass and ttl unadjusted,
  // and WriteTxtRecords masks them itself.
  auto pos = WriteAnswer(buffer, capacity, kDnsHeaderSize, adjust(answer), rclass, ttl, table);
  if (pos) {
    pos = WriteSection(buffer, capacity, *pos, authority, authorityCount, rclass, ttl, table, adjust);
  }
  if (pos) {
    pos = WriteSection(buffer, capacity, *pos, additional, additionalCount, rclass, ttl, table, adjust);
  }
  return pos;
}

std::optional<size_t> BuildUnicastAnswer(uint8_t* buffer, size_t capacity, uint16_t queryId, uint16_t questionType,
                                         const char* questionName, size_t questionNameLength,
                                         const DnsRecord& answer, const DnsRecord* authority,
                                         size_t authorityCount, const DnsRecord* additional,
                                         size_t additionalCount) {
  constexpr uint32_t kUnicastTtl = 10;
  if (capacity < kMinAnswerCapacity) {
    return std::nullopt;
  }
  WriteHeader(buffer, queryId, 1, 1, RecordCount(authority, authorityCount),
              RecordCount(additional, additionalCount));
  DnsStringTable table;
  // The question name goes through the same table, so an answer owned by that name compresses to
  // C0 0C.
  auto pos = WriteName(buffer, capacity, kDnsHeaderSize, questionName, questionNameLength, table);
  if (!pos || capacity - *pos < 4) {
    return std::nullopt;
  }
  Put16(buffer + *pos, questionType);
  // The echoed question carries the top bit: 0x8001.
  Put16(buffer + *pos + 2, kClassTopBit | kClassIn);
  *pos += 4;

  DnsRecord first = answer;
  first.rclass = kClassIn;
  first.ttl = kUnicastTtl;
  pos = WriteAnswer(buffer, capacity, *pos, first, kClassIn, kUnicastTtl, table);
  // Authority and additional records get class IN without the top bit, and keep a non-zero TTL of
  // their own, or 10 otherwise.
  const auto adjust = [](const DnsRecord& record) {
    DnsRecord out = record;
    out.rclass = kClassIn;
    out.ttl = record.ttl ? record.ttl : kUnicastTtl;
    return out;
  };
  if (pos) {
    pos = WriteSection(buffer, capacity, *pos, authority, authorityCount, kClassIn, kUnicastTtl, table, adjust);
  }
  if (pos) {
    pos = WriteSection(buffer, capacity, *pos, additional, additionalCount, kClassIn, kUnicastTtl, table, adjust);
  }
  return pos;
}

size_t ParseRecords(int socket, const sockaddr* from, socklen_t fromLength, const void* data, size_t size,
                    size_t& pos, DnsEntryType entry, uint16_t queryId, size_t count, QueryHandler handler,
                    void* user) {
  return WalkRecords(socket, from, fromLength, static_cast<const uint8_t*>(data), size, pos, entry, queryId, count,
                     handler, user)
      .handed;
}

size_t ParseMessage(int socket, const sockaddr* from, socklen_t fromLength, const void* message, size_t size,
                    QueryHandler handler, void* user, size_t* furtherQuestions) {
  const auto* data = static_cast<const uint8_t*>(message);
  if (size < kDnsHeaderSize) {
    return 0;
  }
  const uint16_t queryId = Get16(data);
  const uint16_t flags = Get16(data + 2);
  // The counts are in header order; indices 1 to 3 equal DnsEntryType's Answer, Authority and
  // Additional values.
  const size_t counts[4] = {Get16(data + 4), Get16(data + 6), Get16(data + 8), Get16(data + 10)};

  size_t handed = 0;
  size_t pos = kDnsHeaderSize;
  for (size_t i = 0; i < counts[0]; ++i) {
    // The first question is never charged. With the budget at 0, a three-question message hands
    // only its first question and returns before any records.
    if (i > 0 && furtherQuestions) {
      if (*furtherQuestions == 0) {
        return handed;
      }
      --*furtherQuestions;
    }
    const size_t nameOffset = pos;
    // This check runs before the name is validated; a bad name makes it false, and the walk below
    // then fails.
    const bool enumeration = IsServiceEnumeration(data, size, pos);
    const WalkResult name = WalkName(data, size, pos, [](const uint8_t*, size_t) { return true; });
    if (!name.ok || size - name.end < 4) {
      return handed;  // the rest of the message cannot be located
    }
    pos = name.end;
    const uint16_t rtype = Get16(data + pos);
    const uint16_t rclass = Get16(data + pos + 2);
    pos += 4;
    // The top bit is dropped only for this check; the handler receives the class with the bit
    // intact.
    const uint16_t plainClass = rclass & static_cast<uint16_t>(~kClassTopBit);
    // A question of any other class ends the whole message, its records included.
    if (plainClass != kClassIn && plainClass != kClassAny) {
      return handed;
    }
    // When any header flag bit is set, service-enumeration questions are skipped without being
    // handed over; they have still used the budget.
    if (enumeration && flags != 0) {
      continue;
    }
    ++handed;
    const size_t nameLength = name.end - nameOffset;
    if (handler(socket, from, fromLength, DnsEntryType::Question, queryId, rtype, rclass, 0, data, size, nameOffset,
                nameLength, nameOffset, nameLength, user) != 0) {
      return handed;
    }
  }
  // A section that is cut short or stopped by the handler ends the walk, and later sections are
  // not read.
  for (int section = 1; section <= 3; ++section) {
    const SectionWalk walk = WalkRecords(socket, from, fromLength, data, size, pos, static_cast<DnsEntryType>(section),
                                         queryId, counts[section], handler, user);
    handed += walk.handed;
    if (!walk.complete) {
      break;
    }
  }
  return handed;
}

// The extent must lie inside the message and be at least 2 bytes, so a bare root name gives 0. The
// walk uses the whole message, because pointers may lead outside the extent.
size_t ExtractName(const void* message, size_t size, size_t offset, size_t length, char* out, size_t capacity) {
  const auto* data = static_cast<const uint8_t*>(message);
  if (offset > size || length > size - offset || length < 2) {
    return 0;
  }
  size_t written = 0;
  const WalkResult walk = WalkName(data, size, offset, [&](const uint8_t* label, size_t labelLength) {
    // Labels are cut to the room left, and a dot follows only if room remains: capacity 3 for
    // "a.b" gives "a.b" with no final dot. out gets no NUL, and a failed walk returns 0 even
    // though bytes may already be in out.
    const size_t copy = std::min(labelLength, capacity - written);
    std::memcpy(out + written, label, copy);
    written += copy;
    if (written < capacity) {
      out[written++] = '.';
    }
    return true;
  });
  return walk.ok ? written : 0;
}

int SendMulticast(int socket, const void* data, size_t size) {
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  // Only a socket whose own address is IPv4 is accepted.
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 || own.ss_family != AF_INET) {
    return -1;
  }
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
  const ssize_t sent = sendto(socket, data, size, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
  // A short send counts as failure.
  return sent == static_cast<ssize_t>(size) ? 0 : -1;
}

int AnswerMulticast(int socket, void* buffer, size_t capacity, const DnsRecord& answer, const DnsRecord* authority,
                    size_t authorityCount, const DnsRecord* additional, size_t additionalCount, uint16_t rclass,
                    uint32_t ttl) {
  const auto size = BuildMulticastAnswer(static_cast<uint8_t*>(buffer), capacity, answer, authority, authorityCount,
                                         additional, additionalCount, rclass, ttl);
  // A message that does not fit is not sent, and -1 is returned.
  return size ? SendMulticast(socket, buffer, *size) : -1;
}

int AnswerUnicast(int socket, const sockaddr* to, socklen_t toLength, void* buffer, size_t capacity, uint16_t queryId,
                  uint16_t questionType, const char* questionName, size_t questionNameLength,
                  const DnsRecord& answer, const DnsRecord* authority, size_t authorityCount,
                  const DnsRecord* additional, size_t additionalCount) {
  const auto size =
      BuildUnicastAnswer(static_cast<uint8_t*>(buffer), capacity, queryId, questionType, questionName,
                         questionNameLength, answer, authority, authorityCount, additional, additionalCount);
  if (!size) {
    return -1;
  }
  const ssize_t sent = sendto(socket, buffer, *size, 0, to, toLength);
  return sent == static_cast<ssize_t>(*size) ? 0 : -1;
}

size_t ListenOnce(int socket, void* buffer, size_t capacity, QueryHandler handler, void* user) {
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const ssize_t received =
      recvfrom(socket, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  // An error, an empty datagram or nothing waiting all give 0. A datagram longer than capacity
  // arrives cut short and is walked within what arrived.
  if (received <= 0) {
    return 0;
  }
  // No question budget applies here.
  return ParseMessage(socket, reinterpret_cast<const sockaddr*>(&from), fromLength, buffer,
                      static_cast<size_t>(received), handler, user);
}

size_t ListenBatch(int socket, void* buffer, size_t capacity, size_t count, QueryHandler handler, void* user,
                   size_t* furtherQuestions) {
  // buffer must hold count * capacity bytes, because datagram i lands at offset i * capacity.
  count = std::min(count, kMaxBatch);
  mmsghdr messages[kMaxBatch] = {};
  iovec vectors[kMaxBatch] = {};
  sockaddr_storage senders[kMaxBatch] = {};
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) {
    vectors[i] = {bytes + i * capacity, capacity};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_DONTWAIT makes this call non-blocking whatever the socket's mode, and no timeout is used.
  const int received = recvmmsg(socket, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (received <= 0) {
    return 0;
  }
  for (int i = 0; i < received; ++i) {
    const auto& header = messages[i].msg_hdr;
    // The budget is shared across datagrams. Once it runs out, a later datagram with several
    // questions stops after its first question.
    ParseMessage(socket, reinterpret_cast<const sockaddr*>(header.msg_name), header.msg_namelen, vectors[i].iov_base,
                 std::min<size_t>(messages[i].msg_len, capacity), handler, user, furtherQuestions);
  }
  // Counts datagrams, not handed entries.
  return static_cast<size_t>(received);
}

}  // namespace tarsin::head::mdns
