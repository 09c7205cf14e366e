// Fuzz target for the DNS reader and the name writer. Built with libFuzzer
// when clang is available, and replayed over the saved corpus by the tests.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "headTracking/service/windows/mdns/mdnsCommonPrivate.h"

namespace {

using namespace tarsin::head::mdns;

// Every extent handed over lies inside the message, and reading the name
// stays inside buffers of any size.
int CheckEntry(int, const sockaddr*, socklen_t, DnsEntryType, uint16_t, uint16_t, uint16_t, uint32_t,
               const void* data, size_t size, size_t nameOffset, size_t nameLength, size_t recordOffset,
               size_t recordLength, void*) {
  if (nameOffset > size || nameLength > size - nameOffset || recordOffset > size ||
      recordLength > size - recordOffset) {
    std::abort();
  }
  char name[256];
  ExtractName(data, size, nameOffset, nameLength, name, sizeof name);
  char tiny[3];
  ExtractName(data, size, nameOffset, nameLength, tiny, sizeof tiny);
  ExtractName(data, size, recordOffset, recordLength, name, sizeof name);
  return 0;
}

// As CheckEntry, counting the questions handed over.
int CountQuestion(int socket, const sockaddr* from, socklen_t fromLength, DnsEntryType entry, uint16_t queryId,
                  uint16_t rtype, uint16_t rclass, uint32_t ttl, const void* data, size_t size, size_t nameOffset,
                  size_t nameLength, size_t recordOffset, size_t recordLength, void* user) {
  *static_cast<size_t*>(user) += entry == DnsEntryType::Question;
  return CheckEntry(socket, from, fromLength, entry, queryId, rtype, rclass, ttl, data, size, nameOffset, nameLength,
                    recordOffset, recordLength, nullptr);
}

// With an allowance of further questions, no more than the first question
// and the allowance are handed over, and the allowance only shrinks.
void WalkWithinAllowance(const uint8_t* data, size_t size) {
  const size_t given = size > 0 ? data[size - 1] % 4 : 0;
  size_t allowance = given;
  size_t questions = 0;
  ParseMessage(-1, nullptr, 0, data, size, &CountQuestion, &questions, &allowance);
  if (allowance > given || questions > 1 + given) {
    std::abort();
  }
}

// The input read as lines of dotted names: whatever WriteName accepts reads
// back as the same name.
void RoundTripNames(const uint8_t* data, size_t size) {
  uint8_t message[512];
  DnsStringTable table;
  size_t pos = 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view name = text.substr(start, end - start);
    start = end + 1;
    const auto next = WriteName(message, sizeof message, pos, name.data(), name.size(), table);
    if (!next) {
      continue;
    }
    std::string expected(name);
    if (!expected.empty() && expected.back() != '.') {
      expected += '.';
    }
    if (expected == ".") {
      expected.clear();
    }
    size_t labels = 0;
    for (char c : expected) {
      labels += c == '.';
    }
    char out[256];
    const size_t length = ExtractName(message, *next, pos, *next - pos, out, sizeof out);
    if (expected.size() <= sizeof out && labels <= kMaxLabels &&
        std::string_view(out, length) != std::string_view(expected)) {
      std::abort();
    }
    pos = *next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ParseMessage(-1, nullptr, 0, data, size, &CheckEntry, nullptr);
  WalkWithinAllowance(data, size);
  RoundTripNames(data, size);
  return 0;
}
