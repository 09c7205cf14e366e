#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "zolvex/core/algo_processed_data.h"
#include "zolvex/core/image_data.h"
#include "zolvex/core/types.h"

namespace zolvex {

// The per-frame record every stage reads and writes: per (source, format)
// an image and the results of each face, per face id the gaze estimate,
// calibrated estimate and classification. One mutex guards the record's own
// maps; the images and result objects it hands out are shared, not copied.
class DataRecord {
 public:
  virtual ~DataRecord() = default;
  // Deep copy: images and per-face results are cloned.
  virtual std::shared_ptr<DataRecord> clone() = 0;
  virtual std::uint64_t get_number_of_sources() const = 0;
  virtual void set_image_data(std::uint32_t source, ZvImageFormat_enum format, std::shared_ptr<ImageData> image) = 0;
  virtual std::shared_ptr<ImageData> get_image_data(std::uint32_t source, ZvImageFormat_enum format) = 0;
  virtual void add_algo_data(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t faceId,
                             std::shared_ptr<AlgoProcessedData> data) = 0;
  virtual std::vector<std::uint32_t> get_face_ids(std::uint32_t source, ZvImageFormat_enum format) = 0;
  // Keeps only faceId's results under (source, format). When faceId has no
  // results there, nothing changes.
  virtual void selective_remove_algo_data(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t faceId) = 0;
  // Empty for an unknown source or format.
  virtual std::map<std::uint32_t, std::shared_ptr<AlgoProcessedData>> get_algo_data(std::uint32_t source,
                                                                                   ZvImageFormat_enum format) = 0;
  virtual void set_calib_estimation(ZvPoint2d_struct point, std::uint32_t faceId) = 0;
  virtual ZvPoint2d_struct get_calib_estimation(std::uint32_t faceId) = 0;
  virtual void set_estimation(const ZvPoint2d_struct& point, std::uint32_t faceId) = 0;
  virtual ZvPoint2d_struct get_estimation(std::uint32_t faceId) = 0;
  virtual void set_classification(const std::vector<std::vector<double>>& grid, std::uint32_t faceId) = 0;
  virtual std::vector<std::vector<double>> get_classification(std::uint32_t faceId) = 0;
  virtual std::set<ZvImageFormat_enum> get_supported_image_formats() = 0;
  virtual std::uint64_t get_record_id() const = 0;
  virtual void set_face_model_reset() = 0;
  virtual bool get_face_model_reset() const = 0;
  virtual void set_user_roi(std::uint32_t source, ZvImageFormat_enum format, const ZvBoundingBox_struct& roi) = 0;
  // A copy: a reference would outlive the lock. Missing: std::out_of_range.
  virtual ZvBoundingBox_struct get_user_roi(std::uint32_t source, ZvImageFormat_enum format) const = 0;

  // Estimator type 64 (pupil detection) gives a record that also keeps the
  // interpupillary distance (PupilExtendedDataRecord).
  static std::shared_ptr<DataRecord> create_data_record(std::uint32_t estimatorType, std::uint64_t numberOfSources,
                                                        std::uint64_t recordId);
  static std::shared_ptr<DataRecord> create_data_record(std::uint64_t numberOfSources, std::uint64_t recordId);
  static std::shared_ptr<DataRecord> create_data_record(std::uint64_t numberOfSources);
};

// Calls fn(source, format, faceId, face) for each face of one source: formats
// in ascending order, faces by id. Each format's faces are a snapshot taken
// under the record's lock, so fn may call back into the record. Returning
// from fn moves on to the next face.
template <typename Fn>
void for_each_face(DataRecord& record, std::uint32_t source, Fn&& fn) {
  for (ZvImageFormat_enum format : record.get_supported_image_formats()) {
    for (const auto& [id, face] : record.get_algo_data(source, format)) {
      fn(source, format, id, face);
    }
  }
}

// The same over every source, in ascending order.
template <typename Fn>
void for_each_face(DataRecord& record, Fn&& fn) {
  const std::uint64_t sources = record.get_number_of_sources();
  for (std::uint32_t s = 0; s < sources; ++s) {
    for_each_face(record, s, fn);
  }
}

class PupilExtendedDataRecord : public DataRecord {
 public:
  virtual double get_ipd_mm() const = 0;
  virtual void set_ipd_mm(double ipdMm) = 0;
};

}  // namespace zolvex
