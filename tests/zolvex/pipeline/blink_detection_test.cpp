/*
 * Tests the blink stages. BlinkDetectorDataActionImpl runs each eye crop through a network
 * assessor and stores one minus the open score as that eye's blink probability. BlinkValidator
 * throws ZV_STATUS_BLINK_DETECTED when the first face's probability is above a threshold that a
 * Subject<double> can change. Most detector tests use a FakeDLAssessor whose output is the mean
 * grey of its 8 x 8 input divided by 255, so each expected probability follows from the crop's
 * grey level. The helpers build records of uniform grey crops, read results back by face id, and
 * turn a validator's throw into its message; tests needing built network files skip when those
 * files are absent.
 */
#include "zolvex/pipeline/blink_detection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "eye_crops.h"
#include "fake_dl_assessor.h"
#include "zolvex/core/exception.h"
#include "zolvex/pipeline/pipeline.h"

using namespace zolvex;
using namespace zolvex::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Input feature name the detector must find. The lambda reads its pixels by this key, and the
// feature tests change it to show that a wrong name is refused.
constexpr const char* kEye = "eye_left_img_square";

// Open score = mean grey / 255, like the stand-in network.
std::shared_ptr<FakeDLAssessor> mean_network(std::vector<FakeFeature> features = {
                                                 {kEye, {1, 8, 8, 1}, true}, {"open", {1, 1}, false}}) {
  return std::make_shared<FakeDLAssessor>(features, [](const FakeDLAssessor::Values& in) {
    const auto& px = in.at(kEye);
    // The mean runs over all 64 values of the 8 x 8 single-channel input, so a uniform crop of
    // grey g gives an open score of g / 255; for example, 51 gives 0.2.
    float mean = std::accumulate(px.begin(), px.end(), 0.f) / static_cast<float>(px.size());
    return FakeDLAssessor::Values{{"open", {mean / 255.f}}};
  });
}

// Adds one face per pair, holding uniform left and right crops of those greys, with face ids
// counting up from 3.
std::shared_ptr<DataRecord> record_with(const std::vector<std::pair<int, int>>& faceGreys,
                                        ZvImageFormat_enum format = ZV_IMAGE_FORMAT_Y8, uint32_t source = 0) {
  // source + 1 makes sure index source exists. 7 is the record id that the dump test expects in
  // its first column.
  auto record = DataRecord::create_data_record(source + 1, 7);
  uint32_t id = 3;
  for (auto [left, right] : faceGreys) {
    record->add_algo_data(source, format, id++, face_with_crops(grey_crop(left, format), grey_crop(right, format)));
  }
  return record;
}

// at() throws when the face id is absent, so a missing face fails the test instead of reading
// another face.
float blink(const std::shared_ptr<DataRecord>& r, uint32_t face, EyeSide_enum side, uint32_t source = 0,
            ZvImageFormat_enum format = ZV_IMAGE_FORMAT_Y8) {
  return r->get_algo_data(source, format).at(face)->get_eye_blink_probability(side);
}

TEST(BlinkDetector, StoresOneMinusTheOpenScorePerEyeAndFace) {
  auto detector = std::make_shared<BlinkDetectorDataActionImpl>(mean_network());
  // Greys 51, 102, 153 and 204 give open scores 0.2, 0.4, 0.6 and 0.8, and so blink probabilities
  // 0.8, 0.6, 0.4 and 0.2 for faces 3 and 4.
  auto record = record_with({{51, 102}, {153, 204}});
  detector->apply(record);
  EXPECT_NEAR(blink(record, 3, EYE_SIDE_LEFT), 0.8f, 1e-5);
  EXPECT_NEAR(blink(record, 3, EYE_SIDE_RIGHT), 0.6f, 1e-5);
  EXPECT_NEAR(blink(record, 4, EYE_SIDE_LEFT), 0.4f, 1e-5);
  EXPECT_NEAR(blink(record, 4, EYE_SIDE_RIGHT), 0.2f, 1e-5);
  EXPECT_EQ(detector->get_name(), "blink_detector");
}

TEST(BlinkDetector, BgrAndY8CropsFeedTheSameGreyImage) {
  auto fake = mean_network();
  auto detector = std::make_shared<BlinkDetectorDataActionImpl>(fake);
  cv::Mat grey(20, 30, CV_8UC1);
  // Random pixels make the equality below meaningful, since a uniform image would match under many
  // different grey reductions.
  cv::randu(grey, 0, 256);
  cv::Mat bgr;
  // The BGR copy has three equal channels, so a detector that reduces BGR to grey must hand the
  // network exactly the Y8 input.
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);

  auto record = DataRecord::create_data_record(1);
  record->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, 0,
                        face_with_crops(make_crop(grey, ZV_IMAGE_FORMAT_Y8), make_crop(grey, ZV_IMAGE_FORMAT_Y8)));
  detector->apply(record);
  auto fromY8 = fake->last_inputs().at(kEye);

  auto record2 = DataRecord::create_data_record(1);
  record2->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 0,
                         face_with_crops(make_crop(bgr, ZV_IMAGE_FORMAT_BGR), make_crop(bgr, ZV_IMAGE_FORMAT_BGR)));
  detector->apply(record2);
  EXPECT_EQ(fake->last_inputs().at(kEye), fromY8);
  // 64 is 8 x 8 x 1: the 20 x 30 crop is resized to the network's input shape.
  EXPECT_EQ(fromY8.size(), 64u);
}

