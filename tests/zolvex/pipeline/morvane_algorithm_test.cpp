// The landmark-detector adapter against the scripted detector: configuration
// record, construction, every detector failure, map shapes, ids and
// concurrency; and once against the real detector with the shipped resource.

#include "zolvex/pipeline/morvane_algorithm.h"

#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_control.h"
#include "compat/zld/zld_fake.h"
#include "support/tempDir.h"
#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"
#include "zolvex/core/exception.h"

namespace zolvex {
namespace {

namespace fake = zld::fake;

// Tests the adapter that drives the facial landmark detector through its C-style calls, mostly
// against a scripted fake. The fake records every call, can fail a named function, and is told
// which faces and point counts to report. ResourceDir writes the encrypted JSON the adapter reads,
// and init_zld_config turns it into an 80-byte record that tests inspect by offset and compare
// with the copy the fake received. Later tests cover warm-up, each detector failure, which faces
// reach the maps, how 64-bit ids are keyed, and thread interleaving. default_json supplies the
// seven keys, each of which must be present.
nlohmann::json default_json() {
  return {{"use_zolvex_landmarks", true},     {"video_mode", true},
          {"exp_face_detection_delta_ms", 100}, {"exp_tracking_delta_ms", 33.5},
          {"exp_detection_confidence_face", -0.25}, {"exp_detection_confidence_landmarks", 0.5},
          {"exp_face_iou_threshold", 0.3}};
}

// A resource folder with an encrypted "morvane_config".
class ResourceDir {
 public:
  // The text is encrypted with the resource key; taking raw text lets tests write broken JSON or
  // text encrypted with a different key.
  explicit ResourceDir(const std::string& text) : dir_("morvane") {
    dir_.Write("morvane_config", encryption::encrypt_string(text, std::string(encryption::keys::kResource), 1));
  }
  // The JSON is serialised and handed to the text constructor.
  explicit ResourceDir(const nlohmann::json& json = default_json()) : ResourceDir(json.dump()) {}
  // The path is the temporary folder; max_faces defaults to 1.
  MorvaneConfig config(uint32_t max_faces = 1) const { return {dir_.path().string(), max_faces}; }

 private:
  tarsin::testing::TempDir dir_;
};

// zv separates a ZvException from any other std::exception, which leaves status at SUCCESS. A call
// that throws nothing gives the defaults: zv false, SUCCESS and an empty message.
struct Thrown {
  bool zv = false;
  ZvStatus_enum status = ZV_STATUS_SUCCESS;
  std::string message;
};

Thrown thrown_by(const std::function<void()>& call) {
  try {
    call();
  } catch (const ZvException& e) {
    return {true, e.status(), e.what()};
  } catch (const std::exception& e) {
    return {false, ZV_STATUS_SUCCESS, e.what()};
  }
  return {};
}

// Counts the entries with this name in the fake's call log, which covers calls made since it was
// last cleared.
std::size_t count_calls(const std::string& name) {
  std::size_t n = 0;
  for (const std::string& c : fake::call_names()) n += c == name;
  return n;
}

// Three bytes per pixel, each 40; width is widened to size_t before the multiply.
std::vector<unsigned char> frame(int width = 8, int height = 6) {
  return std::vector<unsigned char>(static_cast<std::size_t>(width) * height * 3, 40);
}

class MorvaneAlgorithmTest : public ::testing::Test {
 protected:
  // Declared before resources_, so the fake scope is built first and torn down last.
  fake::FakeScope scope_;
  ResourceDir resources_;
};

// memcpy from a byte offset reads a field by position alone, with no alignment requirement on the
// offset.
template <typename T>
T field_at(const ZolvexLandmarkDetectorConfig_s& c, std::size_t offset) {
  T value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&c) + offset, sizeof value);
  return value;
}

