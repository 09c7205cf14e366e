/*
 * Estimates head pose from 2-D face landmarks by solving perspective-n-point against a 68 x 3
 * float face model, and runs that solve as a pipeline stage that writes each face's pose into the
 * data record. PnpAlgorithm loads the model from an encrypted resource file. It keeps the model
 * behind a mutex-guarded shared pointer that update_face_model can swap while solves run, and it
 * can also pose the model and project eye centres. calc_headpose solves twice, rejects implausible
 * results and folds the rotation into the principal range. PnpDataActionImpl moves cropped
 * landmarks into image coordinates before solving, and dumps poses to a CSV file under a lock.
 */
#include "zolvex/pipeline/pnp.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/expected_outcome.h"
#include "zolvex/core/os_utils.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex {
namespace {

// 68 points times x, y and z gives 204 floats, which is 816 bytes.
constexpr std::size_t kModelValues = kFaceModelPoints * 3;
constexpr std::size_t kModelBytes = kModelValues * sizeof(float);

// A head further than this is not a face the camera can see.
constexpr double kMaxDistanceMm = 10000.0;
// Reprojection error allowed on top of the model's mismatch with a real face
// (a fraction of the landmarks' extent); divergent solutions are far above.
constexpr double kMaxReprojectionPx = 20.0;
// Example: landmarks whose bounding box is 200 x 150 px allow an RMS error of 20 + 0.1 * 200 = 40
// px.
constexpr double kMaxReprojectionFraction = 0.1;

// Every solver and plausibility failure shares this one message and status.
[[noreturn]] void no_pose() { throw ExpectedOutcome("Failed to find head pose", ZV_STATUS_FAILURE); }

cv::Mat camera_matrix(const ZvIntrinsics_struct& intrinsics) {
  // The struct's array is wrapped without copying and then cloned, so the result owns its data and
  // nothing ever writes through the const_cast.
  return cv::Mat(3, 3, CV_32F, const_cast<float*>(intrinsics.camera_matrix)).clone();
}

// The five distortion coefficients become a 5 x 1 column, cloned for the same reason.
cv::Mat distortion(const ZvIntrinsics_struct& intrinsics) {
  return cv::Mat(5, 1, CV_32F, const_cast<float*>(intrinsics.distortion)).clone();
}

// Builds the bits least significant byte first, so the file reads the same on any host byte order;
// memcpy reinterprets the bits without aliasing. Example: bytes 00 00 80 3F give 0x3F800000, which
// is 1.0f.
float read_le_float(const char* bytes) {
  std::uint32_t bits = 0;
  for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[b])) << (8 * b);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Rejects what the iterative solver returns without complaint after running
// off: non-finite values, a head behind or absurdly far from the camera, or
// a pose that does not reproduce the landmarks.
void check_plausible(const std::vector<cv::Point3f>& model, const std::vector<cv::Point2f>& image,
                     const cv::Mat& rvec, const cv::Mat& tvec, const cv::Mat& k, const cv::Mat& d) {
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(rvec.at<double>(i)) || !std::isfinite(tvec.at<double>(i))) no_pose();
  }
  const double z = tvec.at<double>(2);
  // Depth is in millimetres and must lie strictly between 0 and 10 m.
  if (!(z > 0 && z < kMaxDistanceMm)) no_pose();

  std::vector<cv::Point2f> projected;
  cv::projectPoints(model, rvec, tvec, k, d, projected);
  double squared = 0;
  const cv::Rect extent = cv::boundingRect(image);
  for (std::size_t i = 0; i < image.size(); ++i) {
    const cv::Point2f e = projected[i] - image[i];
    squared += static_cast<double>(e.x) * e.x + static_cast<double>(e.y) * e.y;
  }
  // Root mean square of the pixel distances between the model projected with the found pose and
  // the observed landmarks.
  const double rms = std::sqrt(squared / static_cast<double>(image.size()));
  const double allowed =
      kMaxReprojectionPx + kMaxReprojectionFraction * std::max(extent.width, extent.height);
  // The test is written negated so that a NaN error is rejected too.
  if (!(rms <= allowed)) no_pose();
}

}  // namespace

