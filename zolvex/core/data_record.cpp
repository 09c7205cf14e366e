/*
 * Implements DataRecord and its pupil-extended variant through one class template, DataRecordImpl,
 * whose Base is the interface it implements. One mutex guards every field, and each accessor holds
 * it for its whole body. Images and per-face AlgoProcessedData are stored by source, then image
 * format, then face id. Every format ever stored is also remembered in formats_. The factories
 * pick the instance, and only the estimator type kPupilDetectionType yields the record that also
 * stores the interpupillary distance.
 */
#include "zolvex/core/data_record.h"

#include <mutex>
#include <string>
#include <type_traits>

#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"

namespace zolvex {

namespace {

// The estimator type that create_data_record maps to the pupil-extended record; any other value
// gets the plain record.
constexpr std::uint32_t kPupilDetectionType = 0x40;

// Base is DataRecord or PupilExtendedDataRecord; the static_assert in clone() rejects any other
// Base.
template <typename Base>
class DataRecordImpl : public Base {
 public:
  DataRecordImpl(std::uint64_t numberOfSources, std::uint64_t recordId)
      : numberOfSources_(numberOfSources), recordId_(recordId) {}

  // Deep copy under the source's lock; the copy has a mutex of its own.
  DataRecordImpl(const DataRecordImpl& other) {
    // Images are cloned through ImageData::clone() and face results through
    // AlgoProcessedData::clone(), so the copy shares none of those objects with the source. Null
    // entries stay null. The new mutex is default-constructed and left unlocked, since no other
    // thread can see the copy yet.
    std::lock_guard lock(other.mutex_);
    numberOfSources_ = other.numberOfSources_;
    estimations_ = other.estimations_;
    calibEstimations_ = other.calibEstimations_;
    classifications_ = other.classifications_;
    for (const auto& [source, formats] : other.images_) {
      for (const auto& [format, image] : formats) {
        images_[source][format] = image ? image->clone() : nullptr;
      }
    }
    for (const auto& [source, formats] : other.results_) {
      for (const auto& [format, faces] : formats) {
        auto& target = results_[source][format];
        for (const auto& [faceId, data] : faces) {
          target[faceId] = data ? data->clone() : nullptr;
        }
      }
    }
    userRois_ = other.userRois_;
    formats_ = other.formats_;
    recordId_ = other.recordId_;
    faceModelReset_ = other.faceModelReset_;
  }

  std::shared_ptr<DataRecord> clone() override {
    // The pupil instance never copies itself here. PupilExtendedDataRecordImpl overrides clone()
    // so that the ipd is kept, and this branch only throws not-supported if it is reached.
    if constexpr (std::is_same_v<Base, DataRecord>) {
      return std::make_shared<DataRecordImpl>(*this);
    } else {
      static_assert(std::is_same_v<Base, PupilExtendedDataRecord>);
      throw ZvException("This method is not implemented.", ZV_STATUS_NOT_SUPPORTED);  // the subclass overrides it
    }
  }

  std::uint64_t get_number_of_sources() const override {
    std::lock_guard lock(mutex_);
    return numberOfSources_;
  }

  // Overwrites any image at this source and format. formats_ only grows; no method here removes a
  // format from it.
  void set_image_data(std::uint32_t source, ZvImageFormat_enum format, std::shared_ptr<ImageData> image) override {
    std::lock_guard lock(mutex_);
    images_[source][format] = std::move(image);
    formats_.insert(format);
  }

  std::shared_ptr<ImageData> get_image_data(std::uint32_t source, ZvImageFormat_enum format) override {
    std::lock_guard lock(mutex_);
    // A missing source and a missing format throw with different messages, both with status
    // invalid argument.
    const auto byFormat = images_.find(source);
    if (byFormat == images_.end()) {
      throw ZvException("The source index is not supported : " + std::to_string(source), ZV_STATUS_INVALID_ARGUMENT);
    }
    const auto image = byFormat->second.find(format);
    if (image == byFormat->second.end()) {
      throw ZvException("The image format is not supported : " + std::to_string(static_cast<int>(format)),
                        ZV_STATUS_INVALID_ARGUMENT);
    }
    return image->second;
  }

  // Stores or replaces the result for one face. formats_ is updated the same way as for images.
  void add_algo_data(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t faceId,
                     std::shared_ptr<AlgoProcessedData> data) override {
    std::lock_guard lock(mutex_);
    results_[source][format][faceId] = std::move(data);
    formats_.insert(format);
  }

