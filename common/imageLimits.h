#pragma once

// The largest image any of our readers decodes: a few bytes of header can
// declare a picture of gigabytes, so sizes are checked before decoding.

#include <cstdint>

namespace tarsin {

inline constexpr uint32_t kMaxImageSide = 8192;

}  // namespace tarsin
