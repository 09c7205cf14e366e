/*
 * Derives face and eye boxes from the 68-point landmarks and cuts eye crops from the source image.
 * The face stage takes the landmarks' bounding rectangle, grows it by margin on each side, shifts
 * it down by a fraction of the grown height, clips it to the image and rejects an empty result.
 * Each eye stage, one instance per side, reads two landmark indices from the props and centers a
 * square on their midpoint. The square's side is scale times the face box width, so the eye stages
 * must run after the face stage. The square must lie fully inside the image before its crop is
 * stored.
 */
#include "zolvex/pipeline/bounding_boxes.h"

#include <algorithm>
#include <cmath>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/opencv_utils.h"
#include "zolvex/pipeline/dump_csv.h"
#include "zolvex/pipeline/image_utils.h"

namespace zolvex {
namespace {

// write_box follows every value with a comma, including the last one.
constexpr const char* kBoxHeader = "record_id,source_id,format,face_id,x,y,width,height";

// Every box rejection in this file reports ZV_STATUS_OUT_OF_BOUNDS.
[[noreturn]] void invalid_box(const char* message) { throw ZvException(message, ZV_STATUS_OUT_OF_BOUNDS); }

void open_csv(std::ofstream& stream, const std::string& path) {
  if (open_dump_csv(stream, path, kBoxHeader)) stream.flush();
}

void write_box(std::ofstream& stream, const ZvBoundingBox_struct& box) {
  stream << box.x << ',' << box.y << ',' << box.width << ',' << box.height << ',';
}

}  // namespace

ZvBoundingBox_struct FaceBoundingBoxDetectorAlgorithm::calc_bounding_box_from_landmarks(
    std::vector<ZvPoint2d_struct> landmarks, double margin, double shift) {
  if (landmarks.empty()) {
    throw ZvException("Invalid landmarks", ZV_STATUS_INVALID_ARGUMENT);
  }
  // Seeding from the first point means a single landmark yields a zero-size box.
  double minX = landmarks[0].x, maxX = minX, minY = landmarks[0].y, maxY = minY;
  for (const ZvPoint2d_struct& p : landmarks) {
    // NaN would pass every comparison below and reach the integer boxes.
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
      throw ZvException("Invalid landmarks", ZV_STATUS_INVALID_ARGUMENT);
    }
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  const double w = maxX - minX;
  const double h = maxY - minY;
  // Example: x spans 100..200 and y spans 50..150, with margin 0.1 and shift 0.05. Then w = h =
  // 100 and grownHeight = 120, giving box x = 90, y = floor(6 + 40) = 46, width 120, height 120.
  const double grownHeight = h + 2 * margin * h;
  ZvBoundingBox_struct box;
  box.x = std::floor(minX - margin * w);
  box.y = std::floor(grownHeight * shift + (minY - margin * h));
  box.width = std::floor(w + 2 * margin * w);
  box.height = std::floor(grownHeight);
  return box;
}

std::shared_ptr<CreateFaceBoundingBox> CreateFaceBoundingBox::create_face_bounding_box() {
  return std::make_shared<CreateFaceBoundingBoxImpl>();
}

std::shared_ptr<CreateEyeBoundingBox> CreateEyeBoundingBox::create_eye_crop(EyeSide_enum side) {
  return std::make_shared<CreateEyeBoundingBoxImpl>(side);
}

void CreateFaceBoundingBoxImpl::adjust_bounding_box_on_edges(ZvBoundingBox_struct& box, std::uint32_t width,
                                                             std::uint32_t height) {
  // Moving x or y to 0 keeps the width and height, so only the right and bottom checks shrink the
  // box. Example: x = -10 and width 120 on a 100-wide image become x = 0, width 100.
  if (box.x < 0) box.x = 0;
  if (box.y < 0) box.y = 0;
  if (box.x + box.width > width) box.width = width - box.x;
  if (box.y + box.height > height) box.height = height - box.y;
}

void CreateFaceBoundingBoxImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  for_each_face(*record, source, [&](std::uint32_t, ZvImageFormat_enum format, std::uint32_t, const auto& data) {
    const FaceBoundingBoxesProps props = data->get_face_bounding_box_props();
    ZvBoundingBox_struct box = FaceBoundingBoxDetectorAlgorithm::calc_bounding_box_from_landmarks(
        data->get_landmarks(ZV_LANDMARKS_68), props.margin, props.vertical_shift);
    const std::shared_ptr<ImageData> image = record->get_image_data(source, format);
    adjust_bounding_box_on_edges(box, image->get_width(), image->get_height());
    // A face right of or below the image leaves nothing to crop; the eye
    // boxes would derive their size from it.
    if (!(box.width > 0) || !(box.height > 0)) {
      invalid_box("Received invalid face bounding box values.");
    }
    data->set_face_bounding_box(box);
  });
}

