/*
 * Checks the advertiser's DNS wire code in both directions: the builders BuildMulticastAnswer,
 * BuildUnicastAnswer and WriteName against exact or parsed bytes, and ParseMessage, ParseRecords
 * and ExtractName against well-formed and malformed messages made with the dnsTestUtil helpers.
 * Writing tests mostly build an answer into a stack buffer, turn it into Bytes through Built and
 * read it back with Parse, so builder and parser are checked against each other as well as against
 * hand-built bytes. Parsing tests also cover the allowance of further questions that WakeBudget
 * shares across the datagrams of one wake-up, and the name and type helpers used in log text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/exception.h"
#include "dnsTestUtil.h"
#include "headTracking/service/windows/mdns/mdnsCommonPrivate.h"
#include "headTracking/service/windows/mdns/mdnsPacing.h"
#include "headTracking/service/windows/mdns/mdnsService.h"

namespace tarsin::head::mdns {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kServiceType = "tarsinHeadTracking._tcp.local.";
// Its remainder after the first label is exactly kServiceType, so in a message carrying both it
// can end in a pointer to the service type.
constexpr std::string_view kInstance = "local.tarsinHeadTracking._tcp.local.";
constexpr std::string_view kPayload = "\x0a\x03" "abc";

DnsRecord PtrRecord() {
  DnsRecord r;
  r.name = kServiceType;
  r.type = kTypePtr;
  r.target = kInstance;
  return r;
}

// The builders write an entry as key=value, so the default gives "payload=" followed by the five
// payload bytes.
DnsRecord TxtRecord(std::string_view value = kPayload) {
  DnsRecord r;
  r.name = kInstance;
  r.type = kTypeTxt;
  r.key = "payload";
  r.value = value;
  return r;
}

// An empty optional means the builder refused; the expectation fails, but empty Bytes come back so
// the test can go on comparing.
Bytes Built(std::optional<size_t> size, const uint8_t* buffer) {
  EXPECT_TRUE(size.has_value());
  return size ? Bytes(buffer, buffer + *size) : Bytes{};
}

TEST(DnsWriteTest, AnnouncementIsCompressedAsDesigned) {
  uint8_t buffer[2048];
  const DnsRecord ptr = PtrRecord();
  const DnsRecord txt = TxtRecord();
  const Bytes message =
      Built(BuildMulticastAnswer(buffer, sizeof buffer, ptr, nullptr, 0, &txt, 1, 0x8001, 60), buffer);

  // Flags 0x8400 mark an authoritative response, with no question, one answer (the PTR) and one
  // additional record (the TXT).
  Bytes expected = Header(0, 0x8400, 0, 1, 0, 1);
  AppendName(expected, kServiceType);  // offset 12, in full once
  Append16(expected, kTypePtr);
  Append16(expected, 1);  // a PTR never carries the cache-flush bit
  Append32(expected, 60);
  // PTR rdata: a length byte, the five letters of "local" and a two-byte pointer, 8 bytes.
  Append16(expected, 8);
  // The service type takes 31 bytes from offset 12 and the PTR's fixed fields 10 more, so the
  // target starts at 53.
  const uint16_t targetOffset = static_cast<uint16_t>(expected.size());
  expected.push_back(5);
  AppendBytes(expected, "local");  // a prefix of the stored "local": not compressed
  AppendPointer(expected, 12);
  AppendPointer(expected, targetOffset);  // TXT owner: one pointer to the PTR target
  Append16(expected, kTypeTxt);
  // The TXT takes the class handed to the builder, cache-flush bit and all.
  Append16(expected, 0x8001);
  Append32(expected, 60);
  const std::string text = "payload=" + std::string(kPayload);
  // rdlength is one length byte plus the 13 bytes of text, 14 here.
  Append16(expected, static_cast<uint16_t>(1 + text.size()));
  expected.push_back(static_cast<uint8_t>(text.size()));
  AppendBytes(expected, text);
  EXPECT_EQ(message, expected);
}

TEST(DnsWriteTest, GoodbyeAndQueryAnswersUseTheGivenClassAndTtl) {
  // Whatever class is given, the PTR stays in class 1 and only the TXT takes it; both take the
  // TTL, 0 included.
  const struct {
    uint16_t rclass;
    uint32_t ttl;
    uint16_t ptrClass, txtClass;
  } cases[] = {{0x8001, 60, 1, 0x8001}, {1, 60, 1, 1}, {1, 0, 1, 1}};
  for (const auto& c : cases) {
    uint8_t buffer[1024];
    const DnsRecord ptr = PtrRecord();
    const DnsRecord txt = TxtRecord();
    const Bytes message = Built(
        BuildMulticastAnswer(buffer, sizeof buffer, ptr, nullptr, 0, &txt, 1, c.rclass, c.ttl), buffer);
    // Parsing tells the PTR apart as an Answer and the TXT as an Additional entry.
    const auto entries = Parse(message);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].entry, DnsEntryType::Answer);
    EXPECT_EQ(entries[0].rclass, c.ptrClass);
    EXPECT_EQ(entries[0].ttl, c.ttl);
    EXPECT_EQ(entries[1].entry, DnsEntryType::Additional);
    EXPECT_EQ(entries[1].rclass, c.txtClass);
    EXPECT_EQ(entries[1].ttl, c.ttl);
  }
}

TEST(DnsWriteTest, UnicastAnswerEchoesTheQuestion) {
  uint8_t buffer[1024];
  const DnsRecord ptr = PtrRecord();
  const DnsRecord txt = TxtRecord();
  // The unicast builder takes the querier's id, type and name instead of a class and TTL; its
  // records come back with TTL 10 and class 1.
  const Bytes message = Built(BuildUnicastAnswer(buffer, sizeof buffer, 0x1234, kTypeAny, kServiceType.data(),
                                                 kServiceType.size(), ptr, nullptr, 0, &txt, 1),
                              buffer);
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 12), Header(0x1234, 0x8400, 1, 1, 0, 1));
  // Handed over like a query would be: the echoed question first.
  const auto entries = Parse(message);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].entry, DnsEntryType::Question);
  EXPECT_EQ(entries[0].name, kServiceType);
  EXPECT_EQ(entries[0].type, kTypeAny);
  // The echoed question carries the top bit in its class, which no argument supplied.
  EXPECT_EQ(entries[0].rclass, 0x8001);
  EXPECT_EQ(entries[1].entry, DnsEntryType::Answer);
  EXPECT_EQ(entries[1].name, kServiceType);
  EXPECT_EQ(entries[1].rclass, 1);
  EXPECT_EQ(entries[1].ttl, 10u);
  // The PTR rdata starts at recordOffset, and reading a name there gives the instance.
  EXPECT_EQ(NameAt(message, entries[1].recordOffset), kInstance);
  EXPECT_EQ(entries[2].entry, DnsEntryType::Additional);
  EXPECT_EQ(entries[2].name, kInstance);
  EXPECT_EQ(entries[2].rclass, 1);
  EXPECT_EQ(entries[2].ttl, 10u);
  EXPECT_EQ(entries[2].rdata, "\x0dpayload=" + std::string(kPayload));
}

TEST(DnsWriteTest, PrefixOfAStoredNameIsWrittenInFull) {
  uint8_t buffer[64];
  DnsStringTable table;
  // "a.b" fills bytes 0 to 4 as 1 'a' 1 'b' 0, leaving the position at 5.
  auto pos = WriteName(buffer, sizeof buffer, 0, "a.b", 3, table);
  ASSERT_TRUE(pos);
  // "a." matches the start of "a.b" but not an end of it, so no pointer can serve and it is
  // written at 5 to 7 as 1 'a' 0.
  pos = WriteName(buffer, sizeof buffer, *pos, "a.", 2, table);
  ASSERT_EQ(pos, std::optional<size_t>(8));
  EXPECT_EQ(Bytes(buffer + 5, buffer + 8), (Bytes{1, 'a', 0}));
  // A suffix is a pointer.
  pos = WriteName(buffer, sizeof buffer, *pos, "b", 1, table);
  ASSERT_EQ(pos, std::optional<size_t>(10));
  // "b" is the tail of "a.b" that starts at offset 2, hence C0 02.
  EXPECT_EQ(Bytes(buffer + 8, buffer + 10), (Bytes{0xC0, 2}));
}

TEST(DnsWriteTest, ManyNamesInOneMessageStayDecodable) {
  // More names than the compression table holds: the ring must wrap, and
  // every name must still read back as written.
  uint8_t buffer[2048];
  DnsStringTable table;
  std::vector<std::pair<size_t, std::string>> written;
  size_t pos = 0;
  for (int i = 0; i < 40; ++i) {
    // i % 23 and i % 3 give 40 distinct names sharing three suffixes, "x0.local." to "x2.local.".
    const std::string name = "n" + std::to_string(i % 23) + ".x" + std::to_string(i % 3) + ".local.";
    const auto next = WriteName(buffer, sizeof buffer, pos, name.data(), name.size(), table);
    ASSERT_TRUE(next);
    written.emplace_back(pos, name);
    pos = *next;
  }
  // The table holds at most kSlots entries however many names go through it.
  EXPECT_LE(table.count, DnsStringTable::kSlots);
  const Bytes message(buffer, buffer + pos);
  for (const auto& [offset, name] : written) {
    EXPECT_EQ(NameAt(message, offset), name) << offset;
  }
}

TEST(DnsWriteTest, BadLabelsAreRefused) {
  uint8_t buffer[256];
  // An empty label inside, at the start, or after a final dot, and a 64-byte label are all
  // refused; each case gets a fresh table.
  for (const std::string& name : {std::string("a..b"), std::string(".a"), std::string("a.."), std::string(64, 'x') + ".local"}) {
    DnsStringTable table;
    EXPECT_FALSE(WriteName(buffer, sizeof buffer, 0, name.data(), name.size(), table)) << name;
  }
  DnsStringTable table;
  // 63 bytes is the longest label accepted.
  const std::string longest = std::string(63, 'x') + ".local";
  EXPECT_TRUE(WriteName(buffer, sizeof buffer, 0, longest.data(), longest.size(), table));
}

TEST(DnsWriteTest, TxtStringsAreLimitedTo255Bytes) {
  uint8_t buffer[2048];
  const DnsRecord ptr = PtrRecord();
  const std::string fits(255 - 8, 'v');  // "payload=" + value = 255
  const std::string tooLong(256 - 8, 'v');
  const DnsRecord ok = TxtRecord(fits);
  const DnsRecord bad = TxtRecord(tooLong);
  const auto entries =
      Parse(Built(BuildMulticastAnswer(buffer, sizeof buffer, ptr, nullptr, 0, &ok, 1, 1, 60), buffer));
  ASSERT_EQ(entries.size(), 2u);
  // Accepted: a length byte of 255 and the 255 bytes of text, 256 in all.
  EXPECT_EQ(entries[1].rdata.size(), 256u);
  EXPECT_EQ(static_cast<uint8_t>(entries[1].rdata[0]), 255);
  // One byte more and both builders refuse the whole answer.
  EXPECT_FALSE(BuildMulticastAnswer(buffer, sizeof buffer, ptr, nullptr, 0, &bad, 1, 1, 60));
  EXPECT_FALSE(BuildUnicastAnswer(buffer, sizeof buffer, 1, kTypePtr, kServiceType.data(), kServiceType.size(), ptr,
                                  nullptr, 0, &bad, 1));
}

TEST(DnsWriteTest, SeveralTxtEntriesShareOneRecord) {
  uint8_t buffer[512];
  const DnsRecord ptr = PtrRecord();
  // The PtrRecord in the middle goes out as a record of its own, while the two TXT entries are
  // joined into one record.
  DnsRecord txts[] = {TxtRecord("1"), PtrRecord(), TxtRecord("22")};
  txts[2].key = "k";
  const Bytes message =
      Built(BuildMulticastAnswer(buffer, sizeof buffer, ptr, nullptr, 0, txts, 3, 1, 60), buffer);
  // One PTR and one TXT record counted in the additional section.
  EXPECT_EQ(Bytes(message.begin(), message.begin() + 12), Header(0, 0x8400, 0, 1, 0, 2));
  const auto entries = Parse(message);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].type, kTypeTxt);
  // Strings follow array order, each after its length byte: 9 for "payload=1", 4 for "k=22".
  EXPECT_EQ(entries[2].rdata, "\x09payload=1\x04k=22");
}

TEST(DnsWriteTest, SmallBuffersFailWithoutSending) {
  uint8_t buffer[1024];
  const DnsRecord ptr = PtrRecord();
  const DnsRecord txt = TxtRecord();
  // 47 bytes cannot hold the answer for either builder.
  EXPECT_FALSE(BuildMulticastAnswer(buffer, 47, ptr, nullptr, 0, &txt, 1, 1, 60));
  EXPECT_FALSE(BuildUnicastAnswer(buffer, 47, 1, kTypePtr, kServiceType.data(), kServiceType.size(), ptr, nullptr, 0,
                                  &txt, 1));
  // Every size short of the whole answer fails cleanly.
  const auto full = BuildMulticastAnswer(buffer, sizeof buffer, ptr, nullptr, 0, &txt, 1, 1, 60);
  ASSERT_TRUE(full);
  // Each capacity gets a vector of exactly that size, from one above the 47 already tried up to
  // one byte short of the whole.
  for (size_t capacity = 48; capacity < *full; ++capacity) {
    std::vector<uint8_t> exact(capacity);
    EXPECT_FALSE(BuildMulticastAnswer(exact.data(), capacity, ptr, nullptr, 0, &txt, 1, 1, 60)) << capacity;
  }

  // Unicast over loopback: a failed answer leaves nothing on the wire, a
  // good one arrives whole.
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(receiver, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Bound to port 0 on loopback; getsockname then fills in the assigned port, so `to` addresses
  // the receiver.
  ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto* to = reinterpret_cast<const sockaddr*>(&address);
  // With too small a buffer AnswerUnicast returns -1 and, as the recv below shows, sends nothing.
  EXPECT_EQ(AnswerUnicast(sender, to, length, buffer, 47, 7, kTypePtr, kServiceType.data(), kServiceType.size(), ptr,
                          nullptr, 0, &txt, 1),
            -1);
  uint8_t received[1024];
  // MSG_DONTWAIT makes an empty queue return -1 at once instead of blocking.
  EXPECT_EQ(recv(receiver, received, sizeof received, MSG_DONTWAIT), -1);
  // With room, 0 is returned and the answer is waiting at the receiver.
  EXPECT_EQ(AnswerUnicast(sender, to, length, buffer, sizeof buffer, 7, kTypePtr, kServiceType.data(),
                          kServiceType.size(), ptr, nullptr, 0, &txt, 1),
            0);
  EXPECT_GT(recv(receiver, received, sizeof received, MSG_DONTWAIT), 0);
  close(sender);
  close(receiver);
}

// ---- reading ----

TEST(DnsParseTest, QuestionsAreHandedOverWithTheirExtents) {
  // Two questions: the first with the unicast-response bit, the second for any type in class IN.
  const Bytes query = Query(0x4242, {{std::string(kServiceType), kTypePtr, 0x8001}, {"x.local", kTypeAny, 1}});
  const auto entries = Parse(query);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].entry, DnsEntryType::Question);
  EXPECT_EQ(entries[0].id, 0x4242);
  EXPECT_EQ(entries[0].rclass, 0x8001);  // unicast-response bit kept
  // Questions carry no TTL; it is handed over as 0.
  EXPECT_EQ(entries[0].ttl, 0u);
  EXPECT_EQ(entries[0].name, kServiceType);
  // The name begins right after the 12-byte header; its wire form is 31 bytes, one more than the
  // 30-character dotted text, for the leading length byte.
  EXPECT_EQ(entries[0].nameOffset, 12u);
  EXPECT_EQ(entries[0].nameLength, kServiceType.size() + 1);
  // A question has no rdata, so its record extent is its name.
  EXPECT_EQ(entries[0].recordOffset, entries[0].nameOffset);
  EXPECT_EQ(entries[0].recordLength, entries[0].nameLength);
  // Names are extracted with a trailing dot even when written without one.
  EXPECT_EQ(entries[1].name, "x.local.");
  EXPECT_EQ(entries[1].type, kTypeAny);
}

TEST(DnsParseTest, MalformedMessagesTable) {
  Bytes loop = Header(1, 0, 1);  // name = pointer to itself
  AppendPointer(loop, 12);
  Append16(loop, kTypePtr);
  Append16(loop, 1);

  Bytes forward = Header(1, 0, 1);  // pointer beyond the end
  AppendPointer(forward, 200);
  Append16(forward, kTypePtr);
  Append16(forward, 1);

  Bytes longLabel = Header(1, 0, 1);  // label runs past the end
  longLabel.push_back(40);
  AppendBytes(longLabel, "short");

  // The question stops after its type, two bytes short of the class.
  Bytes noTypeClass = Header(1, 0, 1);
  AppendName(noTypeClass, "a.local");
  Append16(noTypeClass, kTypePtr);

  Bytes tooManyLabels = Header(1, 0, 1);
  // 65 one-byte labels, one above the 64 accepted in the next test.
  for (int i = 0; i < 65; ++i) {
    AppendBytes(tooManyLabels, "\x01x");
  }
  tooManyLabels.push_back(0);
  Append16(tooManyLabels, kTypePtr);
  Append16(tooManyLabels, 1);

  // 17 hops for one label: a chain of pointers.
  Bytes longChain = Header(1, 0, 1);
  const size_t chainStart = longChain.size() + 6;  // after the question's pointer, type, class
  AppendPointer(longChain, static_cast<uint16_t>(chainStart));
  Append16(longChain, kTypePtr);
  Append16(longChain, 1);
  // Pointers at 18, 20, up to 48 each lead two bytes on, the last to "x" at 50: with the
  // question's own pointer, 17 hops.
  for (int i = 1; i <= 16; ++i) {
    AppendPointer(longChain, static_cast<uint16_t>(chainStart + 2 * i));
  }
  AppendName(longChain, "x");

  Bytes extendedLabel = Header(1, 0, 1);
  // 0x41 has its top two bits 01, neither a length nor a pointer.
  extendedLabel.push_back(0x41);
  AppendBytes(extendedLabel, "x");

  const struct {
    const char* what;
    Bytes message;
  } cases[] = {
      {"empty", {}},
      {"short header", Bytes{0, 1, 0, 0, 0}},
      {"header only, counts beyond the message", Header(1, 0, 3, 3, 3, 3)},
      {"compression loop", loop},
      {"pointer past the end", forward},
      {"label past the end", longLabel},
      {"missing type and class", noTypeClass},
      {"more than 64 labels", tooManyLabels},
      {"17 pointer hops", longChain},
      {"extended label type", extendedLabel},
  };
  for (const auto& c : cases) {
    // Each malformed message hands over no entry at all.
    EXPECT_THAT(Parse(c.message), ::testing::IsEmpty()) << c.what;
  }
}

TEST(DnsParseTest, SixteenHopsAndSixtyFourLabelsAreFine) {
  Bytes chain = Header(1, 0, 1);
  const size_t chainStart = chain.size() + 6;
  AppendPointer(chain, static_cast<uint16_t>(chainStart));
  Append16(chain, kTypePtr);
  Append16(chain, 1);
  // 15 here, so 16 hops counting the question's pointer: the most accepted.
  for (int i = 1; i <= 15; ++i) {
    AppendPointer(chain, static_cast<uint16_t>(chainStart + 2 * i));
  }
  AppendName(chain, "x");
  EXPECT_EQ(Parse(chain).size(), 1u);

  std::string name;
  // 64 labels "x", the most a name may have.
  for (int i = 0; i < 64; ++i) {
    name += "x.";
  }
  EXPECT_EQ(Parse(Query(1, {{name, kTypePtr, 1}})).size(), 1u);
}

TEST(DnsParseTest, QuestionClassesAndServiceEnumeration) {
  // Class 3 ends the questions; IN and ANY (with or without the top bit) pass.
  EXPECT_EQ(Parse(Query(1, {{"a.local", kTypePtr, 3}, {"b.local", kTypePtr, 1}})).size(), 0u);
  // A class-3 question in the middle stops the walk, so c.local is never reached.
  EXPECT_EQ(Parse(Query(1, {{"a.local", kTypePtr, 1}, {"b.local", kTypePtr, 3}, {"c.local", kTypePtr, 1}})).size(),
            1u);
  // 0x80FF is class ANY with the top bit set.
  EXPECT_EQ(Parse(Query(1, {{"a.local", kTypePtr, 0x80FF}})).size(), 1u);

  const Question enumeration{"_Services._DNS-SD._udp.LOCAL", kTypePtr, 1};
  // Without header flags even the enumeration name is handed over.
  EXPECT_EQ(Parse(Query(1, {enumeration})).size(), 1u);
  // With header flags set, only the enumeration question is skipped.
  const auto flagged = Parse(Query(1, {enumeration, {"a.local", kTypePtr, 1}}, 0x0100));
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0].name, "a.local.");
  // Not the enumeration name: a prefix of it.
  EXPECT_EQ(Parse(Query(1, {{"_services._dns-sd._udp", kTypePtr, 1}}, 0x0100)).size(), 1u);
}

TEST(DnsParseTest, HandlerCanStopTheWalk) {
  const Bytes query = Query(1, {{"a.local", kTypePtr, 1}, {"b.local", kTypePtr, 1}});
  // The handler returns 1 after a.local, so b.local is not handed over.
  EXPECT_EQ(Parse(query, 1).size(), 1u);
}

TEST(DnsParseTest, FurtherQuestionsTakeFromTheAllowance) {
  const Question a{"a.local", kTypePtr, 1};
  const Question enumeration{"_services._dns-sd._udp.local", kTypePtr, 1};
  // Some questions for a.local, then a known-answer PTR whose owner and target both point at the
  // first name.
  const auto withKnownAnswer = [&](uint16_t questions) {
    Bytes out = Header(1, 0, questions, 1);
    for (uint16_t i = 0; i < questions; ++i) {
      AppendName(out, a.name);
      Append16(out, a.type);
      Append16(out, a.rclass);
    }
    AppendPointer(out, 12);
    Append16(out, kTypePtr);
    Append16(out, 1);
    Append32(out, 120);
    Append16(out, 2);
    AppendPointer(out, 12);
    return out;
  };
  // The first question of a message is free, each further one takes one from the allowance, and
  // when none is left the walk ends: 3 questions with 5 take two and leave 3; with 1, the third
  // finds none. A skipped enumeration question pays like any other, so with 1 the second one
  // spends it and a.local is never reached.
  const struct {
    const char* what;
    Bytes message;
    size_t allowance;
    size_t handed;
    size_t left;
  } cases[] = {
      {"within the allowance", Query(1, {a, a, a}), 5, 3, 3},
      {"the allowance runs out", Query(1, {a, a, a}), 1, 2, 0},
      {"the first question takes none", Query(1, {a, a, a}), 0, 1, 0},
      {"skipped questions take their share", Query(1, {enumeration, enumeration, a}, 0x0100), 1, 0, 0},
      {"records take none", withKnownAnswer(1), 0, 2, 0},
      {"a walk that ends in the questions leaves the records", withKnownAnswer(2), 0, 1, 0},
  };
  for (const auto& c : cases) {
    size_t allowance = c.allowance;
    // SIZE_MAX keeps the handler itself from stopping the walk.
    EXPECT_EQ(Parse(c.message, SIZE_MAX, &allowance).size(), c.handed) << c.what;
    EXPECT_EQ(allowance, c.left) << c.what;
  }
}

// The datagrams of a wake-up share its allowance: a packed one spends it,
// and every datagram read after it still has its first question handled.
TEST(DnsParseTest, PackedDatagramsSpendTheWakeUpsAllowanceButNotTheFirstQuestions) {
  const Question question{std::string(kServiceType), kTypePtr, kClassTopBit | kClassIn};
  const Bytes packed = PackedQuery(0, question, 300);
  // One 35-byte question, then 299 of 6 bytes: 12 + 35 + 1794 = 1841 bytes.
  EXPECT_LE(packed.size(), 2048u) << "one datagram as the advertiser reads it";
  WakeBudget wake;
  wake.Start();
  // Every call between two Starts draws on the one counter FurtherQuestions points at.
  const auto handed = [&](const Bytes& message) { return Parse(message, SIZE_MAX, wake.FurtherQuestions()).size(); };
  // The first datagram's 299 further questions all fit the allowance and are taken from it.
  EXPECT_EQ(handed(packed), 300u);
  // The second gets its free first question and whatever the first datagram left.
  EXPECT_EQ(handed(packed), 1 + WakeBudget::kFurtherQuestions - 299);
  // Nothing left: only the first question of each later datagram.
  EXPECT_EQ(handed(packed), 1u);
  EXPECT_EQ(handed(Query(7, {question, question})), 1u);
  EXPECT_EQ(Parse(packed).size(), 300u) << "without an allowance every question is walked";
  // Start refills the allowance.
  wake.Start();
  EXPECT_EQ(handed(Query(7, {question, question})), 2u) << "the next wake-up has its own";
}

TEST(DnsParseTest, RecordSections) {
  // Two answers and one additional: a TXT and a PTR for a.local, then an A record for z.
  Bytes message = Header(9, 0x8400, 0, 2, 0, 1);
  AppendName(message, "a.local");
  Append16(message, kTypeTxt);
  Append16(message, 0x8001);
  Append32(message, 120);
  Append16(message, 3);
  AppendBytes(message, "\x02hi");
  // The PTR's owner and its rdata are both pointers to a.local at 12.
  AppendPointer(message, 12);
  Append16(message, kTypePtr);
  Append16(message, 1);
  Append32(message, 0);
  Append16(message, 2);
  AppendPointer(message, 12);
  AppendName(message, "z");  // additional record
  Append16(message, kTypeA);
  Append16(message, 1);
  Append32(message, 5);
  Append16(message, 4);
  AppendBytes(message, std::string("\x7f\0\0\x01", 4));

  const auto entries = Parse(message);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].entry, DnsEntryType::Answer);
  EXPECT_EQ(entries[0].rclass, 0x8001);
  EXPECT_EQ(entries[0].ttl, 120u);
  EXPECT_EQ(entries[0].rdata, "\x02hi");
  EXPECT_EQ(entries[1].name, "a.local.");
  EXPECT_EQ(NameAt(message, entries[1].recordOffset), "a.local.");
  EXPECT_EQ(entries[2].entry, DnsEntryType::Additional);
  EXPECT_EQ(entries[2].name, "z.");

  // rdata running past the end: the record is not handed over and the
  // section ends there; later sections are not walked.
  Bytes overrun = Header(9, 0x8400, 0, 2, 0, 1);
  AppendName(overrun, "a.local");
  Append16(overrun, kTypeTxt);
  Append16(overrun, 1);
  Append32(overrun, 1);
  // rdlength 0xFFFF claims far more than the three bytes that follow.
  Append16(overrun, 0xFFFF);
  AppendBytes(overrun, "\x02hi");
  EXPECT_THAT(Parse(overrun), ::testing::IsEmpty());

  // A record shorter than its fixed part.
  Bytes cut(message.begin(), message.begin() + 12 + 9 + 6);
  EXPECT_THAT(Parse(cut), ::testing::IsEmpty());
}

TEST(DnsParseTest, ParseRecordsAdvancesThePosition) {
  Bytes message = Header(0, 0x8400, 0, 1);
  AppendName(message, "a");
  Append16(message, kTypeTxt);
  Append16(message, 1);
  Append32(message, 1);
  Append16(message, 2);
  AppendBytes(message, "\x01x");
  Recorder recorder;
  // The record starts right after the header, as the counts name no question.
  size_t pos = 12;
  EXPECT_EQ(ParseRecords(-1, nullptr, 0, message.data(), message.size(), pos, DnsEntryType::Answer, 0, 1,
                         &Recorder::Handle, &recorder),
            1u);
  // A 3-byte name, 10 fixed bytes and 2 of rdata end the record at byte 27, the end of the
  // message.
  EXPECT_EQ(pos, message.size());
}

TEST(DnsParseTest, ExtractNameTable) {
  Bytes message = Header(0, 0, 0);
  AppendName(message, "b.c");  // offset 12
  const size_t compressed = message.size();
  // At 17: the label "a" and a pointer to b.c at 12, 4 bytes in all.
  AppendBytes(message, "\x01" "a");
  AppendPointer(message, 12);
  const size_t selfLoop = message.size();
  // At 21: a pointer to itself.
  AppendPointer(message, static_cast<uint16_t>(selfLoop));

  // length is the extent of the name in the message; output is cut to capacity, and an extent
  // under 2 bytes, one outside the message or a loop gives an empty name.
  const struct {
    const char* what;
    size_t offset, length, capacity;
    std::string expected;
  } cases[] = {
      {"plain", 12, 5, 256, "b.c."},
      {"compressed", compressed, 4, 256, "a.b.c."},
      {"cut when the buffer is full", compressed, 4, 3, "a.b"},
      {"length below 2", 12, 1, 256, ""},
      {"extent past the message", compressed, 100, 256, ""},
      {"offset past the message", 500, 2, 256, ""},
      {"pointer loop", selfLoop, 2, 256, ""},
  };
  for (const auto& c : cases) {
    std::string out(c.capacity, '\0');
    const size_t length = ExtractName(message.data(), message.size(), c.offset, c.length, out.data(), c.capacity);
    EXPECT_EQ(out.substr(0, length), c.expected) << c.what;
  }
}

// ---- names and types of the advertiser ----

TEST(MdnsNamesTest, ServiceNames) {
  // A missing trailing dot is added; a dotted name comes back unchanged.
  EXPECT_EQ(GetValidServiceName("tarsinHeadTracking._tcp.local"), kServiceType);
  EXPECT_EQ(GetValidServiceName(kServiceType), kServiceType);
  try {
    GetValidServiceName("");
    ADD_FAILURE() << "no exception";
  } catch (const tarsin::Exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("invalid service name: empty"));
    // The message also names the function that threw.
    EXPECT_THAT(e.what(), HasSubstr("tarsin::head::mdns::GetValidServiceName"));
  }
  // A lone dot, an empty label and a 64-byte label are refused.
  for (const std::string& bad : {std::string("."), std::string("a..local"), std::string(64, 'x') + "._tcp.local"}) {
    EXPECT_THROW(GetValidServiceName(bad), tarsin::Exception) << bad;
  }
}

TEST(MdnsNamesTest, RecordTypeNames) {
  const struct {
    uint16_t type;
    const char* name;
  } cases[] = {{1, "A"}, {12, "PTR"}, {16, "TXT"}, {28, "AAAA"}, {33, "SRV"}, {255, "ANY"}, {0, "UNKNOWN"},
               {5, "UNKNOWN"}};
  for (const auto& c : cases) {
    // Unnamed types, 0 and 5 here, read UNKNOWN.
    EXPECT_EQ(RecordTypeToString(c.type), c.name);
  }
}

}  // namespace
}  // namespace tarsin::head::mdns
