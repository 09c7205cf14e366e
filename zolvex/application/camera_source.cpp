/*
 * Wraps a capture-layer camera as a frame source. The constructor opens the device and camera
 * handles, set_configuration picks a matching NV12 stream and resets the crop region, and
 * get_frame reads one frame in the configured output format and wraps it in a numbered one-source
 * DataRecord. The handles are shared_ptrs with the capture layer's release functions, so a
 * constructor that throws part way still frees what it created. The destructor body stops and
 * closes the camera before those releases run. Read failures become CameraReadFailure carrying the
 * capture layer's reason, unless waits were cancelled.
 */
#include "zolvex/application/camera_source.h"

#include <cmath>
#include <cstring>
#include <string>

#include "compat/capture/capture.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/image_data.h"
#include "zolvex/core/logging.h"

namespace zolvex {

namespace {

// The format field is copied as exactly four bytes, such as "NV12", so no terminator is needed.
std::string fourcc_of(const capture::CameraStreamDescription& d) { return std::string(d.format, 4); }

}  // namespace

ZvImageFormat_enum str_to_format(const std::string& fourcc) {
  if (fourcc == "NV12") return ZV_IMAGE_FORMAT_NV12;
  throw ZvException("Invalid format", ZV_STATUS_NOT_SUPPORTED);
}

std::shared_ptr<CameraSource> CameraSource::create_camera_source(std::uint32_t index, ZvIntrinsics_struct intrinsics,
                                                                 ZvExtrinsics_struct extrinsics) {
  return std::make_shared<CameraSourceImpl>(index, intrinsics, extrinsics);
}

std::vector<std::string> CameraSource::get_camera_descriptions() {
  DeviceHandler_struct* raw = nullptr;
  // A failure here yields an empty list rather than an exception.
  if (!create_device_handler(&raw)) {
    log::warn("Failed to create device handler");
    return {};
  }
  // The handler is released on every return path.
  const std::shared_ptr<DeviceHandler_struct> handler(raw, release_device_handler);
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < get_number_of_devices(handler.get()); ++i) {
    char name[100] = {};
    // Names that cannot be read are left out, so a name's position in the list can differ from its
    // device index.
    if (get_device_name(handler.get(), i, name, sizeof name)) names.emplace_back(name);
  }
  return names;
}

CameraSourceImpl::CameraSourceImpl(std::uint32_t index, ZvIntrinsics_struct intrinsics, ZvExtrinsics_struct extrinsics)
    : intrinsics_(intrinsics), extrinsics_(extrinsics) {
  DeviceHandler_struct* device = nullptr;
  if (!create_device_handler(&device)) throw ZvException("Failed to create device handler", ZV_STATUS_FAILURE);
  // Ownership is taken at once, so a throw further down still releases the device.
  device_.reset(device, release_device_handler);
  CameraHandler_struct* camera = nullptr;
  if (!create_camera_handler(device, index, &camera)) {
    throw ZvException("Failed to create camera handler", ZV_STATUS_FAILURE);
  }
  camera_.reset(camera, release_camera_handler);
  if (!open_camera(camera)) throw ZvException("Failed to open the camera", ZV_STATUS_FAILURE);
  // The capture layer has no logger: what a playback folder left out is told here.
  if (const auto* opened = dynamic_cast<const capture::Camera*>(camera->camera.get())) {
    for (const tarsin::SkippedEntry& skipped : opened->skipped_entries()) {
      log::warn("Camera playback skips {}: {}", skipped.path.string(), skipped.reason);
    }
  }
}

CameraSourceImpl::~CameraSourceImpl() {
  // The camera is stopped only if it was started, then always closed.
  if (is_camera_started(camera_.get())) stop_camera(camera_.get());
  close_camera(camera_.get());
}

void CameraSourceImpl::start() {
  if (!start_camera(camera_.get())) throw ZvException("Failed to start the camera", ZV_STATUS_FAILURE);
}

void CameraSourceImpl::stop() {
  if (!stop_camera(camera_.get())) throw ZvException("Failed to stop the camera", ZV_STATUS_FAILURE);
}

