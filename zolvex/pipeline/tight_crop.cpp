/*
 * Cuts a turned crop of one eye from an image, given its two corner landmarks. Line orders the two
 * points by x and derives their slope, angle and length. generate_tight_crops_points extends that
 * segment at both ends and places a perpendicular segment at each extended end, which gives four
 * corners. extract_eye_crop boxes these corners with a wide margin, rotates that region by the eye
 * line's angle, rotates the corners with the same matrix, boxes them again, applies the aspect
 * ratio and copies that area into an image that owns its pixels. calculate_tight_crops stores the
 * corners in corners_ before extract_eye_crop reads them.
 */
#include "zolvex/pipeline/tight_crop.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/opencv_utils.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex {
namespace {

// The single-precision 0.2 the crop geometry was tuned with.
constexpr double kExtensionFactor = static_cast<double>(0.2f);
// Half the perpendicular edge as a fraction of the eye line's length; an eye line of length 40
// gives edges of about 28.
constexpr double kHalfHeightFactor = 0.3500000052154064;
// Each side of the region box grows by twice its size, so a corner box 30 wide becomes 30 + 2·2·30
// = 150 wide.
constexpr double kContextMargin = 2.0;
// Height over width of the final crop.
constexpr double kCropAspect = 0.5;
constexpr double kDegreesPerRadian = 57.29577951308232;

constexpr const char* kSimilarPointsText = "Invalid line points. Points can't be similar.";

constexpr const char* kNonFiniteText = "Invalid line points. Points must be finite.";

// Exact comparison: points that differ only by rounding count as different.
bool same_point(const ZvPoint2d_struct& a, const ZvPoint2d_struct& b) { return a.x == b.x && a.y == b.y; }
bool finite(const ZvPoint2d_struct& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Truncates toward zero; values no int can hold would make the cast
// undefined, so they fail like any other box outside the image.
int truncate_to_int(double value) {
  // The negated comparison also rejects NaN, for which every comparison is false.
  if (!(std::fabs(value) < 2147483647.0)) {
    throw ZvException("Invalid crop box. Coordinates out of range.", ZV_STATUS_INVALID_ARGUMENT);
  }
  return static_cast<int>(value);
}

// A crop image owning its pixels: the deleter frees the buffer, then the struct.
std::shared_ptr<ZvImage_struct> make_owned_image(const cv::Mat& mat, ZvImageFormat_enum format, double timestamp) {
  // total times elemSize is the size of tightly packed rows; a region view is not continuous, so
  // it is cloned first to pack it.
  const std::size_t bytes = mat.total() * mat.elemSize();
  std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[bytes]);
  const cv::Mat packed = mat.isContinuous() ? mat : mat.clone();
  std::memcpy(pixels.get(), packed.data, bytes);
  auto image = std::make_unique<ZvImage_struct>(ZvImage_struct{static_cast<std::uint32_t>(mat.cols),
                                                               static_cast<std::uint32_t>(mat.rows), pixels.get(),
                                                               format, timestamp});
  // pixels is released only now, so a throw from make_unique above still frees the buffer.
  pixels.release();
  // From here the deleter owns both, also when the control block fails.
  return std::shared_ptr<ZvImage_struct>(image.release(), [](ZvImage_struct* p) {
    delete[] p->data;
    delete p;
  });
}

}  // namespace

// ---------------------------------------------------------------- Line

Line::Line(ZvPoint2d_struct a, ZvPoint2d_struct b) {
  // For example, (0,0) and (10,10) give slope 1, angle π/4 and length about 14.14; a vertical line
  // has slope +inf and angle π/2.
  init_line_points(a, b);
  calc_slope();
  angle_ = std::atan(slope_);
  length_ = std::hypot(right_.x - left_.x, right_.y - left_.y);
}

