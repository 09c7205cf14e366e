// The flat inference-application functions in-process, over an application
// of the test's making: the refusal of every bad handle and pointer, and the
// functions' own logic (camera names, the processed frame, the
// classification grid); and a real application whose playback camera goes
// away.

#include <zolvex/zv_api.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../calibration/calibrator_test_util.h"
#include "compat/capture/backend.h"
#include "flat_fixture.h"
#include "support/tempDir.h"
#include "zolvex/application/inference_application.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/image_data.h"

namespace zolvex {
namespace {

// Answers from its fields; counts nothing it is not asked to.
class FakeApplication : public InferenceApplication {
 public:
  // The fake opens no camera and keeps no state here, so every status the tests see comes from the
  // flat layer's checks or from the public fields below.
  void start(const ZvCameraConfig_struct*, const ZvInputConfig_struct*) override {}
  void stop() override {}
  // Answers `cell` whatever the record holds, so a test moves the classification grid's set cell
  // by assigning to `cell`.
  ZvPoint2i_struct get_estimation(std::shared_ptr<DataRecord>) override { return cell; }
  ZvPoint2d_struct get_estimation_cm(std::shared_ptr<DataRecord>) override { return {1.5, 2.5}; }
  bool is_calibrated() override { return true; }
  ZvPoint2i_struct get_next_point() override { return {10, 20}; }
  void start_calibration_point(const ZvPoint2i_struct&, std::uint32_t) override {}
  // Always reports the point as calibrated, with a user status of {1, 0}.
  bool is_point_calibrated(ZvPoint2i_struct, ZvUserStatus_struct& status) override {
    status = {1, 0};
    return true;
  }
  void reset_user_roi() override {}
  void reset_calibration() override {}
  // Returns `last` as it stands: an empty UserFrame until a test stores a status and a record in
  // it.
  UserFrame get_last_proccessed_frame() override { return last; }
  std::vector<std::string> get_camera_descriptions() override { return cameras; }
  void set_dump_mode(bool, ZvDebugConfig_struct) override {}
  // A non-success `failure` is thrown as a ZvException carrying that status;
  // AFailedEstimateIsWhatItsOutputAnswers expects the flat call to return that same status.
  UserFrame estimate() override {
    if (failure != ZV_STATUS_SUCCESS) throw ZvException("No frame from the camera", failure);
    return last;
  }
  void set_kalman_filter(double, double) override {}
  std::vector<double> get_distance_from_ground_truth(const ZvPoint2d_struct&) override { return {}; }

  // With the 3-row, 4-column grid the tests ask for, {2, 1} is expected at flat index 2 + 4 * 1 =
  // 6, so x counts columns and y counts rows.
  ZvPoint2i_struct cell{2, 1};
  // One name of 12 characters: zv_get_number_of_cameras answers 1, and a name buffer needs 13
  // bytes.
  std::vector<std::string> cameras{"Front Camera"};
  // The pair the tests fill: `.first` is the user status zv_get_user_status reads, and `.second`
  // is the record an estimate hands out.
  UserFrame last{};
  ZvStatus_enum failure = ZV_STATUS_SUCCESS;  // estimate's, when not 0

