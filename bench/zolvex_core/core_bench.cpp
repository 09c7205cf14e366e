// Costs on the library's load and frame paths: decrypting resources and
// model files, reducing NV12 camera frames, cloning a record.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zolvex/core/data_record.h"
#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"

namespace {

using namespace zolvex;

// range(0) is the byte count and range(1) the stride; the buffer is encrypted once outside the
// loop, so only decryption is timed.
void BM_DecryptStrided(benchmark::State& state) {
  const unsigned stride = static_cast<unsigned>(state.range(1));
  std::vector<char> data(static_cast<std::size_t>(state.range(0)), 'x');
  const std::string key(encryption::keys::kModelFile);
  data = encryption::encrypt_char_vector(data, key, stride);
  for (auto _ : state) {
    benchmark::DoNotOptimize(encryption::decrypt_char_vector(data, key, stride));
  }
  // The bytes per iteration are reported so the output shows throughput; with 2 << 20 each
  // iteration counts 2,097,152 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A JSON configuration (stride 1) and network model files (stride 4).
BENCHMARK(BM_DecryptStrided)->Args({16 << 10, 1})->Args({2 << 20, 4})->Args({16 << 20, 4});

void BM_Nv12FrameToY8(benchmark::State& state) {
  // 640 × 480 bytes of Y plus half that again for the interleaved chroma plane: 307,200 + 153,600
  // = 460,800 bytes, all set to 100.
  std::vector<std::uint8_t> nv12(640 * 480 * 3 / 2, 100);
  const ZvImage_struct image{640, 480, nv12.data(), ZV_IMAGE_FORMAT_NV12, 0.0};
  // The argument is cast directly to the orientation enum, so the two runs compare orientation
  // values 0 and 1.
  const auto orientation = static_cast<ZvDeviceOrientation_enum>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ImageData::create_image(&image, {}, {}, false, true, orientation));
  }
}
BENCHMARK(BM_Nv12FrameToY8)->Arg(0)->Arg(1);

void BM_CloneRecord(benchmark::State& state) {
  // Two sources are filled below, each with a 640 × 480 BGR image and one face of 468 landmarks,
  // so the clone copies both.
  const auto record = DataRecord::create_data_record(2u, 1u);
  std::vector<std::uint8_t> bgr(640 * 480 * 3, 50);
  const ZvImage_struct image{640, 480, bgr.data(), ZV_IMAGE_FORMAT_BGR, 0.0};
  for (std::uint32_t source = 0; source < 2; ++source) {
    record->set_image_data(source, ZV_IMAGE_FORMAT_BGR,
                           ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));
    auto face = AlgoProcessedData::create_algo_processed_data();
    face->set_landmarks(ZV_LANDMARKS_ALL, std::vector<ZvPoint2d_struct>(468));
    record->add_algo_data(source, ZV_IMAGE_FORMAT_BGR, 0, face);
  }
  for (auto _ : state) {
    // DoNotOptimize keeps the cloned record from being discarded unused.
    benchmark::DoNotOptimize(record->clone());
  }
}
BENCHMARK(BM_CloneRecord);

}  // namespace
