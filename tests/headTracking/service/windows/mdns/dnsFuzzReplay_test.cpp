// Replays the DNS fuzz corpus through the fuzz target, plus deterministic
// mutations of every entry, so builds without libFuzzer still exercise it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "support/fuzzReplay.h"

namespace {

// Reads every entry of the corpus directory named by DNS_FUZZ_CORPUS.
std::vector<std::vector<uint8_t>> Corpus() { return tarsin::testing::ReadCorpus(DNS_FUZZ_CORPUS); }

void RunTarget(const std::vector<uint8_t>& input) { tarsin::testing::RunFuzzTarget(input); }

TEST(DnsFuzzReplay, CorpusEntries) {
  const auto corpus = Corpus();
  // The minimum of five entries makes an empty or misplaced corpus fail instead of passing with
  // nothing run.
  ASSERT_GE(corpus.size(), 5u);
  for (const auto& entry : corpus) {
    RunTarget(entry);
  }
}

TEST(DnsFuzzReplay, MutatedCorpusEntries) {
  // A fixed seed gives the same mutations on every run, so a failure reproduces.
  std::mt19937 random(20261214);
  for (const auto& entry : Corpus()) {
    for (int round = 0; round < 3000; ++round) {
      std::vector<uint8_t> input = entry;
      // Between 1 and 4 edits per input.
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < edits; ++i) {
        switch (random() % 4) {
          case 0:  // flip a byte
            if (!input.empty()) input[random() % input.size()] = static_cast<uint8_t>(random());
            break;
          case 1:  // cut
            // Truncates to any length from 0 up to the full size, so empty inputs also occur.
            input.resize(random() % (input.size() + 1));
            break;
          case 2:  // pointer-like bytes
            if (input.size() > 1) {
              const size_t at = random() % (input.size() - 1);
              // Sets the top two bits, as in a DNS compression pointer, followed by a random
              // offset byte.
              input[at] = static_cast<uint8_t>(0xC0 | (random() & 0x3F));
              input[at + 1] = static_cast<uint8_t>(random());
            }
            break;
          default:  // grow
            input.push_back(static_cast<uint8_t>(random()));
            break;
        }
      }
      RunTarget(input);
    }
  }
}

}  // namespace
