/*
 * Keeps a process-wide script of fake devices behind one mutex and serves it through a backend
 * whose opened devices each own an entry, keyed by link, in the streams map. Opening a device adds
 * its entry and raises the open count; the FakeDevice destructor removes the entry and lowers the
 * count. select and start record the mode and sink in that entry, and stop clears the sink.
 * push_frame and unplug call into that sink while holding the mutex, so a stop on another thread
 * waits for a delivery already in progress.
 */
#include "compat/capture/fake.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace capture::fake {

namespace {

// The mode comes from select and stays default-built until then; the sink is set by start and
// cleared by stop or unplug.
struct Stream {
  NativeMode mode;
  FrameSink* sink = nullptr;  // null until started
};

struct Script {
  std::mutex mutex;  // held while a frame is delivered, so stop() waits for it
  std::vector<Device> devices;
  // Links that refuse to open; they need not be in the device list.
  std::vector<std::string> busy;
  std::map<std::string, Stream> streams;  // by link, for opened devices
  // Count of FakeDevice objects alive, as reported by open_devices().
  int open = 0;
};

// A function-local static, built once on first use and shared by the backend and the test
// functions.
Script& script() {
  static Script instance;
  return instance;
}

class FakeDevice final : public capture::Device {
 public:
  FakeDevice(std::string link, std::vector<NativeMode> modes) : link_(std::move(link)), modes_(std::move(modes)) {}

  // Erasing the entry lets the same link be opened again.
  ~FakeDevice() override {
    std::lock_guard lock(script().mutex);
    script().streams.erase(link_);
    --script().open;
  }

  std::vector<NativeMode> modes() const override { return modes_; }

  bool select(const NativeMode& mode, std::string* error) override {
    std::lock_guard lock(script().mutex);
    auto stream = script().streams.find(link_);
    if (stream == script().streams.end()) {
      *error = link_ + ": no such device";
      return false;
    }
    stream->second.mode = mode;
    return true;
  }

  // Once a sink is stored, push_frame delivers to it; a second start replaces it.
  bool start(FrameSink* sink, std::string* error) override {
    std::lock_guard lock(script().mutex);
    auto stream = script().streams.find(link_);
    if (stream == script().streams.end()) {
      *error = link_ + ": no such device";
      return false;
    }
    stream->second.sink = sink;
    return true;
  }

  // Because this runs under the script mutex, a concurrent push_frame either finishes first or
  // then finds a null sink.
  void stop() override {
    std::lock_guard lock(script().mutex);
    auto stream = script().streams.find(link_);
    if (stream != script().streams.end()) {
      stream->second.sink = nullptr;
    }
  }

 private:
  std::string link_;
  std::vector<NativeMode> modes_;
};

class FakeBackend final : public Backend {
 public:
  // Copies only the name and link; modes are handed out at open.
  std::vector<DeviceInfo> devices() override {
    std::lock_guard lock(script().mutex);
    std::vector<DeviceInfo> out;
    for (const Device& device : script().devices) {
      out.push_back({device.name, device.link});
    }
    return out;
  }

  std::unique_ptr<capture::Device> open(const DeviceInfo& info, std::string* error) override {
    Script& s = script();
    std::lock_guard lock(s.mutex);
    auto device = std::find_if(s.devices.begin(), s.devices.end(), [&](const Device& d) { return d.link == info.link; });
    if (device == s.devices.end()) {
      *error = info.link + ": no such device";
      return nullptr;
    }
    // Refuses a busy link and one already open, so each link has at most one opened device at a
    // time.
    if (std::find(s.busy.begin(), s.busy.end(), info.link) != s.busy.end() || s.streams.count(info.link) != 0) {
      *error = info.link + ": the device is busy (another program is using it)";
      return nullptr;
    }
    // A fresh entry with a null sink: the device is not streaming until start.
    s.streams[info.link] = Stream{};
    ++s.open;
    // The modes are copied now, so later script changes do not reach this device.
    return std::make_unique<FakeDevice>(info.link, device->modes);
  }
};

}  // namespace

std::shared_ptr<Backend> backend() {
  static const auto instance = std::make_shared<FakeBackend>();
  return instance;
}

// Opened devices' stream entries and the open count are kept.
void reset() {
  std::lock_guard lock(script().mutex);
  script().devices.clear();
  script().busy.clear();
}

// Clears the script before installing, so each scope starts with no devices.
FakeScope::FakeScope() {
  reset();
  set_backend(backend());
}

FakeScope::~FakeScope() {
  set_backend(nullptr);
  reset();
}

void add_device(Device device) {
  std::lock_guard lock(script().mutex);
  script().devices.push_back(std::move(device));
}

// An opened device stays open with its entry; only its sink is told and cleared, so push_frame
// then answers false.
void unplug(const std::string& link) {
  Script& s = script();
  std::lock_guard lock(s.mutex);
  s.devices.erase(std::remove_if(s.devices.begin(), s.devices.end(), [&](const Device& d) { return d.link == link; }),
                  s.devices.end());
  auto stream = s.streams.find(link);
  if (stream != s.streams.end() && stream->second.sink != nullptr) {
    // Runs with the script mutex held.
    stream->second.sink->on_stream_ended(link + ": the device was removed");
    stream->second.sink = nullptr;
  }
}

void set_busy(const std::string& link, bool busy) {
  std::lock_guard lock(script().mutex);
  auto& list = script().busy;
  // Removing first keeps one entry per link however often busy is set.
  list.erase(std::remove(list.begin(), list.end(), link), list.end());
  if (busy) {
    list.push_back(link);
  }
}

bool push_frame(const std::string& link, const std::vector<uint8_t>& bytes, int64_t time) {
  std::lock_guard lock(script().mutex);
  auto stream = script().streams.find(link);
  if (stream == script().streams.end() || stream->second.sink == nullptr) {
    return false;
  }
  // Delivered on the caller's thread with the mutex held, so frames of different devices never
  // overlap.
  stream->second.sink->on_sample(bytes.data(), bytes.size(), time);
  return true;
}

// Empty for an unopened or unstarted link; otherwise the last selected mode, or a default-built
// one if none was selected.
std::optional<NativeMode> streaming_mode(const std::string& link) {
  std::lock_guard lock(script().mutex);
  auto stream = script().streams.find(link);
  if (stream == script().streams.end() || stream->second.sink == nullptr) {
    return std::nullopt;
  }
  return stream->second.mode;
}

int open_devices() {
  std::lock_guard lock(script().mutex);
  return script().open;
}

}  // namespace capture::fake
