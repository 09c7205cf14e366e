/*
 * Tests the per-face results object AlgoProcessedData and the per-frame DataRecord, which keys
 * images, faces and results by source index, image format and face id. Failures are compared as
 * (status, text) pairs: OutOfRange turns a std::out_of_range escaping ZvFailureOf into
 * (ZV_STATUS_FAILURE, what()), so lookups that throw ZvException and lookups that let the standard
 * map error through are checked in one table. Further tests cover setter semantics, how deep clone
 * copies, which factory type yields the pupil record, the visiting order and snapshot behaviour of
 * for_each_face, and filling one record from several threads.
 */
#include "zolvex/core/data_record.h"

#include <atomic>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "zolvex/core/logging.h"
#include "zv_test_util.h"

namespace zolvex {
namespace {

using Failure = std::pair<ZvStatus_enum, std::string>;

// Builds a 2×2 Y8 image with all four pixels set to value and the given timestamp; the remaining
// arguments of create_image are empty, false or NONE.
std::shared_ptr<ImageData> GreyImage(std::uint8_t value, double timestamp = 0.0) {
  std::vector<std::uint8_t> pixels(4, value);
  const ZvImage_struct image{2, 2, pixels.data(), ZV_IMAGE_FORMAT_Y8, timestamp};
  return ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE);
}

// Standard out-of-range failures read as (6, text), as a boundary reports them.
Failure OutOfRange(const std::function<void()>& call) {
  try {
    return ZvFailureOf(call);
  } catch (const std::out_of_range& e) {
    return {ZV_STATUS_FAILURE, e.what()};
  }
}

// Landmarks, eye crop and pupil location report a missing key as INVALID_ARGUMENT with their own
// text; the other getters let the map's std::out_of_range through. Head pose, 3-D landmarks and
// face model region need no setter first: they read as zeros, empty and 0.
TEST(AlgoProcessedData, MissingKeysFailEachInItsOwnWay) {
  const auto data = AlgoProcessedData::create_algo_processed_data();
  // The standard map's message, which OutOfRange reports with status FAILURE.
  const Failure outOfRange(ZV_STATUS_FAILURE, "invalid map<K, T> key");
  struct Case {
    const char* name;
    std::function<void()> call;
    Failure expected;
  };
  const std::vector<Case> cases = {
      {"landmarks", [&] { data->get_landmarks(ZV_LANDMARKS_68); },
       {ZV_STATUS_INVALID_ARGUMENT, "Failed to get landmarks"}},
      {"eye crop", [&] { data->get_eye_crop(EYE_SIDE_LEFT); }, {ZV_STATUS_INVALID_ARGUMENT, "Failed to get eye crop"}},
      {"pupil", [&] { data->get_pupil_location(EYE_SIDE_RIGHT); },
       {ZV_STATUS_INVALID_ARGUMENT, "Failed to get pupil location"}},
      {"iris", [&] { data->get_iris_landmarks(EYE_SIDE_LEFT); }, outOfRange},
      {"eye centre", [&] { data->get_eye_center(EYE_SIDE_RIGHT); }, outOfRange},
      {"3-D eye centre", [&] { data->get_3D_eye_center(EYE_SIDE_LEFT); }, outOfRange},
      {"tight crop", [&] { data->get_tight_crops(EYE_SIDE_LEFT); }, outOfRange},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutOfRange(c.call), c.expected) << c.name;
  }
  const ZvHeadPose_struct pose = data->get_head_pose();
  EXPECT_EQ((std::vector<float>{pose.x, pose.y, pose.z, pose.x_angle, pose.y_angle, pose.z_angle}),
            std::vector<float>(6, 0.0f));
  EXPECT_TRUE(data->get_3d_landmarks().empty());
  EXPECT_EQ(data->get_face_model_region(), 0u);
}