 protected:
  // Returns a zero point; no test here reaches it.
  ZvPoint2d_struct get_next_calibration_point(ZvPoint2i_struct) override { return {}; }
};

// A processed frame of w x h BGR pixels, all `value`, with a gaze estimate.
std::shared_ptr<DataRecord> frame(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  auto record = DataRecord::create_data_record(1, 0);
  // Three bytes per BGR pixel: frame(4, 2, 9) holds 4 * 2 * 3 = 24 bytes, the size of the buffer
  // in TheProcessedFrameIsCopiedOnlyWhenItFits.
  std::vector<std::uint8_t> pixels(w * h * 3u, value);
  const ZvImage_struct image{w, h, pixels.data(), ZV_IMAGE_FORMAT_BGR, 0};
  record->set_image_data(0, ZV_IMAGE_FORMAT_BGR,
                         ImageData::create_image(&image, {}, {}, false, false, ZV_DEVICE_ORIENTATION_NONE));
  // The record's own estimate (7, 8) is what zv_get_classification_estimation returns as the gaze,
  // not the fake's answer of (1.5, 2.5).
  record->set_estimation({7.0, 8.0}, 0);
  return record;
}

// Each test gets a live application handle over `fake` and a record handle over a 4 x 2 frame of
// 9s, both in the base fixture's context.
class FlatInference : public testing::FlatContextTest {
 protected:
  void SetUp() override {
    FlatContextTest::SetUp();
    // If the base setup failed fatally, no handles are made, so nothing is registered in a context
    // that may not exist.
    if (HasFatalFailure()) return;
    // The handle and `fake` share one object, so a test changes what the application answers by
    // writing fake's fields after SetUp.
    app = handle_of<ZvInferenceApplication_struct>(fake);
    rec = handle_of<ZvEstimatorData_struct>(frame(4, 2, 9));
  }

