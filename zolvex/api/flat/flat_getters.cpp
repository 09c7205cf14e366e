// Flat interface: the results of an output record, per source, image format
// and face.

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "zolvex/api/flat/flat_boundary.h"
#include "zolvex/api/flat/flat_results.h"
#include "zolvex/core/algo_processed_data.h"
#include "zolvex/pipeline/epipolar_constraints.h"

using namespace zolvex;
using namespace zolvex::flat;

namespace {

// Reads one finished output record out to C callers: per-face landmarks, eye centers, head pose,
// blink and pupil values, record-wide IPD, gaze and classification results, and a check of pupils
// against epipolar lines. Each entry point hands call its trace text, its null-pointer text,
// whether any required pointer is null, and a lambda that does the work. Per-face getters go
// through read_face, which finds the face with find_face and words the missing-face refusal.
// kEpipolarLimitPx is the pupil-to-line distance, in pixels, that zv_validate_epipolar_lines
// requires each distance to stay strictly below.
constexpr double kEpipolarLimitPx = 15.0;

// Face `id` of (source, format), or null; never adds an entry.
std::shared_ptr<AlgoProcessedData> find_face(DataRecord& record, uint32_t source, ZvImageFormat_enum format,
                                             uint32_t id) {
  // The map is held by value, so this lookup searches a local copy and cannot change the record;
  // the shared_ptr returned below keeps the face alive after that copy is gone.
  const auto faces = record.get_algo_data(source, format);
  const auto it = faces.find(id);
  return it == faces.end() ? nullptr : it->second;
}

// What the per-face getters share: the face of (source, format, id) or its
// missing-face text with the id and status 3; then read(face), which
// returns nothing or a status of its own.
struct FaceQuery {
  // First text handed to call for the request.
  const char* traceText;
  // Text handed to call together with the null-pointer flag.
  const char* nullText;
  // Start of the refusal when the face is absent; the decimal face id is appended to it.
  const char* missingText;
  // Appended after the id; empty unless set, and only the bounding-box query sets it, ending its
  // text with a period.
  const char* missingSuffix = "";
};

// The face is looked up afresh in results_of(rec) on every request; when it is absent, read is
// never called, so no output pointer is written.
template <typename Read>
ZvStatus_enum read_face(const FaceQuery& query, bool missingPointer, ZvEstimatorData_struct* rec,
                        ZvImageFormat_enum fmt, uint32_t source, uint32_t id, Read&& read) {
  return call(query.traceText, query.nullText, missingPointer, [&] {
    const auto face = find_face(*results_of(rec), source, fmt, id);
    if (!face) {
      // Example: the bounding-box query for a missing face_id 7 gives text ending in "face_id=7."
      // with ZV_STATUS_INVALID_ARGUMENT.
      return refuse(ZV_STATUS_INVALID_ARGUMENT, query.missingText + std::to_string(id) + query.missingSuffix);
    }
    return status_of([&] { return read(*face); });
  });
}

// Copies points when there are exactly `count`, else the refusal text and 3.
ZvStatus_enum copy_exactly(const std::vector<ZvPoint2d_struct>& points, uint32_t count, ZvPoint2d_struct* out,
                           const char* wrongCount) {
  // Sizes must match exactly, so count 0 succeeds only when there are no points; out needs room
  // for count points, and nothing is written on refusal.
  if (points.size() != count) {
    return refuse(ZV_STATUS_INVALID_ARGUMENT, wrongCount);
  }
  std::copy(points.begin(), points.end(), out);
  return ZV_STATUS_SUCCESS;
}

}  // namespace

ZvStatus_enum zv_get_number_of_detected_faces(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                                              int32_t* count) {
  // The count is the size of the same (source, format) map that find_face searches, so 0 when the
  // record holds no faces there.
  return call("Getting number of detected faces",
              "Getting number of detected faces failed. One of the pointers is nullptr", any_null(rec, count),
              [&] { *count = static_cast<int32_t>(results_of(rec)->get_algo_data(source, fmt).size()); });
}

