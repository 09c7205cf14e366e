#pragma once

// Replays saved fuzz inputs through a fuzz target linked into a plain test
// program, so builds without libFuzzer still run what the fuzzer found.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarsin::testing {

// Every file of a corpus folder, in name order so a failure repeats.
inline std::vector<std::vector<std::uint8_t>> ReadCorpus(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::uint8_t>> entries;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    entries.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return entries;
}

// Runs the target on an exact-size copy, so a read one byte too far is
// caught by the sanitizers.
inline void RunFuzzTarget(const std::vector<std::uint8_t>& input) {
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size()]);
  std::copy(input.begin(), input.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

}  // namespace tarsin::testing