  // Held by shared_ptr because the handle registry and the test both refer to the same
  // application.
  std::shared_ptr<FakeApplication> fake = std::make_shared<FakeApplication>();
  ZvInferenceApplication_struct* app = nullptr;
  ZvEstimatorData_struct* rec = nullptr;
};

// Every inference-application function with null, released and other-kind
// handles: a status, never a read. Run under the sanitizers too.
TEST_F(FlatInference, RefusesBadHandlesAndPointers) {
  // A second handle over the same fake, released at once: the flat layer no longer knows it, while
  // `app` over the same object stays live.
  ZvInferenceApplication_struct* released = handle_of<ZvInferenceApplication_struct>(fake);
  ASSERT_EQ(zv_release_inference_application(ctx, released), ZV_STATUS_SUCCESS);
  ZvEstimatorData_struct* releasedRec = handle_of<ZvEstimatorData_struct>(frame(1, 1, 0));
  ASSERT_EQ(zv_release_output(ctx, releasedRec), ZV_STATUS_SUCCESS);

  // The arguments beside the handles are valid, so each refusal below can only come from the
  // handle under test.
  const ZvGazeTargetConfig_struct target{1920, 1080};
  const ZvCalibrationConfig_struct calibration{};
  const ZvInferenceConfig_struct config{0x00, nullptr, ZV_CALIBRATOR_POLYNOMIAL, &calibration, &target};
  const ZvCameraConfig_struct camera{};
  const ZvDebugConfig_struct debug{nullptr, ZV_DEBUG_LEVEL_NONE};
  ZvInferenceApplication_struct* created = nullptr;
  int32_t count = 0, width = 0, height = 0;
  char name[32] = {};
  std::uint8_t pixels[64] = {};
  ZvPoint2i_struct pi{};
  ZvPoint2d_struct pd{};
  ZvUserStatus_struct user{};
  bool flag = false;
  // 12 values, room for the 3 x 4 grid the classification rows ask for.
  double grid[12] = {};

  // One handle of each kind; each row takes from it only the handle under test.
  struct Handles {
    ZvContext_struct* c;
    ZvInferenceApplication_struct* a;
    ZvEstimatorData_struct* r;
  };
  struct Row {
    const char* call;
    std::function<ZvStatus_enum(const Handles&)> run;
  };
  // Each row passes the variant's handle in the position under test and live handles elsewhere;
  // the rows marked "(output)" or "(record)" keep `app` live and pass the bad record, so the
  // record check is tested on its own.
  const Row rows[] = {
      {"zv_create_inference_application",
       [&](const Handles& h) { return zv_create_inference_application(h.c, &config, &created); }},
      {"zv_start_inference_application",
       [&](const Handles& h) { return zv_start_inference_application(h.a, &camera, nullptr); }},
      {"zv_stop_inference_application", [&](const Handles& h) { return zv_stop_inference_application(h.a); }},
      {"zv_get_number_of_cameras", [&](const Handles& h) { return zv_get_number_of_cameras(h.a, &count); }},
      {"zv_get_camera_name", [&](const Handles& h) { return zv_get_camera_name(h.a, 0, name, sizeof name); }},
      {"zv_get_processed_frame",
       [&](const Handles& h) {
         return zv_get_processed_frame(h.a, 0, ZV_IMAGE_FORMAT_BGR, sizeof pixels, pixels, &width, &height);
       }},
      {"zv_get_next_point_to_calibrate", [&](const Handles& h) { return zv_get_next_point_to_calibrate(h.a, &pi); }},
      {"zv_start_inference_calibration_point",
       [&](const Handles& h) { return zv_start_inference_calibration_point(h.a, pi, 3); }},
      {"zv_is_point_calibrated", [&](const Handles& h) { return zv_is_point_calibrated(h.a, pi, &user, &flag); }},
      {"zv_is_estimator_calibrated", [&](const Handles& h) { return zv_is_estimator_calibrated(h.a, &flag); }},
      {"zv_reset_calibration", [&](const Handles& h) { return zv_reset_calibration(h.a); }},
      {"zv_reset_user_roi", [&](const Handles& h) { return zv_reset_user_roi(h.a); }},
      {"zv_inference_estimate", [&](const Handles& h) { return zv_inference_estimate(h.a, rec, &user); }},
      {"zv_inference_estimate (output)", [&](const Handles& h) { return zv_inference_estimate(app, h.r, &user); }},
      {"zv_get_screen_gaze_estimation",
       [&](const Handles& h) { return zv_get_screen_gaze_estimation(h.a, rec, &pi); }},
      {"zv_get_screen_gaze_estimation (record)",
       [&](const Handles& h) { return zv_get_screen_gaze_estimation(app, h.r, &pi); }},
      {"zv_get_screen_gaze_estimation_cm",
       [&](const Handles& h) { return zv_get_screen_gaze_estimation_cm(h.a, rec, &pd); }},
      {"zv_get_classification_estimation",
       [&](const Handles& h) { return zv_get_classification_estimation(h.a, 3, 4, grid, rec, &pd); }},
      {"zv_get_classification_estimation (record)",
       [&](const Handles& h) { return zv_get_classification_estimation(app, 3, 4, grid, h.r, &pd); }},
      {"zv_get_user_status", [&](const Handles& h) { return zv_get_user_status(h.a, &user); }},
      {"zv_set_kalman_filter", [&](const Handles& h) { return zv_set_kalman_filter(h.a, 1, 1); }},
      {"zv_set_application_debug_mode",
       [&](const Handles& h) { return zv_set_application_debug_mode(h.a, true, &debug); }},
      {"zv_release_inference_application",
       [&](const Handles& h) { return zv_release_inference_application(h.c, h.a); }},
  };
  // The "another kind" variant reinterprets the application as a context and as a record and the
  // record as an application, so a refusal there shows the layer checks each handle's kind, not
  // just that it is registered; no context is released in this test, so "released" passes null for
  // it.
  const std::pair<const char*, Handles> variants[] = {
      {"null", {nullptr, nullptr, nullptr}},
      {"released", {nullptr, released, releasedRec}},
      {"another kind",
       {reinterpret_cast<ZvContext_struct*>(app), reinterpret_cast<ZvInferenceApplication_struct*>(rec),
        reinterpret_cast<ZvEstimatorData_struct*>(app)}},
  };
  // 3 variants times 23 rows: 69 calls, each expected to answer ZV_STATUS_INVALID_ARGUMENT.
  for (const auto& [variant, handles] : variants) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.call) + " with " + variant + " handles");
      EXPECT_EQ(row.run(handles), ZV_STATUS_INVALID_ARGUMENT);
    }
  }
  // No create call under a bad context wrote a handle.
  EXPECT_EQ(created, nullptr);

  // Good handles with one null pointer each, paired with the error line that call must write.
  struct NullRow {
    std::function<ZvStatus_enum()> run;
    const char* text;
  };
  const NullRow nulls[] = {
      {[&] { return zv_create_inference_application(ctx, nullptr, &created); },
       "Can't create ZvEstimator with nullptr pointers"},
      {[&] { return zv_start_inference_application(app, nullptr, nullptr); },
       "Estimator call Failed. One of the pointers is nullptr"},
      {[&] { return zv_get_camera_name(app, 0, nullptr, 8); }, "Estimator call Failed. One of the pointers is nullptr"},
      {[&] { return zv_get_processed_frame(app, 0, ZV_IMAGE_FORMAT_BGR, 8, pixels, &width, nullptr); },
       "Estimator call Failed. One of the pointers is nullptr"},
      {[&] { return zv_is_point_calibrated(app, pi, &user, nullptr); },
       "Estimator call Failed. One of the pointers is nullptr"},
      {[&] { return zv_inference_estimate(app, rec, nullptr); },
       "inference estimation failed. One of the pointers is nullptr"},
      {[&] { return zv_get_classification_estimation(app, 3, 4, nullptr, rec, &pd); },
       "Getting classification failed. One of the pointers is nullptr"},
      {[&] { return zv_set_application_debug_mode(app, true, nullptr); }, "Estimator is NULL."},
      {[&] { return zv_release_inference_application(ctx, nullptr); },
       "Can't release classification estimator with nullptr pointers"},
  };
  for (const NullRow& row : nulls) {
    SCOPED_TRACE(row.text);
    // Cleared per row so has() sees only this call's line; rows that share a text come from
    // different functions, which the failure throttle keeps apart, so each line is written.
    log.clear();
    EXPECT_EQ(row.run(), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("error", row.text)) << log.text();
  }
}