TEST(MorvaneConfigRecord, FillsEveryFieldAtItsOffset) {
  // video_mode is set opposite to use_zolvex_landmarks so the two flags cannot be confused: byte 8
  // follows video_mode, and the word at 60 follows use_zolvex_landmarks. The unrelated key must be
  // ignored.
  for (bool own_landmarks : {true, false}) {
    SCOPED_TRACE(own_landmarks);
    nlohmann::json json = default_json();
    json["use_zolvex_landmarks"] = own_landmarks;
    json["video_mode"] = !own_landmarks;
    json["unrelated"] = "ignored";
    const ResourceDir dir(json);
    const ZolvexLandmarkDetectorConfig_s c = init_zld_config(dir.config(3));

    // Layout: an 8-byte count, a flag, seven padding bytes, five doubles at 16 to 48, two 32-bit
    // words at 56 and 60, and 16 reserved bytes.
    static_assert(sizeof(ZolvexLandmarkDetectorConfig_s) == 80);
    // The 3 comes from config(3).
    EXPECT_EQ(field_at<uint64_t>(c, 0), 3u);
    EXPECT_EQ(field_at<uint8_t>(c, 8), own_landmarks ? 0 : 1);
    EXPECT_EQ(field_at<double>(c, 16), 100.0) << "integers are numbers too";
    EXPECT_EQ(field_at<double>(c, 24), 33.5);
    EXPECT_EQ(field_at<double>(c, 32), -0.25);
    EXPECT_EQ(field_at<double>(c, 40), 0.5);
    EXPECT_EQ(field_at<double>(c, 48), 0.3);
    EXPECT_EQ(field_at<uint32_t>(c, 56), 0u);
    EXPECT_EQ(field_at<uint32_t>(c, 60), own_landmarks ? 263u : 256u);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&c);
    // Padding and reserved bytes must be zero so that the byte comparison with the fake's copy in
    // a later test holds.
    for (std::size_t i : {9, 10, 11, 12, 13, 14, 15})
      EXPECT_EQ(bytes[i], 0) << "padding byte " << i;
    for (std::size_t i = 64; i < 80; ++i) EXPECT_EQ(bytes[i], 0) << "reserved byte " << i;
  }
}

TEST(MorvaneConfigRecord, MissingFileIsAnInvalidArgumentNamingThePath) {
  // The folder exists but holds no configuration file.
  const tarsin::testing::TempDir empty("morvane-empty");
  const std::string folder = empty.path().string();
  const Thrown t = thrown_by([&] { init_zld_config({folder, 1}); });
  EXPECT_TRUE(t.zv);
  EXPECT_EQ(t.status, ZV_STATUS_INVALID_ARGUMENT);
  // The message names the folder joined with "/morvane_config".
  EXPECT_EQ(t.message, "Missing configuration file in resource path : " + folder + "/morvane_config");
}

TEST(MorvaneConfigRecord, BadContentFailsWithTheJsonReadersException) {
  std::vector<std::pair<std::string, std::string>> cases;
  const nlohmann::json all_keys = default_json();
  // One case per missing key, then wrong types, truncated JSON and text encrypted with another
  // key.
  for (const auto& [key, value] : all_keys.items()) {
    nlohmann::json json = default_json();
    json.erase(key);
    cases.emplace_back("without " + key, json.dump());
  }
  auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json json = default_json();
    json[key] = std::move(value);
    return json.dump();
  };
  cases.emplace_back("flag as number", with("video_mode", 1));
  cases.emplace_back("number as boolean", with("exp_face_iou_threshold", true));
  cases.emplace_back("number as text", with("exp_tracking_delta_ms", "33"));
  cases.emplace_back("not JSON", "{\"video_mode\": tru");
  cases.emplace_back("not decrypted with the resource key",
                     encryption::encrypt_string(default_json().dump(), std::string(encryption::keys::kModelFile), 1));

  // One scope spans every case, so the final count covers all of them.
  fake::FakeScope scope;
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const ResourceDir dir(text);
    const Thrown t = thrown_by([&] { MorvaneAlgorithm algorithm(dir.config()); });
    // Each failure must reach the caller as the JSON reader's own exception, not wrapped as a
    // ZvException.
    EXPECT_FALSE(t.zv) << t.message;
    EXPECT_FALSE(t.message.empty());
  }
  // The configuration is read in full before the detector is created, so bad content never creates
  // one.
  EXPECT_EQ(count_calls("zld_create_facial_landmark_detector"), 0u);
}

TEST_F(MorvaneAlgorithmTest, CreatesWithTheRecordAndWarmsUpOnABlackFrame) {
  {
    // Construction creates one handle and then runs one frame through set_frame and process.
    MorvaneAlgorithm algorithm(resources_.config(2));
    EXPECT_EQ(fake::live_handles(), 1);
    const ZolvexLandmarkDetectorConfig_s expected = init_zld_config(resources_.config(2));
    const ZolvexLandmarkDetectorConfig_s got = fake::last_config();
    // A byte comparison of the two records, which relies on the zeroed padding checked above.
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0);
    EXPECT_EQ(fake::call_names(), (std::vector<std::string>{"zld_create_facial_landmark_detector", "zld_set_frame",
                                                            "zld_process_facial_landmarks"}));
  }
  // The handle is released when the algorithm leaves scope.
  EXPECT_EQ(fake::live_handles(), 0);
}

