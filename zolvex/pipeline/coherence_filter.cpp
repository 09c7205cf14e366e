/*
 * Steadies the eye centres of sources above 0 using the motion source 0 showed, keeping per-side
 * state across records. apply visits every face and filters both eyes. Source 0 updates the
 * reference position and motion, and any other source updates the single shared follower position.
 * Only source 1's face gets the filtered centres written back. A follower uses whatever motion
 * source 0 stored last, so the state depends on the order in which records and sources arrive.
 */
#include "zolvex/pipeline/coherence_filter.h"

#include <cmath>

#include "zolvex/core/data_record.h"
#include "zolvex/core/logging.h"
#include "zolvex/pipeline/dump_csv.h"
#include "zolvex/pipeline/eye_center_filter.h"

namespace zolvex {
namespace {

// Largest reference motion that still counts as "barely moved": just below
// sqrt(2), so a diagonal step of one pixel is already too much.
constexpr double kMaxReferenceMotion = 1.414213562373095;
// Follower motion must match the reference motion closer than this.
constexpr double kMaxResidual = 2.0;

}  // namespace

std::shared_ptr<CoherenceFilter> CoherenceFilter::create_coherence_filter(std::uint32_t numberOfSources) {
  // The count is only logged; the stage is built and behaves the same whatever it is.
  if (numberOfSources > 1) {
    log::info("Coherency filter enabled");
  } else {
    log::warn("Number of sources not sufficient for coherency filter");
  }
  return std::make_shared<CoherenceFilterImpl>();
}

void CoherenceFilterImpl::apply(std::shared_ptr<DataRecord> record) {
  const std::uint64_t sources = record->get_number_of_sources();
  // Too few sources does not stop processing: with only source 0 the loop still updates the
  // reference state.
  if (sources < 2) {
    log::debug("Number of sources not sufficient for coherency filter");
  }
  for_each_face(*record, [&](std::uint32_t c, ZvImageFormat_enum, std::uint32_t, const auto& face) {
    filter_eye_center(c, face->get_eye_center(EYE_SIDE_LEFT), EYE_SIDE_LEFT);
    filter_eye_center(c, face->get_eye_center(EYE_SIDE_RIGHT), EYE_SIDE_RIGHT);
    // Sources above 1 share the follower state but keep their own centres.
    if (c == 1) {
      face->set_eye_center(followerPosition_[EYE_SIDE_LEFT], EYE_SIDE_LEFT);
      face->set_eye_center(followerPosition_[EYE_SIDE_RIGHT], EYE_SIDE_RIGHT);
    }
  });
}

ZvPoint2d_struct CoherenceFilterImpl::filter_eye_center(std::uint32_t source, ZvPoint2d_struct p, EyeSide_enum side) {
  if (source == 0) {
    // A reference record stores the step from the last stored position. On the first record that
    // position is (0, 0), so the motion equals the whole position (e.g. (300, 200)), which is far
    // too large for the next follower to be snapped.
    ZvPoint2d_struct& position = referencePosition_[side];
    referenceMotion_[side] = {p.x - position.x, p.y - position.y};
    position = p;
    return p;
  }
  ZvPoint2d_struct& previous = followerPosition_[side];
  const ZvPoint2d_struct motion = referenceMotion_[side];
  const double residualX = p.x - previous.x - motion.x;
  const double residualY = p.y - previous.y - motion.y;
  // Example: reference motion (1, 0) has length 1, which is within the limit. A follower at (500,
  // 200) measured at (501.5, 200.5) leaves a residual of (0.5, 0.5), length 0.71, so it snaps to
  // (501, 200). A reading of (504, 200) leaves a residual of 3 and is kept.
  if (std::hypot(motion.x, motion.y) <= kMaxReferenceMotion && std::hypot(residualX, residualY) < kMaxResidual) {
    p = {previous.x + motion.x, previous.y + motion.y};
  }
  // The stored position is the filtered one, so a snapped centre becomes the base for the next
  // record's comparison.
  previous = p;
  return p;
}

void CoherenceFilterImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  std::lock_guard lock(dumpMutex_);
  // An unopenable file drops this record's line silently. The empty header means the file starts
  // directly with data.
  if (!dump_.is_open() && !open_dump_csv(dump_, folder + "/" + get_name() + ".csv", {})) return;
  write_eye_centers_line(dump_, *record);
}

}  // namespace zolvex
