/*
 * Reports on attached hardware by reading sysfs below a root chosen by THT_SYSFS_ROOT. Each USB
 * device, and each DRM connector with a readable EDID, is turned into a Windows-style device
 * interface path, and those paths are searched for a substring. Monitor layout comes from XRandR,
 * loaded with dlopen. The helpers in detail take their inputs as arguments, and the public
 * functions only feed them live data.
 */
#include "common/devices.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace tarsin {

namespace fs = std::filesystem;

namespace {

// Appended as the last component of every USB path.
constexpr const char* kUsbClassGuid = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
// Appended as the last component of every monitor path.
constexpr const char* kMonitorClassGuid = "{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";

// An unset or empty THT_SYSFS_ROOT falls back to /sys.
fs::path SysRoot() {
  const char* root = std::getenv("THT_SYSFS_ROOT");
  return root != nullptr && root[0] != '\0' ? fs::path(root) : fs::path("/sys");
}

// Reads at most `limit` bytes and silently drops the rest; a file that cannot be opened gives
// empty text, the same as an empty attribute.
std::string ReadSmallFile(const fs::path& file, size_t limit = 4096) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return {};
  }
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Strips only trailing whitespace and lowercases, so "0B07\n" becomes "0b07" and matches lowercase
// search text.
std::string Trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A folder that cannot be opened yields an empty list, not an exception; sorting makes the order
// of the resulting paths repeatable.
std::vector<fs::path> Children(const fs::path& folder) {
  std::vector<fs::path> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    children.push_back(entry.path());
  }
  std::sort(children.begin(), children.end());
  return children;
}

// Monitors as the X server lists them, through XRandR loaded at run time so
// that nothing depends on X at build time.
std::vector<detail::MonitorRect> XMonitors() {
  // Indexes the array XRRGetMonitors returns, so field order and types must match the library's
  // struct; only x, y and primary are read.
  struct MonitorInfo {  // XRRMonitorInfo
    unsigned long name;
    int primary;
    int automatic;
    int noutput;
    int x;
    int y;
    int width;
    int height;
    int mwidth;
    int mheight;
    unsigned long* outputs;
  };
  using OpenDisplay = void* (*)(const char*);
  using CloseDisplay = int (*)(void*);
  using DefaultRootWindow = unsigned long (*)(void*);
  using GetMonitors = MonitorInfo* (*)(void*, unsigned long, int, int*);
  using FreeMonitors = void (*)(MonitorInfo*);

  std::vector<detail::MonitorRect> monitors;
  if (std::getenv("DISPLAY") == nullptr) {
    return monitors;
  }
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  // libXrandr is opened only after libX11, and each opened library is closed before returning.
  void* xrandr = x11 != nullptr ? dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (xrandr != nullptr) {
    auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    auto root = reinterpret_cast<DefaultRootWindow>(dlsym(x11, "XDefaultRootWindow"));
    auto get = reinterpret_cast<GetMonitors>(dlsym(xrandr, "XRRGetMonitors"));
    auto release = reinterpret_cast<FreeMonitors>(dlsym(xrandr, "XRRFreeMonitors"));
    // The display is opened only when all five symbols resolve; a null name makes XOpenDisplay use
    // DISPLAY.
    void* display = open != nullptr && close != nullptr && root != nullptr && get != nullptr && release != nullptr
                        ? open(nullptr)
                        : nullptr;
    if (display != nullptr) {
      int count = 0;
      // The third argument asks for active monitors only.
      MonitorInfo* list = get(display, root(display), 1, &count);
      for (int i = 0; list != nullptr && i < count; ++i) {
        monitors.push_back({list[i].x, list[i].y, list[i].primary != 0});
      }
      if (list != nullptr) {
        release(list);
      }
      close(display);
    }
    dlclose(xrandr);
  }
  if (x11 != nullptr) {
    dlclose(x11);
  }
  return monitors;
}

}  // namespace

