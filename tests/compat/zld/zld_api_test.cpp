// The C functions' guards, and the scripted back end's own promises.

#include <gtest/gtest.h>

#include "compat/zld/zld_fake.h"
#include "compat/zld/zolvex_landmark_detector.h"

namespace {

// Every output argument here points at real storage, so each false result comes from the null
// handle alone.
TEST(LandmarkApi, CallsOnANullHandleFail) {
  uint64_t n = 0, id = 1;
  face_status st = 0;
  float xy[2] = {};
  // The bytes of xy serve as a 1x1 frame so that the pixel pointer itself is not null.
  EXPECT_FALSE(zld_set_frame(nullptr, reinterpret_cast<const unsigned char*>(xy), 1, 1));
  EXPECT_FALSE(zld_process_facial_landmarks(nullptr));
  EXPECT_FALSE(zld_get_num_detected_faces(nullptr, &n));
  EXPECT_FALSE(zld_get_detected_faces_id(nullptr, &n));
  EXPECT_FALSE(zld_get_detected_faces_status(nullptr, &st));
  EXPECT_FALSE(zld_get_num_facial_landmarks(nullptr, &n));
  EXPECT_FALSE(zld_get_facial_landmarks(nullptr, id, xy));
  EXPECT_FALSE(zld_get_num_iris_landmarks(nullptr, &n));
  EXPECT_FALSE(zld_process_iris_landmarks(nullptr, id));
  EXPECT_FALSE(zld_get_iris_landmarks(nullptr, id, xy, xy));
  EXPECT_FALSE(zld_start_tracking(nullptr, &id, 1));
  EXPECT_FALSE(zld_reset_tracking(nullptr));
  EXPECT_FALSE(zld_release(nullptr));
  // Here both the out-handle pointer and the config are null, so create must refuse rather than
  // write through the null pointer.
  EXPECT_FALSE(zld_create_facial_landmark_detector(nullptr, nullptr));
}

// The scripted back end reports one new face with id 7; live_handles rises on create and falls on
// release.
TEST(LandmarkApi, ScriptedHandlesAreCountedAndOutputPointersChecked) {
  zld::fake::FakeScope scope;
  zld::fake::set_faces({{7, ZLD_FACE_NEW}});
  ZolvexLandmarkDetectorConfig_s config{};
  config.max_faces = 2;
  ZolvexLandmarkDetector_struct* h = nullptr;
  ASSERT_TRUE(zld_create_facial_landmark_detector(&h, &config));
  EXPECT_EQ(zld::fake::live_handles(), 1);
  // last_config shows the config as create received it, so max_faces must arrive unchanged.
  EXPECT_EQ(zld::fake::last_config().max_faces, 2u);
  const unsigned char pixel[3] = {};
  ASSERT_TRUE(zld_set_frame(h, pixel, 1, 1));
  ASSERT_TRUE(zld_process_facial_landmarks(h));
  // The handle is valid and a frame has been processed, so these getters fail only because an
  // output pointer is null, even for face 7, which exists.
  EXPECT_FALSE(zld_get_num_detected_faces(h, nullptr));
  EXPECT_FALSE(zld_get_facial_landmarks(h, 7, nullptr));
  EXPECT_FALSE(zld_get_iris_landmarks(h, 7, nullptr, nullptr));
  EXPECT_TRUE(zld_release(h));
  EXPECT_EQ(zld::fake::live_handles(), 0);
}

}  // namespace