TEST(BlinkDetector, RefusesOtherImageFormats) {
  auto detector = std::make_shared<BlinkDetectorDataActionImpl>(mean_network());
  // The crops are tagged NV12, and the expected message names the format by its numeric enum
  // value.
  auto record = record_with({{10, 10}}, ZV_IMAGE_FORMAT_NV12);
  try {
    detector->apply(record);
    FAIL();
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_FAILURE);
    EXPECT_STREQ(e.what(), "Blink filter does not support this image format: 2");
  }
}

TEST(BlinkDetector, FaceWithoutEyeCropFails) {
  auto detector = std::make_shared<BlinkDetectorDataActionImpl>(mean_network());
  auto record = DataRecord::create_data_record(1);
  // Face data with no eye crops: apply must report INVALID_ARGUMENT rather than skip the face.
  record->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, 0, AlgoProcessedData::create_algo_processed_data());
  try {
    detector->apply(record);
    FAIL();
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
  }
}

// Each case breaks one rule the constructor checks. The input must be named kEye, have one channel
// and not be uint8. The output must be the only output, hold a single value, and not be int64.
TEST(BlinkDetector, RefusesNetworksWithTheWrongFeatures) {
  const FakeFeature eye{kEye, {1, 8, 8, 1}, true};
  const FakeFeature out{"open", {1, 1}, false};
  struct Case {
    const char* name;
    std::vector<FakeFeature> features;
  } cases[] = {
      {"eye input under another name", {{"eye_right_img_square", {1, 8, 8, 1}, true}, out}},
      {"three-channel eye input", {{kEye, {1, 8, 8, 3}, true}, out}},
      {"uint8 eye input", {{kEye, {1, 8, 8, 1}, true, ZV_DTYPE_UINT8}, out}},
      {"output of two values", {eye, {"open", {1, 2}, false}}},
      {"int64 output", {eye, {"open", {1, 1}, false, ZV_DTYPE_INT64}}},
      {"two outputs", {eye, out, {"closed", {1, 1}, false}}},
  };
  for (const auto& c : cases) {
    try {
      // Construction alone must throw, so the features are checked before any record is seen.
      BlinkDetectorDataActionImpl detector(std::make_shared<FakeDLAssessor>(c.features));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ZvException& e) {
      EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT) << c.name;
    }
  }
  try {
    // The type is refused even though the path names no model.
    BlinkDetectorDataAction::create_blink_detector(ZV_ASSESSOR_OPENVINO, "unused");
    FAIL();
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(e.what(), "Assesor type is not supported : 2");
  }
}

// Builds faces that already carry blink probabilities, with ids from 1, so validator tests need no
// detector.
std::shared_ptr<DataRecord> probabilities(const std::vector<std::pair<float, float>>& faces) {
  auto record = DataRecord::create_data_record(1);
  uint32_t id = 1;
  for (auto [p0, p1] : faces) {
    auto face = AlgoProcessedData::create_algo_processed_data();
    face->set_eye_blink_probability(EYE_SIDE_LEFT, p0);
    face->set_eye_blink_probability(EYE_SIDE_RIGHT, p1);
    record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, id++, face);
  }
  return record;
}

// Empty text: the frame passes.
std::string verdict(BlinkValidator& validator, const std::shared_ptr<DataRecord>& record) {
  // Any other exception type escapes and fails the test. A ZvException must carry
  // ZV_STATUS_BLINK_DETECTED.
  try {
    validator.apply(record);
    return "";
  } catch (const ZvException& e) {
    EXPECT_EQ(e.status(), ZV_STATUS_BLINK_DETECTED);
    return e.what();
  }
}

TEST(BlinkValidator, ChecksTheFirstFaceAgainstTheThreshold) {
  // With no subject, the cases below show a threshold of 0.5.
  auto validator = BlinkValidator::create_blink_validator(nullptr);
  struct Case {
    std::vector<std::pair<float, float>> faces;
    std::string expected;
  } cases[] = {
      {{{0.5f, 0.2f}}, ""},
      {{{0.51f, 0.2f}}, "Detected a blink in left eye.Proceeding to next frame."},
      {{{0.2f, 0.9f}}, "Detected a blink in right eye.Proceeding to next frame."},
      {{{0.2f, 0.2f}, {1.0f, 1.0f}}, ""},
      {{}, ""},
  };
  // 0.5 passes and 0.51 fails, so a blink is a probability strictly above the threshold. The
  // second face's 1.0 values are ignored, and a record with no faces passes.
  for (const auto& c : cases) EXPECT_EQ(verdict(*validator, probabilities(c.faces)), c.expected);
}

