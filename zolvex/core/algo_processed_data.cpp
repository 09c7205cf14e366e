/*
 * Implements the per-face result store behind AlgoProcessedData as a hidden class reached only
 * through create_algo_processed_data. Every field sits behind one mutex, and every setter and
 * getter wraps its body in locked(), so a getter's copy is made while the lock is held. Keyed
 * results live in std::map fields: landmarks by type, the rest by eye side. A missing key throws
 * either through checked() or through map_at, depending on the field. clone() goes through the
 * copy constructor, which copies the containers under the source's lock.
 */
#include "zolvex/core/algo_processed_data.h"

#include <array>
#include <mutex>

#include "zolvex/core/exception.h"

namespace zolvex {

namespace {

// Finds key and returns a copy of its value. A missing key throws ZvException with
// ZV_STATUS_INVALID_ARGUMENT and the given message. The auto return type deduces a value, not a
// reference, so the result does not point into the map once the caller's lock is gone.
template <typename Map, typename Key>
auto checked(const Map& map, const Key& key, const char* message) {
  const auto it = map.find(key);
  if (it == map.end()) {
    throw ZvException(message, ZV_STATUS_INVALID_ARGUMENT);
  }
  return it->second;
}

class AlgoProcessedDataImpl final : public AlgoProcessedData {
 public:
  AlgoProcessedDataImpl() = default;
  // Locks only the source, because no other thread can reach the object being built yet. A
  // std::mutex cannot be copied, so a defaulted copy constructor would be deleted. Writing it out
  // gives the new object a fresh, unlocked mutex.
  AlgoProcessedDataImpl(const AlgoProcessedDataImpl& other) {
    std::lock_guard lock(other.mutex_);
    landmarks_ = other.landmarks_;
    landmarks3d_ = other.landmarks3d_;
    iris_ = other.iris_;
    headPose_ = other.headPose_;
    faceBox_ = other.faceBox_;
    faceModelRatio_ = other.faceModelRatio_;
    faceModelRegion_ = other.faceModelRegion_;
    eyeCrops_ = other.eyeCrops_;
    eyeCenters_ = other.eyeCenters_;
    eyeCenters3d_ = other.eyeCenters3d_;
    tightCrops_ = other.tightCrops_;
    pupils_ = other.pupils_;
    eyeBoxProps_ = other.eyeBoxProps_;
    faceBoxProps_ = other.faceBoxProps_;
    blink_ = other.blink_;
  }

  // The copy constructor reads this object under its lock. The shared_ptr images inside the crops
  // still point at the same images as here.
  std::shared_ptr<AlgoProcessedData> clone() const override {
    return std::make_shared<AlgoProcessedDataImpl>(*this);
  }

  // Replaces any points already stored for this type. The rvalue overload moves them in, and the
  // const overload copies them.
  void set_landmarks(ZvLandmarksType_enum type, std::vector<ZvPoint2d_struct>&& points) override {
    locked([&] { landmarks_[type] = std::move(points); });
  }
  void set_landmarks(ZvLandmarksType_enum type, const std::vector<ZvPoint2d_struct>& points) override {
    locked([&] { landmarks_[type] = points; });
  }
  std::vector<ZvPoint2d_struct> get_landmarks(ZvLandmarksType_enum type) override {
    return locked([&] { return checked(landmarks_, type, "Failed to get landmarks"); });
  }

  void set_3d_landmarks(std::vector<ZvPoint3d_struct>&& points) override {
    locked([&] { landmarks3d_ = std::move(points); });
  }
  void set_3d_landmarks(const std::vector<ZvPoint3d_struct>& points) override {
    locked([&] { landmarks3d_ = points; });
  }
  std::vector<ZvPoint3d_struct> get_3d_landmarks() override {
    return locked([&] { return landmarks3d_; });
  }

