/*
 * Fills the 3-D data of faces in a record. One stage poses the face model with each face's head
 * pose and derives eye centres from it. Two stages triangulate 2-D points seen by sources 0 and 1
 * through TriangulationAlgorithm: one handles the eye centres of face 0, the other the 68
 * landmarks of every paired face. Each stage's dump opens its CSV lazily on the first call and
 * appends one line per record while holding its own mutex.
 */
#include "zolvex/pipeline/landmarks_3d.h"

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "zolvex/core/exception.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex {
namespace {

// Homogeneous results come normalised; a W this small is a point at infinity.
constexpr double kMinHomogeneousW = 1e-12;

// The stream is flushed only when opening reports success.
void open_csv(std::ofstream& stream, const std::string& path, const std::string& header) {
  if (open_dump_csv(stream, path, header)) stream.flush();
}

void write_point(std::ofstream& stream, const ZvPoint3d_struct& p) {
  stream << p.x << ',' << p.y << ',' << p.z << ',';
}

ZvPoint3d_struct midpoint(const ZvPoint3d_struct& a, const ZvPoint3d_struct& b) {
  return {(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2};
}

std::shared_ptr<AlgoProcessedData> face_by_id(const std::map<std::uint32_t, std::shared_ptr<AlgoProcessedData>>& faces,
                                              std::uint32_t id) {
  const auto it = faces.find(id);
  if (it == faces.end()) throw ZvException("Invalid face index", ZV_STATUS_INVALID_ARGUMENT);
  return it->second;
}

// Eye centres: both must be there for the dump to have a group.
bool has_3d_eye_centers(const std::shared_ptr<AlgoProcessedData>& data) {
  // The returned centres are discarded; only whether either getter throws matters.
  try {
    data->get_3D_eye_center(EYE_SIDE_LEFT);
    data->get_3D_eye_center(EYE_SIDE_RIGHT);
    return true;
  } catch (const std::out_of_range&) {
    return false;
  }
}

}  // namespace

std::vector<ZvPoint3d_struct> TriangulationAlgorithm::calc_triangulation(const std::vector<ZvPoint2d_struct>& points0,
                                                                         const std::vector<ZvPoint2d_struct>& points1,
                                                                         const ZvIntrinsics_struct& k0,
                                                                         const ZvIntrinsics_struct& k1,
                                                                         const ZvExtrinsics_struct& rt) const {
  // Each camera_matrix is read as nine row-major floats, and the Mat wraps it without copying.
  const cv::Mat K0(3, 3, CV_32F, const_cast<float*>(k0.camera_matrix));
  const cv::Mat K1(3, 3, CV_32F, const_cast<float*>(k1.camera_matrix));
  // P0 = K0·[I|0], so camera 0 is the origin of the result.
  const cv::Mat P0 = K0 * cv::Mat::eye(3, 4, CV_32F);
  // rotation is read row-major into the left 3×3 block and translation into the last column, so P1
  // = K1·[R|t].
  cv::Mat Rt(3, 4, CV_32F);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) Rt.at<float>(r, c) = rt.rotation[3 * r + c];
    Rt.at<float>(r, 3) = rt.translation[r];
  }
  const cv::Mat P1 = K1 * Rt;

  std::vector<cv::Point2d> p0, p1;
  for (const ZvPoint2d_struct& p : points0) p0.emplace_back(p.x, p.y);
  for (const ZvPoint2d_struct& p : points1) p1.emplace_back(p.x, p.y);
  cv::Mat homogeneous;
  cv::triangulatePoints(P0, P1, p0, p1, homogeneous);
  // Converted to double so the division below runs at double precision.
  homogeneous.convertTo(homogeneous, CV_64F);

  std::vector<ZvPoint3d_struct> points;
  points.reserve(static_cast<std::size_t>(homogeneous.cols));
  for (int i = 0; i < homogeneous.cols; ++i) {
    const double w = homogeneous.at<double>(3, i);
    // The negated comparison also rejects a NaN W.
    if (!(std::abs(w) >= kMinHomogeneousW)) throw ZvException("Triangulation failed", ZV_STATUS_FAILURE);
    // A column (2, 4, 6, 2) becomes the point (1, 2, 3).
    points.push_back({homogeneous.at<double>(0, i) / w, homogeneous.at<double>(1, i) / w,
                      homogeneous.at<double>(2, i) / w});
  }
  return points;
}

std::shared_ptr<Landmarks3DDataAction> Landmarks3DDataAction::create_3d_landmarks_data_action(
    const std::string& resourcePath) {
  return std::make_shared<Landmarks3DDataActionImpl>(resourcePath);
}

