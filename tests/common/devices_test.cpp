/*
 * Checks device discovery against a fake sysfs tree. Each test writes files into a TempDir and
 * points THT_SYSFS_ROOT at it around the call to HasDeviceInterface. USB devices are matched by
 * the idVendor and idProduct files under bus/usb/devices. Monitors are matched by an identifier
 * built from the maker and product codes in a DRM connector's edid file. The pure helpers in
 * detail (EDID identifier, monitor choice, TracerPid parsing) are tested on inline inputs.
 */
#include "common/devices.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/tempDir.h"

namespace tarsin {
namespace {

using testing::TempDir;

// A /sys with the given USB devices (vendor, product) and DRM connectors (EDID bytes).
void AddUsb(const TempDir& sys, const std::string& port, const std::string& vendor, const std::string& product) {
  // The trailing newlines copy sysfs attribute files; the match at the RealSense test shows the
  // code under test trims them.
  sys.Write("bus/usb/devices/" + port + "/idVendor", vendor + "\n");
  sys.Write("bus/usb/devices/" + port + "/idProduct", product + "\n");
}

// The maker code goes into bytes 8 and 9, high byte first. The product code goes into bytes 10 and
// 11, low byte first. The rest is zero-padded to 128 bytes. For kAuo and 0x2E9A, bytes 10 and 11
// are 0x9A and then 0x2E.
std::string Edid(uint16_t maker, uint16_t product) {
  std::string edid("\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00", 8);
  edid += static_cast<char>(maker >> 8);
  edid += static_cast<char>(maker & 0xFF);
  edid += static_cast<char>(product & 0xFF);
  edid += static_cast<char>(product >> 8);
  edid.resize(128, '\0');
  return edid;
}

// "AUO": A=1, U=21, O=15.
constexpr uint16_t kAuo = (1 << 10) | (21 << 5) | 15;

bool Has(const TempDir& sys, DeviceInterfaceClass deviceClass, const std::string& text) {
  // Overwrite flag 1 replaces any earlier root; unsetenv afterwards keeps this tree from reaching
  // later calls.
  setenv("THT_SYSFS_ROOT", sys.path().c_str(), 1);
  const bool found = HasDeviceInterface(deviceClass, text);
  unsetenv("THT_SYSFS_ROOT");
  return found;
}

TEST(Devices, RealSenseIsFoundByItsUsbIds) {
  TempDir sys("sysfs");
  AddUsb(sys, "1-1", "046d", "0825");
  sys.Write("bus/usb/devices/1-1:1.0/bInterfaceClass", "0e\n");  // an interface: no ids
  EXPECT_FALSE(Has(sys, DeviceInterfaceClass::Usb, "vid_8086&pid_0b07"));
  AddUsb(sys, "2-3", "8086", "0B07");  // ids are compared in lower case
  EXPECT_TRUE(Has(sys, DeviceInterfaceClass::Usb, "vid_8086&pid_0b07"));
  EXPECT_FALSE(Has(sys, DeviceInterfaceClass::Usb, "VID_8086")) << "case-sensitive, as device paths are lower case";

  TempDir empty("sysfs");
  EXPECT_FALSE(Has(empty, DeviceInterfaceClass::Usb, "vid_8086&pid_0b07"));
  // isRealSenseConnected takes no root argument, so the variable has to be set around it directly.
  setenv("THT_SYSFS_ROOT", empty.path().c_str(), 1);
  EXPECT_FALSE(isRealSenseConnected());
  unsetenv("THT_SYSFS_ROOT");
}

TEST(Devices, PanelIsFoundByItsEdid) {
  TempDir sys("sysfs");
  sys.Write("class/drm/card0-eDP-1/edid", Edid(kAuo, 0x2E9A));
  // An empty edid file and card0 without one both give no path, which leaves only the eDP
  // connector.
  sys.Write("class/drm/card0-HDMI-A-1/edid", "");  // nothing plugged in
  sys.Write("class/drm/card0/dev", "226:0\n");
  const auto paths = detail::DevicePaths(DeviceInterfaceClass::Monitor, sys.path());
  ASSERT_EQ(paths.size(), 1u);
  // The path holds the lower-case identifier followed by the connector name, each between # signs.
  EXPECT_NE(paths[0].find("#auo2e9a#card0-eDP-1#"), std::string::npos) << paths[0];
  EXPECT_TRUE(Has(sys, DeviceInterfaceClass::Monitor, "#auo2e9a#"));

  TempDir other("sysfs");
  // A product code one higher gives a different identifier, so the match must be exact.
  other.Write("class/drm/card0-DP-1/edid", Edid(kAuo, 0x2E9B));
  EXPECT_FALSE(Has(other, DeviceInterfaceClass::Monitor, "#auo2e9a#"));
}

TEST(Devices, EdidIdentifiers) {
  EXPECT_EQ(detail::EdidMonitorId(Edid(kAuo, 0x2E9A)), "#auo2e9a#");
  // Letters are five-bit values with A=1, so 4, 5 and 12 give d, e and l; product 0x00A1 prints as
  // four hex digits.
  EXPECT_EQ(detail::EdidMonitorId(Edid((4 << 10) | (5 << 5) | 12, 0x00A1)), "#del00a1#");
  // Eleven bytes end before offset 11, where the product code's second byte sits.
  EXPECT_EQ(detail::EdidMonitorId(Edid(kAuo, 0x2E9A).substr(0, 11)), "") << "too short";
  // A zero maker code gives letters of value 0, which fall outside A to Z.
  EXPECT_EQ(detail::EdidMonitorId(Edid(0, 1)), "") << "no letters";
}

TEST(Displays, NonPrimaryMonitorSelection) {
  using M = detail::MonitorRect;
  const struct {
    std::vector<M> monitors;
    bool found;
    int x, y;
  } cases[] = {
      {{}, false, 0, 0},
      {{{0, 0, true}}, false, 0, 0},
      {{{0, 0, true}, {1920, 0, false}}, true, 1920, 0},
      {{{-1280, 200, false}, {0, 0, true}}, true, -1280, 200},
      {{{0, 0, true}, {1920, 0, true}}, false, 0, 0},
  };
  for (const auto& c : cases) {
    int x = 99;
    int y = 99;
    // x and y start at 99, so the cases show that a miss writes 0 rather than leaving the outputs
    // alone. Negative coordinates are returned as they are, and two primaries count as nothing
    // found.
    EXPECT_EQ(detail::SelectNonPrimaryTopLeft(c.monitors, x, y), c.found) << c.monitors.size();
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

TEST(Debugger, TracerPidFromStatus) {
  // The number after the TracerPid tab is parsed; a status without that line gives 0.
  EXPECT_EQ(detail::TracerPid("Name:\tx\nTracerPid:\t0\nUid:\t0\n"), 0);
  EXPECT_EQ(detail::TracerPid("Name:\tx\nTracerPid:\t4242\n"), 4242);
  EXPECT_EQ(detail::TracerPid("Name:\tx\n"), 0);
}

}  // namespace
}  // namespace tarsin
