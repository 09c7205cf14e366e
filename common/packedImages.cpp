/*
 * Keeps decoded images zstd-compressed, keyed by the source file's length, CRC-32 and Adler-32
 * plus the caller's flavour, so Find can restore pixels without decoding again. Keep compresses
 * into a reused scratch buffer, copies only the packed bytes into the map and adds them to held_.
 * Once one image would pass the budget, full_ stops all later packing. Both methods share one
 * compression and one decompression context.
 */
#include "common/packedImages.h"

#include <libdeflate.h>
#include <zstd.h>

namespace tarsin {

// Either context may come back null from zstd; Find and Keep then return false.
struct PackedImages::Contexts {
  ZSTD_CCtx* pack = ZSTD_createCCtx();
  ZSTD_DCtx* unpack = ZSTD_createDCtx();
  ~Contexts() {
    ZSTD_freeCCtx(pack);
    ZSTD_freeDCtx(unpack);
  }
};

PackedImages::PackedImages(size_t budgetBytes) : budget_(budgetBytes), contexts_(std::make_unique<Contexts>()) {}

PackedImages::~PackedImages() = default;

PackedImages::Key PackedImages::KeyOf(const std::vector<uint8_t>& file, uint32_t flavour) {
  return {file.size(), libdeflate_crc32(0, file.data(), file.size()), libdeflate_adler32(1, file.data(), file.size()),
          flavour};
}

bool PackedImages::Find(const std::vector<uint8_t>& file, uint32_t flavour, cv::Mat& image) {
  const auto found = entries_.find(KeyOf(file, flavour));
  if (found == entries_.end() || contexts_->unpack == nullptr) {
    return false;
  }
  const Entry& entry = found->second;
  // Decompresses straight into image.data, so the unpacked size must match rows x cols x element
  // size exactly.
  image.create(entry.rows, entry.cols, entry.type);
  const size_t bytes = image.total() * image.elemSize();
  const size_t size =
      ZSTD_decompressDCtx(contexts_->unpack, image.data, bytes, entry.packed.data(), entry.packed.size());
  // A short or failed unpack releases the image, so the caller never sees half-filled pixels.
  if (ZSTD_isError(size) || size != bytes) {
    image.release();
    return false;
  }
  return true;
}

bool PackedImages::Keep(const std::vector<uint8_t>& file, uint32_t flavour, const cv::Mat& image) {
  const Key key = KeyOf(file, flavour);
  if (entries_.count(key) != 0) {
    return true;  // the same bytes decode the same
  }
  if (full_ || image.empty() || !image.isContinuous() || contexts_->pack == nullptr) {
    return false;
  }
  const size_t bytes = image.total() * image.elemSize();
  // The worst-case bound leaves room for any input; scratch_ keeps its capacity between calls.
  scratch_.resize(ZSTD_compressBound(bytes));
  const size_t packed = ZSTD_compressCCtx(contexts_->pack, scratch_.data(), scratch_.size(), image.data, bytes, 1);
  if (ZSTD_isError(packed)) {
    return false;
  }
  // With a budget of 100 MB, 99 MB held and 2 MB packed, nothing is kept and every later new image
  // is refused, even a small one.
  if (held_ + packed > budget_) {
    full_ = true;
    return false;
  }
  entries_.emplace(key, Entry{image.rows, image.cols, image.type(),
                              std::vector<uint8_t>(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(packed))});
  held_ += packed;
  return true;
}

}  // namespace tarsin