cv::Vec3d principal_rotation_vector(const cv::Vec3d& r) {
  const double angle = cv::norm(r);
  // Norms up to pi, and NaN or infinite norms, come back unchanged; only larger norms are
  // rescaled.
  if (!(angle > CV_PI) || !std::isfinite(angle)) return r;
  // Angle folded into (-pi, pi]; a negative one turns about the opposite axis.
  double folded = std::fmod(angle, 2 * CV_PI);
  if (folded > CV_PI) folded -= 2 * CV_PI;
  // Example: a norm of 5 folds to 5 - 2 pi, about -1.28, so r is scaled by -1.28 / 5 and points
  // the other way with norm 1.28. A norm of 3 pi folds to pi, so r shrinks to a third.
  return r * (folded / angle);
}

// Only ZV_FACE_DETECTOR_MORVANE has a model file, so the loading constructor accepts no other
// type.
PnpAlgorithm::PnpAlgorithm() : modelFiles_{{ZV_FACE_DETECTOR_MORVANE, "face_model_a"}} {}

PnpAlgorithm::PnpAlgorithm(const std::string& resourcePath, FaceDetectorType_enum type) : PnpAlgorithm() {
  // The type is looked up before any file is read, so an unknown type fails first.
  const std::string path = resourcePath + "/" + map_at(modelFiles_, type);
  const std::optional<std::vector<char>> encrypted = read_resource_file(path);
  if (!encrypted) {
    throw ZvException("Invalid resource file path : " + path, ZV_STATUS_INVALID_ARGUMENT);
  }
  const std::vector<char> bytes =
      encryption::decrypt_char_vector(*encrypted, std::string(encryption::keys::kResource), 4);
  // Exactly 68 rows of three floats: anything else is another file.
  if (bytes.size() != kModelBytes) {
    throw ZvException("Invalid face model file size", ZV_STATUS_FAILURE);
  }
  auto model = std::make_shared<cv::Mat>(kFaceModelPoints, 3, CV_32F);
  float* values = model->ptr<float>();
  // Row-major fill: values 0, 1 and 2 are x, y and z of point 0, and so on. The matrix is complete
  // before it becomes the model.
  for (std::size_t i = 0; i < kModelValues; ++i) values[i] = read_le_float(bytes.data() + 4 * i);
  model_ = std::move(model);
}

// Copies the pointer under the lock and uses it outside, so a solve keeps its model even if
// update_face_model swaps it meanwhile.
std::shared_ptr<const cv::Mat> PnpAlgorithm::model() const {
  std::shared_ptr<const cv::Mat> current;
  {
    std::lock_guard lock(modelMutex_);
    current = model_;
  }
  if (!current) throw ZvException("No face model loaded", ZV_STATUS_INVALID_OBJECT);
  return current;
}

cv::Mat PnpAlgorithm::face_model() const {
  std::lock_guard lock(modelMutex_);
  // Returns a deep copy, so callers cannot change the shared model. With no model loaded it gives
  // an empty Mat instead of throwing.
  return model_ ? model_->clone() : cv::Mat();
}

// Values past the first 204 are ignored. The matrix is built outside the lock and only the pointer
// swap is locked.
void PnpAlgorithm::update_face_model(const std::vector<float>& values) {
  if (values.size() < kModelValues) {
    throw ZvException("Invalid face model size", ZV_STATUS_INVALID_ARGUMENT);
  }
  auto model = std::make_shared<cv::Mat>(kFaceModelPoints, 3, CV_32F);
  std::copy(values.begin(), values.begin() + kModelValues, model->ptr<float>());
  std::lock_guard lock(modelMutex_);
  model_ = std::move(model);
}