ZvStatus_enum zv_get_detected_face_ids(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                                       uint32_t* ids) {
  // No length is passed: ids must have room for every id get_face_ids returns for this source and
  // format, and all of them are copied.
  return call("Getting face IDs", "Getting face IDs failed. One of the pointers is nullptr", any_null(rec, ids), [&] {
    const std::vector<uint32_t> list = results_of(rec)->get_face_ids(source, fmt);
    std::copy(list.begin(), list.end(), ids);
  });
}

ZvStatus_enum zv_get_face_bounding_box(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                                       uint32_t face_id, ZvBoundingBox_struct* box) {
  const FaceQuery query{
      "Getting face bounding box", "Getting face bounding box failed. One of the pointers is nullptr",
      "Getting face bounding box failed. No face bounding box data available for this frame with face_id=", "."};
  // Uses the caller's source and face id, whereas most landmark getters below always search source
  // 0.
  return read_face(query, any_null(rec, box), rec, fmt, source, face_id,
                   [&](AlgoProcessedData& face) { *box = face.get_face_bounding_box(); });
}

ZvStatus_enum zv_get_number_of_face_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt,
                                              uint32_t /*ignored*/, uint32_t face_id, int32_t* count) {
  const FaceQuery query{"Getting number of face landmarks",
                        "Getting face landmarks failed. One of the pointers is nullptr",
                        "Getting number of face landmarks failed. No num of face landmarks (AlgoData) available for "
                        "this frame with face_id="};
  // Source 0 is searched whatever the caller passes; the count is the size of the 68-landmark set
  // that zv_get_face_landmarks then requires exactly.
  return read_face(query, any_null(rec, count), rec, fmt, 0, face_id, [&](AlgoProcessedData& face) {
    *count = static_cast<int32_t>(face.get_landmarks(ZV_LANDMARKS_68).size());
  });
}

ZvStatus_enum zv_get_face_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t count,
                                    uint32_t /*ignored*/, uint32_t face_id, ZvPoint2d_struct* points) {
  const FaceQuery query{
      "Getting face landmarks", "Getting face landmarks failed. One of the pointers is nullptr",
      "Getting face landmarks failed. No face landmarks (AlgoData) available for this frame with face_id="};
  return read_face(query, any_null(rec, points), rec, fmt, 0, face_id, [&](AlgoProcessedData& face) {
    // If the set holds more or fewer points than count, the call is refused and points is left
    // untouched.
    return copy_exactly(face.get_landmarks(ZV_LANDMARKS_68), count, points,
                        "Getting face landmarks failed. Number of landmarks is incorrect");
  });
}

ZvStatus_enum zv_get_number_of_eye_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, int32_t* count) {
  const FaceQuery query{"Getting number of eye landmarks",
                        "Getting eye landmarks failed. One of the pointers is nullptr",
                        "Getting number of eye landmarks failed. No num of eye landmarks (AlgoData) available for "
                        "this frame with face_id="};
  // Face 0 of source 0 is always read; no face id is taken, so the missing-face text always ends
  // in face_id=0.
  return read_face(query, any_null(rec, count), rec, fmt, 0, 0, [&](AlgoProcessedData& face) {
    *count = static_cast<int32_t>(face.get_landmarks(ZV_LANDMARKS_EYE).size());
  });
}

ZvStatus_enum zv_get_eye_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t count,
                                   ZvPoint2d_struct* points) {
  const FaceQuery query{
      "Getting eye landmarks", "Getting eye landmarks failed. One of the pointers is nullptr",
      "Getting eye landmarks failed. No eye landmarks (AlgoData) available for this frame with face_id="};
  return read_face(query, any_null(rec, points), rec, fmt, 0, 0, [&](AlgoProcessedData& face) {
    const std::vector<ZvPoint2d_struct> all = face.get_landmarks(ZV_LANDMARKS_EYE);
    // Fewer than all may be asked for: with 12 points, count 8 copies the first 8, count 0 copies
    // nothing and succeeds, and count 13 is refused.
    if (count > all.size()) {
      return refuse(ZV_STATUS_INVALID_ARGUMENT, "Getting eye landmarks failed. Number of landmarks is incorrect");
    }
    std::copy(all.begin(), all.begin() + count, points);
    return ZV_STATUS_SUCCESS;
  });
}

