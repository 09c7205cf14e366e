#pragma once

// An asynchronous estimator whose stages do no image work: every record
// gets the same gaze estimate, and a hook hears each record that left the
// last stage. Fast enough to feed a calibrator thousands of records a
// second from its own stage threads.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "zolvex/core/data_action.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/image_data.h"
#include "zolvex/pipeline/async_estimator.h"

namespace zolvex::testing {

class StubStage : public DataAction {
 public:
  explicit StubStage(std::function<void(const std::shared_ptr<DataRecord>&)> body = nullptr)
      : body_(std::move(body)) {}
  void apply(std::shared_ptr<DataRecord> record) override {
    if (body_) body_(record);
  }
  void apply_on_source(std::shared_ptr<DataRecord>, std::uint32_t) override {}
  std::string get_name() override { return "stub"; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}

 private:
  std::function<void(const std::shared_ptr<DataRecord>&)> body_;
};

// finished runs on the gaze stage's thread, after the calibrator's event.
inline std::shared_ptr<AsyncEstimatorImpl> stub_async_estimator(
    ZvPoint2d_struct gaze, std::function<void(const std::shared_ptr<DataRecord>&)> finished = nullptr) {
  AsyncStageParts parts;
  parts.preprocessing = std::make_shared<StubStage>();
  parts.blink = std::make_shared<StubStage>();
  parts.gaze =
      std::make_shared<StubStage>([gaze](const std::shared_ptr<DataRecord>& r) { r->set_estimation(gaze, 0); });
  parts.smoothing = std::make_shared<StubStage>(std::move(finished));
  return std::make_shared<AsyncEstimatorImpl>(std::make_shared<AsyncPipelineImpl>(std::move(parts)));
}

// A one-source record with a 4 x 4 image whose time stamp is its id.
inline std::shared_ptr<DataRecord> stub_frame(std::uint64_t id) {
  auto record = DataRecord::create_data_record(1, id);
  std::uint8_t pixels[4 * 4 * 3] = {};
  ZvImage_struct image{4, 4, pixels, ZV_IMAGE_FORMAT_BGR, static_cast<double>(id)};
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR,
                         ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));
  return record;
}

}  // namespace zolvex::testing