TEST_F(FlatInference, CameraNamesAreCopiedWithTheirZeroOrNotAtAll) {
  int32_t count = 0;
  // The count is the size of the fake's `cameras`: 1.
  ASSERT_EQ(zv_get_number_of_cameras(app, &count), ZV_STATUS_SUCCESS);
  EXPECT_EQ(count, 1);
  const std::string name = "Front Camera";
  // 14 bytes of '#': 12 for the name, 1 for its terminator and 1 beyond it that must stay '#'.
  std::vector<char> buffer(name.size() + 2, '#');
  log.clear();
  // An index equal to the count is out of range.
  EXPECT_EQ(zv_get_camera_name(app, 1, buffer.data(), 64), ZV_STATUS_INVALID_ARGUMENT);  // index == count
  // 12 bytes holds the name but not its terminator, so the size is refused rather than a name
  // copied without its zero.
  EXPECT_EQ(zv_get_camera_name(app, 0, buffer.data(), static_cast<int32_t>(name.size())), ZV_STATUS_SIZE_MISMATCH);
  EXPECT_EQ(zv_get_camera_name(app, 0, buffer.data(), -1), ZV_STATUS_SIZE_MISMATCH);
  // None of the three refusals wrote into the buffer.
  EXPECT_EQ(buffer[0], '#');
  // has("error", "") matches any line that begins "error ", so these refusals wrote no error line
  // at all.
  EXPECT_FALSE(log.has("error", "")) << "refused without a line: " << log.text();
  // 13 = 12 + 1, the exact fit.
  ASSERT_EQ(zv_get_camera_name(app, 0, buffer.data(), static_cast<int32_t>(name.size() + 1)), ZV_STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer.data()), name);
  // Byte 13, just past the terminator, is untouched: the copy stopped at the zero.
  EXPECT_EQ(buffer[name.size() + 1], '#');
  EXPECT_TRUE(log.has("trace", "zv_get_number_of_cameras"));
}