  // The cast names the const overload explicitly, so the rvalue is copied under the lock rather
  // than moved.
  void set_head_pose(ZvHeadPose_struct&& pose) override { set_head_pose(static_cast<const ZvHeadPose_struct&>(pose)); }
  void set_head_pose(const ZvHeadPose_struct& pose) override {
    locked([&] { headPose_ = pose; });
  }
  ZvHeadPose_struct get_head_pose() override {
    return locked([&] { return headPose_; });
  }

  void set_face_bounding_box(ZvBoundingBox_struct&& box) override {
    set_face_bounding_box(static_cast<const ZvBoundingBox_struct&>(box));
  }
  void set_face_bounding_box(const ZvBoundingBox_struct& box) override {
    locked([&] { faceBox_ = box; });
  }
  ZvBoundingBox_struct get_face_bounding_box() override {
    return locked([&] { return faceBox_; });
  }

  void set_iris_landmarks(std::vector<ZvPoint2d_struct>&& points, EyeSide_enum side) override {
    locked([&] { iris_[side] = std::move(points); });
  }
  void set_iris_landmarks(const std::vector<ZvPoint2d_struct>& points, EyeSide_enum side) override {
    locked([&] { iris_[side] = points; });
  }
  std::vector<ZvPoint2d_struct> get_iris_landmarks(EyeSide_enum side) override {
    return locked([&] { return map_at(iris_, side); });
  }

  void set_eye_crop(EyeSide_enum side, BoundingBoxCrop&& crop) override {
    set_eye_crop(side, static_cast<const BoundingBoxCrop&>(crop));
  }
  void set_eye_crop(EyeSide_enum side, const BoundingBoxCrop& crop) override {
    locked([&] { eyeCrops_[side] = crop; });
  }
  BoundingBoxCrop get_eye_crop(EyeSide_enum side) override {
    return locked([&] { return checked(eyeCrops_, side, "Failed to get eye crop"); });
  }

  void set_eye_center(ZvPoint2d_struct&& center, EyeSide_enum side) override {
    set_eye_center(static_cast<const ZvPoint2d_struct&>(center), side);
  }
  void set_eye_center(const ZvPoint2d_struct& center, EyeSide_enum side) override {
    locked([&] { eyeCenters_[side] = center; });
  }
  ZvPoint2d_struct get_eye_center(EyeSide_enum side) override {
    return locked([&] { return map_at(eyeCenters_, side); });
  }

  void set_3D_eye_center(ZvPoint3d_struct&& center, EyeSide_enum side) override {
    set_3D_eye_center(static_cast<const ZvPoint3d_struct&>(center), side);
  }
  void set_3D_eye_center(const ZvPoint3d_struct& center, EyeSide_enum side) override {
    locked([&] { eyeCenters3d_[side] = center; });
  }
  ZvPoint3d_struct get_3D_eye_center(EyeSide_enum side) override {
    return locked([&] { return map_at(eyeCenters3d_, side); });
  }

  void set_eye_bounding_box_props(EyeBoundingBoxesProps&& props) override {
    set_eye_bounding_box_props(static_cast<const EyeBoundingBoxesProps&>(props));
  }
  void set_eye_bounding_box_props(const EyeBoundingBoxesProps& props) override {
    locked([&] { eyeBoxProps_ = props; });
  }
  EyeBoundingBoxesProps get_eye_bounding_box_props() override {
    return locked([&] { return eyeBoxProps_; });
  }

  void set_face_bounding_box_props(FaceBoundingBoxesProps&& props) override {
    set_face_bounding_box_props(static_cast<const FaceBoundingBoxesProps&>(props));
  }
  void set_face_bounding_box_props(const FaceBoundingBoxesProps& props) override {
    locked([&] { faceBoxProps_ = props; });
  }
  FaceBoundingBoxesProps get_face_bounding_box_props() override {
    return locked([&] { return faceBoxProps_; });
  }

