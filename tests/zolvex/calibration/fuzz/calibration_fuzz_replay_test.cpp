// Replays the calibration model corpus through the fuzz target, plus fixed
// mutations of every entry, so builds without libFuzzer (and the sanitizer
// builds) keep exercising the readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "support/fuzzReplay.h"

namespace {

std::vector<std::vector<std::uint8_t>> corpus() { return tarsin::testing::ReadCorpus(CALIB_FUZZ_CORPUS); }

void run(const std::vector<std::uint8_t>& input) { tarsin::testing::RunFuzzTarget(input); }

}  // namespace

TEST(CalibrationFuzzReplay, CorpusEntries) {
  const auto entries = corpus();
  ASSERT_GE(entries.size(), 10u);
  for (const auto& entry : entries) run(entry);
}

// Damage that reaches sizes and numbers: digits replaced, bytes cut or
// flipped, the reader switched, stored bytes handed over unencrypted.
TEST(CalibrationFuzzReplay, MutatedCorpusEntries) {
  std::mt19937 random(20261214);
  const char digits[] = "0123456789-.e";
  for (const auto& entry : corpus()) {
    for (int round = 0; round < 300; ++round) {
      std::vector<std::uint8_t> input = entry;
      for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && input.size() > 1; --edits) {
        const std::size_t at = 1 + random() % (input.size() - 1);
        switch (random() % 5) {
          case 0:
            input[at] = static_cast<std::uint8_t>(digits[random() % (sizeof digits - 1)]);
            break;
          case 1:
            input.resize(at);
            break;
          case 2:
            input[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
            break;
          case 3:
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>('9'));
            break;
          default:
            input[0] = static_cast<std::uint8_t>(random());
            break;
        }
      }
      run(input);
    }
  }
}
