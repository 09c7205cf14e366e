// A camera without depth and a face nearer than the 600 mm plane such a
// camera used to report: through the service, the plug-in places the face at
// the head pose's distance, so it is tracked and published where it is.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

#include <gtest/gtest.h>

#include "headTracking/plugin/pluginServiceFixture.h"
#include "support/faceNetworks.h"

namespace tarsin::head {
namespace {

TEST_F(PluginServiceTest, AFaceAt400mmFromACameraWithoutDepthIsTrackedThere) {
  // The photograph scaled so its eyes are 63 mm apart at 400 mm; no depth images.
  const fs::path sequence = fs::path(TARSIN_TEST_DIR) / "scenes" / "near_face_without_depth_848";
  if (!fs::exists(sequence / "frames")) {
    GTEST_SKIP() << "the photo sequence was not generated";
  }
  if (const std::string missing = tarsin::testing::MissingFaceNetwork(fs::path(TARSIN_BIN_DIR) / "assets" / "zld"); !missing.empty())
    GTEST_SKIP() << missing;
  ASSERT_FALSE(fs::exists(sequence / "frames" / "depth"));
  StartServer(sequence / "frames", {"ZLD_BACKEND=mesh"});
  const auto faces = RunClient(120);
  const std::string context = clientOutput_ + "\nserver log:\n" + ReadAll(log_);
  ASSERT_GT(framesSeen_, 0) << context;
  const double share = static_cast<double>(faces.size()) / framesSeen_;
  EXPECT_GE(share, 0.95) << faces.size() << " of " << framesSeen_ << " frames\n" << context;
  std::vector<double> z;
  for (const auto& face : faces) z.push_back(face.z);
  std::sort(z.begin(), z.end());
  if (!z.empty()) {
    const auto within = std::count_if(z.begin(), z.end(), [](double v) { return std::abs(v - 400.0) <= 40.0; });
    RecordProperty("trackedShare", std::to_string(share));
    RecordProperty("medianZ", std::to_string(z[z.size() / 2]));
    std::cout << "tracked on " << faces.size() << " of " << framesSeen_ << " frames; z from " << z.front() << " to "
              << z.back() << " mm, median " << z[z.size() / 2] << " mm, " << within << " within 40 mm of 400\n";
  }
  // The fallback depth is the head pose's, the nose tip's: a generic face
  // model on a flat photograph puts it some 20 mm nearer than the eyes, and
  // more as the photograph moves off the axis (seen: 356 to 396 mm).
  ASSERT_FALSE(z.empty());
  EXPECT_NEAR(z[z.size() / 2], 400.0, 40.0) << "median";
  for (const auto& face : faces) EXPECT_NEAR(face.z, 400.0, 60.0);
  EXPECT_EQ(Interrupt(), 0) << ReadAll(log_);
}

}  // namespace
}  // namespace tarsin::head