// The rvalue overload moves, leaving the caller's vector empty; the lvalue overload copies and
// replaces, so 68 points become 5. Reading a side other than left returns the right eye's value,
// and setting such a side leaves the right at 0.75.
TEST(AlgoProcessedData, SettersMoveOrCopyAndBlinkSidesFoldToRight) {
  const auto data = AlgoProcessedData::create_algo_processed_data();
  std::vector<ZvPoint2d_struct> points(68, ZvPoint2d_struct{1, 2});
  data->set_landmarks(ZV_LANDMARKS_68, std::move(points));
  EXPECT_TRUE(points.empty());  // NOLINT(bugprone-use-after-move): moved in by contract
  EXPECT_EQ(data->get_landmarks(ZV_LANDMARKS_68).size(), 68u);
  const std::vector<ZvPoint2d_struct> five(5, ZvPoint2d_struct{3, 4});
  data->set_landmarks(ZV_LANDMARKS_68, five);
  EXPECT_EQ(data->get_landmarks(ZV_LANDMARKS_68).size(), 5u);

  data->set_eye_blink_probability(EYE_SIDE_LEFT, 0.25f);
  data->set_eye_blink_probability(EYE_SIDE_RIGHT, 0.75f);
  data->set_eye_blink_probability(static_cast<EyeSide_enum>(5), 0.5f);
  EXPECT_EQ(data->get_eye_blink_probability(EYE_SIDE_LEFT), 0.25f);
  EXPECT_EQ(data->get_eye_blink_probability(static_cast<EyeSide_enum>(5)), 0.75f);
}

// clone copies eye centres, so the later change to the source does not reach it, but both hold the
// same crop image pointer.
TEST(AlgoProcessedData, CloneCopiesValuesButSharesCropImages) {
  const auto data = AlgoProcessedData::create_algo_processed_data();
  auto crop = std::make_shared<ZvImage_struct>();
  data->set_eye_crop(EYE_SIDE_LEFT, BoundingBoxCrop{{1, 2, 3, 4}, crop});
  data->set_eye_center({10, 20}, EYE_SIDE_LEFT);
  const auto clone = data->clone();
  data->set_eye_center({99, 99}, EYE_SIDE_LEFT);
  EXPECT_EQ(clone->get_eye_center(EYE_SIDE_LEFT).x, 10);
  EXPECT_EQ(clone->get_eye_crop(EYE_SIDE_LEFT).crop, crop);
}

// Record type 64 yields a PupilExtendedDataRecord and 0x60 does not, so the choice is an exact
// match on the type. The second argument is the source count, the third the record id, which
// defaults to 0.
TEST(DataRecord, FactoriesPickThePupilRecordForTypeSixtyFour) {
  const auto pupil = DataRecord::create_data_record(64u, 2u, 7u);
  EXPECT_EQ(pupil->get_number_of_sources(), 2u);
  EXPECT_EQ(pupil->get_record_id(), 7u);
  auto* extended = dynamic_cast<PupilExtendedDataRecord*>(pupil.get());
  ASSERT_NE(extended, nullptr);
  // The interpupillary distance reads 0 until set.
  EXPECT_EQ(extended->get_ipd_mm(), 0.0);
  extended->set_ipd_mm(63.5);
  EXPECT_EQ(extended->get_ipd_mm(), 63.5);
  // Its clone reads the same, interpupillary distance included.
  const auto clone = pupil->clone();
  // clone keeps the derived type, so the cast still succeeds.
  ASSERT_NE(dynamic_cast<PupilExtendedDataRecord*>(clone.get()), nullptr);
  EXPECT_EQ(dynamic_cast<PupilExtendedDataRecord*>(clone.get())->get_ipd_mm(), 63.5);

  // Ids above 32 bits survive.
  EXPECT_EQ(DataRecord::create_data_record(64u, 1u, 0x1'0000'0005u)->get_record_id(), 0x1'0000'0005u);
  EXPECT_EQ(dynamic_cast<PupilExtendedDataRecord*>(DataRecord::create_data_record(0x60u, 1u, 1u).get()), nullptr);
  EXPECT_EQ(DataRecord::create_data_record(3u)->get_record_id(), 0u);
}

