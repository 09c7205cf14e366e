#pragma once

// The engine's result for one camera frame, the owning copy of it, and the
// frame handles of the flat interface.

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "common/tarsinExport.h"
#include "headTracking/common/detectionTypes.h"

namespace tarsin::head {

struct MovingPoint {
  glm::vec3 position{0.0f};  // mm
  glm::vec3 velocity{0.0f};  // mm per ms

  bool operator==(const MovingPoint&) const = default;
};

struct Face {
  MovingPoint point;          // world space
  glm::vec3 angle{0.0f};      // head pose from the detector, radians; [1] is the yaw
  int32_t rawFaceIndex = 0;   // -1 for a main face held without a detection

  bool operator==(const Face&) const = default;
};

// One plausible detection in camera space, millimetres.
struct RawFace {
  glm::vec3 rightEye{0.0f};      // detector's eye 0
  glm::vec3 leftEye{0.0f};       // detector's eye 1
  glm::vec3 trackedPoint{0.0f};  // what the face's track follows
  int32_t detectedFaceIndex = 0;

  bool operator==(const RawFace&) const = default;
};

// Nanoseconds; all 0 when profiling is off.
struct FrameProfiling {
  int64_t cameraExposureTime = 0;
  int64_t faceDetectorStartTime = 0;
  int64_t faceDetectorEndTime = 0;
  int64_t apiTimestamp = 0;

  bool operator==(const FrameProfiling&) const = default;
};

// Slices point into memory the frame (or what it refers to) owns and live as
// long as the frame does.
class TARSIN_API Frame {
 public:
  virtual Slice<const Face> faces() const = 0;  // main face first
  virtual Timestamp timestamp() const = 0;
  virtual bool trackingStarted() const = 0;
  virtual int32_t status() const = 0;
  virtual Slice<const RawFace> rawFaces() const = 0;
  virtual Slice<const DetectedFace> detectedFaces() const = 0;
  virtual FrameProfiling profiling() const = 0;

 protected:
  ~Frame() = default;
};

// A frame that owns everything it returns.
class TARSIN_API BufferedFrame final : public Frame {
 public:
  struct Data {
    std::vector<Face> faces;
    Timestamp timestamp;
    bool trackingStarted = false;
    int32_t status = 0;
    std::vector<RawFace> rawFaces;
    std::vector<DetectedFace> detectedFaces;
    FrameProfiling profiling;

    bool operator==(const Data&) const = default;
  };

  BufferedFrame() = default;
  // Calls each operation of `source` once, in slot order.
  explicit BufferedFrame(const Frame& source);

  // Same as constructing from `source`, but reuses this frame's list capacity.
  void Assign(const Frame& source);

  Slice<const Face> faces() const override { return MakeSlice(data.faces); }
  Timestamp timestamp() const override { return data.timestamp; }
  bool trackingStarted() const override { return data.trackingStarted; }
  int32_t status() const override { return data.status; }
  Slice<const RawFace> rawFaces() const override { return MakeSlice(data.rawFaces); }
  Slice<const DetectedFace> detectedFaces() const override { return MakeSlice(data.detectedFaces); }
  FrameProfiling profiling() const override { return data.profiling; }

  bool operator==(const BufferedFrame& other) const { return data == other.data; }

  Data data;
};

// Opaque frame handle of the flat interface.
class TARSIN_API WrappedFrame {
 public:
  virtual ~WrappedFrame();
  virtual const Frame* frame() const = 0;
};

// Refers to a frame it does not own: valid only while that frame is, which for
// the engine's frames means during the frame callback.
class TARSIN_API WrappedFrameReference final : public WrappedFrame {
 public:
  explicit WrappedFrameReference(const Frame& frame) : frame_(&frame) {}
  const Frame* frame() const override { return frame_; }

 private:
  const Frame* frame_;
};

class TARSIN_API WrappedBufferedFrame final : public WrappedFrame {
 public:
  explicit WrappedBufferedFrame(BufferedFrame frame) : frame_(std::move(frame)) {}
  const Frame* frame() const override { return &frame_; }

 private:
  BufferedFrame frame_;
};

// Takes over the source's lists, leaving them empty there.
TARSIN_API std::unique_ptr<WrappedFrame> WrapFrame(BufferedFrame&& frame);
// The handle refers to `frame` and must not outlive it.
TARSIN_API std::unique_ptr<WrappedFrame> WrapFrame(const Frame& frame);

}  // namespace tarsin::head
