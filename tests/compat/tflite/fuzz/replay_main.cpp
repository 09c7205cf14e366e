// Replays fuzz inputs through the fuzz target without libFuzzer: every file
// of the given folders, and for each a fixed set of byte-level mutants, so
// the plain test build (and its sanitizer builds) keep exercising the paths
// that fuzzing reached.
//
//   tflite_fuzz_replay [--mutants N] <folder or file>...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {

struct Lcg {
  uint64_t state;
  uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

// Byte flips, truncations and integer fields set to edge values: the kinds
// of damage that reach shapes, offsets and indices.
std::vector<uint8_t> mutate(const std::vector<uint8_t>& in, Lcg& rng) {
  std::vector<uint8_t> out = in;
  if (out.empty()) return out;
  switch (rng.next() % 4) {
    case 0:
      for (uint32_t n = 1 + rng.next() % 4; n > 0; --n) out[rng.next() % out.size()] ^= static_cast<uint8_t>(1u << (rng.next() % 8));
      break;
    case 1:
      out.resize(rng.next() % out.size());
      break;
    case 2: {
      static const int32_t kEdges[] = {0, -1, 1, 2, 127, 128, 255, 65535, 0x7fffffff, INT32_MIN, 1 << 20};
      size_t at = (rng.next() % out.size()) & ~size_t{3};
      int32_t v = kEdges[rng.next() % (sizeof kEdges / sizeof kEdges[0])];
      if (at + 4 <= out.size()) std::memcpy(out.data() + at, &v, 4);
      break;
    }
    default:
      out[rng.next() % out.size()] = static_cast<uint8_t>(rng.next());
      break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int mutants = 0;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--mutants" && i + 1 < argc) {
      mutants = std::atoi(argv[++i]);
    } else if (fs::is_directory(arg)) {
      for (const auto& entry : fs::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (fs::is_regular_file(arg)) {
      files.emplace_back(arg);
    } else {
      std::fprintf(stderr, "tflite_fuzz_replay: no such file or folder: %s\n", arg.c_str());
      return 2;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "tflite_fuzz_replay: nothing to replay\n");
    return 2;
  }
  std::sort(files.begin(), files.end());
  size_t runs = 0;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++runs;
    Lcg rng{std::hash<std::string>{}(file.filename().string())};
    for (int m = 0; m < mutants; ++m, ++runs) {
      std::vector<uint8_t> mutant = mutate(bytes, rng);
      LLVMFuzzerTestOneInput(mutant.data(), mutant.size());
    }
  }
  std::printf("tflite_fuzz_replay: %zu inputs from %zu files\n", runs, files.size());
  return 0;
}