Line::Line(ZvPoint2d_struct centre, double slope, double length) {
  // f makes (1, slope)/f a unit direction; for example, centre (0,0), slope 0 and length 4 give
  // the ends (-2,0) and (2,0).
  const double h = length / 2.0;
  ZvPoint2d_struct a;
  ZvPoint2d_struct b;
  // std::isinf is true for both signs, so a slope of -inf also takes the vertical branch.
  if (std::isinf(slope)) {
    a = {centre.x, centre.y + h};
    b = {centre.x, centre.y - h};
  } else {
    const double f = std::sqrt(slope * slope + 1.0);
    a = {centre.x - h / f, centre.y - h * slope / f};
    b = {centre.x + h / f, centre.y + h * slope / f};
  }
  // Reached when the length is 0, since both ends then sit on the centre.
  if (same_point(a, b)) {
    throw ZvException(kSimilarPointsText, ZV_STATUS_INVALID_ARGUMENT);
  }
  if (!finite(a) || !finite(b)) {
    throw ZvException(kNonFiniteText, ZV_STATUS_INVALID_ARGUMENT);
  }
  // For a vertical segment a stays the left end (the one below the centre).
  if (b.x < a.x) {
    // This only happens with a negative length, which puts b left of a.
    std::swap(a, b);
  }
  left_ = a;
  right_ = b;
  slope_ = slope;
  angle_ = std::atan(slope);
  // The requested length is stored as given, not measured from the ends.
  length_ = length;
}

void Line::init_line_points(ZvPoint2d_struct a, ZvPoint2d_struct b) {
  if (same_point(a, b)) {
    throw ZvException(kSimilarPointsText, ZV_STATUS_INVALID_ARGUMENT);
  }
  // NaN or infinite ends would give a meaningless line and crop box.
  if (!finite(a) || !finite(b)) {
    throw ZvException(kNonFiniteText, ZV_STATUS_INVALID_ARGUMENT);
  }
  // With equal x, the else branch makes b the left end.
  if (a.x < b.x) {
    left_ = a;
    right_ = b;
  } else {
    left_ = b;
    right_ = a;
  }
}

void Line::calc_slope() {
  const double dx = right_.x - left_.x;
  // A vertical line gets +inf whichever end is higher.
  slope_ = dx == 0.0 ? std::numeric_limits<double>::infinity() : (right_.y - left_.y) / dx;
}

// For example, (0,0)-(10,0) with factor 0.2 becomes (-2,0)-(12,0).
Line Line::generate_extended_line(double factor) const {
  ZvPoint2d_struct a;
  ZvPoint2d_struct b;
  // The vertical case uses min and max of y, because the left and right order says nothing about
  // which end is higher.
  if (left_.x != right_.x) {
    const double dx = (right_.x - left_.x) * factor;
    const double dy = (right_.y - left_.y) * factor;
    a = {left_.x - dx, left_.y - dy};
    b = {right_.x + dx, right_.y + dy};
  } else {
    const double d = std::fabs(left_.y - right_.y) * factor;
    a = {left_.x, std::min(left_.y, right_.y) - d};
    b = {left_.x, std::max(left_.y, right_.y) + d};
  }
  return Line(a, b);
}

ZvPoint2d_struct Line::get_bottom_point() const { return left_.y < right_.y ? left_ : right_; }

ZvPoint2d_struct Line::get_top_point() const { return left_.y > right_.y ? left_ : right_; }

// ---------------------------------------------------------------- algorithm

std::vector<ZvPoint2d_struct> TightCropAlgorithm::generate_tight_crops_points(ZvPoint2d_struct cornerA,
                                                                              ZvPoint2d_struct cornerB) {
  const Line line(cornerA, cornerB);
  const Line extended = line.generate_extended_line(kExtensionFactor);
  // The edge length comes from the unextended line.
  const double edgeLength = 2.0 * kHalfHeightFactor * line.get_length();
  // A horizontal eye line (slope 0) gives -1/0 = -inf, which the Line constructor builds as a
  // vertical edge; a vertical eye line gives -0.0, a horizontal edge.
  const double normalSlope = -1.0 / extended.get_slope();
  const Line start(extended.get_left_point(), normalSlope, edgeLength);
  const Line end(extended.get_right_point(), normalSlope, edgeLength);
  // With y downward, the "bottom" points are the upper ones on screen, so the order is top-left,
  // top-right, bottom-left, bottom-right.
  return {start.get_bottom_point(), end.get_bottom_point(), start.get_top_point(), end.get_top_point()};
}

TightCrop TightCropAlgorithm::calculate_tight_crops(std::shared_ptr<ImageData> image, ZvPoint2d_struct cornerA,
                                                    ZvPoint2d_struct cornerB, double aspect) {
  // The angle comes from the unextended line, whose slope the extension keeps.
  const double angle = Line(cornerA, cornerB).get_angle_radians();
  // Must run before extract_eye_crop, which reads corners_.
  corners_ = generate_tight_crops_points(cornerA, cornerB);
  TightCrop crop;
  crop.crop = extract_eye_crop(image, angle * kDegreesPerRadian, aspect);
  crop.corners = corners_;
  crop.angle = angle;
  return crop;
}