std::vector<ZvStreamConfiguration_struct> CameraSourceImpl::get_supported_configurations() {
  std::vector<ZvStreamConfiguration_struct> list;
  const std::int32_t count = get_number_of_camera_configurations(camera_.get());
  for (std::int32_t i = 0; i < count; ++i) {
    capture::CameraStreamDescription d;
    // Entries that cannot be read are skipped.
    if (!get_camera_configuration(camera_.get(), static_cast<std::uint32_t>(i), &d)) continue;
    try {
      // str_to_format throws for every fourcc but NV12, so only NV12 streams are listed. The
      // others are logged at debug level.
      list.push_back({d.width, d.height, d.fps, str_to_format(fourcc_of(d))});
    } catch (const ZvException& e) {
      log::debug("{}", e.what());
    }
  }
  return list;
}

void CameraSourceImpl::set_configuration(ZvStreamConfiguration_struct c) {
  const std::int32_t count = get_number_of_camera_configurations(camera_.get());
  for (std::int32_t i = 0; i < count; ++i) {
    capture::CameraStreamDescription d;
    if (!get_camera_configuration(camera_.get(), static_cast<std::uint32_t>(i), &d)) continue;
    // Size, then NV12, then frame rate must match, and the first such stream wins. c.format is not
    // compared here; it chooses the output format in get_frame.
    if (d.width != c.width || d.height != c.height) continue;
    try {
      str_to_format(fourcc_of(d));
    } catch (const ZvException& e) {
      log::debug("{}", e.what());
      continue;
    }
    if (d.fps != c.fps) continue;
    if (!set_camera_configuration(camera_.get(), &d)) {
      log::debug("Failed to set camera configuration");
      continue;
    }
    // The configuration is stored only after the camera accepts it. The region becomes the whole
    // frame, so 1280×720 gives {0, 0, 1280, 720}.
    configuration_ = c;
    roi_ = {0.0, 0.0, static_cast<double>(c.width), static_cast<double>(c.height)};
    return;
  }
  throw ZvException("Not supported camera configuration", ZV_STATUS_INVALID_ARGUMENT);
}

void CameraSourceImpl::set_roi(ZvBoundingBox_struct roi) {
  // Negative or non-finite regions would only fail later, on every frame.
  const bool finite = std::isfinite(roi.x) && std::isfinite(roi.y) && std::isfinite(roi.width) &&
                      std::isfinite(roi.height);
  // For example, with a width of 1280, x 1000 and width 300 reach 1300 and throw. Before any
  // configuration, the stored size is zero, so only an empty region at the origin passes.
  if (!finite || roi.x < 0 || roi.y < 0 || roi.width < 0 || roi.height < 0 ||
      roi.width + roi.x > configuration_.width || roi.height + roi.y > configuration_.height) {
    throw ZvException("Invalid camera roi", ZV_STATUS_INVALID_ARGUMENT);
  }
  roi_ = roi;
}

void CameraSourceImpl::set_frame_waits_cancelled(bool cancelled) {
  // The flag is stored before it is forwarded, so a read that fails meanwhile already sees it in
  // throw_read_failure.
  waitsCancelled_ = cancelled;
  if (auto* camera = dynamic_cast<capture::Camera*>(camera_->camera.get())) camera->set_waits_cancelled(cancelled);
}

void CameraSourceImpl::throw_read_failure() const {
  std::string reason;
  const auto* camera = dynamic_cast<const capture::Camera*>(camera_->camera.get());
  // Cancelled reads are this library's own doing (a reset), not the camera's.
  if (camera != nullptr && !waitsCancelled_) {
    // A stream that ended is the lasting reason; the last failed call's
    // reason covers a frame that did not come in time or did not convert.
    reason = camera->stream_failure();
    if (reason.empty()) reason = camera->last_error();
  }
  // With no reason, only the short message is used.
  throw CameraReadFailure(reason.empty() ? "Failed to read camera frame" : "Failed to read camera frame: " + reason,
                          ZV_STATUS_FAILURE);
}