// Each detector call failing in turn gives its own message; construction
// failures leave no handle behind.
TEST_F(MorvaneAlgorithmTest, EveryDetectorFailureBecomesAZvException) {
  // The public entry point that each armed failure is expected to come out of.
  enum class Step { construct, landmarks, iris, start, reset };
  const struct {
    const char* function;
    Step step;
    const char* message;
  } kCases[] = {
      {"zld_create_facial_landmark_detector", Step::construct, "Face detector failed to create tracker."},
      {"zld_set_frame", Step::construct, "Face detector could not set frame."},
      {"zld_process_facial_landmarks", Step::construct, "Face detector could not process facial landmarks."},
      {"zld_set_frame", Step::landmarks, "Face detector could not set frame."},
      {"zld_process_facial_landmarks", Step::landmarks, "Face detector could not process facial landmarks."},
      {"zld_get_num_detected_faces", Step::landmarks, "Face detector could not extract number of faces."},
      {"zld_get_detected_faces_id", Step::landmarks, "Face detector could not extract face IDs."},
      {"zld_get_detected_faces_status", Step::landmarks, "Face detector could not extract face status."},
      {"zld_get_num_facial_landmarks", Step::landmarks, "Face detector could not extract landmarks size."},
      {"zld_get_facial_landmarks", Step::landmarks, "Face detector could not extract landmarks."},
      {"zld_get_num_detected_faces", Step::iris, "Face detector could not extract number of faces."},
      {"zld_get_detected_faces_id", Step::iris, "Face detector could not extract face IDs."},
      {"zld_get_detected_faces_status", Step::iris, "Face detector could not extract face status."},
      {"zld_get_num_iris_landmarks", Step::iris, "Face detector could not extract iris landmarks size."},
      {"zld_process_iris_landmarks", Step::iris, "Face detector could not process iris landmarks."},
      {"zld_get_iris_landmarks", Step::iris, "Face detector could not extract iris landmarks."},
      {"zld_start_tracking", Step::start, "Face detector could not start tracking."},
      {"zld_reset_tracking", Step::reset, "Face detector could not reset tracking."},
  };
  const std::vector<unsigned char> pixels = frame();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.function);
    // Failures are cleared each case so only one function fails; face 3 is NEW so the per-face
    // reads happen.
    fake::clear_failures();
    fake::set_faces({{3, ZLD_FACE_NEW}});
    Thrown t;
    if (c.step == Step::construct) {
      fake::fail(c.function);
      t = thrown_by([&] { MorvaneAlgorithm algorithm(resources_.config()); });
    } else {
      MorvaneAlgorithm algorithm(resources_.config());
      // Iris cases first process a frame successfully, so the armed failure is hit inside
      // calc_iris_landmarks rather than calc_landmarks.
      if (c.step == Step::iris) algorithm.calc_landmarks(pixels.data(), 8, 6);
      // The failure is armed after construction, so the construction calls succeed.
      fake::fail(c.function);
      t = thrown_by([&] {
        switch (c.step) {
          case Step::landmarks: algorithm.calc_landmarks(pixels.data(), 8, 6); break;
          case Step::iris: algorithm.calc_iris_landmarks(); break;
          case Step::start: algorithm.start_tracking(3); break;
          default: algorithm.reset_tracking(); break;
        }
      });
    }
    EXPECT_TRUE(t.zv);
    EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
    EXPECT_EQ(t.message, c.message);
    // Checked after the else branch's algorithm has been destroyed, so failed construction and
    // normal teardown must both leave no handle.
    EXPECT_EQ(fake::live_handles(), 0);
  }
}