ZvBoundingBox_struct TightCropAlgorithm::calculate_tight_crop_bb(const std::vector<ZvPoint2d_struct>& points,
                                                                 double margin) {
  if (points.empty()) {
    throw ZvException("Invalid crop points. No points given.", ZV_STATUS_INVALID_ARGUMENT);
  }
  // Starting from the first point gives a single point a box of zero size rather than an infinite
  // one.
  double minX = std::floor(points.front().x);
  double maxX = minX;
  double minY = std::floor(points.front().y);
  double maxY = minY;
  for (const auto& p : points) {
    minX = std::min(minX, std::floor(p.x));
    maxX = std::max(maxX, std::floor(p.x));
    minY = std::min(minY, std::floor(p.y));
    maxY = std::max(maxY, std::floor(p.y));
  }
  const double w = maxX - minX;
  const double h = maxY - minY;
  // For example, x from 10 to 40 with margin 2 gives x = 10 − 60 = −50 and width 30 + 120 = 150.
  return {minX - margin * w, minY - margin * h, w + 2.0 * margin * w, h + 2.0 * margin * h};
}

ZvBoundingBox_struct TightCropAlgorithm::apply_aspect_ratio_on_bb(ZvBoundingBox_struct& box, double aspect) {
  // A flat box has no ratio to correct: width 0 would turn into NaN.
  if (!(box.width > 0.0) || !(box.height > 0.0) || !(aspect > 0.0)) {
    throw ZvException("Invalid crop box. Width, height and aspect ratio should be > 0.",
                      ZV_STATUS_INVALID_ARGUMENT);
  }
  // For example, a 100×20 box with aspect 0.5 has ratio 0.2, so its height becomes 50 and y moves
  // up by 15; a 20×20 box instead becomes 40 wide and x moves left by 10.
  const double ratio = box.height / box.width;
  if (aspect >= ratio) {
    const double height = box.height * (aspect / ratio);
    box.y -= (height - box.height) / 2.0;
    box.height = height;
  } else {
    const double width = box.width * (ratio / aspect);
    box.x -= (width - box.width) / 2.0;
    box.width = width;
  }
  return box;
}

std::shared_ptr<ZvImage_struct> TightCropAlgorithm::extract_eye_crop(const std::shared_ptr<ImageData>& image,
                                                                     double angleDegrees, double aspect) {
  const cv::Mat view = opencv_utils::to_cv_mat(image);
  const ZvBoundingBox_struct regionBox = calculate_tight_crop_bb(corners_, kContextMargin);
  const cv::Rect rect =
      opencv_utils::adjust_rect_to_frame_bounds(view, truncate_to_int(regionBox.x), truncate_to_int(regionBox.y),
                                                truncate_to_int(regionBox.width), truncate_to_int(regionBox.height));
  const cv::Mat region = view(rect);

  // In OpenCV a positive angle turns counter-clockwise on screen; with y downward, this levels an
  // eye line of positive slope.
  const cv::Point2f centre(static_cast<float>(region.cols * 0.5), static_cast<float>(region.rows * 0.5));
  const cv::Mat rotation = cv::getRotationMatrix2D(centre, angleDegrees, 1.0);
  cv::Mat turned;
  // The output keeps the region's size; areas rotated in from outside are filled with 0.
  cv::warpAffine(region, turned, rotation, region.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));

  std::vector<ZvPoint2d_struct> turnedCorners;
  turnedCorners.reserve(corners_.size());
  // The two rows of the 2×3 matrix map each corner, moved into region coordinates, to where the
  // warp put it.
  const auto* r = rotation.ptr<double>(0);
  const auto* s = rotation.ptr<double>(1);
  for (const auto& c : corners_) {
    const double x = c.x - rect.x;
    const double y = c.y - rect.y;
    turnedCorners.push_back({r[0] * x + r[1] * y + r[2], s[0] * x + s[1] * y + s[2]});
  }
  ZvBoundingBox_struct box = calculate_tight_crop_bb(turnedCorners, 0.0);
  // A non-positive aspect keeps the plain box of the turned corners.
  if (aspect > 0.0) {
    apply_aspect_ratio_on_bb(box, aspect);
  }
  // Negative origins wrap here and come back negative in the clipping, which
  // then handles them as any box that starts left of or above the image.
  const cv::Mat cut = opencv_utils::crop_roi_from_mat(
      turned, static_cast<unsigned>(truncate_to_int(box.x)), static_cast<unsigned>(truncate_to_int(box.y)),
      static_cast<unsigned>(truncate_to_int(box.width)), static_cast<unsigned>(truncate_to_int(box.height)));
  // The timestamp records when the crop was made, not when the source image was taken.
  return make_owned_image(cut, image->get_image_format(), get_current_timestamp());
}