TEST_F(FlatInference, TheProcessedFrameIsCopiedOnlyWhenItFits) {
  // 24 bytes of 0xEE, exactly 4 x 2 BGR pixels, so an unwritten byte is easy to spot.
  std::vector<std::uint8_t> buffer(4 * 2 * 3, 0xEE);
  int32_t width = -1, height = -1;
  // `last` is still empty, so there is no frame to copy.
  EXPECT_EQ(zv_get_processed_frame(app, 0, ZV_IMAGE_FORMAT_BGR, buffer.size(), buffer.data(), &width, &height),
            ZV_STATUS_FAILURE);  // no frame yet
  // The -1 left in width shows the failure wrote no size.
  EXPECT_EQ(width, -1);

  fake->last = {ZvUserStatus_struct{1, 1}, frame(4, 2, 9)};
  // One byte short: refused, yet width and height are set to 4 and 2, so the caller learns the
  // size it needs.
  EXPECT_EQ(zv_get_processed_frame(app, 0, ZV_IMAGE_FORMAT_BGR, buffer.size() - 1, buffer.data(), &width, &height),
            ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(width, 4);
  EXPECT_EQ(height, 2);
  // The refused copy wrote no pixel.
  EXPECT_EQ(buffer[0], 0xEE);
  // The record holds only BGR, so Y8 is refused even though 24 bytes would fit 8 one-byte pixels.
  EXPECT_EQ(zv_get_processed_frame(app, 0, ZV_IMAGE_FORMAT_Y8, buffer.size(), buffer.data(), &width, &height),
            ZV_STATUS_INVALID_ARGUMENT);  // a format the frame lacks
  ASSERT_EQ(zv_get_processed_frame(app, 0, ZV_IMAGE_FORMAT_BGR, buffer.size(), buffer.data(), &width, &height),
            ZV_STATUS_SUCCESS);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(buffer.size(), 9));

  ZvUserStatus_struct user{};
  // The user status is `last.first`, {1, 1}.
  ASSERT_EQ(zv_get_user_status(app, &user), ZV_STATUS_SUCCESS);
  EXPECT_EQ(user.present, 1);
  EXPECT_EQ(user.engaged, 1);
  // An estimate points the output at the application's frame.
  ZvEstimatorData_struct* out = nullptr;
  ASSERT_EQ(zv_create_output(ctx, nullptr, 1, &out), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_inference_estimate(app, out, &user), ZV_STATUS_SUCCESS);
  // The output's object is the very record in `last`, so an estimate points the output at the
  // frame rather than filling a record of its own.
  EXPECT_EQ(out->object, fake->last.second);
}

// A failed zv_inference_estimate leaves the output on its earlier frame: what
// reads that output answers the failure until an estimate succeeds.
TEST_F(FlatInference, AFailedEstimateIsWhatItsOutputAnswers) {
  ZvUserStatus_struct user{};
  // A frame must exist first so the output holds an earlier, readable record when the failure
  // comes.
  fake->last = {ZvUserStatus_struct{1, 1}, frame(4, 2, 9)};
  ASSERT_EQ(zv_inference_estimate(app, rec, &user), ZV_STATUS_SUCCESS);
  // From here the fake's estimate throws with ZV_STATUS_FAILURE.
  fake->failure = ZV_STATUS_FAILURE;
  EXPECT_EQ(zv_inference_estimate(app, rec, &user), ZV_STATUS_FAILURE);
  ZvPoint2i_struct cell{};
  ZvPoint2d_struct gaze{};
  std::vector<double> grid(12, -1.0);
  // zv_get_estimation takes no application, so the failure is kept with the output handle itself,
  // not asked of the fake again.
  EXPECT_EQ(zv_get_screen_gaze_estimation(app, rec, &cell), ZV_STATUS_FAILURE);
  EXPECT_EQ(zv_get_screen_gaze_estimation_cm(app, rec, &gaze), ZV_STATUS_FAILURE);
  EXPECT_EQ(zv_get_classification_estimation(app, 3, 4, grid.data(), rec, &gaze), ZV_STATUS_FAILURE);
  EXPECT_EQ(zv_get_estimation(rec, &gaze), ZV_STATUS_FAILURE);
  // A failed classification call leaves the caller's grid as it was.
  EXPECT_EQ(grid, std::vector<double>(12, -1.0));
  fake->failure = ZV_STATUS_SUCCESS;
  // One successful estimate clears the stored failure.
  ASSERT_EQ(zv_inference_estimate(app, rec, &user), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_get_screen_gaze_estimation(app, rec, &cell), ZV_STATUS_SUCCESS);
}