ZvStatus_enum zv_get_number_of_iris_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt,
                                              uint32_t /*ignored*/, uint32_t face_id, int32_t* count) {
  const FaceQuery query{"Getting number of iris landmarks",
                        "Getting iris landmarks failed. One of the pointers is nullptr",
                        "Getting number of iris landmarks failed. No num of iris landmarks (AlgoData) available for "
                        "this frame with face_id="};
  // The count comes from the left eye only; zv_get_iris_landmarks also requires the right eye to
  // hold that many.
  return read_face(query, any_null(rec, count), rec, fmt, 0, face_id, [&](AlgoProcessedData& face) {
    *count = static_cast<int32_t>(face.get_iris_landmarks(EYE_SIDE_LEFT).size());
  });
}

ZvStatus_enum zv_get_iris_landmarks(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t count,
                                    uint32_t /*ignored*/, uint32_t face_id, ZvPoint2d_struct* left,
                                    ZvPoint2d_struct* right) {
  const FaceQuery query{
      "Getting iris landmarks", "Getting iris landmarks failed. One of the pointers is nullptr",
      "Getting iris landmarks failed. No iris landmarks (AlgoData) available for this frame with face_id="};
  return read_face(query, any_null(rec, left, right), rec, fmt, 0, face_id, [&](AlgoProcessedData& face) {
    const std::vector<ZvPoint2d_struct> sideLeft = face.get_iris_landmarks(EYE_SIDE_LEFT);
    const std::vector<ZvPoint2d_struct> sideRight = face.get_iris_landmarks(EYE_SIDE_RIGHT);
    // Both eyes must hold exactly count points, so left and right each need room for count; on
    // refusal neither is written.
    if (sideLeft.size() != count || sideRight.size() != count) {
      return refuse(ZV_STATUS_INVALID_ARGUMENT, "Getting iris landmarks failed. Number of iris landmarks is incorrect");
    }
    std::copy(sideLeft.begin(), sideLeft.end(), left);
    std::copy(sideRight.begin(), sideRight.end(), right);
    return ZV_STATUS_SUCCESS;
  });
}

ZvStatus_enum zv_get_eye_center(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t /*ignored*/,
                                uint32_t face_id, ZvPoint2d_struct* left, ZvPoint2d_struct* right) {
  const FaceQuery query{"Getting eye center", "Getting eye center failed. One of the pointers is nullptr",
                        "Getting eye center failed. No eye center (AlgoData) available for this frame with face_id="};
  return read_face(query, any_null(rec, left, right), rec, fmt, 0, face_id, [&](AlgoProcessedData& face) {
    // Left is kept in a local and written last, so if left and right point to the same struct it
    // ends up holding the left eye's center.
    const ZvPoint2d_struct sideLeft = face.get_eye_center(EYE_SIDE_LEFT);
    *right = face.get_eye_center(EYE_SIDE_RIGHT);
    *left = sideLeft;
  });
}

ZvStatus_enum zv_get_3D_eye_center(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                                   uint32_t face_id, ZvPoint3d_struct* left, ZvPoint3d_struct* right) {
  return call("Getting 3D eye center", "Getting 3D eye center estimation failed. One of the pointers is nullptr",
              any_null(rec, left, right), [&] {
                auto faces = results_of(rec)->get_algo_data(source, fmt);
                // Neither read_face nor find_face is used: the face is taken with map_at from a
                // local copy of the map, so an absent face_id is handled by map_at rather than by
                // a missing-face refusal naming the id.
                AlgoProcessedData& face = *map_at(faces, face_id);
                const ZvPoint3d_struct sideLeft = face.get_3D_eye_center(EYE_SIDE_LEFT);
                *right = face.get_3D_eye_center(EYE_SIDE_RIGHT);
                *left = sideLeft;
              });
}

