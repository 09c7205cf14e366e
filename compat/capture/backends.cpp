/*
 * Picks the process's frame source: a backend installed through set_backend wins; otherwise
 * ZV_CAMERA_BACKEND is read on each call and the backend it names is built or fetched. An unknown
 * name gives a backend that lists no devices and refuses every open.
 */
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "compat/capture/backend.h"
#include "compat/capture/fake.h"

namespace capture {

namespace {

std::mutex& installed_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Backend>& installed() {
  static std::shared_ptr<Backend> backend;
  return backend;
}

class NoDevices final : public Backend {
 public:
  std::vector<DeviceInfo> devices() override { return {}; }
  std::unique_ptr<Device> open(const DeviceInfo& device, std::string* error) override {
    *error = device.link + ": no camera backend";
    return nullptr;
  }
};

}  // namespace

void set_backend(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(installed_mutex());
  installed() = std::move(backend);
}

std::shared_ptr<Backend> current_backend() {
  {
    // The lock covers only the installed pointer; reading the variable and building a backend
    // happen outside it.
    std::lock_guard lock(installed_mutex());
    if (installed()) {
      return installed();
    }
  }
  const char* setting = std::getenv("ZV_CAMERA_BACKEND");
  const std::string_view name = setting != nullptr ? setting : "";
  constexpr std::string_view kPlayback = "playback:";
  if (name.empty() || name == "v4l2") {
    return make_v4l2_backend();
  }
  if (name == "fake") {
    return fake::backend();
  }
  // "playback:" with nothing after it is not accepted and falls through to the unknown-name case.
  if (name.substr(0, kPlayback.size()) == kPlayback && name.size() > kPlayback.size()) {
    return make_playback_backend(std::string(name.substr(kPlayback.size())));
  }
  // setting cannot be null here, since an unset variable already chose v4l2 above.
  std::printf("Unknown camera backend \"%s\" (ZV_CAMERA_BACKEND: v4l2, fake or playback:<path>)\n", setting);
  std::fflush(stdout);
  return std::make_shared<NoDevices>();
}

}  // namespace capture