TEST(BlinkValidator, FollowsTheThresholdSubject) {
  auto subject = std::make_shared<Subject<double>>();
  auto validator = BlinkValidator::create_blink_validator(subject);
  // Creating the validator subscribes it, so the subject counts one observer.
  EXPECT_EQ(subject->observer_count(), 1u);
  // No set_state yet, so the threshold is still 0.5 and 0.7 counts as a blink.
  EXPECT_NE(verdict(*validator, probabilities({{0.7f, 0.7f}})), "");
  subject->set_state(0.8);
  EXPECT_EQ(verdict(*validator, probabilities({{0.7f, 0.7f}})), "");
  // With threshold 0.8, 0.7 passes, while 0.81 on the right eye alone is caught.
  EXPECT_NE(verdict(*validator, probabilities({{0.7f, 0.81f}})), "");

  // Once unsubscribed, the later set_state(0.1) no longer reaches the validator, which keeps 0.8,
  // so 0.7 still passes.
  std::dynamic_pointer_cast<Observer>(validator)->unsubscribe();
  EXPECT_EQ(subject->observer_count(), 0u);
  subject->set_state(0.1);
  EXPECT_EQ(verdict(*validator, probabilities({{0.7f, 0.7f}})), "");
}

TEST(BlinkValidator, DoesNotKeepItsSubjectAlive) {
  std::weak_ptr<Subject<double>> weak;
  {
    auto subject = std::make_shared<Subject<double>>();
    weak = subject;
    auto validator = BlinkValidator::create_blink_validator(subject);
  }
  // Subject and validator leave scope together. Expiry shows that no ownership cycle between them
  // keeps the subject alive.
  EXPECT_TRUE(weak.expired());
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // A missing file opens as a failed stream, so this returns an empty vector and the size
  // assertions fail.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BlinkStages, DumpOneLinePerRecord) {
  // The process id keeps concurrent test runs from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("blink_dump_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto detector = std::make_shared<BlinkDetectorDataActionImpl>(mean_network());
  auto validator = BlinkValidator::create_blink_validator(nullptr);
  auto record = record_with({{51, 102}});
  detector->apply(record);
  // Two dumps of the same record append two rows under one header, hence three lines in each file.
  for (int i = 0; i < 2; ++i) {
    detector->dump(record, ZV_DEBUG_LEVEL_CSV, dir.string());
    validator->dump(record, ZV_DEBUG_LEVEL_CSV, dir.string());
  }
  auto d = lines_of(dir / "blink_detector.csv");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], "record_id,source_id,format,face_id,l_eye_probability,r_eye_probability,");
  // Record 7, source 0, the format's numeric value, face 3, then 0.8 and 0.6 from greys 51 and
  // 102. Each row ends with a comma.
  EXPECT_EQ(d[1], "7,0,1,3,0.8,0.6,");
  EXPECT_EQ(d[2], d[1]);
  auto v = lines_of(dir / "blink_validator.csv");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], "record_id,source_id,format,face_id,probability_threshold,");
  // 0.5 is the threshold of a validator made without a subject.
  EXPECT_EQ(v[1], "7,0,1,3,0.5,");
  fs::remove_all(dir);
}

// NETWORK_TEST_MODEL_DIR comes from the build. The tests below skip when the model file is absent.
std::string model_path(const char* name) { return std::string(NETWORK_TEST_MODEL_DIR) + "/" + name; }

TEST(BlinkDetectorModel, FormulaNetworkGivesTheGreyLevel) {
  const std::string path = model_path("blink_formula");
  if (!fs::exists(path)) GTEST_SKIP() << "formula network not built: " << path;
  auto detector = BlinkDetectorDataAction::create_blink_detector(ZV_ASSESSOR_TFLITE, path);
  // BGR crops of 51 and 200 must match the mean formula: 1 − 51/255 = 0.8 and 1 − 200/255 ≈ 0.216.
  auto record = record_with({{51, 200}}, ZV_IMAGE_FORMAT_BGR);
  detector->apply(record);
  EXPECT_NEAR(blink(record, 3, EYE_SIDE_LEFT, 0, ZV_IMAGE_FORMAT_BGR), 0.8f, 1e-4);
  EXPECT_NEAR(blink(record, 3, EYE_SIDE_RIGHT, 0, ZV_IMAGE_FORMAT_BGR), 1.f - 200.f / 255.f, 1e-4);
}

