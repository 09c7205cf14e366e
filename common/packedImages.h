#pragma once

// Decoded images kept compressed (zstd at its fastest level) for readers
// that come back to the same files, such as a looping playback folder:
// restoring a frame costs a fraction of decoding its PNG again. What is kept
// stays within a byte budget; images past it are simply not kept, so memory
// does not grow with the folder.
//
// An image is found by the bytes of the file it was decoded from (their
// length and two checksums) and the caller's `flavour` (how it decoded and
// sized them): a file rewritten with other content misses, however quickly
// it was rewritten, and files with the same bytes share one entry.
//
// Threads: one object belongs to one thread (a playback decoder's).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tarsin {

class PackedImages {
 public:
  explicit PackedImages(size_t budgetBytes);
  ~PackedImages();
  PackedImages(const PackedImages&) = delete;
  PackedImages& operator=(const PackedImages&) = delete;

  // Unpacks the image kept for these file bytes and flavour into `image`,
  // which keeps its memory when it has the size and type (the caller must
  // be its only holder); false when none is kept.
  bool Find(const std::vector<uint8_t>& file, uint32_t flavour, cv::Mat& image);

  // Keeps a continuous `image` decoded from these file bytes, when it fits
  // in the budget; false when it does not (nothing is kept then).
  bool Keep(const std::vector<uint8_t>& file, uint32_t flavour, const cv::Mat& image);

  size_t BytesHeld() const { return held_; }

 private:
  struct Key {
    uint64_t bytes = 0;
    uint32_t crc = 0;
    uint32_t adler = 0;
    uint32_t flavour = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<uint64_t>()((uint64_t{key.crc} << 32 | key.adler) ^ key.bytes * 31 ^ key.flavour);
    }
  };
  struct Entry {
    int rows = 0;
    int cols = 0;
    int type = 0;
    std::vector<uint8_t> packed;
  };
  struct Contexts;

  static Key KeyOf(const std::vector<uint8_t>& file, uint32_t flavour);

  const size_t budget_;
  size_t held_ = 0;
  bool full_ = false;  // an image did not fit: later ones are not packed only to be dropped
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::vector<uint8_t> scratch_;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace tarsin
