// The name writer and reader agree on every name the writer accepts, also
// after names it refused half-way.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dnsTestUtil.h"
#include "headTracking/service/windows/mdns/mdnsCommonPrivate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tarsin::head::mdns {
namespace {

using testing::Bytes;
using testing::NameAt;

TEST(DnsNameHardening, NamesReadBackAfterRefusedNames) {
  // A refused name ("a..b") may already have written labels that the next
  // name overwrites; nothing may point there. One-label names from two
  // labels make the writer compress (and chain pointers) as much as it can.
  std::mt19937 random(20261214);
  const std::vector<std::string> labels = {"a", "b"};
  for (int message = 0; message < 20; ++message) {
    uint8_t buffer[512];
    DnsStringTable table;
    size_t pos = 0;
    std::vector<std::pair<size_t, std::string>> written;
    for (int i = 0; i < 400; ++i) {  // until the buffer is full
      std::string name = labels[random() % labels.size()] + ".";
      if (random() % 2 == 0) {
        name += ".x";  // refused at its empty label, after its first label was written
      }
      const auto next = WriteName(buffer, sizeof buffer, pos, name.data(), name.size(), table);
      if (next) {
        written.emplace_back(pos, name);
        pos = *next;
      }
    }
    const Bytes bytes(buffer, buffer + pos);
    for (const auto& [offset, name] : written) {
      ASSERT_EQ(NameAt(bytes, offset), name) << "message " << message << " offset " << offset;
    }
  }
}

// The fuzz target's minimal inputs that once lost a name in the round trip
// (they abort the process if it comes back).
TEST(DnsNameHardening, FuzzerInputsRoundTrip) {
  int replayed = 0;
  for (const auto& file : std::filesystem::directory_iterator(DNS_FUZZ_CORPUS)) {
    const std::string name = file.path().filename().string();
    if (name.rfind("roundtrip_", 0) != 0 && name.rfind("names_failed", 0) != 0) {
      continue;
    }
    std::ifstream in(file.path(), std::ios::binary);
    const std::vector<uint8_t> input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++replayed;
  }
  EXPECT_EQ(replayed, 2);
}

}  // namespace
}  // namespace tarsin::head::mdns