ZvStatus_enum zv_get_head_pose(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                               uint32_t face_id, ZvHeadPose_struct* pose) {
  const FaceQuery query{
      "Getting head pose", "Getting head pose failed. One of the pointers is nullptr",
      "Getting head pose failed. No Head-Pose (AlgoData) available for this frame with face_id="};
  return read_face(query, any_null(rec, pose), rec, fmt, source, face_id, [&](AlgoProcessedData& face) {
    *pose = face.get_head_pose();
    // The trace line reads the values back through pose, so it shows exactly what the caller
    // received.
    log::trace("SDK head pose: x ={:.6f} x_angle = {:.6f} y ={:.6f} y_angle = {:.6f} z ={:.6f} z_angle = {:.6f}",
               pose->x, pose->x_angle, pose->y, pose->y_angle, pose->z, pose->z_angle);
  });
}

ZvStatus_enum zv_get_blink_probability(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t /*ignored*/,
                                       uint32_t face_id, double* left, double* right) {
  const FaceQuery query{"Getting blink probability", "Getting blink probability failed. estimator_data is nullptr",
                        "Getting blink probability failed. No blink probabilities (AlgoData) available for this "
                        "frame with face_id="};
  // Source 0 is searched whatever the caller passes; each eye's probability goes to its own
  // output.
  return read_face(query, any_null(rec, left, right), rec, fmt, 0, face_id, [&](AlgoProcessedData& face) {
    *left = face.get_eye_blink_probability(EYE_SIDE_LEFT);
    *right = face.get_eye_blink_probability(EYE_SIDE_RIGHT);
  });
}

ZvStatus_enum zv_get_pupil_location(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source,
                                    ZvPoint2d_struct* left, float* left_conf, ZvPoint2d_struct* right,
                                    float* right_conf) {
  const FaceQuery query{"Extracting pupils", "Getting pupil estimation failed. One of the pointers is nullptr",
                        "Getting pupil estimation failed. No face available for this frame with face_id="};
  // Face 0 of the caller's source is read, so the missing-face text always ends in face_id=0.
  return read_face(query, any_null(rec, left, left_conf, right, right_conf), rec, fmt, source, 0,
                   [&](AlgoProcessedData& face) {
                     const ZvPupilLocation_struct sideLeft = face.get_pupil_location(EYE_SIDE_LEFT);
                     // Each eye's position and confidence go to separate outputs, the confidence
                     // as a float.
                     const ZvPupilLocation_struct sideRight = face.get_pupil_location(EYE_SIDE_RIGHT);
                     *left = {sideLeft.x, sideLeft.y};
                     *left_conf = sideLeft.confidence;
                     *right = {sideRight.x, sideRight.y};
                     *right_conf = sideRight.confidence;
                   });
}

ZvStatus_enum zv_get_ipd(ZvEstimatorData_struct* rec, double* ipd) {
  return call("Getting IPD", "Getting IPD estimation failed. One of the pointers is nullptr", any_null(rec, ipd), [&] {
    // Only a record that is a PupilExtendedDataRecord carries an IPD; for any other record the
    // cast yields null.
    const auto record = std::dynamic_pointer_cast<PupilExtendedDataRecord>(results_of(rec));
    if (!record) {
      // A record of another type gives ZV_STATUS_NOT_SUPPORTED and ipd is left unwritten.
      return refuse(ZV_STATUS_NOT_SUPPORTED, "Getting IPD failed. The record holds no interpupillary distance");
    }
    *ipd = record->get_ipd_mm();
    return ZV_STATUS_SUCCESS;
  });
}

ZvStatus_enum zv_get_estimation(ZvEstimatorData_struct* rec, ZvPoint2d_struct* gaze) {
  return call("Getting estimation", "Getting estimation failed. One of the pointers is nullptr", any_null(rec, gaze),
              [&] { *gaze = results_of(rec)->get_estimation(0); });
}

