#pragma once

// Scripted capture devices for tests. The script is process-wide and
// thread-safe; ZV_CAMERA_BACKEND=fake selects it, and so does a FakeScope
// while it lives. A test adds devices with the modes they offer, pushes
// frames into a started device, and unplugs or blocks devices.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compat/capture/backend.h"

namespace capture::fake {

struct Device {
  std::string name;
  std::string link;  // unique, e.g. "/dev/video0"
  std::vector<NativeMode> modes;
};

// Installs the scripted backend with an empty script; uninstalls on exit.
class FakeScope {
 public:
  FakeScope();
  ~FakeScope();
  FakeScope(const FakeScope&) = delete;
  FakeScope& operator=(const FakeScope&) = delete;
};

std::shared_ptr<Backend> backend();
void reset();

void add_device(Device device);
// The device leaves the list; its stream, if any, ends as a lost device.
void unplug(const std::string& link);
// While busy, opening the device fails as a device in use does.
void set_busy(const std::string& link, bool busy);

// Delivers a frame to the device's stream on the calling thread; time in
// 100-ns units since the Unix epoch. False when the device is not streaming.
bool push_frame(const std::string& link, const std::vector<uint8_t>& bytes, int64_t time);
// The mode the device streams in, while it streams.
std::optional<NativeMode> streaming_mode(const std::string& link);
// Devices opened and not yet closed.
int open_devices();

}  // namespace capture::fake