TEST_F(FlatInference, TheClassificationGridHasOneCellSet) {
  std::vector<double> grid(12, -1.0);
  ZvPoint2d_struct gaze{};
  ASSERT_EQ(zv_get_classification_estimation(app, 3, 4, grid.data(), rec, &gaze), ZV_STATUS_SUCCESS);
  // Only index 6 (= 2 + 4 * 1 for cell {2, 1}) is 1, every other cell 0; the trailing `<< i` names
  // the failing index.
  for (std::size_t i = 0; i < grid.size(); ++i) EXPECT_EQ(grid[i], i == 6 ? 1.0 : 0.0) << i;  // 2 + 4 * 1
  EXPECT_EQ(gaze.x, 7.0);
  EXPECT_EQ(gaze.y, 8.0);
  // The gaze out-pointer may be null; the grid is still written.
  ASSERT_EQ(zv_get_classification_estimation(app, 3, 4, grid.data(), rec, nullptr), ZV_STATUS_SUCCESS);

  // A cell outside the caller's grid, or no grid at all: nothing written.
  std::vector<double> untouched(12, -1.0);
  // {4, 0} is past the 4 columns, {0, 3} past the 3 rows, {-1, 0} before the first column.
  for (const ZvPoint2i_struct cell : {ZvPoint2i_struct{4, 0}, ZvPoint2i_struct{0, 3}, ZvPoint2i_struct{-1, 0}}) {
    fake->cell = cell;
    EXPECT_EQ(zv_get_classification_estimation(app, 3, 4, untouched.data(), rec, &gaze), ZV_STATUS_OUT_OF_BOUNDS);
  }
  fake->cell = {0, 0};
  // Zero rows or negative columns are refused as arguments before the cell is placed.
  EXPECT_EQ(zv_get_classification_estimation(app, 0, 4, untouched.data(), rec, &gaze), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zv_get_classification_estimation(app, 3, -4, untouched.data(), rec, &gaze), ZV_STATUS_INVALID_ARGUMENT);
  // None of the five refusals wrote into the grid.
  EXPECT_EQ(untouched, std::vector<double>(12, -1.0));
}

// A gaze application on the playback camera over a 64 x 48 folder.
struct PlaybackApplication {
  // A 1920 x 1080 target, the same 16:9 shape as the 60 x 33.75 display below.
  ZvGazeTargetConfig_struct target{1920, 1080};
  ZvCalibrationConfig_struct calibration = testing::calibration_config(3, 9, 30, 90);
  ZvInferenceConfig_struct config{0x00, nullptr, ZV_CALIBRATOR_POLYNOMIAL, &calibration, &target};
  ZvCameraConfig_struct camera = [] {
    ZvCameraConfig_struct c{};
    // A row-major 3 x 3 pinhole matrix: focal lengths of 64 at [0] and [4], the principal point at
    // the centre of the 64 x 48 image (32, 24) at [2] and [5], and 1 at [8].
    c.intrinsics.camera_matrix[0] = c.intrinsics.camera_matrix[4] = 64;
    c.intrinsics.camera_matrix[2] = 32;
    c.intrinsics.camera_matrix[5] = 24;
    c.intrinsics.camera_matrix[8] = 1;
    c.intrinsics.width = 64;
    c.intrinsics.height = 48;
    c.extrinsics.display_width = 60;
    c.extrinsics.display_height = 33.75;
    // The stream matches the frames PlaybackCamera writes: 64 x 48 at 30 frames a second.
    c.stream = {64, 48, 30, ZV_IMAGE_FORMAT_BGR};
    return c;
  }();
  // The first rectangle covers the whole 64 x 48 frame.
  ZvInputConfig_struct input{{0, 0, 64, 48}, {300, 900}, {-1, 1}, {-1, 1}};
};
// Shared by both camera tests; the functions take pointers into it, so it must outlive the
// applications.
const PlaybackApplication kPlaybackApplication;

