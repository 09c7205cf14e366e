#pragma once

// Attached hardware, asked of /sys (THT_SYSFS_ROOT, default /sys), the
// displays' layout, and waiting for a debugger.

#include <filesystem>
#include <string>
#include <vector>

#include "common/tarsinExport.h"

namespace tarsin {

enum class DeviceInterfaceClass {
  Usb,      // device paths like "\\?\usb#vid_8086&pid_0b07#<port>#{a5dcbf10-...}"
  Monitor,  // device paths like "\\?\display#auo2e9a#<connector>#{e6f07b5f-...}"
};

// True as soon as the device path of a present device of the class contains
// `text` (case-sensitive); false when none does or the class cannot be listed.
TARSIN_API bool HasDeviceInterface(DeviceInterfaceClass deviceClass, const std::string& text);

// The RealSense camera (USB 8086:0b07).
TARSIN_API bool isRealSenseConnected();
// The display panel (EDID AUO, product 0x2e9a).
TARSIN_API bool isMonitorConnected();

// Left and top of the first monitor that is not the primary one; false with
// 0, 0 when there are fewer than two or every one claims to be primary.
TARSIN_API bool GetNonPrimaryDisplayTopLeftCoordinate(int& x, int& y);

// Returns once a debugger (a tracer) is attached, testing every 100 ms.
TARSIN_API void WaitForDebugger();

namespace detail {

// The device paths of the class as found below `sysRoot`.
TARSIN_API std::vector<std::string> DevicePaths(DeviceInterfaceClass deviceClass, const std::filesystem::path& sysRoot);

// "#auo2e9a#"-style text of an EDID's manufacturer and product code; empty
// when the blob is too short.
TARSIN_API std::string EdidMonitorId(const std::string& edid);

struct MonitorRect {
  int x = 0;
  int y = 0;
  bool primary = false;
};
TARSIN_API bool SelectNonPrimaryTopLeft(const std::vector<MonitorRect>& monitors, int& x, int& y);

// The TracerPid of a /proc/<pid>/status text; 0 when absent.
TARSIN_API int TracerPid(const std::string& statusText);

}  // namespace detail

}  // namespace tarsin