// Supported formats gather those set through image data and through faces. A missing source or
// format each has its own message, the image lookup appending the offending value; per-face
// results with no entry give "Invalid face index", and a missing user ROI lets the map's
// out_of_range through. get_algo_data instead returns an empty map for a missing source or format.
TEST(DataRecord, KeyedLookupsReportWhatIsMissing) {
  const auto record = DataRecord::create_data_record(2u, 1u);
  const auto face = AlgoProcessedData::create_algo_processed_data();
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR, GreyImage(1));
  record->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, 3, face);

  EXPECT_EQ(record->get_supported_image_formats(),
            (std::set<ZvImageFormat_enum>{ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8}));
  EXPECT_EQ(record->get_face_ids(0, ZV_IMAGE_FORMAT_Y8), std::vector<std::uint32_t>{3});
  struct Case {
    std::function<void()> call;
    Failure expected;
  };
  const std::vector<Case> cases = {
      {[&] { record->get_face_ids(0, ZV_IMAGE_FORMAT_BGR); },
       {ZV_STATUS_INVALID_ARGUMENT, "Could not get face ids. Invalid image format."}},
      {[&] { record->get_face_ids(1, ZV_IMAGE_FORMAT_BGR); },
       {ZV_STATUS_INVALID_ARGUMENT, "Could not get face ids. Invalid source index."}},
      {[&] { record->get_image_data(5, ZV_IMAGE_FORMAT_BGR); },
       {ZV_STATUS_INVALID_ARGUMENT, "The source index is not supported : 5"}},
      {[&] { record->get_image_data(0, ZV_IMAGE_FORMAT_NV12); },
       {ZV_STATUS_INVALID_ARGUMENT, "The image format is not supported : 2"}},
      {[&] { record->get_estimation(0); }, {ZV_STATUS_INVALID_ARGUMENT, "Invalid face index"}},
      {[&] { record->get_calib_estimation(0); }, {ZV_STATUS_INVALID_ARGUMENT, "Invalid face index"}},
      {[&] { record->get_classification(0); }, {ZV_STATUS_INVALID_ARGUMENT, "Invalid face index"}},
      {[&] { record->get_user_roi(0, ZV_IMAGE_FORMAT_BGR); }, {ZV_STATUS_FAILURE, "invalid map<K, T> key"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutOfRange(c.call), c.expected);
  }
  EXPECT_TRUE(record->get_algo_data(1, ZV_IMAGE_FORMAT_BGR).empty());
  EXPECT_TRUE(record->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).empty());
  EXPECT_EQ(record->get_algo_data(0, ZV_IMAGE_FORMAT_Y8).at(3), face);

  record->set_user_roi(0, ZV_IMAGE_FORMAT_BGR, {1, 2, 3, 4});
  EXPECT_EQ(record->get_user_roi(0, ZV_IMAGE_FORMAT_BGR).width, 3);
  // Setting the reset flag twice leaves it set.
  record->set_face_model_reset();
  record->set_face_model_reset();
  EXPECT_TRUE(record->get_face_model_reset());
}

// At trace level get_estimation logs its name and then the point with six fixed decimals, one line
// each under the "%v" pattern and "\n" ending. With no fixture, the test installs its own logger
// and resets afterwards.
TEST(DataRecord, EstimationIsTracedWithFixedDecimals) {
  std::ostringstream stream;
  log::reset_for_testing();
  log::set_logger_for_testing(
      std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(stream)));
  log::set_pattern("%v", "\n");
  log::set_level(spdlog::level::trace);
  const auto record = DataRecord::create_data_record(1u, 1u);
  record->set_estimation({512, 384.5}, 0);
  EXPECT_EQ(record->get_estimation(0).y, 384.5);
  EXPECT_EQ(stream.str(), "get_estimation\npoint 512.000000 384.500000\n");
  log::reset_for_testing();
}

