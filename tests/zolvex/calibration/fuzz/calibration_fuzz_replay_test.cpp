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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::vector<std::uint8_t>> corpus() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(CALIB_FUZZ_CORPUS)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::uint8_t>> entries;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    entries.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return entries;
}

void run(const std::vector<std::uint8_t>& input) {
  // An exact-size copy, so a read one byte too far is caught by the sanitizers.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size()]);
  std::copy(input.begin(), input.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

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
