// Input of the face-mesh network: a turned square of the frame, resampled
// and scaled to [0, 1] floats in one pass.
#pragma once

#include <opencv2/core.hpp>

namespace zld {

// Writes rows x cols RGB floats in [0, 1], pixel (x, y) sampled bilinearly
// from `frame` (8 bits, 3 channels) at to_frame * (x, y, 1); pixels outside
// the frame read as black. Positions and weights are quantised as
// cv::warpAffine (INTER_LINEAR | WARP_INVERSE_MAP, constant black border)
// quantises them and the result is rounded to 8 bits before the scaling, so
// the values equal those of warpAffine followed by convertTo(CV_32F, 1/255),
// which took two passes and an 8-bit image between them (and still do on
// CPUs without AVX-512).
void warp_to_unit_floats(const cv::Mat& frame, const cv::Matx23f& to_frame, int cols, int rows, float* out);

}  // namespace zld