ZvStatus_enum zv_get_classification(ZvEstimatorData_struct* rec, uint32_t rows, uint32_t cols, double* values) {
  return call("Getting classification", "Getting classification failed. One of the pointers is nullptr",
              any_null(rec, values), [&] {
                // rows and cols must both match this grid; zv_get_classification_grid_dimensions
                // reports the same grid's sizes.
                const std::vector<std::vector<double>> grid = results_of(rec)->get_classification(0);
                // Every row is checked, so a ragged grid is never read past.
                bool fits = !grid.empty() && grid.size() == rows;
                for (const auto& row : grid) fits = fits && row.size() == cols;
                // An empty grid is refused even when rows is 0, and nothing is written unless
                // every size matches.
                if (!fits) {
                  return refuse(ZV_STATUS_INVALID_ARGUMENT, "Invalid classification grid size");
                }
                // Rows are copied back to back in row-major order, each copy advancing values:
                // with a 2 × 3 grid, row 0 fills values[0..2] and row 1 fills values[3..5].
                for (const auto& row : grid) values = std::copy(row.begin(), row.end(), values);
                return ZV_STATUS_SUCCESS;
              });
}

ZvStatus_enum zv_get_classification_grid_dimensions(ZvEstimatorData_struct* rec, int32_t* rows, int32_t* cols) {
  return call("Getting classification grid dimensions",
              "Getting grid dimensions failed. One of the pointers is nullptr", any_null(rec, rows, cols), [&] {
                // Columns are taken from the first row only; an empty grid reports 0 × 0.
                const std::vector<std::vector<double>> grid = results_of(rec)->get_classification(0);
                *rows = static_cast<int32_t>(grid.size());
                *cols = grid.empty() ? 0 : static_cast<int32_t>(grid.front().size());
              });
}

ZvStatus_enum zv_validate_epipolar_lines(ZvEstimatorData_struct* rec, ZvImageFormat_enum fmt, uint32_t source_a,
                                         uint32_t source_b, const float* a0, const float* a1, const float* b0,
                                         const float* b1) {
  return call("Validating epipolar lines", "Validating epipolar lines failed. One of the pointers is nullptr",
              any_null(rec, a0, a1, b0, b1), [&] {
                const std::shared_ptr<DataRecord> record = results_of(rec);
                // points[view] gets two {x, y} pairs from face 0 of sources[view], the left pupil
                // first and then the right.
                std::vector<std::vector<float>> points[2];
                const uint32_t sources[2] = {source_a, source_b};
                for (int view = 0; view < 2; ++view) {
                  // Both sources must hold face 0; the first one lacking it is named in the
                  // refusal, before any line is read.
                  const auto face = find_face(*record, sources[view], fmt, 0);
                  if (!face) {
                    return refuse(ZV_STATUS_INVALID_ARGUMENT,
                                  "Validating epipolar lines failed. No face 0 in source " +
                                      std::to_string(sources[view]));
                  }
                  for (const EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
                    const ZvPupilLocation_struct pupil = face->get_pupil_location(side);
                    points[view].push_back({static_cast<float>(pupil.x), static_cast<float>(pupil.y)});
                  }
                }
                // Private copies: the algorithm takes writable lines.
                float lines[4][3];
                // Each caller line is three floats, copied and passed on in the order a0, a1, b0,
                // b1.
                const float* given[4] = {a0, a1, b0, b1};
                for (int i = 0; i < 4; ++i) std::copy(given[i], given[i] + 3, lines[i]);
                const std::vector<float> distances = EpipolarConstranitsAlgorithm::calculate_distance_to_epipolar_lines(
                    points[0], points[1], lines[0], lines[1], lines[2], lines[3]);
                // Every distance must be strictly below kEpipolarLimitPx in absolute value, and
                // the negated test also fails on NaN: -14.9 passes, while 15 and -16 fail.
                for (const float distance : distances) {
                  // The distances are signed: the side of the line does not matter.
                  if (!(std::fabs(distance) < kEpipolarLimitPx)) {
                    report_failure(spdlog::level::info,
                                   "Invalid pupil location. Failed to pass epipolar line constraints.");
                    // The first failing distance ends the check with this status instead of a
                    // refusal.
                    return ZV_STATUS_PUPIL_DETECTION_FAILED;
                  }
                }
                return ZV_STATUS_SUCCESS;
              });
}