TEST(BlinkDetectorModel, ThreeSourcesInParallelKeepTheirOwnResults) {
  const std::string path = model_path("blink_formula");
  if (!fs::exists(path)) GTEST_SKIP() << "formula network not built: " << path;
  // Each source's face must keep its own result while the parallel pipeline handles all three
  // together; twenty rounds give a mix-up more chances to show.
  auto pipeline = Pipeline::create_parallel_pipeline(
      {BlinkDetectorDataAction::create_blink_detector(ZV_ASSESSOR_TFLITE, path)});
  // Row s holds source s's left and right greys. 0 and 255 give the extremes, blink 1 and 0.
  const int greys[3][2] = {{51, 102}, {153, 204}, {0, 255}};
  for (int round = 0; round < 20; ++round) {
    auto record = DataRecord::create_data_record(3, static_cast<uint64_t>(round));
    for (uint32_t s = 0; s < 3; ++s) {
      record->add_algo_data(s, ZV_IMAGE_FORMAT_Y8, 0,
                            face_with_crops(grey_crop(greys[s][0]), grey_crop(greys[s][1])));
    }
    pipeline->apply(record);
    for (uint32_t s = 0; s < 3; ++s) {
      for (EyeSide_enum side : {EYE_SIDE_LEFT, EYE_SIDE_RIGHT}) {
        // side is used directly as the column index into greys.
        ASSERT_NEAR(blink(record, 0, side, s), 1.f - greys[s][side] / 255.f, 1e-4) << "source " << s;
      }
    }
  }
}

// The shipped network on drawn eyes: an open eye shows an iris between
// white, a shut one skin, a lash line and the same brow.
TEST(BlinkDetectorModel, TheShippedNetworkSeesWhetherTheIrisShows) {
  const std::string path = std::string(ZOLVEX_ASSET_DIR) + "/blink_detector_model";
  if (!fs::exists(path)) GTEST_SKIP() << "network not built: " << path;
  auto detector = BlinkDetectorDataAction::create_blink_detector(ZV_ASSESSOR_TFLITE, path);
  const cv::Scalar skin(120, 140, 175);
  // Draws a 48 x 48 BGR eye. openness scales the opening's vertical radius from 7 px, look moves
  // the iris sideways, and openness 0 draws only a lash arc.
  auto eye = [&](float openness, int look) {
    cv::Mat m(48, 48, CV_8UC3, skin);
    const cv::Point centre(24, 24);
    if (openness > 0) {
      cv::Mat opening = cv::Mat::zeros(m.size(), CV_8U);
      // The opening is drawn as a mask, and only its pixels are replaced by the white with the
      // iris.
      cv::ellipse(opening, centre, {15, static_cast<int>(7 * openness)}, 0, 0, 360, 255, cv::FILLED);
      cv::Mat inside(m.size(), CV_8UC3, cv::Scalar::all(225));
      cv::circle(inside, {24 + look, 24}, 8, cv::Scalar(60, 80, 90), cv::FILLED, cv::LINE_AA);
      inside.copyTo(m, opening);
    } else {
      cv::ellipse(m, centre, {15, 3}, 0, 0, 180, skin * 0.6, 1, cv::LINE_AA);  // lash line
    }
    cv::line(m, {8, 6}, {40, 6}, skin * 0.5, 3);  // brow
    return make_crop(m, ZV_IMAGE_FORMAT_BGR);
  };
  const struct {
    float openness;
    int look;
    bool blink;
  } kCases[] = {{1.f, 0, false}, {1.f, -5, false}, {1.f, 5, false}, {0.8f, 0, false}, {0.f, 0, true}};
  for (const auto& c : kCases) {
    auto record = DataRecord::create_data_record(1, 0);
    record->add_algo_data(0, ZV_IMAGE_FORMAT_BGR, 0, face_with_crops(eye(c.openness, c.look), eye(c.openness, c.look)));
    detector->apply(record);
    // Both crops are the same drawing, so the left eye stands for both.
    const float p = blink(record, 0, EYE_SIDE_LEFT, 0, ZV_IMAGE_FORMAT_BGR);
    EXPECT_EQ(p > 0.5f, c.blink) << "openness " << c.openness << ", look " << c.look << ": " << p;
  }
  auto plain = DataRecord::create_data_record(1, 0);
  // Plain black and plain grey crops show no iris, so both must read as shut.
  plain->add_algo_data(0, ZV_IMAGE_FORMAT_Y8, 0, face_with_crops(grey_crop(0), grey_crop(200)));
  detector->apply(plain);
  EXPECT_GT(blink(plain, 0, EYE_SIDE_LEFT), 0.9f) << "black";
  EXPECT_GT(blink(plain, 0, EYE_SIDE_RIGHT), 0.9f) << "plain grey";
}

}  // namespace