namespace detail {

std::vector<std::string> DevicePaths(DeviceInterfaceClass deviceClass, const fs::path& sysRoot) {
  std::vector<std::string> paths;
  if (deviceClass == DeviceInterfaceClass::Usb) {
    for (const fs::path& device : Children(sysRoot / "bus" / "usb" / "devices")) {
      const std::string vendor = Trimmed(ReadSmallFile(device / "idVendor"));
      const std::string product = Trimmed(ReadSmallFile(device / "idProduct"));
      if (vendor.empty() || product.empty()) {
        continue;  // interfaces and hubs' ports carry no ids
      }
      paths.push_back(fmt::format("\\\\?\\usb#vid_{}&pid_{}#{}#{}", vendor, product, device.filename().string(),
                                  kUsbClassGuid));
    }
  } else {
    for (const fs::path& connector : Children(sysRoot / "class" / "drm")) {
      // A disconnected connector's edid file is empty, shorter than 12 bytes, so it adds no path.
      const std::string id = EdidMonitorId(ReadSmallFile(connector / "edid", 32 * 1024));
      if (!id.empty()) {  // an EDID means a connected monitor
        paths.push_back(fmt::format("\\\\?\\display{}{}#{}", id, connector.filename().string(), kMonitorClassGuid));
      }
    }
  }
  return paths;
}

// Letters are 5-bit codes with 1 meaning 'a'. Bytes 8..11 = 04 43 34 12 give maker 0x0443: 1, 2, 3
// ("abc"), and product 0x1234, so the result is "#abc1234#". Any code outside 1..26 rejects the
// whole blob.
std::string EdidMonitorId(const std::string& edid) {
  if (edid.size() < 12) {
    return {};
  }
  const auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(edid[i])); };
  // Manufacturer: three 5-bit letters, big-endian; product code little-endian.
  const unsigned maker = (byte(8) << 8) | byte(9);
  const unsigned product = byte(10) | (byte(11) << 8);
  std::string letters;
  for (int shift : {10, 5, 0}) {
    const unsigned code = (maker >> shift) & 0x1F;
    if (code < 1 || code > 26) {
      return {};
    }
    letters.push_back(static_cast<char>('a' + code - 1));
  }
  return fmt::format("#{}{:04x}#", letters, product);
}

// The outputs are zeroed first, so every false return leaves 0, 0. A single monitor gives false
// even when it is not primary; otherwise the first non-primary monitor in list order wins.
bool SelectNonPrimaryTopLeft(const std::vector<MonitorRect>& monitors, int& x, int& y) {
  x = 0;
  y = 0;
  if (monitors.size() < 2) {
    return false;
  }
  for (const MonitorRect& monitor : monitors) {
    if (!monitor.primary) {
      x = monitor.x;
      y = monitor.y;
      return true;
    }
  }
  return false;
}

int TracerPid(const std::string& statusText) {
  std::istringstream lines(statusText);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      // The 10 skips "TracerPid:"; atoi skips the tab, so "TracerPid:\t812" gives 812.
      return std::atoi(line.c_str() + 10);
    }
  }
  return 0;
}

}  // namespace detail

// Rebuilds the path list on every call; ids in the paths are lowercased, so search text for them
// must be lowercase.
bool HasDeviceInterface(DeviceInterfaceClass deviceClass, const std::string& text) {
  for (const std::string& path : detail::DevicePaths(deviceClass, SysRoot())) {
    if (path.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool isRealSenseConnected() { return HasDeviceInterface(DeviceInterfaceClass::Usb, "vid_8086&pid_0b07"); }

bool isMonitorConnected() { return HasDeviceInterface(DeviceInterfaceClass::Monitor, "#auo2e9a#"); }

bool GetNonPrimaryDisplayTopLeftCoordinate(int& x, int& y) {
  return detail::SelectNonPrimaryTopLeft(XMonitors(), x, y);
}

// Has no timeout; an unreadable status file reads as TracerPid 0 and keeps the loop going.
void WaitForDebugger() {
  while (detail::TracerPid(ReadSmallFile("/proc/self/status", 64 * 1024)) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tarsin