// root/frames holds three grey 64 x 48 frames (no face, so a frame answers
// 1) and is the capture layer's playback folder for the life of the object.
struct PlaybackCamera {
  explicit PlaybackCamera(tarsin::testing::TempDir& root) {
    // Three frames of one grey each, 60, 100 and 140 (60 + 40 * i).
    for (int i = 0; i < 3; ++i) {
      // A binary PGM: the header "P5", width and height, maximum 255, then 64 * 48 = 3072 bytes of
      // pixels.
      root.Write("frames/frame_" + std::to_string(i) + ".pgm",
                 "P5\n64 48\n255\n" + std::string(64 * 48, static_cast<char>(60 + 40 * i)));
    }
    // The backend is process-wide, so every application started in this object's life reads this
    // folder.
    capture::set_backend(capture::make_playback_backend((root / "frames").string()));
  }
  // Declared after the TempDir in both tests, so it is destroyed first and the backend is cleared
  // before the folder is deleted.
  ~PlaybackCamera() { capture::set_backend(nullptr); }
};

// A camera that goes away while the caller loops on zv_inference_estimate
// without pause: the playback folder is moved away, then back. Every call
// fails at once with 6, and the reason (the folder's frames cannot be read)
// is logged, the same failure at most once a second; a line per call once
// made tens of megabytes in seconds. Stopping and starting opens the camera
// anew.
TEST(FlatInferenceCamera, ALostCameraIsReportedWithItsReasonWithoutFloodingTheLog) {
  tarsin::testing::TempDir root("zv-lost-camera");
  const std::filesystem::path folder = root / "frames";
  const PlaybackCamera playback(root);

  testing::FlatLog captured;
  ZvContext_struct* ctx = nullptr;
  ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &ctx), ZV_STATUS_SUCCESS);
  // Creating the context resets the log's format; restore() puts back the "<level> <message>"
  // lines and the trace level that the searches below rely on.
  captured.restore();
  ZvInferenceApplication_struct* app = nullptr;
  ASSERT_EQ(zv_create_inference_application(ctx, &kPlaybackApplication.config, &app), ZV_STATUS_SUCCESS)
      << captured.text();
  const ZvCameraConfig_struct& camera = kPlaybackApplication.camera;
  const ZvInputConfig_struct& input = kPlaybackApplication.input;
  ASSERT_EQ(zv_start_inference_application(app, &camera, &input), ZV_STATUS_SUCCESS) << captured.text();
  ZvEstimatorData_struct* out = nullptr;
  ASSERT_EQ(zv_create_output(ctx, nullptr, 1, &out), ZV_STATUS_SUCCESS);
  ZvUserStatus_struct user{};
  // With the folder in place an estimate works; the frames hold no face, so it may answer another
  // status, just not a failure.
  EXPECT_NE(zv_inference_estimate(app, out, &user), ZV_STATUS_FAILURE) << captured.text();

  // Measured at the default level: the trace line of every call is not the flood.
  log::set_level(spdlog::level::info);
  // From here the playback backend finds no frames to read.
  std::filesystem::rename(folder, root / "away");
  // Cleared so that only what the lost camera writes is measured.
  captured.clear();
  int calls = 0;
  int failed = 0;
  ZvStatus_enum last = ZV_STATUS_SUCCESS;
  // 1.5 s of calls: a first line, then at most one a second, gives the bound of 3 below.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {  // a few buffered frames answer 1 first
    last = zv_inference_estimate(app, out, &user);
    ++calls;
    if (last == ZV_STATUS_FAILURE) ++failed;
  }
  const std::string text = captured.text();
  EXPECT_EQ(last, ZV_STATUS_FAILURE);
  // Over 100 failed calls in 1.5 s shows each failed call returns at once.
  EXPECT_GT(failed, 100) << calls << " calls";
  // The reason names the missing folder's path.
  const std::string reason = "Failed to read camera frame: " + folder.string() + ": no readable frames";
  EXPECT_NE(text.find("error " + reason), std::string::npos) << text;
  std::size_t lines = 0;
  // Steps one character past each match, so every occurrence is counted.
  for (std::size_t at = text.find(reason); at != std::string::npos; at = text.find(reason, at + 1)) ++lines;
  EXPECT_LE(lines, 3u) << text;  // the first, then at most once a second
  // The whole log, all levels at info and above, stays under 4 KiB however many calls were made.
  EXPECT_LT(text.size(), 4096u) << calls << " calls";

  // The folder is back before start, so the camera opened anew finds frames.
  std::filesystem::rename(root / "away", folder);
  EXPECT_EQ(zv_stop_inference_application(app), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_start_inference_application(app, &camera, &input), ZV_STATUS_SUCCESS) << captured.text();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Busy-waits up to 30 s for the new stream's first frames.
  while (std::chrono::steady_clock::now() < limit && zv_inference_estimate(app, out, &user) == ZV_STATUS_FAILURE) {
    // the first frames of the new stream are on their way
  }
  EXPECT_NE(zv_inference_estimate(app, out, &user), ZV_STATUS_FAILURE) << captured.text();
  // Releasing the context also releases the application and the output registered in it.
  zv_release_context(ctx);
}