  void set_tight_crops(TightCrop&& crop, EyeSide_enum side) override {
    locked([&] { tightCrops_[side] = std::move(crop); });
  }
  void set_tight_crops(const TightCrop& crop, EyeSide_enum side) override {
    locked([&] { tightCrops_[side] = crop; });
  }
  TightCrop get_tight_crops(EyeSide_enum side) override {
    return locked([&] { return map_at(tightCrops_, side); });
  }

  // Sides other than left and right return without storing anything. An accepted side is stored at
  // the array index equal to its enum value.
  void set_eye_blink_probability(EyeSide_enum side, float probability) override {
    if (side != EYE_SIDE_LEFT && side != EYE_SIDE_RIGHT) {
      return;
    }
    locked([&] { blink_[side] = probability; });
  }
  // Left reads index 0, and every other side reads index 1, including invalid ones. An unset side
  // reads 0.0 from the zero-initialised array.
  float get_eye_blink_probability(EyeSide_enum side) const override {
    return locked([&] { return blink_[side == EYE_SIDE_LEFT ? 0 : 1]; });
  }

  void set_face_model_ratio(float ratio) override {
    locked([&] { faceModelRatio_ = ratio; });
  }
  float get_face_model_ratio() const override {
    return locked([&] { return faceModelRatio_; });
  }

  void set_face_model_region(std::uint32_t region) override {
    locked([&] { faceModelRegion_ = region; });
  }
  std::uint32_t get_face_model_region() const override {
    return locked([&] { return faceModelRegion_; });
  }

  void set_pupil_location(EyeSide_enum side, ZvPupilLocation_struct&& location) override {
    set_pupil_location(side, static_cast<const ZvPupilLocation_struct&>(location));
  }
  void set_pupil_location(EyeSide_enum side, const ZvPupilLocation_struct& location) override {
    locked([&] { pupils_[side] = location; });
  }
  ZvPupilLocation_struct get_pupil_location(EyeSide_enum side) override {
    return locked([&] { return checked(pupils_, side, "Failed to get pupil location"); });
  }

 private:
  // Every access reads or writes a field whole under the one lock; a getter
  // returns a copy made under it.
  template <typename Access>
  auto locked(Access access) const -> decltype(access()) {
    // access() builds the return value before lock_guard is destroyed, so a getter's copy is
    // complete while the mutex is still held. decltype(access()) lets the same helper serve the
    // void setters.
    std::lock_guard lock(mutex_);
    return access();
  }

  // Declared mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  // Holds one point list per landmark type. Calling get_landmarks for a type that was never set
  // throws through checked().
  std::map<ZvLandmarksType_enum, std::vector<ZvPoint2d_struct>> landmarks_;
  std::vector<ZvPoint3d_struct> landmarks3d_;
  std::map<EyeSide_enum, std::vector<ZvPoint2d_struct>> iris_;
  // Value-initialised, so the head pose, face box and both props structs read as zero until they
  // are set.
  ZvHeadPose_struct headPose_{};
  ZvBoundingBox_struct faceBox_{};
  float faceModelRatio_ = 0.0f;
  std::uint32_t faceModelRegion_ = 0;
  std::map<EyeSide_enum, BoundingBoxCrop> eyeCrops_;
  std::map<EyeSide_enum, ZvPoint2d_struct> eyeCenters_;
  std::map<EyeSide_enum, ZvPoint3d_struct> eyeCenters3d_;
  std::map<EyeSide_enum, TightCrop> tightCrops_;
  std::map<EyeSide_enum, ZvPupilLocation_struct> pupils_;
  EyeBoundingBoxesProps eyeBoxProps_{};
  FaceBoundingBoxesProps faceBoxProps_{};
  // Index 0 is read for the left eye and index 1 for any other side. Both start at 0.0.
  std::array<float, 2> blink_{};
};

}  // namespace

// Returns a fresh store in which every map is empty and every scalar is zero.
std::shared_ptr<AlgoProcessedData> AlgoProcessedData::create_algo_processed_data() {
  return std::make_shared<AlgoProcessedDataImpl>();
}

}  // namespace zolvex