std::shared_ptr<TriangulationDataAction> TriangulationDataAction::create_triangulation_data_action() {
  return std::make_shared<TriangulationDataActionImpl>();
}

std::shared_ptr<FaceModelDataAction> FaceModelDataAction::create_face_model_data_action() {
  return std::make_shared<FaceModelDataActionImpl>();
}

Landmarks3DDataActionImpl::Landmarks3DDataActionImpl(const std::string& resourcePath)
    : algorithm_(resourcePath, ZV_FACE_DETECTOR_MORVANE) {}

void Landmarks3DDataActionImpl::apply_on_source(std::shared_ptr<DataRecord> record, std::uint32_t source) {
  for_each_face(*record, source, [&](std::uint32_t, ZvImageFormat_enum, std::uint32_t, const auto& data) {
    // The posed model is read as float rows of x, y, z.
    const cv::Mat posed = algorithm_.calc_3d_landmarks(data->get_head_pose());
    std::vector<ZvPoint3d_struct> points(static_cast<std::size_t>(posed.rows));
    for (int i = 0; i < posed.rows; ++i) {
      const float* row = posed.ptr<float>(i);
      points[i] = {row[0], row[1], row[2]};
    }
    // Points 36/39 and 42/45 are averaged into the left and right eye centres, so the model needs
    // at least 46 rows. The midpoints are taken before points is moved into the record.
    const ZvPoint3d_struct left = midpoint(points[36], points[39]);
    const ZvPoint3d_struct right = midpoint(points[42], points[45]);
    data->set_3d_landmarks(std::move(points));
    data->set_3D_eye_center(left, EYE_SIDE_LEFT);
    data->set_3D_eye_center(right, EYE_SIDE_RIGHT);
  });
}

void Landmarks3DDataActionImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  std::lock_guard lock(mutex_);
  if (!dump_.is_open()) {
    open_csv(dump_, folder + "/" + get_name() + ".csv",
             "record_id,source_id,format,face_id,left_eye_x,left_eye_y,left_eye_z,right_eye_x,right_eye_y,"
             "                     right_eye_z");
  }
  // Each face's group is followed by its two 3-D eye centres, six values in all.
  write_face_line(dump_, *record, [&](std::uint32_t, ZvImageFormat_enum, const auto& data) {
    write_point(dump_, data->get_3D_eye_center(EYE_SIDE_LEFT));
    write_point(dump_, data->get_3D_eye_center(EYE_SIDE_RIGHT));
  });
}

void TriangulationDataActionImpl::apply(std::shared_ptr<DataRecord> record) {
  // Every supported format is handled on its own and needs face 0 in both sources.
  for (ZvImageFormat_enum format : record->get_supported_image_formats()) {
    const auto faces0 = record->get_algo_data(0, format);
    const auto faces1 = record->get_algo_data(1, format);
    const ZvExtrinsics_struct rt = record->get_image_data(0, format)->get_extrinsics();
    const ZvIntrinsics_struct k1 = record->get_image_data(1, format)->get_intrinsics();
    const ZvIntrinsics_struct k0 = record->get_image_data(0, format)->get_intrinsics();
    // Face id 0 in both sources is taken to be the same person.
    const auto face0 = face_by_id(faces0, 0);
    const auto face1 = face_by_id(faces1, 0);
    const std::vector<ZvPoint2d_struct> e0 = {face0->get_eye_center(EYE_SIDE_LEFT),
                                              face0->get_eye_center(EYE_SIDE_RIGHT)};
    const std::vector<ZvPoint2d_struct> e1 = {face1->get_eye_center(EYE_SIDE_LEFT),
                                              face1->get_eye_center(EYE_SIDE_RIGHT)};
    const std::vector<ZvPoint3d_struct> centers = algorithm_.calc_triangulation(e0, e1, k0, k1, rt);
    // The order of e0 carries through: result 0 is the left eye and result 1 the right, stored on
    // source 0's face only.
    face0->set_3D_eye_center(centers[0], EYE_SIDE_LEFT);
    face0->set_3D_eye_center(centers[1], EYE_SIDE_RIGHT);
  }
}

void TriangulationDataActionImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  std::lock_guard lock(mutex_);
  if (!dump_.is_open()) {
    open_csv(dump_, folder + "/" + get_name() + ".csv",
             "record_id,source_id,format,face_id,left_eye_x,left_eye_y,left_eye_z,right_eye_x,right_eye_y,"
             "right_eye_z");
  }
  // A line holds the record id followed by one group per source-0 face: source, format, id and six
  // coordinates, each value ending in a comma.
  dump_ << record->get_record_id() << ',';
  for_each_face(*record, 0, [&](std::uint32_t, ZvImageFormat_enum format, std::uint32_t id, const auto& data) {
    if (!has_3d_eye_centers(data)) return;
    dump_ << 0 << ',' << static_cast<int>(format) << ',' << id << ',';
    write_point(dump_, data->get_3D_eye_center(EYE_SIDE_LEFT));
    write_point(dump_, data->get_3D_eye_center(EYE_SIDE_RIGHT));
  });
  dump_ << '\n';
  dump_.flush();
}

// With count 0 the points are left as they are. Otherwise the sum of all points divided by count
// is subtracted from each point. Points (0,0,0) and (2,4,6) with count 2 give a mean of (1,2,3),
// so they become (-1,-2,-3) and (1,2,3).
void FaceModelDataActionImpl::normalize_landmarks(std::vector<ZvPoint3d_struct>& points, std::uint32_t count) {
  if (count == 0) return;
  ZvPoint3d_struct sum{0, 0, 0};
  for (const ZvPoint3d_struct& p : points) {
    sum.x += p.x;
    sum.y += p.y;
    sum.z += p.z;
  }
  for (ZvPoint3d_struct& p : points) {
    p.x -= sum.x / count;
    p.y -= sum.y / count;
    p.z -= sum.z / count;
  }
}

void FaceModelDataActionImpl::apply(std::shared_ptr<DataRecord> record) {
  for (ZvImageFormat_enum format : record->get_supported_image_formats()) {
    const auto faces0 = record->get_algo_data(0, format);
    const auto faces1 = record->get_algo_data(1, format);
    // Ids are taken as 0..n-1. Source 0 holding ids {0, 2} and source 1 holding {0, 1} give n = 2,
    // and id 1 then throws in face_by_id.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min(faces0.size(), faces1.size()));
    for (std::uint32_t id = 0; id < n; ++id) {
      const auto face0 = face_by_id(faces0, id);
      const auto face1 = face_by_id(faces1, id);
      const std::vector<ZvPoint2d_struct> l0 = face0->get_landmarks(ZV_LANDMARKS_68);
      const std::vector<ZvPoint2d_struct> l1 = face1->get_landmarks(ZV_LANDMARKS_68);
      // Here source 1's extrinsics carry camera 0 into camera 1.
      const ZvExtrinsics_struct rt = record->get_image_data(1, format)->get_extrinsics();
      const ZvIntrinsics_struct k1 = record->get_image_data(1, format)->get_intrinsics();
      const ZvIntrinsics_struct k0 = record->get_image_data(0, format)->get_intrinsics();
      // Both landmark lists must be the same length and non-empty for the triangulation to
      // succeed.
      std::vector<ZvPoint3d_struct> points = algorithm_.calc_triangulation(l0, l1, k0, k1, rt);
      normalize_landmarks(points, static_cast<std::uint32_t>(l0.size()));
      // Source 0 gets a copy before the points are moved into source 1, so this order must stay.
      face0->set_3d_landmarks(points);
      face1->set_3d_landmarks(std::move(points));
    }
  }
}

void FaceModelDataActionImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  std::lock_guard lock(mutex_);
  if (!dump_.is_open()) {
    std::string header = "record_id,source_id,format,face_id,";
    // One x, y, z column triple per model point, each name ending in a comma.
    for (int i = 0; i < kFaceModelPoints; ++i) {
      const std::string n = std::to_string(i);
      header += "lm_x_" + n + ",lm_y_" + n + ",lm_z_" + n + ",";
    }
    open_csv(dump_, folder + "/" + get_name() + ".csv", header);
  }
  dump_ << record->get_record_id() << ',';
  // Only source 0 is written. Faces without 3-D landmarks add nothing, but the record id and line
  // end are still written.
  for_each_face(*record, 0, [&](std::uint32_t, ZvImageFormat_enum format, std::uint32_t id, const auto& data) {
    const std::vector<ZvPoint3d_struct> points = data->get_3d_landmarks();
    if (points.empty()) return;
    dump_ << 0 << ',' << static_cast<int>(format) << ',' << id << ',';
    for (const ZvPoint3d_struct& p : points) write_point(dump_, p);
  });
  dump_ << '\n';
  dump_.flush();
}

}  // namespace zolvex
