#pragma once

// Tight eye crops: the eye cut along the line through its two corners and
// turned so that this line is horizontal, with a fixed height-to-width ratio.
// Needs IEEE infinities (vertical lines have slope +inf): never build this
// with -ffast-math.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zolvex/core/algo_processed_data.h"
#include "zolvex/core/data_action.h"
#include "zolvex/core/image_data.h"
#include "zolvex/core/types.h"

namespace zolvex {

// A segment with ordered ends: left has the smaller x. Image coordinates,
// y downward, so the "bottom" point is the upper one on screen.
class Line {
 public:
  // Equal or non-finite points: status 3.
  Line(ZvPoint2d_struct a, ZvPoint2d_struct b);
  // The segment of that length and slope centred on the point; an infinite
  // slope of either sign is vertical, with the left end below the centre.
  Line(ZvPoint2d_struct centre, double slope, double length);
  virtual ~Line() = default;

  // Both ends moved outward by factor times the segment.
  Line generate_extended_line(double factor) const;

  ZvPoint2d_struct get_left_point() const { return left_; }
  ZvPoint2d_struct get_right_point() const { return right_; }
  // The end with the smaller y; the right end when both y are equal.
  ZvPoint2d_struct get_bottom_point() const;
  // The end with the larger y; the right end when both y are equal.
  ZvPoint2d_struct get_top_point() const;
  double get_slope() const { return slope_; }
  double get_angle_radians() const { return angle_; }
  double get_length() const { return length_; }

 private:
  void calc_slope();
  void init_line_points(ZvPoint2d_struct a, ZvPoint2d_struct b);

  ZvPoint2d_struct left_{};
  ZvPoint2d_struct right_{};
  double slope_ = 0.0;
  double angle_ = 0.0;
  double length_ = 0.0;
};

// Keeps the corners of its latest crop: one object serves one thread.
class TightCropAlgorithm {
 public:
  virtual ~TightCropAlgorithm() = default;

  // Corners top-left, top-right, bottom-left, bottom-right in source pixels,
  // the eye line's angle in radians, and the turned crop (height / width =
  // aspect when aspect > 0).
  TightCrop calculate_tight_crops(std::shared_ptr<ImageData> image, ZvPoint2d_struct cornerA,
                                  ZvPoint2d_struct cornerB, double aspect);

  static std::vector<ZvPoint2d_struct> generate_tight_crops_points(ZvPoint2d_struct cornerA,
                                                                   ZvPoint2d_struct cornerB);
  // The floored points' box, grown by margin times its size on every side.
  static ZvBoundingBox_struct calculate_tight_crop_bb(const std::vector<ZvPoint2d_struct>& points, double margin);
  // Grows the box around its centre to height / width = aspect. A box or an
  // aspect that is not positive: status 3.
  static ZvBoundingBox_struct apply_aspect_ratio_on_bb(ZvBoundingBox_struct& box, double aspect);

 private:
  std::shared_ptr<ZvImage_struct> extract_eye_crop(const std::shared_ptr<ImageData>& image, double angleDegrees,
                                                   double aspect);
  // Seconds since 1970 (UTC), 100 ns resolution.
  static double get_current_timestamp();

  std::vector<ZvPoint2d_struct> corners_;
};

// Stage "Tight Eye Crop", one per eye side: the tight crop of every face
// of every source and image format. Runs on the calling thread only.
class CreateTightCrop : public DataAction {
 public:
  static std::shared_ptr<CreateTightCrop> create_tight_crop(EyeSide_enum side);
};

}  // namespace zolvex
