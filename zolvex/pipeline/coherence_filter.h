#pragma once

// Steadies the eye centres of a second camera by those of the first.

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zolvex/core/data_action.h"
#include "zolvex/core/types.h"

namespace zolvex {

// Source 0 is the reference. When a reference eye barely moved since the
// previous record and source 1's eye moved nearly the same way, source 1's
// eye centre becomes its previous position plus the reference motion.
class CoherenceFilter : public DataAction {
 public:
  // The stage is made whatever the count; below 2 it only warns.
  static std::shared_ptr<CoherenceFilter> create_coherence_filter(std::uint32_t numberOfSources);
};

class CoherenceFilterImpl : public CoherenceFilter {
 public:
  void apply(std::shared_ptr<DataRecord> record) override;
  std::string get_name() override { return "coherence_filter"; }
  StageContract contract() const override { return {FaceResult::kEyeCenters, FaceResult::kEyeCenters}; }
  // Eye-centre lines without a header in <folder>/coherence_filter.csv.
  void dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum level, std::string folder) override;

 private:
  ZvPoint2d_struct filter_eye_center(std::uint32_t source, ZvPoint2d_struct point, EyeSide_enum side);

  // A missing entry reads as (0, 0).
  std::map<EyeSide_enum, ZvPoint2d_struct> referencePosition_;
  // One entry per side for all sources above 0.
  std::map<EyeSide_enum, ZvPoint2d_struct> followerPosition_;
  std::map<EyeSide_enum, ZvPoint2d_struct> referenceMotion_;
  std::ofstream dump_;
  std::mutex dumpMutex_;
};

}  // namespace zolvex