ZvHeadPose_struct PnpAlgorithm::calc_headpose(std::vector<ZvPoint2d_struct>& landmarks,
                                              const ZvIntrinsics_struct& intrinsics, bool useAllPoints) const {
  const std::shared_ptr<const cv::Mat> faceModel = model();
  std::vector<cv::Point2f> imagePoints;
  std::vector<cv::Point3f> modelPoints;
  // Pairs landmark i with model row i, so the caller's landmarks must follow the model's point
  // order.
  const auto add = [&](int i) {
    imagePoints.emplace_back(static_cast<float>(landmarks[i].x), static_cast<float>(landmarks[i].y));
    const float* row = faceModel->ptr<float>(i);
    modelPoints.emplace_back(row[0], row[1], row[2]);
  };
  if (useAllPoints) {
    // The solver's linear start needs six points.
    if (landmarks.size() < 6 || landmarks.size() > static_cast<std::size_t>(kFaceModelPoints)) {
      throw ZvException("Invalid number of landmarks for head pose", ZV_STATUS_INVALID_ARGUMENT);
    }
    for (int i = 0; i < static_cast<int>(landmarks.size()); ++i) add(i);
  } else {
    // 45 is the largest index in kPnpLandmarkIndices, so 46 landmarks cover all eight picks.
    if (landmarks.size() <= static_cast<std::size_t>(kPnpLandmarkIndices[3])) {
      throw ZvException("Invalid number of landmarks for head pose", ZV_STATUS_INVALID_ARGUMENT);
    }
    for (int i : kPnpLandmarkIndices) add(i);
  }

  const cv::Mat k = camera_matrix(intrinsics);
  const cv::Mat d = distortion(intrinsics);
  cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F);
  cv::Mat tvec = cv::Mat::zeros(3, 1, CV_64F);
  // The first solve starts without a guess (useExtrinsicGuess false).
  const bool first = cv::solvePnP(modelPoints, imagePoints, k, d, rvec, tvec, false, cv::SOLVEPNP_ITERATIVE);
  if (first && static_cast<float>(tvec.at<double>(2)) < 0.0f) {
    // A mirror solution behind the camera: restart from in front of it.
    for (int i = 0; i < 3; ++i) tvec.at<double>(i) = -static_cast<double>(static_cast<float>(tvec.at<double>(i)));
    rvec.setTo(0.0);
  }
  // The refining solve always runs. It starts from what the first solve left in rvec and tvec, or
  // from the flipped start.
  if (!cv::solvePnP(modelPoints, imagePoints, k, d, rvec, tvec, true, cv::SOLVEPNP_ITERATIVE)) no_pose();
  check_plausible(modelPoints, imagePoints, rvec, tvec, k, d);
  // Started from the first solve, the second can leave the principal range:
  // identical frames would then give angles that differ by whole turns.
  const cv::Vec3d principal =
      principal_rotation_vector(cv::Vec3d(rvec.at<double>(0), rvec.at<double>(1), rvec.at<double>(2)));
  // Writes the folded vector back, so the returned angles are its components.
  for (int i = 0; i < 3; ++i) rvec.at<double>(i) = principal[i];

  // Position comes first, then the three rotation vector components.
  return ZvHeadPose_struct{static_cast<float>(tvec.at<double>(0)), static_cast<float>(tvec.at<double>(1)),
                           static_cast<float>(tvec.at<double>(2)), static_cast<float>(rvec.at<double>(0)),
                           static_cast<float>(rvec.at<double>(1)), static_cast<float>(rvec.at<double>(2))};
}

cv::Mat PnpAlgorithm::calc_3d_landmarks(ZvHeadPose_struct pose) const {
  const std::shared_ptr<const cv::Mat> faceModel = model();
  const cv::Mat rvec = (cv::Mat_<float>(1, 3) << pose.x_angle, pose.y_angle, pose.z_angle);
  cv::Mat r;
  cv::Rodrigues(rvec, r);
  // Model points are rows, so multiplying by R transposed rotates each row as R * m; then t is
  // added to every row. Example: model point (0, 0, 0) with t = (10, -5, 600) lands at (10, -5,
  // 600).
  cv::Mat posed = *faceModel * r.t();
  const cv::Mat t = (cv::Mat_<float>(1, 3) << pose.x, pose.y, pose.z);
  for (int i = 0; i < posed.rows; ++i) posed.row(i) += t;
  return posed;
}