  std::vector<std::uint32_t> get_face_ids(std::uint32_t source, ZvImageFormat_enum format) override {
    std::lock_guard lock(mutex_);
    const auto byFormat = results_.find(source);
    if (byFormat == results_.end()) {
      throw ZvException("Could not get face ids. Invalid source index.", ZV_STATUS_INVALID_ARGUMENT);
    }
    const auto faces = byFormat->second.find(format);
    if (faces == byFormat->second.end()) {
      throw ZvException("Could not get face ids. Invalid image format.", ZV_STATUS_INVALID_ARGUMENT);
    }
    // Ids come out in ascending order, since the faces map is a std::map.
    std::vector<std::uint32_t> ids;
    ids.reserve(faces->second.size());
    for (const auto& entry : faces->second) {
      ids.push_back(entry.first);
    }
    return ids;
  }

  void selective_remove_algo_data(std::uint32_t source, ZvImageFormat_enum format, std::uint32_t faceId) override {
    std::lock_guard lock(mutex_);
    const auto byFormat = results_.find(source);
    if (byFormat == results_.end()) {
      return;
    }
    const auto faces = byFormat->second.find(format);
    if (faces == byFormat->second.end()) {
      return;
    }
    // If the source, format or face is absent, nothing changes. The other faces are dropped only
    // when the face to keep exists.
    const auto kept = faces->second.find(faceId);
    if (kept == faces->second.end()) {
      return;
    }
    // The pointer is moved out first, because clear() would otherwise destroy it together with its
    // node.
    auto data = std::move(kept->second);
    faces->second.clear();
    faces->second.emplace(faceId, std::move(data));
  }

  std::map<std::uint32_t, std::shared_ptr<AlgoProcessedData>> get_algo_data(std::uint32_t source,
                                                                           ZvImageFormat_enum format) override {
    std::lock_guard lock(mutex_);
    const auto byFormat = results_.find(source);
    if (byFormat == results_.end()) {
      // Unlike get_face_ids, a missing source or format gives an empty map rather than an
      // exception. The map is a copy, but its AlgoProcessedData pointers are shared with the
      // record, so changes made through them are seen by the record.
      return {};
    }
    const auto faces = byFormat->second.find(format);
    return faces == byFormat->second.end() ? std::map<std::uint32_t, std::shared_ptr<AlgoProcessedData>>{}
                                           : faces->second;
  }

  // Calibration estimations and estimations are separate maps keyed by face id; setting one never
  // touches the other.
  void set_calib_estimation(ZvPoint2d_struct point, std::uint32_t faceId) override {
    std::lock_guard lock(mutex_);
    calibEstimations_[faceId] = point;
  }

  ZvPoint2d_struct get_calib_estimation(std::uint32_t faceId) override {
    std::lock_guard lock(mutex_);
    return face_value(calibEstimations_, faceId);
  }

  void set_estimation(const ZvPoint2d_struct& point, std::uint32_t faceId) override {
    std::lock_guard lock(mutex_);
    estimations_[faceId] = point;
  }

  ZvPoint2d_struct get_estimation(std::uint32_t faceId) override {
    std::lock_guard lock(mutex_);
    // The trace lines are written while the lock is held.
    log::trace("get_estimation");
    const ZvPoint2d_struct point = face_value(estimations_, faceId);
    log::trace("point {:f} {:f}", point.x, point.y);
    return point;
  }

  void set_classification(const std::vector<std::vector<double>>& grid, std::uint32_t faceId) override {
    std::lock_guard lock(mutex_);
    classifications_[faceId] = grid;
  }

  std::vector<std::vector<double>> get_classification(std::uint32_t faceId) override {
    std::lock_guard lock(mutex_);
    log::trace("get_classification");
    return face_value(classifications_, faceId);
  }

  std::set<ZvImageFormat_enum> get_supported_image_formats() override {
    std::lock_guard lock(mutex_);
    return formats_;
  }

  std::uint64_t get_record_id() const override {
    std::lock_guard lock(mutex_);
    return recordId_;
  }

  // A one-way flag that nothing in this class clears. Clones carry it over.
  void set_face_model_reset() override {
    std::lock_guard lock(mutex_);
    faceModelReset_ = true;
  }

  bool get_face_model_reset() const override {
    std::lock_guard lock(mutex_);
    return faceModelReset_;
  }