// The documented loop, zv_is_point_calibrated until true, while the camera
// is lost: every poll answers 6, and 5 s of polls every millisecond add a
// few lines to the log, in the library's own line format (a line per poll
// once made about a megabyte).
TEST(FlatInferenceCamera, PollingAPointWhileTheCameraIsLostWritesAFewLinesASecond) {
  tarsin::testing::TempDir root("zv-lost-point");
  const std::filesystem::path folder = root / "frames";
  const PlaybackCamera playback(root);
  testing::FlatLog captured;
  ZvContext_struct* ctx = nullptr;
  // No restore() after creation: the size of the log is measured in the library's own format and
  // level.
  ASSERT_EQ(zv_create_context(ZOLVEX_ASSET_DIR, &ctx), ZV_STATUS_SUCCESS);  // its level and line format stay
  ZvInferenceApplication_struct* app = nullptr;
  ASSERT_EQ(zv_create_inference_application(ctx, &kPlaybackApplication.config, &app), ZV_STATUS_SUCCESS)
      << captured.text();
  ASSERT_EQ(zv_start_inference_application(app, &kPlaybackApplication.camera, &kPlaybackApplication.input),
            ZV_STATUS_SUCCESS)
      << captured.text();
  ZvPoint2i_struct point{};
  ASSERT_EQ(zv_get_next_point_to_calibrate(app, &point), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_start_inference_calibration_point(app, point, 3), ZV_STATUS_SUCCESS) << captured.text();
  std::filesystem::rename(folder, root / "away");
  ZvUserStatus_struct user{};
  // Starts true, so EXPECT_FALSE at the end shows the failing polls wrote false.
  bool calibrated = true;
  const auto poll = [&] { return zv_is_point_calibrated(app, point, &user, &calibrated); };
  // Buffered frames may answer for a while; up to 30 s is allowed for a poll to fail.
  const auto lost = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (poll() != ZV_STATUS_FAILURE && std::chrono::steady_clock::now() < lost) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(poll(), ZV_STATUS_FAILURE) << captured.text();

  // Cleared so only the 5 s of failing polls are measured.
  captured.clear();
  int polls = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(poll(), ZV_STATUS_FAILURE);
    ++polls;
    // At most about 5,000 polls, fewer as each sleep overruns.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string text = captured.text();
  EXPECT_NE(text.find("Failed to read camera frame: " + folder.string() + ": no readable frames"), std::string::npos)
      << text;
  // Both numbers go to the test report.
  RecordProperty("polls", polls);
  RecordProperty("log_bytes", static_cast<int>(text.size()));
  // Under 5,000 bytes for 5 s of polls: a few lines, not one per poll.
  EXPECT_LT(text.size(), 5000u) << polls << " polls:\n" << text;
  EXPECT_FALSE(calibrated);
  zv_release_context(ctx);
}

}  // namespace
}  // namespace zolvex
