// The flat handle layer: every call answers false, 0 or nothing rather than
// let an exception out.

#include <cstdio>
#include <cstring>
#include <exception>

#include "compat/capture/backend.h"
#include "compat/capture/capture.h"

namespace {

// Returns the call's result; a std::exception prints its message on standard output and any other
// exception is swallowed silently, and both give `failed`. The type of `failed` fixes Result, so
// the lambda must return that exact type.
template <typename Result, typename Call>
Result guarded(Result failed, Call&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
  } catch (...) {
  }
  return failed;
}

// A null handle yields a null camera; callers test it before entering guarded.
capture::ICamera* camera_of(CameraHandler_struct* handler) {
  return handler != nullptr ? handler->camera.get() : nullptr;
}

}  // namespace

// On failure *out is left untouched.
bool create_device_handler(DeviceHandler_struct** out) {
  if (out == nullptr) {
    return false;
  }
  return guarded(false, [&] {
    *out = new DeviceHandler_struct{std::make_shared<capture::DeviceList>()};
    return true;
  });
}

// Deleting a null handle does nothing.
void release_device_handler(DeviceHandler_struct* handler) { delete handler; }

uint32_t get_number_of_devices(DeviceHandler_struct* handler) {
  if (handler == nullptr || !handler->list) {
    return 0;
  }
  // 0u makes Result uint32_t, matching device_count().
  return guarded(0u, [&] { return handler->list->device_count(); });
}

bool get_device_name(DeviceHandler_struct* handler, uint32_t index, char* buffer, int32_t length) {
  if (handler == nullptr || !handler->list || buffer == nullptr || length <= 0) {
    return false;
  }
  return guarded(false, [&] {
    if (index >= handler->list->device_count()) {
      return false;
    }
    const std::string name = handler->list->get_friendly_name(index);
    // For example the name "Cam" needs a length of at least 4; with 3 the call answers false and
    // the buffer is unchanged.
    if (static_cast<size_t>(length) < name.size() + 1) {
      return false;
    }
    // The copy includes the terminating zero.
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
  });
}

bool create_camera_handler(DeviceHandler_struct* handler, uint32_t index, CameraHandler_struct** out) {
  if (handler == nullptr || !handler->list || out == nullptr) {
    return false;
  }
  return guarded(false, [&] {
    // The index must fit both the caller's list and the fresh enumeration below.
    if (index >= handler->list->device_count()) {
      return false;
    }
    // The devices as they are now, which may have changed since the list.
    const capture::DeviceList devices;
    if (index >= devices.device_count()) {
      std::fputs("Unavailable device id\n", stdout);
      std::fflush(stdout);
      return false;
    }
    *out = new CameraHandler_struct{std::make_shared<capture::Camera>(devices.backend(), devices.get_device(index))};
    return true;
  });
}

// Any exception from the camera's teardown is swallowed, so release never throws.
void release_camera_handler(CameraHandler_struct* handler) {
  try {
    delete handler;  // stops a streaming camera
  } catch (...) {
  }
}

bool open_camera(CameraHandler_struct* handler) {
  auto* camera = camera_of(handler);
  // Short-circuit: with a null camera, open_device is never called.
  return camera != nullptr && guarded(false, [&] { return camera->open_device(); });
}

bool start_camera(CameraHandler_struct* handler) {
  auto* camera = camera_of(handler);
  return camera != nullptr && guarded(false, [&] { return camera->start_streaming(); });
}

bool is_camera_started(CameraHandler_struct* handler) {
  auto* camera = camera_of(handler);
  return camera != nullptr && guarded(false, [&] { return camera->is_streaming(); });
}

bool stop_camera(CameraHandler_struct* handler) {
  auto* camera = camera_of(handler);
  return camera != nullptr && guarded(false, [&] { return camera->stop_streaming(); });
}

// close_device's result is discarded; the function answers nothing.
void close_camera(CameraHandler_struct* handler) {
  if (auto* camera = camera_of(handler)) {
    guarded(false, [&] { return camera->close_device(); });
  }
}

int32_t get_number_of_camera_configurations(CameraHandler_struct* handler) {
  auto* camera = camera_of(handler);
  if (camera == nullptr) {
    return 0;
  }
  // Result is int32_t here, so the count is cast inside the lambda.
  return guarded(0, [&] { return static_cast<int32_t>(camera->get_native_configuration_count()); });
}

bool get_camera_configuration(CameraHandler_struct* handler, uint32_t index, capture::CameraStreamDescription* out) {
  auto* camera = camera_of(handler);
  if (camera == nullptr || out == nullptr) {
    return false;
  }
  return guarded(false, [&] {
    // The index is checked against the count before the configuration is read.
    return index < camera->get_native_configuration_count() && camera->get_native_configuration(index, out);
  });
}

bool set_camera_configuration(CameraHandler_struct* handler, const capture::CameraStreamDescription* description) {
  auto* camera = camera_of(handler);
  if (camera == nullptr || description == nullptr) {
    return false;
  }
  return guarded(false, [&] { return camera->select_configuration(*description); });
}

uint32_t get_camera_bgr_frame(CameraHandler_struct* handler, uint8_t* buffer, size_t size, const int32_t* crop) {
  auto* camera = camera_of(handler);
  if (camera == nullptr || buffer == nullptr || size == 0) {
    return 0;
  }
  // Left all zeros, the rectangle means the whole frame.
  capture::CropRectangle rectangle;
  if (crop != nullptr) {
    // A non-null crop must point to four int32 values, read in CropRectangle's field order: width,
    // height, x, y.
    rectangle = {crop[0], crop[1], crop[2], crop[3]};
  }
  return guarded(0u, [&] { return camera->read_bgr_frame(buffer, size, rectangle); });
}

uint32_t get_camera_y8_frame(CameraHandler_struct* handler, uint8_t* buffer, size_t size) {
  auto* camera = camera_of(handler);
  if (camera == nullptr || buffer == nullptr || size == 0) {
    return 0;
  }
  // The frame comes back as delivered; no conversion happens here.
  return guarded(0u, [&] { return camera->read_raw_frame(buffer, size); });
}