  void set_user_roi(std::uint32_t source, ZvImageFormat_enum format, const ZvBoundingBox_struct& roi) override {
    std::lock_guard lock(mutex_);
    userRois_[source][format] = roi;
  }

  ZvBoundingBox_struct get_user_roi(std::uint32_t source, ZvImageFormat_enum format) const override {
    std::lock_guard lock(mutex_);
    // Unlike the other getters here, a missing source or format is left to map_at instead of
    // raising ZvException.
    return map_at(map_at(userRois_, source), format);
  }

 protected:
  // Protected so that PupilExtendedDataRecordImpl can guard ipdMm_ with the same lock.
  mutable std::mutex mutex_;

 private:
  // Shared lookup for the face-id maps. It returns a copy of the value, or throws ZvException
  // "Invalid face index" with status invalid argument.
  template <typename Map>
  static typename Map::mapped_type face_value(const Map& map, std::uint32_t faceId) {
    const auto it = map.find(faceId);
    if (it == map.end()) {
      throw ZvException("Invalid face index", ZV_STATUS_INVALID_ARGUMENT);
    }
    return it->second;
  }

  std::uint64_t numberOfSources_ = 0;
  std::map<std::uint32_t, ZvPoint2d_struct> estimations_;
  std::map<std::uint32_t, ZvPoint2d_struct> calibEstimations_;
  std::map<std::uint32_t, std::vector<std::vector<double>>> classifications_;
  std::map<std::uint32_t, std::map<ZvImageFormat_enum, std::shared_ptr<ImageData>>> images_;
  // Nested as source, then format, then face id. A pointer is null only if a null was stored or
  // cloned.
  std::map<std::uint32_t, std::map<ZvImageFormat_enum, std::map<std::uint32_t, std::shared_ptr<AlgoProcessedData>>>>
      results_;
  std::map<std::uint32_t, std::map<ZvImageFormat_enum, ZvBoundingBox_struct>> userRois_;
  std::set<ZvImageFormat_enum> formats_;
  std::uint64_t recordId_ = 0;
  bool faceModelReset_ = false;
};

class PupilExtendedDataRecordImpl final : public DataRecordImpl<PupilExtendedDataRecord> {
 public:
  // 64-bit ids: a 32-bit id would silently truncate large record ids.
  PupilExtendedDataRecordImpl(std::uint64_t numberOfSources, std::uint64_t recordId)
      : DataRecordImpl(numberOfSources, recordId) {}

  PupilExtendedDataRecordImpl(const PupilExtendedDataRecordImpl& other) : DataRecordImpl(other) {
    // ipdMm_ is read under a second lock, taken after the base copy has released its own.
    std::lock_guard lock(other.mutex_);
    ipdMm_ = other.ipdMm_;
  }

  // A clone keeps the interpupillary distance, so it reads like the original.
  std::shared_ptr<DataRecord> clone() override { return std::make_shared<PupilExtendedDataRecordImpl>(*this); }

  double get_ipd_mm() const override {
    std::lock_guard lock(mutex_);
    return ipdMm_;
  }

  void set_ipd_mm(double ipdMm) override {
    std::lock_guard lock(mutex_);
    ipdMm_ = ipdMm;
  }

 private:
  // Reads 0.0 until set_ipd_mm is called.
  double ipdMm_ = 0.0;
};

}  // namespace

std::shared_ptr<DataRecord> DataRecord::create_data_record(std::uint32_t estimatorType, std::uint64_t numberOfSources,
                                                           std::uint64_t recordId) {
  // Only an exact match selects the pupil record.
  if (estimatorType == kPupilDetectionType) {
    return std::make_shared<PupilExtendedDataRecordImpl>(numberOfSources, recordId);
  }
  return std::make_shared<DataRecordImpl<DataRecord>>(numberOfSources, recordId);
}

// Always returns the plain record, whatever estimator will use it.
std::shared_ptr<DataRecord> DataRecord::create_data_record(std::uint64_t numberOfSources, std::uint64_t recordId) {
  return std::make_shared<DataRecordImpl<DataRecord>>(numberOfSources, recordId);
}

std::shared_ptr<DataRecord> DataRecord::create_data_record(std::uint64_t numberOfSources) {
  // Uses record id 0.
  return create_data_record(numberOfSources, std::uint64_t{0});
}

}  // namespace zolvex