// selective_remove_algo_data keeps only the given id in that source and format; faces under other
// formats are untouched.
TEST(DataRecord, SelectiveRemovalKeepsOneFaceObject) {
  const auto record = DataRecord::create_data_record(1u, 1u);
  std::vector<std::shared_ptr<AlgoProcessedData>> faces;
  for (std::uint32_t id : {1u, 2u, 3u}) {
    faces.push_back(AlgoProcessedData::create_algo_processed_data());
    record->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, id, faces.back());
  }
  record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 1, faces[0]);
  record->selective_remove_algo_data(0, ZV_IMAGE_FORMAT_Y8, 2);
  EXPECT_EQ(record->get_face_ids(0, ZV_IMAGE_FORMAT_Y8), std::vector<std::uint32_t>{2});
  EXPECT_EQ(record->get_algo_data(0, ZV_IMAGE_FORMAT_Y8).at(2), faces[1]);
  EXPECT_EQ(record->get_face_ids(0, ZV_IMAGE_FORMAT_BGR), std::vector<std::uint32_t>{1});

  // An absent face, source or format changes nothing and creates nothing.
  record->selective_remove_algo_data(0, ZV_IMAGE_FORMAT_Y8, 9);
  // A missing id changes nothing, and a missing source and format are not created, so reading them
  // still throws.
  record->selective_remove_algo_data(4, ZV_IMAGE_FORMAT_NV12, 1);
  EXPECT_EQ(record->get_face_ids(0, ZV_IMAGE_FORMAT_Y8), std::vector<std::uint32_t>{2});
  EXPECT_THROW(record->get_face_ids(4, ZV_IMAGE_FORMAT_NV12), ZvException);
}

// The full walk visits sources in ascending order below the record's source count of 3, then
// formats with BGR before Y8, then ids ascending, so source 3 is left out. The single-source form
// visits whatever that source holds, whatever the count.
TEST(DataRecord, ForEachFaceVisitsSourcesThenFormatsThenIds) {
  using Visit = std::tuple<std::uint32_t, ZvImageFormat_enum, std::uint32_t>;
  const auto record = DataRecord::create_data_record(3u, 1u);
  std::map<Visit, std::shared_ptr<AlgoProcessedData>> stored;
  // Added out of order; source 1 has none, source 3 is past the record's count.
  for (const Visit& at : {Visit{2, ZV_IMAGE_FORMAT_Y8, 5}, Visit{0, ZV_IMAGE_FORMAT_Y8, 3},
                          Visit{0, ZV_IMAGE_FORMAT_BGR, 7}, Visit{0, ZV_IMAGE_FORMAT_Y8, 1},
                          Visit{3, ZV_IMAGE_FORMAT_Y8, 0}}) {
    stored[at] = AlgoProcessedData::create_algo_processed_data();
    record->add_algo_data(std::get<0>(at), std::get<1>(at), std::get<2>(at), stored[at]);
  }

  std::vector<Visit> seen;
  // Checks that each visit hands over the very object stored under that key.
  const auto visit = [&](std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id, const auto& face) {
    seen.emplace_back(source, format, id);
    EXPECT_EQ(face, stored.at(seen.back()));
  };
  for_each_face(*record, visit);
  EXPECT_EQ(seen, (std::vector<Visit>{{0, ZV_IMAGE_FORMAT_BGR, 7},
                                      {0, ZV_IMAGE_FORMAT_Y8, 1},
                                      {0, ZV_IMAGE_FORMAT_Y8, 3},
                                      {2, ZV_IMAGE_FORMAT_Y8, 5}}));

  // One source alone, whatever the record's count says.
  const std::vector<std::pair<std::uint32_t, std::size_t>> counts = {{0, 3}, {1, 0}, {2, 1}, {3, 1}, {9, 0}};
  for (const auto& [source, expected] : counts) {
    seen.clear();
    for_each_face(*record, source, visit);
    EXPECT_EQ(seen.size(), expected) << "source " << source;
  }
}

