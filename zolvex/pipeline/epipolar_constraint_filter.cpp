/*
 * Checks, for each image format a record supports, that face 0's two eye centres in sources A and
 * B agree with the epipolar geometry between those views. The constructor copies the configuration
 * after a null check. The fundamental matrix is computed once, on the first format of the first
 * applied record, and reused afterwards. apply gathers the eye centres from both views and gets
 * the signed line distances from EpipolarConstranitsAlgorithm. It stores them in distances_ before
 * checking them against the threshold, so last_distances also shows the values of a failed check.
 */
#include "zolvex/pipeline/epipolar_constraint_filter.h"

#include <cmath>

#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/opencv_utils.h"
#include "zolvex/pipeline/epipolar_constraints.h"

namespace zolvex {
namespace {

// Only face id 0 is consulted; any other faces of the source play no part in the check.
std::shared_ptr<AlgoProcessedData> first_face(DataRecord& record, std::uint32_t source, ZvImageFormat_enum format) {
  const auto faces = record.get_algo_data(source, format);
  const auto it = faces.find(0);
  if (it == faces.end()) {
    throw ZvException("No face 0 in source " + std::to_string(source) + " for the epipolar check",
                      ZV_STATUS_NO_FACE);
  }
  return it->second;
}

// Left comes before right in both views, so row i of view A is matched with row i of view B; the
// double coordinates are narrowed to float.
std::vector<std::vector<float>> eye_centers(AlgoProcessedData& face) {
  const ZvPoint2d_struct l = face.get_eye_center(EYE_SIDE_LEFT);
  const ZvPoint2d_struct r = face.get_eye_center(EYE_SIDE_RIGHT);
  return {{static_cast<float>(l.x), static_cast<float>(l.y)}, {static_cast<float>(r.x), static_cast<float>(r.y)}};
}

}  // namespace

namespace {

// The constructor's null check relies on owner_ being declared first among the members: its
// initializer runs first, so the later initializers that read config-> directly never see a null
// pointer.
const EpipolarConstraintFilterConfig& checked(const EpipolarConstraintFilterConfig* config) {
  if (config == nullptr) throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  return *config;
}

}  // namespace

EpipolarConstraintFilter::EpipolarConstraintFilter(const EpipolarConstraintFilterConfig* config)
    : owner_(checked(config).owner),
      sourceA_(config->sourceA),
      sourceB_(config->sourceB),
      threshold_(config->threshold) {}

void EpipolarConstraintFilter::validate_fundamental_metrix(DataRecord& record, ZvImageFormat_enum format) {
  // computed_ is set only after the computation returns, so if it throws the next call tries
  // again.
  if (computed_) return;
  const auto imageA = record.get_image_data(sourceA_, format);
  const auto imageB = record.get_image_data(sourceB_, format);
  fundamental_ = opencv_utils::calculate_fundamental_matrix(imageA->get_intrinsics(), imageB->get_intrinsics(),
                                                            imageB->get_extrinsics());
  computed_ = true;
}

// Each format overwrites distances_, so after a full pass it holds the last format's values.
void EpipolarConstraintFilter::apply(std::shared_ptr<DataRecord> record) {
  for (ZvImageFormat_enum format : record->get_supported_image_formats()) {
    validate_fundamental_metrix(*record, format);
    std::vector<std::vector<float>> pointsA = eye_centers(*first_face(*record, sourceA_, format));
    std::vector<std::vector<float>> pointsB = eye_centers(*first_face(*record, sourceB_, format));
    distances_ = EpipolarConstranitsAlgorithm::calculate_distance_to_epipolar_lines(pointsA, pointsB, fundamental_);
    // The test is a negated less-than so that a NaN distance also fails. With threshold 5, a
    // distance of -6.2 fails and so does exactly 5.0; 4.9 passes.
    for (float d : distances_) {
      // The distances are signed: an eye far on either side of its line fails.
      if (!(std::fabs(d) < threshold_)) {
        throw ZvException("Invalid pupil location. Failed to pass epipolar line constraints.",
                          ZV_STATUS_PUPIL_DETECTION_FAILED);
      }
    }
  }
}

}  // namespace zolvex
