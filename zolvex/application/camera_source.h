#pragma once

// Records from a webcam (compat/capture): every get_frame takes the oldest
// captured frame and returns a one-source record around it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zolvex/application/inference_types.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"

struct DeviceHandler_struct;
struct CameraHandler_struct;

namespace zolvex {

class DataSource {
 public:
  virtual ~DataSource() = default;
  virtual void start() = 0;
  virtual std::shared_ptr<DataRecord> get_frame() = 0;
  virtual void stop() = 0;
};

class CameraSource : public DataSource {
 public:
  // Selects the NV12 stream of c's size and rate; c.format is the format
  // frames are handed out in (BGR or Y8). Resets the region to the frame.
  virtual void set_configuration(ZvStreamConfiguration_struct c) = 0;
  virtual ZvStreamConfiguration_struct get_configuration() = 0;
  // The camera's NV12 streams, in its order, each with format NV12.
  virtual std::vector<ZvStreamConfiguration_struct> get_supported_configurations() = 0;
  // The crop of BGR frames; it must lie inside the configured stream.
  virtual void set_roi(ZvBoundingBox_struct roi) = 0;

  // Opens camera `index` of the machine. Failures: status 6.
  static std::shared_ptr<CameraSource> create_camera_source(std::uint32_t index, ZvIntrinsics_struct intrinsics,
                                                            ZvExtrinsics_struct extrinsics);
  // The names of the machine's cameras.
  static std::vector<std::string> get_camera_descriptions();
};

// A frame the camera did not deliver, with the capture layer's reason.
class CameraReadFailure : public ZvException {
 public:
  using ZvException::ZvException;
};

// "NV12" gives NV12; anything else: status 5 "Invalid format".
ZvImageFormat_enum str_to_format(const std::string& fourcc);

class CameraSourceImpl : public CameraSource {
 public:
  CameraSourceImpl(std::uint32_t index, ZvIntrinsics_struct intrinsics, ZvExtrinsics_struct extrinsics);
  ~CameraSourceImpl() override;

  void start() override;
  // BGR frames are the region's crop, mirrored left-right, with the
  // principal point moved into the crop; Y8 frames are the whole mirrored
  // frame. Time stamps are 0. A frame that cannot be read: CameraReadFailure
  // (status 6) "Failed to read camera frame: " and the capture layer's
  // reason (without one while reads are cancelled). A stream that ended
  // (a device gone, a playback folder that went away) fails every read at
  // once, without waiting, until the camera is stopped and started anew.
  std::shared_ptr<DataRecord> get_frame() override;
  void stop() override;
  void set_configuration(ZvStreamConfiguration_struct c) override;
  ZvStreamConfiguration_struct get_configuration() override { return configuration_; }
  std::vector<ZvStreamConfiguration_struct> get_supported_configurations() override;
  void set_roi(ZvBoundingBox_struct roi) override;
  // While set, frame reads end at once without a frame (see
  // capture::Camera::set_waits_cancelled).
  void set_frame_waits_cancelled(bool cancelled);

 private:
  std::shared_ptr<DataRecord> bgr_frame();
  std::shared_ptr<DataRecord> y8_frame();
  std::shared_ptr<DataRecord> wrap(std::shared_ptr<ImageData> image);
  [[noreturn]] void throw_read_failure() const;

  std::shared_ptr<DeviceHandler_struct> device_;
  std::shared_ptr<CameraHandler_struct> camera_;
  ZvIntrinsics_struct intrinsics_;
  ZvExtrinsics_struct extrinsics_;
  ZvStreamConfiguration_struct configuration_{};
  ZvBoundingBox_struct roi_{};
  std::uint32_t counter_ = 0;
  std::atomic<bool> waitsCancelled_{false};
};

}  // namespace zolvex
