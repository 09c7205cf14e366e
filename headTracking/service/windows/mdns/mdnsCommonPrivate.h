#pragma once

// DNS message writing and reading for the mDNS advertiser. Everything works
// on caller buffers without allocating; the readers treat every datagram as
// hostile and never look outside the bytes received.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarsin::head::mdns {

constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";

constexpr size_t kDnsHeaderSize = 12;
// Below this no answer is even attempted.
constexpr size_t kMinAnswerCapacity = 48;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;

constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassAny = 255;
// Unicast-response bit in a question, cache-flush bit in a record.
constexpr uint16_t kClassTopBit = 0x8000;
constexpr uint16_t kResponseFlags = 0x8400;  // response, authoritative

// Walking limits for names in received messages.
constexpr size_t kMaxHopsPerLabel = 16;
constexpr size_t kMaxLabels = 64;
constexpr size_t kMaxLabelLength = 63;

enum class DnsEntryType : int { Question = 0, Answer = 1, Authority = 2, Additional = 3 };

// A record to write. Views refer to the caller's strings. A class or TTL of
// 0 means "use the one given to the writer".
struct DnsRecord {
  std::string_view name;  // owner, dotted, final dot optional
  uint16_t type = 0;      // kTypePtr or kTypeTxt
  std::string_view target;  // PTR
  std::string_view key;     // TXT
  std::string_view value;   // TXT, arbitrary bytes
  uint16_t rclass = 0;
  uint32_t ttl = 0;
};

// Offsets of names already written into the message being built, for
// compression. A ring: when full, the oldest slot is overwritten.
struct DnsStringTable {
  static constexpr size_t kSlots = 16;
  size_t offsets[kSlots] = {};
  size_t count = 0;
  size_t next = 0;
};

// Called once per entry of a received message. For a question, the name and
// record extents are both the question's name and ttl is 0; for a record the
// name extent is its owner name and the record extent its rdata. A non-zero
// result ends the walk of the message.
using QueryHandler = int (*)(int socket, const sockaddr* from, socklen_t fromLength, DnsEntryType entry,
                             uint16_t queryId, uint16_t rtype, uint16_t rclass, uint32_t ttl, const void* data,
                             size_t size, size_t nameOffset, size_t nameLength, size_t recordOffset,
                             size_t recordLength, void* user);

// ---- writing ----

// Writes a dotted name at `pos`, compressing against names in `table`.
// Returns the position after the name, or nullopt when it does not fit or a
// label is empty or longer than 63 bytes.
std::optional<size_t> WriteName(uint8_t* buffer, size_t capacity, size_t pos, const char* name, size_t length,
                                DnsStringTable& table);

// Offset of a name in buffer[0, written) equal, label by label, to the dotted
// `name` (no final dot); nullopt when none of the table's names is.
std::optional<size_t> FindName(const DnsStringTable& table, const uint8_t* buffer, size_t written, const char* name,
                               size_t firstLabelLength, size_t length);

// Owner name, type, class, TTL and a zero rdata length to be patched.
std::optional<size_t> WriteRecordHeader(uint8_t* buffer, size_t capacity, size_t pos, const DnsRecord& record,
                                        DnsStringTable& table);

// A PTR record with its final class and TTL. TXT records are left to
// WriteTxtRecords (pos comes back unchanged); other types fail.
std::optional<size_t> WriteRecord(uint8_t* buffer, size_t capacity, size_t pos, const DnsRecord& record,
                                  DnsStringTable& table);

// One TXT record holding a "key=value" string for every TXT record of the
// list; pos unchanged when there is none.
std::optional<size_t> WriteTxtRecords(uint8_t* buffer, size_t capacity, size_t pos, const DnsRecord* records,
                                      size_t count, uint16_t rclass, uint32_t ttl, DnsStringTable& table);

// Response with no question and one answer (query id 0). Returns its size.
std::optional<size_t> BuildMulticastAnswer(uint8_t* buffer, size_t capacity, const DnsRecord& answer,
                                           const DnsRecord* authority, size_t authorityCount,
                                           const DnsRecord* additional, size_t additionalCount, uint16_t rclass,
                                           uint32_t ttl);

// Response echoing one question, records with class IN and TTL 10.
std::optional<size_t> BuildUnicastAnswer(uint8_t* buffer, size_t capacity, uint16_t queryId, uint16_t questionType,
                                         const char* questionName, size_t questionNameLength,
                                         const DnsRecord& answer, const DnsRecord* authority,
                                         size_t authorityCount, const DnsRecord* additional,
                                         size_t additionalCount);

// ---- reading ----

// Walks a whole message: questions, then answer, authority and additional
// sections, each only when the one before was walked completely. Returns
// the number of entries handed to the handler.
//
// With `furtherQuestions`, the message's first question is walked as ever
// and every further one (skipped or handed over) takes one from it; a
// further question that finds it at 0 ends the walk. A reader that refills
// it now and then so bounds its work in questions, however many a message
// packs.
size_t ParseMessage(int socket, const sockaddr* from, socklen_t fromLength, const void* data, size_t size,
                    QueryHandler handler, void* user, size_t* furtherQuestions = nullptr);

// Walks `count` records from `pos` (advanced as far as walked). Returns the
// number handed to the handler.
size_t ParseRecords(int socket, const sockaddr* from, socklen_t fromLength, const void* data, size_t size,
                    size_t& pos, DnsEntryType entry, uint16_t queryId, size_t count, QueryHandler handler,
                    void* user);

// Writes the name at data[offset, offset + length) as dotted text ("a.b.")
// into `out`, following compression pointers; labels are cut when `out` is
// full. Returns the length written, 0 for a name that cannot be walked.
size_t ExtractName(const void* data, size_t size, size_t offset, size_t length, char* out, size_t capacity);

// ---- sockets ----

// Sends to 224.0.0.251:5353 from an IPv4 socket. 0 on success, -1 otherwise.
int SendMulticast(int socket, const void* data, size_t size);

int AnswerMulticast(int socket, void* buffer, size_t capacity, const DnsRecord& answer, const DnsRecord* authority,
                    size_t authorityCount, const DnsRecord* additional, size_t additionalCount, uint16_t rclass,
                    uint32_t ttl);

int AnswerUnicast(int socket, const sockaddr* to, socklen_t toLength, void* buffer, size_t capacity, uint16_t queryId,
                  uint16_t questionType, const char* questionName, size_t questionNameLength,
                  const DnsRecord& answer, const DnsRecord* authority, size_t authorityCount,
                  const DnsRecord* additional, size_t additionalCount);

// Receives one datagram (non-blocking socket) and walks it. Returns the
// number of entries handed to the handler; 0 when nothing was received.
size_t ListenOnce(int socket, void* buffer, size_t capacity, QueryHandler handler, void* user);

// Most datagrams ListenBatch takes in one call.
constexpr size_t kMaxBatch = 32;

// Receives up to `count` (at most kMaxBatch) datagrams in one call from a
// non-blocking socket, each into its own `capacity` bytes of `buffer`, and
// walks them in order, sharing `furtherQuestions` (see ParseMessage).
// Returns the number of datagrams received.
size_t ListenBatch(int socket, void* buffer, size_t capacity, size_t count, QueryHandler handler, void* user,
                   size_t* furtherQuestions = nullptr);

}  // namespace tarsin::head::mdns
