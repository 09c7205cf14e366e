#pragma once

// Stages that smooth the 2-D eye centres of every face of a record.

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "zolvex/core/data_record.h"
#include "zolvex/core/types.h"
#include "zolvex/pipeline/filter_stages.h"
#include "zolvex/pipeline/state_based_filter.h"

namespace zolvex {

// Per source, every format (ascending) and every face (ascending id): the
// head pose prepares the face's filters, then the left and the right eye
// centre are filtered at the image's time stamp in seconds and written back.
// After a record, faces it no longer has are forgotten (forget_faces_except).
class EyeCenterFilterDataActionImpl : public SmoothingFilter {
 public:
  void apply(std::shared_ptr<DataRecord> record) override;
  StageContract contract() const override {
    return {FaceResult::kEyeCenters | FaceResult::kHeadPose, FaceResult::kEyeCenters};
  }

  virtual void prepare_filter(std::uint32_t source, std::uint32_t faceId, ZvHeadPose_struct headPose) = 0;
  virtual ZvPoint2d_struct filter_point(std::uint32_t source, std::uint32_t faceId, ZvPoint2d_struct point,
                                        EyeSide_enum side, double time) = 0;
  // The faces of the source in the record just filtered.
  virtual void forget_faces_except(std::uint32_t source, const std::set<std::uint32_t>& faceIds) = 0;
};

// Still head: Kalman; slow: 1-euro; fast: unfiltered. The motion is judged
// from the head translation of the face. Every face of every source has two
// filters (left, right) of its own: faces of one frame share its time stamp,
// and shared filters would blend one face into the next. A face missing from
// a record loses its filters, so that a new face given the same id starts
// afresh (ids are reused) and memory stays bounded.
class KalmanOneEuroEyeCenterFilterDataActionImpl : public EyeCenterFilterDataActionImpl {
 public:
  // For sources 0 .. numberOfSources-1; filters start from 0.
  KalmanOneEuroEyeCenterFilterDataActionImpl(double q, double r, double frequency, double minCutoff,
                                             double derivativeCutoff, double beta, double staticThreshold,
                                             double dynamicThreshold, std::size_t historySize,
                                             std::uint32_t numberOfSources);

  // A record with more sources than the stage was made for: status 9.
  void prepare_filter(std::uint32_t source, std::uint32_t faceId, ZvHeadPose_struct headPose) override;
  ZvPoint2d_struct filter_point(std::uint32_t source, std::uint32_t faceId, ZvPoint2d_struct point,
                                EyeSide_enum side, double time) override;
  void forget_faces_except(std::uint32_t source, const std::set<std::uint32_t>& faceIds) override;
  std::string get_name() override { return "kalman_eye_center_one_euro_filter"; }
  // "record_id,source_id,l_x,l_y,r_x,r_y" lines in <folder>/<name>.csv.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

 private:
  using EyeFilters = std::map<EyeSide_enum, std::shared_ptr<StateBasedKalmanOneEuroFilter>>;
  struct Params {
    double q, r, frequency, minCutoff, derivativeCutoff, beta, staticThreshold, dynamicThreshold;
    std::size_t historySize;
  };

  // Made on the face's first record.
  EyeFilters& filters_of(std::uint32_t source, std::uint32_t faceId);

  Params params_;
  std::uint32_t numberOfSources_;
  std::map<std::uint32_t, std::map<std::uint32_t, EyeFilters>> filters_;  // per source, then face id
  std::ofstream dump_;
  std::mutex dumpMutex_;
};

// One dump line of eye centres: the record id, then per source its index and
// per format and face the left x, y and right x, y, each followed by ','.
void write_eye_centers_line(std::ostream& out, DataRecord& record);

}  // namespace zolvex