std::shared_ptr<DataRecord> CameraSourceImpl::get_frame() {
  // The output format is the one set_configuration stored. Before any configuration, it is
  // whatever the zero-initialised field holds.
  switch (configuration_.format) {
    case ZV_IMAGE_FORMAT_BGR:
      return bgr_frame();
    case ZV_IMAGE_FORMAT_Y8:
      return y8_frame();
    default:
      throw ZvException("Format is not supported : " + std::to_string(static_cast<int>(configuration_.format)),
                        ZV_STATUS_INVALID_ARGUMENT);
  }
}

std::shared_ptr<DataRecord> CameraSourceImpl::bgr_frame() {
  const std::int64_t W = configuration_.width;
  const std::int64_t H = configuration_.height;
  // The crop array is ordered width, height, x, y.
  std::int32_t crop[4] = {static_cast<std::int32_t>(roi_.width), static_cast<std::int32_t>(roi_.height),
                          static_cast<std::int32_t>(roi_.x), static_cast<std::int32_t>(roi_.y)};
  // The capture layer reads an empty region as the whole frame and rounds
  // odd edges down to even; the image takes the size it delivers.
  if (crop[0] == 0 || crop[1] == 0) {
    crop[0] = static_cast<std::int32_t>(W);
    crop[1] = static_cast<std::int32_t>(H);
    crop[2] = crop[3] = 0;
  }
  // For example, a region {x 101, y 51, w 321, h 241} becomes the crop {320, 240, 100, 50}.
  for (std::int32_t& v : crop) v &= ~1;
  const std::int64_t w = crop[0];
  const std::int64_t h = crop[1];
  // The product is formed in 64 bits, so 320×240×3 gives 230400 bytes.
  const std::size_t bytes = static_cast<std::size_t>(w * h * 3);
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bytes == 0 ? 1 : bytes]);
  // An empty crop and a short read both count as read failures.
  if (bytes == 0 || get_camera_bgr_frame(camera_.get(), buffer.get(), bytes, crop) != bytes) {
    throw_read_failure();
  }
  // The crop is taken before the mirror, so in the mirrored frame it starts
  // at W - x - w; the principal point moves into the crop's own pixels.
  ZvIntrinsics_struct intrinsics = intrinsics_;
  // For example, with W 1280, x 100 and w 320, cx drops by 860 and cy drops by the crop's y.
  intrinsics.camera_matrix[2] -= static_cast<float>(W - crop[2] - w);
  intrinsics.camera_matrix[5] -= static_cast<float>(crop[3]);
  intrinsics.width = static_cast<std::int32_t>(w);
  intrinsics.height = static_cast<std::int32_t>(h);
  ZvImage_struct image{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), buffer.get(), ZV_IMAGE_FORMAT_BGR,
                       0.0};
  buffer.release();  // the image owns it from here
  return wrap(ImageData::create_image(&image, intrinsics, extrinsics_, true, false, ZV_DEVICE_ORIENTATION_NONE));
}

std::shared_ptr<DataRecord> CameraSourceImpl::y8_frame() {
  // NV12 takes 1.5 bytes per pixel, so 1280×720 needs 1382400 bytes.
  const std::size_t bytes = static_cast<std::size_t>(configuration_.width) * configuration_.height * 3 / 2;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bytes == 0 ? 1 : bytes]);
  if (bytes == 0 || get_camera_y8_frame(camera_.get(), buffer.get(), bytes) != bytes) {
    throw_read_failure();
  }
  ZvImage_struct image{configuration_.width, configuration_.height, buffer.get(), ZV_IMAGE_FORMAT_NV12, 0.0};
  buffer.release();  // reduced to Y8 and freed by the image
  return wrap(ImageData::create_image(&image, intrinsics_, extrinsics_, true, true, ZV_DEVICE_ORIENTATION_NONE));
}

std::shared_ptr<DataRecord> CameraSourceImpl::wrap(std::shared_ptr<ImageData> image) {
  // counter_ numbers the records 0, 1, 2 and so on, in the order they are wrapped.
  auto record = DataRecord::create_data_record(0, 1, counter_++);
  const ZvImageFormat_enum format = image->get_image_format();
  // The image is filed under its own format, so a Y8 request stores whatever format create_image
  // produced.
  record->set_image_data(0, format, std::move(image));
  return record;
}

}  // namespace zolvex