ZvPoint2d_struct PnpAlgorithm::project_landmarks(cv::Mat landmarks3d, ZvIntrinsics_struct intrinsics,
                                                 EyeSide_enum side) const {
  // At least 68 rows keep every eye index, up to 47, in range.
  if (landmarks3d.type() != CV_32F || landmarks3d.cols != 3 || landmarks3d.rows < kFaceModelPoints) {
    throw ZvException("Invalid 3D landmarks", ZV_STATUS_INVALID_ARGUMENT);
  }
  // Any side other than EYE_SIDE_LEFT takes the right-eye indices.
  const auto& indices = side == EYE_SIDE_LEFT ? kLeftEyeIndices : kRightEyeIndices;
  cv::Point3f center(0, 0, 0);
  for (int i : indices) {
    const float* row = landmarks3d.ptr<float>(i);
    // Each coordinate is divided by 6 as it is summed, giving the mean of the six points.
    center.x += row[0] / 6;
    center.y += row[1] / 6;
    center.z += row[2] / 6;
  }
  cv::Mat rvec;
  // Zero rotation and zero translation are used because the points are already in the camera
  // frame; only the intrinsics and the distortion act.
  cv::Rodrigues(cv::Mat::eye(3, 3, CV_32F), rvec);
  const cv::Mat tvec = cv::Mat::zeros(3, 1, CV_32F);
  std::vector<cv::Point2f> projected;
  cv::projectPoints(std::vector<cv::Point3f>{center}, rvec, tvec, camera_matrix(intrinsics), distortion(intrinsics),
                    projected);
  return {projected[0].x, projected[0].y};
}

std::shared_ptr<PnpDataAction> PnpDataAction::create_pnp_data_action(const std::string& resourcePath,
                                                                     FaceDetectorType_enum type) {
  // Constructing the implementation loads the face model, so a missing or bad file throws from
  // here.
  return std::make_shared<PnpDataActionImpl>(resourcePath, type);
}

PnpDataActionImpl::PnpDataActionImpl(const std::string& resourcePath, FaceDetectorType_enum type)
    : algorithm_(resourcePath, type) {}

bool PnpDataActionImpl::crop_region_applies(const ZvBoundingBox_struct& region) {
  // Kept as it always was: a crop that starts on the top or left edge is not
  // shifted along the other axis either.
  return region.x != 0 && region.y != 0;
}

// Adds the crop's origin to each landmark, moving it from crop pixels to full-image pixels.
void PnpDataActionImpl::shift_landmarks(const ZvBoundingBox_struct& box, std::vector<ZvPoint2d_struct>& landmarks) {
  for (ZvPoint2d_struct& p : landmarks) {
    p.x += box.x;
    p.y += box.y;
  }
}

void PnpDataActionImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  for_each_face(*record, source, [&](std::uint32_t, ZvImageFormat_enum format, std::uint32_t, const auto& data) {
    const std::shared_ptr<ImageData> image = record->get_image_data(source, format);
    // A local copy: the shift does not change the stored landmarks.
    std::vector<ZvPoint2d_struct> landmarks = data->get_landmarks(ZV_LANDMARKS_68);
    const ZvBoundingBox_struct region = image->get_image_crop_roi();
    if (crop_region_applies(region)) shift_landmarks(region, landmarks);
    // Sparse solve on the eight selected points.
    data->set_head_pose(algorithm_.calc_headpose(landmarks, image->get_intrinsics(), false));
  });
}

void PnpDataActionImpl::set_dump_file(const std::string& folder) {
  // The file is opened once; later calls with another folder keep writing to the first file.
  if (dump_.is_open()) return;
  if (open_dump_csv(dump_, folder + "/" + get_name() + ".csv", "record_id,source_id,format,face_id,x,y,z,x_angle,y_angle,z_angle,")) {
    dump_.flush();
  }
}

void PnpDataActionImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  // Serialises opening the file and writing lines when several threads dump at once.
  std::lock_guard lock(mutex_);
  set_dump_file(folder);
  write_face_line(dump_, *record, [&](std::uint32_t, ZvImageFormat_enum, const auto& data) {
    const ZvHeadPose_struct p = data->get_head_pose();
    // Writes six values per face, each followed by a comma, in the order of the header's pose
    // columns.
    dump_ << p.x << ',' << p.y << ',' << p.z << ',' << p.x_angle << ',' << p.y_angle << ',' << p.z_angle << ',';
  });
}

}  // namespace zolvex