// With no face at all tracking is reset once; when every face is only lost, NO_FACE is reported
// without a reset.
TEST_F(MorvaneAlgorithmTest, NoFaceResetsTracksButFacesBeingLetGoDoNot) {
  MorvaneAlgorithm algorithm(resources_.config());
  const std::vector<unsigned char> pixels = frame();
  const struct {
    const char* name;
    std::vector<fake::Face> faces;
    std::size_t resets;
  } kCases[] = {{"no face", {}, 1},
                {"every face lost", {{4, ZLD_FACE_LOST}, {5, ZLD_FACE_LOST}}, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake::set_faces(c.faces);
    // The call log is cleared so the reset count covers this frame alone.
    fake::clear_calls();
    const Thrown t = thrown_by([&] { algorithm.calc_landmarks(pixels.data(), 8, 6); });
    EXPECT_TRUE(t.zv);
    EXPECT_EQ(t.status, ZV_STATUS_NO_FACE);
    EXPECT_EQ(t.message, "Face detector could not find a face.");
    EXPECT_EQ(count_calls("zld_reset_tracking"), c.resets);
    // After either case the iris map is empty and no error is raised.
    EXPECT_TRUE(algorithm.calc_iris_landmarks().empty()) << "no usable face is not an error for irises";
  }
}

TEST_F(MorvaneAlgorithmTest, MapsHoldEveryUsableFaceWithItsPoints) {
  MorvaneAlgorithm algorithm(resources_.config(3));
  // The lost face 7 must be left out; 3 (new) and 9 (tracked) go in.
  fake::set_faces({{3, ZLD_FACE_NEW}, {7, ZLD_FACE_LOST}, {9, ZLD_FACE_TRACKED}});
  const std::vector<unsigned char> pixels = frame(12, 10);
  // Two landmark counts show the maps follow the count the detector reports; every iris list has 5
  // points.
  for (uint64_t m : {468u, 182u}) {
    SCOPED_TRACE(m);
    fake::set_counts(m, 5);
    fake::clear_calls();
    const FacialLandmarksMap landmarks = algorithm.calc_landmarks(pixels.data(), 12, 10);
    ASSERT_EQ(landmarks.size(), 2u);
    for (uint64_t id : {3u, 9u}) {
      ASSERT_EQ(landmarks.count(id), 1u);
      EXPECT_EQ(landmarks.at(id), fake::expected_landmarks(id, m));
    }
    const IrisLandmarksMap iris = algorithm.calc_iris_landmarks();
    ASSERT_EQ(iris.size(), 2u);
    for (unsigned int id : {3u, 9u}) {
      ASSERT_EQ(iris.count(id), 1u);
      EXPECT_EQ(iris.at(id).first, fake::expected_iris(id, 0, 5));
      EXPECT_EQ(iris.at(id).second, fake::expected_iris(id, 1, 5));
    }
    // Not one detector call may name the lost face.
    for (const fake::Call& call : fake::calls())
      EXPECT_NE(call.face_id, 7u) << call.function << " asked about a lost face";
  }
}

TEST_F(MorvaneAlgorithmTest, IdsKeepTheirFullWidthInTheDetectorAndLowBitsAsIrisKeys) {
  MorvaneAlgorithm algorithm(resources_.config());
  // wide is 2^33 + 5, whose low 32 bits are 5; high_bit is 2^31 + 2, which fits unsigned int
  // unchanged as 2147483650.
  const uint64_t wide = (uint64_t{1} << 33) + 5;
  const uint64_t high_bit = (uint64_t{1} << 31) + 2;
  fake::set_faces({{wide, ZLD_FACE_NEW}, {high_bit, ZLD_FACE_TRACKED}});
  const std::vector<unsigned char> pixels = frame();
  const FacialLandmarksMap landmarks = algorithm.calc_landmarks(pixels.data(), 8, 6);
  EXPECT_EQ(landmarks.count(wide), 1u);
  EXPECT_EQ(landmarks.count(high_bit), 1u);

  fake::clear_calls();
  const IrisLandmarksMap iris = algorithm.calc_iris_landmarks();
  // Iris keys are the ids narrowed to unsigned int.
  EXPECT_EQ(iris.count(5u), 1u);
  EXPECT_EQ(iris.count(static_cast<unsigned int>(high_bit)), 1u);
  std::set<uint64_t> asked;
  for (const fake::Call& call : fake::calls())
    if (call.function == "zld_process_iris_landmarks" || call.function == "zld_get_iris_landmarks")
      asked.insert(call.face_id);
  // The detector is still asked with the full 64-bit ids.
  EXPECT_EQ(asked, (std::set<uint64_t>{wide, high_bit}));

  // Two faces whose ids share the low 32 bits would share a key.
  fake::set_faces({{5, ZLD_FACE_NEW}, {wide, ZLD_FACE_NEW}});
  algorithm.calc_landmarks(pixels.data(), 8, 6);
  // Ids 5 and wide both narrow to key 5, so calc_iris_landmarks fails with FAILURE.
  const Thrown t = thrown_by([&] { algorithm.calc_iris_landmarks(); });
  EXPECT_TRUE(t.zv);
  EXPECT_EQ(t.status, ZV_STATUS_FAILURE);
}

TEST_F(MorvaneAlgorithmTest, ForwardsTrackingCommands) {
  MorvaneAlgorithm algorithm(resources_.config());
  fake::clear_calls();
  algorithm.start_tracking(42);
  algorithm.reset_tracking();
  const std::vector<fake::Call> calls = fake::calls();
  // Exactly two calls, with id 42 passed on unchanged.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "zld_start_tracking");
  EXPECT_EQ(calls[0].face_id, 42u);
  EXPECT_EQ(calls[1].function, "zld_reset_tracking");
}

TEST_F(MorvaneAlgorithmTest, TrackingCommandsNeverInterleaveWithAFrame) {
  MorvaneAlgorithm algorithm(resources_.config());
  fake::set_faces({{3, ZLD_FACE_TRACKED}});
  const std::vector<unsigned char> pixels = frame();
  fake::clear_calls();
  // 200 frames with iris reads race against 200 start and reset pairs on another thread.
  std::thread frames([&] {
    for (int i = 0; i < 200; ++i) {
      algorithm.calc_landmarks(pixels.data(), 8, 6);
      algorithm.calc_iris_landmarks();
    }
  });
  std::thread commands([&] {
    for (int i = 0; i < 200; ++i) {
      algorithm.start_tracking(3);
      algorithm.reset_tracking();
    }
  });
  frames.join();
  commands.join();
  // The fake saw no two calls running at once.
  EXPECT_EQ(fake::overlapping_calls(), 0);
  // Each frame's calls stay together: nothing comes between set_frame and its last read.
  const std::vector<std::string> names = fake::call_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only the frames thread issues set_frame; matches too near the end for a full window of seven
    // calls are skipped.
    if (names[i] != "zld_set_frame" || i + 6 >= names.size()) continue;
    const std::vector<std::string> expected = {"zld_set_frame", "zld_process_facial_landmarks",
                                               "zld_get_num_detected_faces", "zld_get_detected_faces_id",
                                               "zld_get_detected_faces_status", "zld_get_num_facial_landmarks",
                                               "zld_get_facial_landmarks"};
    EXPECT_EQ(std::vector<std::string>(names.begin() + i, names.begin() + i + 7), expected);
  }
}