void CreateFaceBoundingBoxImpl::set_dump_file(const std::string& folder) {
  if (!dump_.is_open()) open_csv(dump_, folder + "/" + get_name() + ".csv");
}

void CreateFaceBoundingBoxImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  std::lock_guard lock(mutex_);
  set_dump_file(folder);
  write_face_line(dump_, *record, [&](std::uint32_t, ZvImageFormat_enum, const auto& data) {
    write_box(dump_, data->get_face_bounding_box());
  });
}

ZvPoint2d_struct CreateEyeBoundingBoxImpl::calc_eye_center(const ZvPoint2d_struct& a, const ZvPoint2d_struct& b) {
  return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

ZvBoundingBox_struct CreateEyeBoundingBoxImpl::create_bounding_box(const ZvPoint2d_struct& center,
                                                                   const ZvBoundingBox_struct& faceBox, double scale) {
  // The side depends only on the face width. Example: face width 120, scale 0.3 and center (80.7,
  // 60.2) give a 36x36 box at (62, 42).
  const double side = scale * faceBox.width;
  const double half = side / 2;
  return {std::floor(std::floor(center.x) - half), std::floor(std::floor(center.y) - half), std::floor(side),
          std::floor(side)};
}

void CreateEyeBoundingBoxImpl::validate_bounding_box(const ZvBoundingBox_struct& box, std::uint32_t width,
                                                     std::uint32_t height) {
  // Written so that NaN fails too; an empty box would make an empty crop.
  const bool inside = box.x >= 0 && box.y >= 0 && box.width >= 1 && box.height >= 1 && box.x + box.width <= width &&
                      box.y + box.height <= height;
  if (!inside) invalid_box("Received invalid eye bounding box values.");
}

void CreateEyeBoundingBoxImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  for_each_face(*record, source, [&](std::uint32_t, ZvImageFormat_enum format, std::uint32_t, const auto& data) {
    const EyeBoundingBoxesProps props = data->get_eye_bounding_box_props();
    // Indices 0 and 1 belong to the left eye, 2 and 3 to the right.
    const std::size_t first = side_ == EYE_SIDE_LEFT ? 0 : 2;
    const std::int32_t a = props.landmark_indices[first];
    const std::int32_t b = props.landmark_indices[first + 1];
    const std::vector<ZvPoint2d_struct> landmarks = data->get_landmarks(ZV_LANDMARKS_68);
    // Indices come from the props, so they are checked against the landmark count actually
    // present.
    const auto valid = [&](std::int32_t i) { return i >= 0 && static_cast<std::size_t>(i) < landmarks.size(); };
    if (!valid(a) || !valid(b)) {
      throw ZvException("Invalid eye corner landmark index", ZV_STATUS_INVALID_ARGUMENT);
    }
    const ZvPoint2d_struct center = calc_eye_center(landmarks[a], landmarks[b]);
    // The center is stored before validation and remains even when the box is then rejected.
    data->set_eye_center(center, side_);

    const ZvBoundingBox_struct box = create_bounding_box(center, data->get_face_bounding_box(), props.eye_box_scale);
    const std::shared_ptr<ImageData> image = record->get_image_data(source, format);
    // Unlike the face box, an eye box is never clipped; any part outside the image throws.
    validate_bounding_box(box, image->get_width(), image->get_height());
    data->set_eye_crop(side_, BoundingBoxCrop{box, opencv_utils::crop_roi_from_image(image, box)});
  });
}

void CreateEyeBoundingBoxImpl::set_dump_file(const std::string& folder) {
  if (!dump_.is_open()) open_csv(dump_, folder + "/" + get_name() + "_" + eye_side_to_string(side_) + ".csv");
}

void CreateEyeBoundingBoxImpl::record_image(const std::string& folder, const std::shared_ptr<ZvImage_struct>& crop,
                                            int recordId, int source) {
  const std::string format = image_utils::format_name(crop->format);
  const std::string path = folder + "/eye_crop_" + eye_side_to_string(side_) + "_" + std::to_string(recordId) + "_" +
                           std::to_string(source) + "_" + format + ".png";
  image_utils::save_image(path, opencv_utils::to_cv_mat(*crop), {});
}

void CreateEyeBoundingBoxImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) {
  // The mutex guards both the lazy file open and the writes.
  std::lock_guard lock(mutex_);
  set_dump_file(folder);
  const auto recordId = record->get_record_id();
  write_face_line(dump_, *record, [&](std::uint32_t s, ZvImageFormat_enum, const auto& data) {
    const BoundingBoxCrop crop = data->get_eye_crop(side_);
    write_box(dump_, crop.box);
    // Above level 1, each face's crop is also saved as a PNG named by side, record, source and
    // format.
    if (static_cast<int>(level) > 1) {
      record_image(folder, crop.crop, static_cast<int>(recordId), static_cast<int>(s));
    }
  });
}

}  // namespace zolvex