double TightCropAlgorithm::get_current_timestamp() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  const auto ticks = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
  // 10,000,000 ticks per second, so 25,000,000 ticks give 2.5 seconds.
  return static_cast<double>(ticks.count()) / 1e7;
}

// ---------------------------------------------------------------- stage

namespace {

class CreateTightCropImpl final : public CreateTightCrop {
 public:
  explicit CreateTightCropImpl(EyeSide_enum side) : side_(side) {}

  void apply(std::shared_ptr<DataRecord> record) override {
    for_each_face(*record, [&](std::uint32_t source, ZvImageFormat_enum format, std::uint32_t, const auto& data) {
      // The eye-box indices are 68-point indices: read the 68-point set,
      // which the face stage took from the detector's list through its
      // table (the raw list's own slots 36-45 are other mesh points).
      const std::vector<ZvPoint2d_struct> landmarks = data->get_landmarks(ZV_LANDMARKS_68);
      const EyeBoundingBoxesProps props = data->get_eye_bounding_box_props();
      // Indices 0 and 1 hold the left eye's corners, and 2 and 3 the right eye's.
      const std::size_t first = side_ == EYE_SIDE_LEFT ? 0 : 2;
      const ZvPoint2d_struct a = corner(landmarks, props.landmark_indices[first]);
      const ZvPoint2d_struct b = corner(landmarks, props.landmark_indices[first + 1]);
      TightCrop crop = algorithm_.calculate_tight_crops(record->get_image_data(source, format), a, b, kCropAspect);
      data->set_tight_crops(std::move(crop), side_);
    });
  }

  std::string get_name() override { return "Tight Eye Crop"; }

  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum /*level*/, std::string folder) override {
    // Dumps share the single stream and its open state, so they are serialised.
    std::lock_guard lock(dumpMutex_);
    if (!dumpStream_.is_open()) {
      // Clears the fail state a failed open left behind, so the next attempt starts clean.
      dumpStream_.clear();
      // An unwritable folder is tried again with the next dump.
      if (!open_dump_csv(dumpStream_, folder + "/" + get_name() + "_" + eye_side_to_string(side_) + ".csv",
                         "record_id,source_id,format,face_id,top_left_x,top_left_y,top_right_x,top_right_y,"
                         "bottom_left_x,bottom_left_y,bottom_right_x,bottom_right_y,")) {
        return;
      }
    }
    write_face_line(dumpStream_, *record, [&](std::uint32_t, ZvImageFormat_enum, const auto& data) {
      // Each of the four corners adds two values, which fills the eight corner columns of the
      // header, each followed by a comma.
      for (const ZvPoint2d_struct& p : data->get_tight_crops(side_).corners) {
        dumpStream_ << p.x << "," << p.y << ",";
      }
    });
  }

  static std::string eye_side_to_string(EyeSide_enum side) { return side == EYE_SIDE_LEFT ? "left" : "right"; }

 private:
  // The indices come from the eye-box properties; a landmark set shorter
  // than they assume must fail, not read past its end.
  static ZvPoint2d_struct corner(const std::vector<ZvPoint2d_struct>& landmarks, std::int32_t index) {
    // The sign is checked before the cast, since a negative index would become a huge size_t.
    if (index < 0 || static_cast<std::size_t>(index) >= landmarks.size()) {
      throw ZvException("Invalid eye corner landmark index.", ZV_STATUS_INVALID_ARGUMENT);
    }
    return landmarks[static_cast<std::size_t>(index)];
  }

  std::ofstream dumpStream_;
  std::mutex dumpMutex_;
  TightCropAlgorithm algorithm_;
  EyeSide_enum side_;
};

}  // namespace

std::shared_ptr<CreateTightCrop> CreateTightCrop::create_tight_crop(EyeSide_enum side) {
  return std::make_shared<CreateTightCropImpl>(side);
}

}  // namespace zolvex