// The shipped resource with the real detector on the test photograph.
TEST(MorvaneAlgorithmReal, FindsTheFaceInThePhotographWithTheShippedConfiguration) {
  // Skips with the backend's reason when the real library is absent.
  if (!zld::real_backend_available()) GTEST_SKIP() << zld::real_backend_missing();
  cv::Mat bgr = cv::imread(LANDMARK_TEST_DATA "/astronaut_face.jpg", cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  cv::Mat rgb;
  // The photograph is loaded as BGR and the detector is fed RGB.
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);

  const MorvaneConfig config{ZOLVEX_ASSET_DIR, 1};
  const ZolvexLandmarkDetectorConfig_s record = init_zld_config(config);
  // The shipped configuration turns video mode on and gives flags 263.
  EXPECT_TRUE(record.video_mode);
  EXPECT_EQ(record.landmark_flags, 263u);

  MorvaneAlgorithm algorithm(config);
  const FacialLandmarksMap landmarks = algorithm.calc_landmarks(rgb.data, rgb.cols, rgb.rows);
  ASSERT_EQ(landmarks.size(), 1u);
  // Two values per landmark.
  EXPECT_EQ(landmarks.begin()->second.size(), 2u * ZLD_NUM_FACIAL_LANDMARKS);
  const IrisLandmarksMap iris = algorithm.calc_iris_landmarks();
  ASSERT_EQ(iris.size(), 1u);
  // The iris key is the landmark map's id narrowed to unsigned int.
  EXPECT_EQ(iris.begin()->first, static_cast<unsigned int>(landmarks.begin()->first));
  EXPECT_EQ(iris.begin()->second.first.size(), 2u * ZLD_NUM_IRIS_LANDMARKS);

  // After a reset, an all-black frame of the same size must report NO_FACE.
  algorithm.reset_tracking();
  const cv::Mat black(rgb.size(), CV_8UC3, cv::Scalar::all(0));
  const Thrown t = thrown_by([&] { algorithm.calc_landmarks(black.data, black.cols, black.rows); });
  EXPECT_EQ(t.status, ZV_STATUS_NO_FACE);
}

}  // namespace
}  // namespace zolvex
