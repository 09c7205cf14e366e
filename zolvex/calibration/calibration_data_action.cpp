/*
 * Hands each record to the calibrator when one is set, and for debugging appends one CSV line per
 * record with the record id and each source's stored estimate. The dump stream is opened on the
 * first dump call and guarded by a mutex, so lines from concurrent dumps do not interleave.
 */
#include "zolvex/calibration/calibration_data_action.h"

#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/pipeline/dump_csv.h"

namespace zolvex {

std::shared_ptr<CalibrationDataAction> CalibrationDataAction::create_calibration_data_action() {
  return std::make_shared<CalibrationDataActionImpl>();
}

void CalibrationDataActionImpl::apply(std::shared_ptr<DataRecord> record) {
  if (calibrator_) {
    calibrator_->calibrate_point(record);
  }
}

void CalibrationDataActionImpl::dump(std::shared_ptr<DataRecord> record, ZvDebugLevel_enum, std::string folder) {
  std::lock_guard lock(dumpMutex_);
  const std::uint64_t sources = record->get_number_of_sources();
  if (!dump_.is_open()) {
    // If the file cannot be opened nothing is written; the stream stays closed, so the next call
    // tries again.
    if (!open_dump_csv(dump_, folder + "/" + get_name() + ".csv", {})) {
      return;
    }
    for (std::uint64_t i = 0; i < sources; ++i) dump_ << "record_id,source_id,x,y\n" << std::flush;
  }
  dump_ << record->get_record_id() << ',';
  for (std::uint64_t i = 0; i < sources; ++i) {
    dump_ << i << ',';
    ZvPoint2d_struct p;
    try {
      p = record->get_estimation(static_cast<std::uint32_t>(i));
    } catch (const ZvException&) {
      dump_ << '\n' << std::flush;
      return;
    }
    dump_ << p.x << ',' << p.y << ',';
  }
  dump_ << '\n' << std::flush;
}

}  // namespace zolvex