// fn runs outside the record's lock on a snapshot of each format's faces:
// it may add faces, and one added to the format being walked waits for the
// next walk.
TEST(DataRecord, ForEachFaceLetsTheVisitorWriteTheRecord) {
  const auto record = DataRecord::create_data_record(1u, 1u);
  record->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, 4, AlgoProcessedData::create_algo_processed_data());
  std::vector<std::uint32_t> ids;
  for_each_face(*record, 0, [&](std::uint32_t source, ZvImageFormat_enum format, std::uint32_t id, const auto&) {
    ids.push_back(id);
    record->add_algo_data(source, format, id + 1, AlgoProcessedData::create_algo_processed_data());
  });
  // The face added during the walk, id 5, is not visited but is present afterwards.
  EXPECT_EQ(ids, std::vector<std::uint32_t>{4});
  EXPECT_EQ(record->get_face_ids(0, ZV_IMAGE_FORMAT_Y8), (std::vector<std::uint32_t>{4, 5}));
}

// Changes to the source after cloning, whether to estimations, faces or a face's own fields, do
// not reach the clone, so faces are copied rather than shared. The image data holds a separate
// pixel buffer with the same timestamp.
TEST(DataRecord, CloneIsIndependentOfItsSource) {
  const auto record = DataRecord::create_data_record(1u, 9u);
  record->set_image_data(0, ZV_IMAGE_FORMAT_Y8, GreyImage(5, 40.0));
  record->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, 1, AlgoProcessedData::create_algo_processed_data());
  record->set_estimation({1, 1}, 0);
  record->set_classification({{0.5, 0.5}}, 0);
  const auto clone = record->clone();

  record->set_estimation({2, 2}, 0);
  record->set_estimation({3, 3}, 1);
  record->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, 2, AlgoProcessedData::create_algo_processed_data());
  record->get_algo_data(0, ZV_IMAGE_FORMAT_Y8).at(1)->set_face_model_region(7);

  EXPECT_EQ(clone->get_record_id(), 9u);
  EXPECT_EQ(clone->get_estimation(0).x, 1);
  // The estimation for face 1 was set only on the source after cloning.
  EXPECT_THROW(clone->get_estimation(1), ZvException);
  EXPECT_EQ(clone->get_face_ids(0, ZV_IMAGE_FORMAT_Y8), std::vector<std::uint32_t>{1});
  EXPECT_EQ(clone->get_algo_data(0, ZV_IMAGE_FORMAT_Y8).at(1)->get_face_model_region(), 0u);
  EXPECT_NE(clone->get_image_data(0, ZV_IMAGE_FORMAT_Y8)->get_data(),
            record->get_image_data(0, ZV_IMAGE_FORMAT_Y8)->get_data());
  EXPECT_EQ(clone->get_image_data(0, ZV_IMAGE_FORMAT_Y8)->get_timestamp(), 40.0);
  EXPECT_EQ(clone->get_classification(0), (std::vector<std::vector<double>>{{0.5, 0.5}}));
}

// One task per source writes and reads the same record, as the parallel
// pipeline does; the thread sanitizer build checks the locking.
TEST(DataRecord, SourcesMayBeFilledFromSeveralThreads) {
  const auto record = DataRecord::create_data_record(4u, 1u);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::uint32_t source = 0; source < 4; ++source) {
    // Each thread writes only its own source while also reading formats and cloning the whole
    // record; any exception is counted instead of ending the thread.
    threads.emplace_back([&, source] {
      try {
        record->set_image_data(source, ZV_IMAGE_FORMAT_Y8, GreyImage(static_cast<std::uint8_t>(source)));
        for (std::uint32_t face = 0; face < 50; ++face) {
          record->add_algo_data(source, ZV_IMAGE_FORMAT_Y8, face, AlgoProcessedData::create_algo_processed_data());
          record->get_face_ids(source, ZV_IMAGE_FORMAT_Y8);
          record->get_image_data(source, ZV_IMAGE_FORMAT_Y8);
          record->get_supported_image_formats();
          record->clone();
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  for (std::uint32_t source = 0; source < 4; ++source) {
    // Each source holds all 50 faces its thread added.
    EXPECT_EQ(record->get_face_ids(source, ZV_IMAGE_FORMAT_Y8).size(), 50u);
  }
}

}  // namespace
}  // namespace zolvex
