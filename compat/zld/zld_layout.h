#pragma once
// Where the 68-point set lives in the detector's 468-slot landmark list.

#include <array>
#include <cstdint>

namespace zld {

inline constexpr std::size_t kNumFacialLandmarks = 468;
inline constexpr std::size_t kNumIrisLandmarks = 5;
inline constexpr std::size_t kNumShapePoints = 68;

// Slot of 68-point landmark j. These are the slots that readers of a 468-point
// face mesh take their 68-point set from.
inline constexpr std::array<uint16_t, kNumShapePoints> kShapeSlots = {
    34,  227, 177, 215, 138, 136, 149, 148, 152, 377, 378, 365, 367, 435, 401, 447, 264,
    46,  53,  52,  65,  55,  285, 295, 282, 283, 276, 168, 6,   195, 4,   98,  97,  2,
    326, 327, 33,  160, 158, 133, 153, 144, 362, 385, 387, 263, 373, 380, 61,  40,  37,
    0,   267, 270, 291, 321, 314, 17,  84,  91,  78,  82,  13,  312, 308, 317, 14,  178};

// Eye corners are also written at their own 68-point indices, for readers that
// take the eye corners straight from the raw list.
inline constexpr std::array<uint16_t, 4> kEyeCornerPoints = {36, 39, 42, 45};

// 68-point ranges of the two eye contours (6 points each).
inline constexpr std::size_t kEye0First = 36;
inline constexpr std::size_t kEye1First = 42;

}  // namespace zld

namespace zld::detail {
constexpr bool slots_are_distinct_and_free() {
  for (std::size_t i = 0; i < kShapeSlots.size(); ++i) {
    if (kShapeSlots[i] >= kNumFacialLandmarks) return false;
    for (std::size_t j = i + 1; j < kShapeSlots.size(); ++j)
      if (kShapeSlots[i] == kShapeSlots[j]) return false;
    for (uint16_t corner : kEyeCornerPoints)
      if (kShapeSlots[i] == corner) return false;
  }
  return true;
}
static_assert(slots_are_distinct_and_free(), "each landmark needs a slot of its own");
}  // namespace zld::detail
