// The result store behind every result class: face lookups, create-or-update
// on the shared record, and the landmark reduction.

#include "zolvex/api/detector_data_impl.h"

#include <gtest/gtest.h>

#include "api_test_util.h"
#include "zolvex/core/algo_processed_data.h"

namespace zolvex {
namespace {

using testing::thrown_by;
constexpr ZvImageFormat_enum kY8 = ZV_IMAGE_FORMAT_Y8;

// Point i is (i, −i), so the x values of a reduced list give back the indices that were picked.
std::vector<ZvPoint2d_struct> numbered_points(std::size_t n) {
  std::vector<ZvPoint2d_struct> points;
  for (std::size_t i = 0; i < n; ++i) points.push_back({static_cast<double>(i), -static_cast<double>(i)});
  return points;
}

TEST(ResultStore, FreshStoreForSomeSources) {
  DetectorDataImpl store(3);
  EXPECT_EQ(store.get_record()->get_number_of_sources(), 3u);
  EXPECT_EQ(store.get_record()->get_record_id(), 0u);
  EXPECT_EQ(store.get_number_of_faces(0, ZV_IMAGE_FORMAT_BGR), 0u);
  // A fresh store has no faces, and reading one throws a plain map-key exception rather than a
  // library error.
  const auto t = thrown_by([&] { store.get_eye_centers(0, ZV_IMAGE_FORMAT_BGR, 0); });
  EXPECT_FALSE(t.zv);
  EXPECT_EQ(t.message, "invalid map<K, T> key");
}

TEST(ResultStore, MeshLandmarksAreReducedOthersNot) {
  DetectorDataImpl store(1);
  auto face = AlgoProcessedData::create_algo_processed_data();
  face->set_landmarks(ZV_LANDMARKS_ALL, numbered_points(468));
  face->set_landmarks(ZV_LANDMARKS_68, numbered_points(68));
  face->set_landmarks(ZV_LANDMARKS_EYE, numbered_points(469));
  store.get_record()->add_algo_data(0, kY8, 4, face);

  // The 468 mesh points reduce to 129 points whose x values follow kMeshReductionIndices, starting
  // at 454, reaching 0 at position 93 and ending at 216. The 68-point and eye sets come back
  // whole, even 469 eye points.
  const auto reduced = store.get_landmarks(0, kY8, 4, ZV_LANDMARKS_ALL);
  ASSERT_EQ(reduced.size(), 129u);
  EXPECT_EQ(reduced.front().x, 454.0);
  EXPECT_EQ(reduced[93].x, 0.0);
  EXPECT_EQ(reduced.back().x, 216.0);
  for (std::size_t i = 0; i < reduced.size(); ++i) ASSERT_EQ(reduced[i].x, kMeshReductionIndices[i]);
  EXPECT_EQ(store.get_landmarks(0, kY8, 4, ZV_LANDMARKS_68).size(), 68u);
  EXPECT_EQ(store.get_landmarks(0, kY8, 4, ZV_LANDMARKS_EYE).size(), 469u);
}

TEST(ResultStore, WritersCreateOrUpdateTheSharedRecord) {
  DetectorDataImpl store(2);
  // The copy shares the record, so every write through store is read back through sharing.
  DetectorDataImpl sharing(store);

  // Writing to a face that does not exist creates it, here face 6 of source 1.
  store.set_head_pose(1, kY8, 6, ZvHeadPose_struct{1, 2, 600, 0.1f, 0.2f, 0.3f});
  ASSERT_EQ(sharing.get_face_ids(1, kY8), std::vector<std::uint32_t>{6});
  EXPECT_EQ(sharing.get_head_pose(1, kY8, 6).z, 600.f);

  store.set_eye_center(1, kY8, 6, ZvPoint2d_struct{10, 20}, EYE_SIDE_LEFT);
  store.set_eye_center(1, kY8, 6, ZvPoint2d_struct{30, 40}, EYE_SIDE_RIGHT);
  EXPECT_EQ(sharing.get_number_of_faces(1, kY8), 1u) << "the existing face was updated";
  const auto eyes = sharing.get_eye_centers(1, kY8, 6);
  ASSERT_EQ(eyes.size(), 2u);
  EXPECT_EQ(eyes[0].x, 10.0);
  EXPECT_EQ(eyes[1].y, 40.0);

  store.set_eye_blink_probability(1, kY8, 2, EYE_SIDE_RIGHT, 0.75f);
  // Face 2 was added after face 6 but is listed first, so face ids come back in ascending order,
  // not in the order they were added.
  EXPECT_EQ(sharing.get_face_ids(1, kY8), (std::vector<std::uint32_t>{2, 6}));
  EXPECT_EQ(sharing.get_eye_blink_probability(1, kY8, 2, EYE_SIDE_RIGHT), 0.75f);
  // Never set: the per-face default.
  EXPECT_EQ(sharing.get_eye_blink_probability(1, kY8, 6, EYE_SIDE_LEFT),
            AlgoProcessedData::create_algo_processed_data()->get_eye_blink_probability(EYE_SIDE_LEFT));

  store.set_iris_landmarks(1, kY8, 6, numbered_points(5), EYE_SIDE_RIGHT);
  store.set_3d_landmarks(1, kY8, 6, {{1, 2, 3}});
  store.set_3D_eye_center(1, kY8, 6, ZvPoint3d_struct{4, 5, 6}, EYE_SIDE_LEFT);
  store.set_3D_eye_center(1, kY8, 6, ZvPoint3d_struct{7, 8, 9}, EYE_SIDE_RIGHT);
  store.set_face_bounding_box(1, kY8, 6, ZvBoundingBox_struct{1, 2, 3, 4});
  store.set_pupil_location(1, kY8, 6, EYE_SIDE_LEFT, ZvPupilLocation_struct{5, 6, 0.5f});
  // The estimation is written and read under key 1, separate from the per-face entries.
  store.set_estimation(ZvPoint2d_struct{0.25, 0.5}, 1);
  EXPECT_EQ(sharing.get_iris_landmarks(1, kY8, 6, EYE_SIDE_RIGHT).size(), 5u);
  EXPECT_EQ(sharing.get_3d_landmarks(1, kY8, 6).at(0).z, 3.0);
  EXPECT_EQ(sharing.get_3d_eye_center(1, kY8, 6).at(1).x, 7.0);
  EXPECT_EQ(sharing.get_face_bounding_box(1, kY8, 6).height, 4.0);
  EXPECT_EQ(sharing.get_pupil_location(1, kY8, 6, EYE_SIDE_LEFT).confidence, 0.5f);
  EXPECT_EQ(sharing.get_estimation(1).y, 0.5);
}

TEST(ResultStore, MissingKeys) {
  DetectorDataImpl store(1);
  // Face 3 gets only its left eye centre, so reading both eyes fails on the right side.
  store.set_eye_center(0, kY8, 3, ZvPoint2d_struct{1, 1}, EYE_SIDE_LEFT);  // face 3, side 0 only

  const struct {
    const char* what;
    std::function<void()> call;
    bool zv;
    ZvStatus_enum status;
    const char* message;
  } kCases[] = {
      {"box of an absent face", [&] { store.get_face_bounding_box(0, kY8, 4); }, false, {}, "invalid map<K, T> key"},
      {"landmarks, absent face", [&] { store.get_landmarks(0, kY8, 4, ZV_LANDMARKS_68); }, false, {},
       "invalid map<K, T> key"},
      {"landmarks never set", [&] { store.get_landmarks(0, kY8, 3, ZV_LANDMARKS_68); }, true,
       ZV_STATUS_INVALID_ARGUMENT, "Failed to get landmarks"},
      {"eye centres, one side missing", [&] { store.get_eye_centers(0, kY8, 3); }, false, {},
       "invalid map<K, T> key"},
      {"eye centre, absent format", [&] { store.get_eye_center(0, ZV_IMAGE_FORMAT_BGR, 3, EYE_SIDE_LEFT); }, false,
       {}, "invalid map<K, T> key"},
      {"eye centre, absent source", [&] { store.get_eye_center(5, kY8, 3, EYE_SIDE_LEFT); }, false, {},
       "invalid map<K, T> key"},
      {"iris never set", [&] { store.get_iris_landmarks(0, kY8, 3, EYE_SIDE_LEFT); }, false, {},
       "invalid map<K, T> key"},
      {"3-D landmarks, absent face", [&] { store.get_3d_landmarks(0, kY8, 9); }, false, {},
       "invalid map<K, T> key"},
      {"3-D eye centres never set", [&] { store.get_3d_eye_center(0, kY8, 3); }, false, {},
       "invalid map<K, T> key"},
      {"head pose, absent face", [&] { store.get_head_pose(0, kY8, 0); }, false, {}, "invalid map<K, T> key"},
      {"pupil never set", [&] { store.get_pupil_location(0, kY8, 3, EYE_SIDE_LEFT); }, true,
       ZV_STATUS_INVALID_ARGUMENT, "Failed to get pupil location"},
      {"face ids, absent source", [&] { store.get_face_ids(1, kY8); }, true, ZV_STATUS_INVALID_ARGUMENT,
       "Could not get face ids. Invalid source index."},
      {"face ids, absent format", [&] { store.get_face_ids(0, ZV_IMAGE_FORMAT_BGR); }, true,
       ZV_STATUS_INVALID_ARGUMENT, "Could not get face ids. Invalid image format."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto t = thrown_by(c.call);
    EXPECT_EQ(t.zv, c.zv);
    EXPECT_EQ(t.message, c.message);
    // Only library errors carry a status, so it is checked just for those cases.
    if (c.zv) {
      EXPECT_EQ(t.status, c.status);
    }
  }
}

TEST(ResultStore, ImageDataPointsIntoTheRecord) {
  DetectorDataImpl store(1);
  std::vector<std::uint8_t> pixels(4 * 2, 9);
  Image input = testing::image_over(pixels, 4, 2);
  input.image.timestamp = 12.5;
  store.set_image_data(0, kY8, input);
  // Zeroing the caller's buffer after the call leaves byte 7 of the stored copy at 9, which shows
  // the pixels were copied.
  pixels.assign(pixels.size(), 0);  // copied during the call

  const Image stored = store.get_image_data(0, kY8);
  EXPECT_EQ(stored.image.width, 4u);
  EXPECT_EQ(stored.image.format, kY8);
  EXPECT_EQ(stored.image.timestamp, 12.5);
  // The 500 comes from the pinhole intrinsics that image_over attaches.
  EXPECT_EQ(stored.intrinsics.camera_matrix[0], 500.f);
  ASSERT_NE(stored.image.data, nullptr);
  EXPECT_NE(stored.image.data, pixels.data());
  EXPECT_EQ(stored.image.data[7], 9);

  // An image with a size but no pixels would be read from null.
  Image noPixels = input;
  noPixels.image.data = nullptr;
  // A nonzero size with null data is refused with INVALID_ARGUMENT instead of being read.
  EXPECT_EQ(thrown_by([&] { store.set_image_data(0, kY8, noPixels); }).status, ZV_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace zolvex
