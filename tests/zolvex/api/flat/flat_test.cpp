// The flat interface in-process: the exception boundary and the handle
// protocols, the refusal of every bad argument, the synchronous road on a
// scripted face with its getters, and the asynchronous callbacks.

#include <zolvex/zv_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <regex>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../calibration/calibrator_test_util.h"
#include "../../core/zv_test_util.h"
#include "../../estimator/estimator_fixture.h"
#include "flat_fixture.h"
#include "support/tempDir.h"
#include "zolvex/calibration/calibration_envelope.h"
#include "zolvex/core/encryption.h"
#include "zolvex/core/encryption_keys.h"

namespace zolvex {
namespace {

using testing::kPoseB;
using testing::kResources;
using testing::ScriptedFace;

// The estimator kind the fixture's helpers create by default; the FlatRoad tests feed the scripted
// face to it.
constexpr uint32_t kFaceDetection = 0x60;
constexpr int32_t kFace = 1;  // the scripted face's id

// Helpers that create handles in the fixture's context; a failed create is reported with EXPECT
// and returns null, so the test goes on.
class Flat : public testing::FlatContextTest {
 protected:
  ZvEstimator_struct* estimator(uint32_t type = kFaceDetection) {
    ZvEstimator_struct* est = nullptr;
    EXPECT_EQ(zv_create_default_estimator(ctx, type, 0, 1, &est), ZV_STATUS_SUCCESS);
    return est;
  }
  ZvInput_struct* input(ZvEstimator_struct* est) {
    ZvInput_struct* in = nullptr;
    // The 1 is the number of sources: such an input refuses an image of source 1.
    EXPECT_EQ(zv_create_input(ctx, est, 1, &in), ZV_STATUS_SUCCESS);
    return in;
  }
  // With no estimator passed, the output is not tied to one.
  ZvEstimatorData_struct* output(ZvEstimator_struct* est = nullptr) {
    ZvEstimatorData_struct* out = nullptr;
    EXPECT_EQ(zv_create_output(ctx, est, 1, &out), ZV_STATUS_SUCCESS);
    return out;
  }
  // A uniform frame of the scripted camera; its pixels are copied.
  ZvStatus_enum set_frame(ZvInput_struct* in, uint8_t grey, double timestamp,
                          ZvImageFormat_enum format = ZV_IMAGE_FORMAT_BGR) {
    // 640 * 480 * 3 = 921,600 bytes for BGR, 307,200 for one-byte formats.
    std::vector<uint8_t> pixels(640u * 480u * (format == ZV_IMAGE_FORMAT_BGR ? 3 : 1), grey);
    const ZvImage_struct image{640, 480, pixels.data(), format, timestamp};
    return zv_set_image(in, 0, &image, testing::camera(), ZvExtrinsics_struct{}, ZV_DEVICE_ORIENTATION_NONE, false);
  }
};

// ---- Boundary and protocols -----------------------------------------------

TEST_F(Flat, AFailingFactoryMapsToItsStatusAndLeavesNoHandle) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    ZvStatus_enum status;
    const char* line;
  };
  // ZvException keeps its own status; a standard exception maps to ZV_STATUS_FAILURE,
  // std::bad_alloc to ZV_STATUS_INVALID_OBJECT, and anything else to ZV_STATUS_FAILURE with
  // "Unknown exception".
  const Case cases[] = {
      {"ZvException", [] { throw ZvException("made to fail", ZV_STATUS_INVALID_ARGUMENT); },
       ZV_STATUS_INVALID_ARGUMENT, "made to fail"},
      {"standard exception", [] { throw std::runtime_error("runtime trouble"); }, ZV_STATUS_FAILURE,
       "runtime trouble"},
      {"out of memory", [] { throw std::bad_alloc(); }, ZV_STATUS_INVALID_OBJECT, "std::bad_alloc"},
      {"anything else", [] { throw 42; }, ZV_STATUS_FAILURE, "Unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry size before the call, so a handle left behind by a failed factory would show.
    const std::size_t liveBefore = flat::live_handles().kinds.size();
    // A non-null value left from earlier; the failure must overwrite it with nullptr.
    auto* out = reinterpret_cast<ZvInput_struct*>(0x1);  // stale caller value
    // The factory throws inside flat::call, which turns the exception into the status and the log
    // line checked below.
    const ZvStatus_enum status = flat::call("trace", "null", false, [&] {
      flat::create_handle(ctx, &out, [&](Context&) -> std::shared_ptr<DataRecord> {
        c.raise();
        return nullptr;
      });
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(flat::live_handles().kinds.size(), liveBefore);
    EXPECT_TRUE(log.has("error", c.line)) << log.text();
  }
}

TEST_F(Flat, ReleaseProtocol) {
  ZvEstimatorData_struct* out = output();
  EXPECT_EQ(zv_release_output(ctx, out), ZV_STATUS_SUCCESS);
  log.clear();
  // A second release finds no such handle in the context.
  EXPECT_EQ(zv_release_output(ctx, out), ZV_STATUS_INVALID_ARGUMENT);  // released before
  EXPECT_TRUE(log.has("error", "Object does not exist in context")) << log.text();

  // Through a context it does not belong to: refused, and still usable.
  ZvContext_struct* other = nullptr;
  ASSERT_EQ(zv_create_context(kResources.c_str(), &other), ZV_STATUS_SUCCESS);
  ZvEstimatorData_struct* kept = output();
  // A handle is released only through the context it was made in; `kept` stays usable.
  EXPECT_EQ(zv_release_output(other, kept), ZV_STATUS_INVALID_ARGUMENT);
  int32_t faces = -1;
  EXPECT_EQ(zv_get_number_of_detected_faces(kept, ZV_IMAGE_FORMAT_BGR, 0, &faces), ZV_STATUS_SUCCESS);
  // An output that was never estimated answers 0 faces.
  EXPECT_EQ(faces, 0);
  EXPECT_EQ(zv_release_output(ctx, kept), ZV_STATUS_SUCCESS);
  zv_release_context(other);
  zv_release_context(nullptr);  // no-op
}

TEST_F(Flat, ReleasingTheContextReleasesWhatIsStillRegistered) {
  ScriptedFace face;
  ZvEstimator_struct* est = estimator();
  ZvInput_struct* in = input(est);
  ZvEstimatorData_struct* out = output(est);
  // Counted after the context and its three handles exist.
  const std::size_t liveBefore = flat::live_handles().kinds.size();
  zv_release_context(ctx);
  // The handle is gone; ctx is cleared so nothing below uses it.
  ctx = nullptr;
  EXPECT_EQ(flat::live_handles().kinds.size(), liveBefore - 4);  // the context and its three handles
  EXPECT_TRUE(log.has("info", "Zolvex Context is destroyed.")) << log.text();
  // Every handle of it is refused now; under the sanitizers, without a read.
  int32_t faces = 0;
  EXPECT_EQ(zv_get_number_of_detected_faces(out, ZV_IMAGE_FORMAT_BGR, 0, &faces), ZV_STATUS_INVALID_ARGUMENT);
  // set_frame goes through `in`, now released with its context.
  EXPECT_EQ(set_frame(in, 128, 1.0), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zv_estimate(est, in, out), ZV_STATUS_INVALID_ARGUMENT);
}

TEST_F(Flat, RecordIdsCountPerKindAcrossContextsAndThreads) {
  ZvEstimator_struct* est = estimator();
  // Reads the id straight from the record behind the handle.
  const auto id = [](auto* handle) { return static_cast<int64_t>(handle->object->get_record_id()); };
  ZvInput_struct* first = input(est);
  ZvEstimatorData_struct* firstOut = output();
  ZvInput_struct* second = input(est);
  // Two inputs made in turn get consecutive ids.
  EXPECT_EQ(id(second), id(first) + 1);
  ZvEstimatorData_struct* secondOut = output();
  EXPECT_EQ(id(secondOut), id(firstOut) + 1);  // outputs count on their own

  std::mutex mutex;
  std::set<int64_t> ids;
  std::vector<std::thread> threads;
  // 8 threads, each with its own context but the same estimator, each creating 100 inputs.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      ZvContext_struct* own = nullptr;
      ASSERT_EQ(zv_create_context(kResources.c_str(), &own), ZV_STATUS_SUCCESS);
      for (int i = 0; i < 100; ++i) {
        ZvInput_struct* in = nullptr;
        ASSERT_EQ(zv_create_input(own, est, 1, &in), ZV_STATUS_SUCCESS);
        // The set is shared by all threads; only the insert needs the lock.
        std::lock_guard lock(mutex);
        ids.insert(id(in));
      }
      zv_release_context(own);
    });
  }
  for (auto& thread : threads) thread.join();
  // 800 inputs, 800 distinct ids: none handed out twice across contexts and threads.
  EXPECT_EQ(ids.size(), 800u);
  // 800 distinct integers spanning exactly 799 are consecutive, so no id was skipped.
  EXPECT_EQ(*ids.rbegin() - *ids.begin(), 799);
}

TEST_F(Flat, LoggerFileOncePerProcess) {
  tarsin::testing::TempDir dir("zv-flat-log");
  const std::string path = (dir.path() / "zolvexLog.txt").string();
  // A null path is refused with its error line.
  EXPECT_EQ(zv_set_logger_file(ctx, nullptr), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "Can't set logger with nullptr pointers"));
  EXPECT_EQ(zv_set_logger_file(ctx, path.c_str()), ZV_STATUS_SUCCESS);
  // A second call is refused even with the same path.
  EXPECT_EQ(zv_set_logger_file(ctx, path.c_str()), ZV_STATUS_FAILURE);
  // Flushed so buffered lines reach the file before it is read.
  log::logger()->flush();
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("zolvex_logger"), std::string::npos) << text;
}

// ---- Refusals -------------------------------------------------------------

void on_pose_ignored(ZvHeadPose_struct, double) {}
// Callbacks that do nothing; the register rows need real function pointers.
void on_blink_ignored(double) {}
void on_gaze_ignored(ZvPoint2d_struct, double) {}
void on_error_ignored(ZvErrorStatus_struct, double) {}

// Every entry point with a null, released or foreign handle, or a null
// out-pointer: a status, never a read. Run under the sanitizers too.
TEST_F(Flat, RefusesBadHandlesAndPointers) {
  // Live handles of each kind, for the "another kind" casts and the null-pointer checks below.
  ZvEstimator_struct* est = estimator();
  ZvInput_struct* in = input(est);
  ZvEstimatorData_struct* out = output(est);
  ZvEstimator_struct* releasedEst = estimator();
  ASSERT_EQ(zv_release_estimator(ctx, releasedEst), ZV_STATUS_SUCCESS);
  ZvInput_struct* releasedIn = input(est);
  ASSERT_EQ(zv_release_input(ctx, releasedIn), ZV_STATUS_SUCCESS);
  ZvEstimatorData_struct* releasedOut = output();
  ASSERT_EQ(zv_release_output(ctx, releasedOut), ZV_STATUS_SUCCESS);
  ZvContext_struct* releasedCtx = nullptr;
  ASSERT_EQ(zv_create_context(kResources.c_str(), &releasedCtx), ZV_STATUS_SUCCESS);
  zv_release_context(releasedCtx);
  // Creating and releasing a context resets the log's format; restore() makes has() work again.
  log.restore();
  // Handles of one kind passed as another.
  auto* inAsEst = reinterpret_cast<ZvEstimator_struct*>(in);
  auto* outAsIn = reinterpret_cast<ZvInput_struct*>(out);
  auto* estAsOut = reinterpret_cast<ZvEstimatorData_struct*>(est);
  auto* inAsCtx = reinterpret_cast<ZvContext_struct*>(in);

  // A 2 x 2 image with no pixels: the handle must be refused before the image is looked at.
  const ZvImage_struct image{2, 2, nullptr, ZV_IMAGE_FORMAT_Y8, 0.0};
  const ZvRoi_struct roi{1, 1, 2, 2};
  const ZvHeadPose_struct pose{};
  const ZvDebugConfig_struct debug{nullptr, ZV_DEBUG_LEVEL_NONE};
  const float line[3] = {1, 0, 0};
  ZvEstimator_struct* newEst = nullptr;
  ZvInput_struct* newIn = nullptr;
  ZvEstimatorData_struct* newOut = nullptr;
  int32_t i32 = 0, i32b = 0;
  uint32_t ids[4] = {};
  // 70 points, room for the 68 landmarks the face-landmarks row asks for.
  ZvPoint2d_struct p2[70] = {}, q2[70] = {};
  ZvPoint3d_struct p3{}, q3{};
  ZvBoundingBox_struct box{};
  ZvHeadPose_struct poseOut{};
  double d1 = 0, d2 = 0, values[4] = {};
  float f1 = 0, f2 = 0;

  struct Row {
    const char* call;
    std::function<ZvStatus_enum(ZvContext_struct*, ZvEstimator_struct*, ZvInput_struct*, ZvEstimatorData_struct*)>
        run;
  };
  // Each row calls one entry point with the variant's handles in every handle position it takes;
  // the other arguments are valid, so only the handle can be refused.
  const Row rows[] = {
      {"zv_set_logger_file", [&](auto c, auto, auto, auto) { return zv_set_logger_file(c, "/dev/null"); }},
      {"zv_create_estimator", [&](auto c, auto, auto, auto) { return zv_create_estimator(c, 0x60, nullptr, &newEst); }},
      {"zv_create_default_estimator",
       [&](auto c, auto, auto, auto) { return zv_create_default_estimator(c, 0x60, 0, 1, &newEst); }},
      {"zv_estimate", [&](auto, auto e, auto i, auto o) { return zv_estimate(e, i, o); }},
      {"zv_set_debug_mode", [&](auto, auto e, auto, auto) { return zv_set_debug_mode(e, false, &debug); }},
      {"zv_start_tracking", [&](auto, auto e, auto, auto) { return zv_start_tracking(e, 0, 0, 1); }},
      {"zv_reset_tracking", [&](auto, auto e, auto, auto) { return zv_reset_tracking(e, 0, 0); }},
      {"zv_register_on_head_pose_event",
       [&](auto, auto e, auto, auto) { return zv_register_on_head_pose_event(e, on_pose_ignored); }},
      {"zv_register_on_blink_event",
       [&](auto, auto e, auto, auto) { return zv_register_on_blink_event(e, on_blink_ignored); }},
      {"zv_register_on_gaze_estimation_event",
       [&](auto, auto e, auto, auto) { return zv_register_on_gaze_estimation_event(e, on_gaze_ignored); }},
      {"zv_register_on_error_status_event",
       [&](auto, auto e, auto, auto) { return zv_register_on_error_status_event(e, on_error_ignored); }},
      {"zv_create_input", [&](auto c, auto e, auto, auto) { return zv_create_input(c, e, 1, &newIn); }},
      {"zv_create_output", [&](auto c, auto, auto, auto) { return zv_create_output(c, nullptr, 1, &newOut); }},
      {"zv_set_image",
       [&](auto, auto, auto i, auto) {
         return zv_set_image(i, 0, &image, ZvIntrinsics_struct{}, ZvExtrinsics_struct{}, ZV_DEVICE_ORIENTATION_NONE,
                             false);
       }},
      {"zv_set_face_bounding_box",
       [&](auto, auto, auto i, auto) { return zv_set_face_bounding_box(i, 0, &roi, ZV_IMAGE_FORMAT_Y8); }},
      {"zv_set_head_pose", [&](auto, auto, auto i, auto) { return zv_set_head_pose(i, 0, &pose, ZV_IMAGE_FORMAT_Y8); }},
      {"zv_get_number_of_detected_faces",
       [&](auto, auto, auto, auto o) { return zv_get_number_of_detected_faces(o, ZV_IMAGE_FORMAT_BGR, 0, &i32); }},
      {"zv_get_detected_face_ids",
       [&](auto, auto, auto, auto o) { return zv_get_detected_face_ids(o, ZV_IMAGE_FORMAT_BGR, 0, ids); }},
      {"zv_get_face_bounding_box",
       [&](auto, auto, auto, auto o) { return zv_get_face_bounding_box(o, ZV_IMAGE_FORMAT_BGR, 0, 1, &box); }},
      {"zv_get_number_of_face_landmarks",
       [&](auto, auto, auto, auto o) { return zv_get_number_of_face_landmarks(o, ZV_IMAGE_FORMAT_BGR, 0, 1, &i32); }},
      {"zv_get_face_landmarks",
       [&](auto, auto, auto, auto o) { return zv_get_face_landmarks(o, ZV_IMAGE_FORMAT_BGR, 68, 0, 1, p2); }},
      {"zv_get_number_of_eye_landmarks",
       [&](auto, auto, auto, auto o) { return zv_get_number_of_eye_landmarks(o, ZV_IMAGE_FORMAT_BGR, &i32); }},
      {"zv_get_eye_landmarks",
       [&](auto, auto, auto, auto o) { return zv_get_eye_landmarks(o, ZV_IMAGE_FORMAT_BGR, 1, p2); }},
      {"zv_get_number_of_iris_landmarks",
       [&](auto, auto, auto, auto o) { return zv_get_number_of_iris_landmarks(o, ZV_IMAGE_FORMAT_BGR, 0, 1, &i32); }},
      {"zv_get_iris_landmarks",
       [&](auto, auto, auto, auto o) { return zv_get_iris_landmarks(o, ZV_IMAGE_FORMAT_BGR, 5, 0, 1, p2, q2); }},
      {"zv_get_eye_center",
       [&](auto, auto, auto, auto o) { return zv_get_eye_center(o, ZV_IMAGE_FORMAT_BGR, 0, 1, p2, q2); }},
      {"zv_get_3D_eye_center",
       [&](auto, auto, auto, auto o) { return zv_get_3D_eye_center(o, ZV_IMAGE_FORMAT_BGR, 0, 1, &p3, &q3); }},
      {"zv_get_head_pose",
       [&](auto, auto, auto, auto o) { return zv_get_head_pose(o, ZV_IMAGE_FORMAT_BGR, 0, 1, &poseOut); }},
      {"zv_get_blink_probability",
       [&](auto, auto, auto, auto o) { return zv_get_blink_probability(o, ZV_IMAGE_FORMAT_BGR, 0, 1, &d1, &d2); }},
      {"zv_get_pupil_location",
       [&](auto, auto, auto, auto o) {
         return zv_get_pupil_location(o, ZV_IMAGE_FORMAT_BGR, 0, p2, &f1, q2, &f2);
       }},
      {"zv_get_ipd", [&](auto, auto, auto, auto o) { return zv_get_ipd(o, &d1); }},
      {"zv_get_estimation", [&](auto, auto, auto, auto o) { return zv_get_estimation(o, p2); }},
      {"zv_get_classification", [&](auto, auto, auto, auto o) { return zv_get_classification(o, 1, 1, values); }},
      {"zv_get_classification_grid_dimensions",
       [&](auto, auto, auto, auto o) { return zv_get_classification_grid_dimensions(o, &i32, &i32b); }},
      {"zv_validate_epipolar_lines",
       [&](auto, auto, auto, auto o) {
         return zv_validate_epipolar_lines(o, ZV_IMAGE_FORMAT_BGR, 0, 1, line, line, line, line);
       }},
      {"zv_release_estimator", [&](auto c, auto e, auto, auto) { return zv_release_estimator(c, e); }},
      {"zv_release_input", [&](auto c, auto, auto i, auto) { return zv_release_input(c, i); }},
      {"zv_release_output", [&](auto c, auto, auto, auto o) { return zv_release_output(c, o); }},
  };
  struct Handles {
    const char* name;
    ZvContext_struct* c;
    ZvEstimator_struct* e;
    ZvInput_struct* i;
    ZvEstimatorData_struct* o;
  };
  // "another kind" passes the input as a context and as an estimator, the output as an input, and
  // the estimator as an output.
  const Handles variants[] = {
      {"null", nullptr, nullptr, nullptr, nullptr},
      {"released", releasedCtx, releasedEst, releasedIn, releasedOut},
      {"another kind", inAsCtx, inAsEst, outAsIn, estAsOut},
  };
  // 3 variants times 38 rows: 114 calls, each expected to answer ZV_STATUS_INVALID_ARGUMENT.
  for (const Handles& h : variants) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.call) + " with " + h.name + " handles");
      EXPECT_EQ(row.run(h.c, h.e, h.i, h.o), ZV_STATUS_INVALID_ARGUMENT);
    }
  }
  // No create call under a bad context wrote a handle.
  EXPECT_EQ(newEst, nullptr);
  EXPECT_EQ(newIn, nullptr);
  EXPECT_EQ(newOut, nullptr);

  // Null out-pointers and arguments with good handles.
  EXPECT_EQ(zv_create_context(kResources.c_str(), nullptr), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zv_create_context(nullptr, &ctx), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "Can't create ZvContext from nullptr pointer"));
  EXPECT_EQ(zv_create_estimator(ctx, 0x60, nullptr, nullptr), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zv_create_input(ctx, est, 1, nullptr), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zv_create_output(ctx, est, 1, nullptr), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zv_set_image(in, 0, nullptr, ZvIntrinsics_struct{}, ZvExtrinsics_struct{}, ZV_DEVICE_ORIENTATION_NONE,
                         false),
            ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zv_get_head_pose(out, ZV_IMAGE_FORMAT_BGR, 0, 1, nullptr), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "Getting head pose failed. One of the pointers is nullptr"));
  EXPECT_EQ(zv_register_on_gaze_estimation_event(est, nullptr), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(zv_validate_epipolar_lines(out, ZV_IMAGE_FORMAT_BGR, 0, 1, line, nullptr, line, line),
            ZV_STATUS_INVALID_ARGUMENT);
}

TEST_F(Flat, RefusesWhatAnObjectDoesNotOffer) {
  ZvEstimator_struct* est = estimator();
  ZvInput_struct* in = input(est);
  ZvEstimatorData_struct* out = output();

  // Callbacks belong to the asynchronous estimator.
  log.clear();
  // The estimator made by the default factory takes no callbacks; the trace line shows the call
  // was entered before it was refused.
  EXPECT_EQ(zv_register_on_head_pose_event(est, on_pose_ignored), ZV_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(zv_register_on_error_status_event(est, on_error_ignored), ZV_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(log.has("error", "This estimator does not support callbacks"));
  EXPECT_TRUE(log.has("trace", "Trying to register on a head pose event."));

  // A default estimator cannot give the gaze kinds their longer settings.
  for (const uint32_t kind : {0x00u, 0x20u, 0x50u, 0xC0u, 0x1000u}) {
    SCOPED_TRACE(kind);
    ZvEstimator_struct* refused = reinterpret_cast<ZvEstimator_struct*>(0x1);
    // Each of these kinds is refused by the default factory, and the stale 0x1 in `refused` is
    // overwritten with nullptr.
    EXPECT_EQ(zv_create_default_estimator(ctx, kind, 0, 1, &refused), ZV_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(refused, nullptr);
  }
  ZvEstimator_struct* unknown = nullptr;
  // 0x30 is no known kind even for the full factory.
  EXPECT_EQ(zv_create_estimator(ctx, 0x30, nullptr, &unknown), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "Unknown estimator type"));
  EXPECT_EQ(unknown, nullptr);

  // An image with a size needs pixels.
  const ZvImage_struct noPixels{640, 480, nullptr, ZV_IMAGE_FORMAT_Y8, 0.0};
  EXPECT_EQ(zv_set_image(in, 0, &noPixels, testing::camera(), ZvExtrinsics_struct{}, ZV_DEVICE_ORIENTATION_NONE,
                         false),
            ZV_STATUS_INVALID_ARGUMENT);
  // The refused image left the input without any format.
  EXPECT_TRUE(in->object->get_supported_image_formats().empty());

  // A plain record holds no interpupillary distance; a pupil record does.
  double ipd = -1;
  // A record made by zv_create_output holds no interpupillary distance.
  EXPECT_EQ(zv_get_ipd(out, &ipd), ZV_STATUS_NOT_SUPPORTED);
  ZvEstimatorData_struct* pupilRecord = nullptr;
  // The pupil record is made through create_handle directly, inside flat::call, as no entry point
  // here creates one.
  ASSERT_EQ(flat::call("", "", false,
                       [&] {
                         flat::create_handle(ctx, &pupilRecord,
                                             [](Context&) { return DataRecord::create_data_record(0x40, 1, 0); });
                       }),
            ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_get_ipd(pupilRecord, &ipd), ZV_STATUS_SUCCESS);
  // The pupil record's distance is 0 until something sets it.
  EXPECT_EQ(ipd, 0.0);

  // No face 0: nothing to set or read, and no entry made for it.
  const ZvHeadPose_struct pose{1, 2, 3, 0, 0, 0};
  // The input holds no face 0, so there is no pose to replace.
  EXPECT_EQ(zv_set_head_pose(in, 0, &pose, ZV_IMAGE_FORMAT_BGR), ZV_STATUS_INVALID_ARGUMENT);
  ZvPoint2d_struct left{}, right{};
  float leftConf = 0, rightConf = 0;
  EXPECT_EQ(zv_get_pupil_location(out, ZV_IMAGE_FORMAT_BGR, 0, &left, &leftConf, &right, &rightConf),
            ZV_STATUS_INVALID_ARGUMENT);
  const float line[3] = {1, 0, 0};
  EXPECT_EQ(zv_validate_epipolar_lines(out, ZV_IMAGE_FORMAT_BGR, 0, 1, line, line, line, line),
            ZV_STATUS_INVALID_ARGUMENT);
  // Neither the refused set nor the refused reads created an entry for face 0.
  EXPECT_TRUE(in->object->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).empty());
  EXPECT_TRUE(out->object->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).empty());

  // An empty classification grid.
  int32_t rows = -1, cols = -1;
  // An empty grid: its dimensions read as 0 x 0.
  out->object->set_classification({}, 0);
  EXPECT_EQ(zv_get_classification_grid_dimensions(out, &rows, &cols), ZV_STATUS_SUCCESS);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(cols, 0);
  double values[1] = {};
  // A 0 x 0 request is refused with its error line rather than copying nothing.
  EXPECT_EQ(zv_get_classification(out, 0, 0, values), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "Invalid classification grid size"));
}

// ---- Repeated failures ------------------------------------------------------

// A host polls or feeds frames in a loop and meets the same failure call
// after call: whichever way a function fails, its line is written once, then
// once a second with how often it came meanwhile (a line per call once grew
// the log without bound).
TEST_F(Flat, ARepeatedFailureIsWrittenOnceThenOnceASecondWithItsCount) {
  // The throttle reads the clock's `now`, so the test moves time forward without sleeping.
  testing::ScriptedFailureClock clock;
  ZvEstimator_struct* est = estimator();
  ZvInput_struct* in = input(est);
  ZvInput_struct* released = input(est);
  ASSERT_EQ(zv_release_input(ctx, released), ZV_STATUS_SUCCESS);
  ZvEstimatorData_struct* out = output();  // holds no gaze estimate
  ZvPoint2d_struct gaze{};
  // A width of 0 makes the bounding box refused by the function itself.
  const ZvRoi_struct empty{0, 0, 0, 10};
  struct Case {
    const char* name;
    std::function<ZvStatus_enum()> run;
    ZvStatus_enum status;
    std::string line;
  };
  // Four ways to fail: a null pointer, the function's own check, a failure inside the call, and a
  // released handle; each repeats the same line call after call.
  const Case cases[] = {
      {"a null pointer", [&] { return zv_get_estimation(nullptr, &gaze); }, ZV_STATUS_INVALID_ARGUMENT,
       "Getting estimation failed. One of the pointers is nullptr"},
      {"the function's own refusal", [&] { return zv_set_face_bounding_box(in, 0, &empty, ZV_IMAGE_FORMAT_BGR); },
       ZV_STATUS_INVALID_ARGUMENT, "ROI setting Failed: Invalid values"},
      {"a failure inside", [&] { return zv_get_estimation(out, &gaze); }, ZV_STATUS_INVALID_ARGUMENT,
       "Invalid face index"},
      {"a released handle", [&] { return zv_estimate(est, released, out); }, ZV_STATUS_INVALID_ARGUMENT,
       "Invalid handle (released or of another kind)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // 1000 calls at 500 µs each, 0.5 s of scripted time in all: only the first call's line is
    // written.
    for (int i = 0; i < 1000; ++i) {  // half a second of calls
      ASSERT_EQ(c.run(), c.status);
      clock.now += std::chrono::microseconds(500);
    }
    EXPECT_EQ(log.count(c.line), 1u) << log.text();
    // The next call comes 1.5 s after the first line, past the one-second hold.
    clock.now += std::chrono::seconds(1);
    ASSERT_EQ(c.run(), c.status);
    // 999 = the 1000 calls of the loop minus the one already written.
    EXPECT_TRUE(log.has("error", c.line + " (999 more since it was last written)")) << log.text();
    EXPECT_EQ(log.count(c.line), 2u);
    // Another second before the next case begins.
    clock.now += std::chrono::seconds(1);
  }
}

// The same failure of two functions is two failures, and a failure that
// follows a success starts anew: each is written at once. What was held is
// written by the function's next call once a second has passed.
TEST_F(Flat, AnotherFunctionsFailureAndAFailureAfterASuccessAreWrittenAtOnce) {
  testing::ScriptedFailureClock clock;
  ZvEstimator_struct* est = estimator();
  ZvInput_struct* in = input(est);
  ZvInput_struct* released = input(est);
  ASSERT_EQ(zv_release_input(ctx, released), ZV_STATUS_SUCCESS);
  const ZvRoi_struct empty{0, 0, 0, 10};
  const ZvRoi_struct region{0, 0, 10, 10};
  const std::string gone = "Invalid handle (released or of another kind).";
  // Two functions failing with the same text are two failures, so both lines are written.
  EXPECT_EQ(zv_set_face_bounding_box(released, 0, &region, ZV_IMAGE_FORMAT_BGR), ZV_STATUS_INVALID_ARGUMENT);
  const ZvHeadPose_struct pose{};
  EXPECT_EQ(zv_set_head_pose(released, 0, &pose, ZV_IMAGE_FORMAT_BGR), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(log.count(gone), 2u) << log.text();

  const std::string refused = "ROI setting Failed: Invalid values";
  const auto fail = [&] { return zv_set_face_bounding_box(in, 0, &empty, ZV_IMAGE_FORMAT_BGR); };
  const auto succeed = [&] { return zv_set_face_bounding_box(in, 0, &region, ZV_IMAGE_FORMAT_BGR); };
  EXPECT_EQ(fail(), ZV_STATUS_INVALID_ARGUMENT);
  // The second failure within the second is held.
  EXPECT_EQ(fail(), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(succeed(), ZV_STATUS_SUCCESS);
  // A failure after a success is written at once and carries the one held earlier.
  EXPECT_EQ(fail(), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", refused + " (1 more since it was last written)")) << log.text();
  // Ten more within the same second are held.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(fail(), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(log.count(refused), 2u) << log.text();
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(succeed(), ZV_STATUS_SUCCESS);
  // The next call, a success a second later, writes the ten held failures and notes that the
  // failing stopped.
  EXPECT_TRUE(log.has("error", refused + " (10 more since it was last written, then it stopped)")) << log.text();
}

// ---- Records ----------------------------------------------------------------

TEST_F(Flat, FaceRegionNeedsASize) {
  ZvEstimator_struct* est = estimator();
  ZvInput_struct* in = input(est);
  // Width 0: refused.
  const ZvRoi_struct empty{10, 20, 0, 40};
  EXPECT_EQ(zv_set_face_bounding_box(in, 0, &empty, ZV_IMAGE_FORMAT_Y8), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "ROI setting Failed: Invalid values"));
  // The refused region was not stored, so reading it throws std::out_of_range.
  EXPECT_THROW(in->object->get_user_roi(0, ZV_IMAGE_FORMAT_Y8), std::out_of_range);

  // A height of 4e9 fits in 32 unsigned bits (max about 4.29e9) and is stored unchanged as a
  // double.
  const ZvRoi_struct region{10, 20, 30, 4000000000u};
  EXPECT_EQ(zv_set_face_bounding_box(in, 0, &region, ZV_IMAGE_FORMAT_Y8), ZV_STATUS_SUCCESS);
  const ZvBoundingBox_struct stored = in->object->get_user_roi(0, ZV_IMAGE_FORMAT_Y8);
  EXPECT_EQ(stored.x, 10.0);
  EXPECT_EQ(stored.y, 20.0);
  EXPECT_EQ(stored.width, 30.0);
  EXPECT_EQ(stored.height, 4000000000.0);
}

// An image with a side of 0 is refused whatever its format, and an input
// without an image is not estimated: such an image once reached the stages,
// which split the planes of an empty BGR picture (ending the process) or
// answered 6, and an input left without its image answered 0 for the
// detection kinds.
TEST_F(Flat, AnImageWithASideOf0IsRefusedAndAnInputWithoutImageIsNotEstimated) {
  // Each case moves the clock a second, so its lines are not held by the case before.
  testing::ScriptedFailureClock clock;  // a second per case, so each case writes its lines
  std::vector<uint8_t> pixels(640u * 480u * 3, 128);
  // 0x00 is refused by the default factory (RefusesWhatAnObjectDoesNotOffer), so it is made
  // through zv_create_estimator.
  for (const uint32_t kind : {0x00u, 0x60u, 0x10u, 0x40u}) {
    ZvEstimator_struct* est = nullptr;
    if (kind == 0x00u) {
      ASSERT_EQ(zv_create_estimator(ctx, kind, nullptr, &est), ZV_STATUS_SUCCESS) << log.text();
    } else {
      est = estimator(kind);
    }
    ZvEstimatorData_struct* out = output(est);
    // 4 kinds times 3 formats times 3 shapes: 36 cases.
    for (const ZvImageFormat_enum format : {ZV_IMAGE_FORMAT_BGR, ZV_IMAGE_FORMAT_Y8, ZV_IMAGE_FORMAT_NV12}) {
      // Both sides 0, width 0, height 0.
      for (const auto& [width, height] : {std::pair{0u, 0u}, std::pair{0u, 5u}, std::pair{640u, 0u}}) {
        SCOPED_TRACE(std::to_string(kind) + ", format " + std::to_string(format) + ": " + std::to_string(width) +
                     "x" + std::to_string(height));
        // A fresh input per case, so none holds an earlier image.
        ZvInput_struct* in = input(est);
        const ZvImage_struct image{width, height, pixels.data(), format, 0.0};
        log.clear();
        clock.now += std::chrono::seconds(1);
        EXPECT_EQ(zv_set_image(in, 0, &image, testing::camera(), ZvExtrinsics_struct{}, ZV_DEVICE_ORIENTATION_NONE,
                               false),
                  ZV_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has("error", "Image setting Failed. The image has a side of 0")) << log.text();
        // The same input, still without an image, is refused before estimation with its own line.
        EXPECT_EQ(zv_estimate(est, in, out), ZV_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has("error", "Estimation failed. The input holds no image")) << log.text();
        // Released per case so inputs do not pile up in the context.
        EXPECT_EQ(zv_release_input(ctx, in), ZV_STATUS_SUCCESS);
      }
    }
  }
}

TEST_F(Flat, HeadPoseInputReplacesTheFacesPose) {
  ZvEstimator_struct* est = estimator();
  ZvInput_struct* in = input(est);
  auto face = AlgoProcessedData::create_algo_processed_data();
  // The face is stored at index 2 for both the source and the face id; the pose call's single
  // index 2 has to find it.
  in->object->add_algo_data(2, ZV_IMAGE_FORMAT_Y8, 2, face);
  const ZvHeadPose_struct pose{1, 2, 3, 0.1f, 0.2f, 0.3f};
  // One index names both the source and the face.
  EXPECT_EQ(zv_set_head_pose(in, 2, &pose, ZV_IMAGE_FORMAT_Y8), ZV_STATUS_SUCCESS);
  // The pose is written into the very face object the test holds.
  EXPECT_EQ(face->get_head_pose().z, 3.f);
  EXPECT_EQ(face->get_head_pose().z_angle, 0.3f);
}

TEST_F(Flat, ClassificationGridRowByRow) {
  ZvEstimatorData_struct* out = output();
  // Three rows of four values.
  out->object->set_classification({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}, 0);
  int32_t rows = 0, cols = 0;
  EXPECT_EQ(zv_get_classification_grid_dimensions(out, &rows, &cols), ZV_STATUS_SUCCESS);
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(cols, 4);
  std::vector<double> values(12, -1);
  EXPECT_EQ(zv_get_classification(out, 3, 4, values.data()), ZV_STATUS_SUCCESS);
  // The values come out row after row.
  EXPECT_EQ(values, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  std::vector<double> untouched(12, -1);
  // 4 x 3 is refused although 12 values would fit: the dimensions must match the grid's.
  EXPECT_EQ(zv_get_classification(out, 4, 3, untouched.data()), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(untouched, std::vector<double>(12, -1));
  // A ragged grid is refused, not read past its short row.
  out->object->set_classification({{1, 2}, {3}}, 0);
  EXPECT_EQ(zv_get_classification(out, 2, 2, untouched.data()), ZV_STATUS_INVALID_ARGUMENT);
}

TEST_F(Flat, EpipolarLimitIsFifteenPixels) {
  ZvEstimatorData_struct* out = output();
  // Pupils of face 0 at x = 100 (side 0) and 200 (side 1) in sources 0 and 1;
  // a line x = c lies |x - c| pixels away.
  for (uint32_t source : {0u, 1u}) {
    auto face = AlgoProcessedData::create_algo_processed_data();
    face->set_pupil_location(EYE_SIDE_LEFT, ZvPupilLocation_struct{100, 50, 0.9f});
    face->set_pupil_location(EYE_SIDE_RIGHT, ZvPupilLocation_struct{200, 50, 0.9f});
    // The same two pupils for face 0 in sources 0 and 1.
    out->object->add_algo_data(source, ZV_IMAGE_FORMAT_Y8, 0, face);
  }
  struct Case {
    const char* name;
    float offset;
    ZvStatus_enum status;
  };
  const Case cases[] = {{"well inside", 3.f, ZV_STATUS_SUCCESS},
                        {"just inside", 14.999f, ZV_STATUS_SUCCESS},
                        {"at the limit", 15.f, ZV_STATUS_PUPIL_DETECTION_FAILED},
                        {"beyond on the other side", -20.f, ZV_STATUS_PUPIL_DETECTION_FAILED},
                        {"not a number", std::numeric_limits<float>::quiet_NaN(), ZV_STATUS_PUPIL_DETECTION_FAILED}};
  // A line {a, b, c} is a*x + b*y + c = 0, so {1, 0, -100} is x = 100 and {1, 0, -200} is x = 200,
  // each through its pupil.
  const float onLeft[3] = {1, 0, -100}, onRight[3] = {1, 0, -200};
  testing::ScriptedFailureClock clock;  // a second per case, so each case writes its line
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // x = 200 + offset, offset pixels from the pupil at x = 200: 14.999 passes, 15 fails, so the
    // distance must stay below 15; -20 lies 20 away, and NaN fails because no comparison with it
    // holds.
    const float shifted[3] = {1, 0, -200 - c.offset};
    log.clear();
    clock.now += std::chrono::seconds(1);
    // Only the fourth line moves; the other three pass through their pupils.
    EXPECT_EQ(zv_validate_epipolar_lines(out, ZV_IMAGE_FORMAT_Y8, 0, 1, onLeft, onRight, onLeft, shifted), c.status);
    EXPECT_EQ(log.has("info", "Invalid pupil location. Failed to pass epipolar line constraints."),
              c.status != ZV_STATUS_SUCCESS);
  }
  ZvPoint2d_struct left{}, right{};
  float leftConf = 0, rightConf = 0;
  // A failed check leaves the pupils readable as they were stored.
  EXPECT_EQ(zv_get_pupil_location(out, ZV_IMAGE_FORMAT_Y8, 1, &left, &leftConf, &right, &rightConf),
            ZV_STATUS_SUCCESS);
  EXPECT_EQ(left.x, 100.0);
  EXPECT_EQ(right.x, 200.0);
  EXPECT_FLOAT_EQ(rightConf, 0.9f);
}

// ---- The synchronous road ---------------------------------------------------

// The face-detection estimator after one frame (time stamp 5) of the
// scripted face.
class FlatRoad : public Flat {
 protected:
  void SetUp() override {
    // The base SetUp first, so ctx exists before the handles are made.
    Flat::SetUp();
    est = estimator();
    in = input(est);
    out = output(est);
    // Time stamp 5; a frame of 128 grey, with the face supplied by ScriptedFace.
    ASSERT_EQ(set_frame(in, 128, 5.0), ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_estimate(est, in, out), ZV_STATUS_SUCCESS) << log.text();
  }

  // A member, so the scripted face exists from construction, before SetUp, until the test ends.
  ScriptedFace face;
  ZvEstimator_struct* est = nullptr;
  ZvInput_struct* in = nullptr;
  ZvEstimatorData_struct* out = nullptr;
};

TEST_F(FlatRoad, FaceDetectionOnAScriptedFace) {
  int32_t count = 0;
  ASSERT_EQ(zv_get_number_of_detected_faces(out, ZV_IMAGE_FORMAT_BGR, 0, &count), ZV_STATUS_SUCCESS);
  ASSERT_EQ(count, 1);
  uint32_t id = 0;
  // One id fits, as the count is 1.
  ASSERT_EQ(zv_get_detected_face_ids(out, ZV_IMAGE_FORMAT_BGR, 0, &id), ZV_STATUS_SUCCESS);
  EXPECT_EQ(id, static_cast<uint32_t>(kFace));

  const auto landmarks = testing::pose_landmarks();
  ZvPoint2d_struct left{}, right{};
  ASSERT_EQ(zv_get_eye_center(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &left, &right), ZV_STATUS_SUCCESS);
  // The eye centres are the midpoints of landmarks 36 and 39 (left) and 42 and 45 (right).
  EXPECT_NEAR(left.x, (landmarks[36].x + landmarks[39].x) / 2, 0.01);
  EXPECT_NEAR(right.y, (landmarks[42].y + landmarks[45].y) / 2, 0.01);

  ZvHeadPose_struct pose{};
  ASSERT_EQ(zv_get_head_pose(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &pose), ZV_STATUS_SUCCESS);
  EXPECT_NEAR(pose.z, kPoseB.t[2], 0.05);
  EXPECT_NEAR(pose.y_angle, kPoseB.r[1], 1e-3);
  // The getter traces the pose it returns.
  EXPECT_TRUE(log.text().find("trace SDK head pose: x =") != std::string::npos);

  ZvBoundingBox_struct box{};
  ASSERT_EQ(zv_get_face_bounding_box(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &box), ZV_STATUS_SUCCESS);
  EXPECT_GT(box.width, 0.0);
  // The box begins left of the left eye centre.
  EXPECT_LT(box.x, left.x);

  int32_t points = 0;
  ASSERT_EQ(zv_get_number_of_face_landmarks(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &points), ZV_STATUS_SUCCESS);
  ASSERT_EQ(points, 68);
  std::vector<ZvPoint2d_struct> copied(68);
  ASSERT_EQ(zv_get_face_landmarks(out, ZV_IMAGE_FORMAT_BGR, 68, 0, kFace, copied.data()), ZV_STATUS_SUCCESS);
  EXPECT_NEAR(copied[30].x, landmarks[30].x, 0.01);
  // 67 is refused: the count must be exactly the face's 68.
  EXPECT_EQ(zv_get_face_landmarks(out, ZV_IMAGE_FORMAT_BGR, 67, 0, kFace, copied.data()),
            ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "Getting face landmarks failed. Number of landmarks is incorrect"));

  ZvPoint3d_struct left3{}, right3{};
  ASSERT_EQ(zv_get_3D_eye_center(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &left3, &right3), ZV_STATUS_SUCCESS);
  EXPECT_NEAR(left3.z, kPoseB.t[2], 60.0);  // eyes sit in front of the model's origin
  double blinkLeft = -1, blinkRight = -1;
  ASSERT_EQ(zv_get_blink_probability(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &blinkLeft, &blinkRight),
            ZV_STATUS_SUCCESS);
  // Blink probabilities lie between 0 and 1.
  EXPECT_GE(blinkLeft, 0.0);
  EXPECT_LE(blinkRight, 1.0);

  // This kind finds no irises: a value the face lacks maps through as 6.
  int32_t iris = -1;
  // A value the face lacks maps through as ZV_STATUS_FAILURE, and the out-value is left as -1.
  EXPECT_EQ(zv_get_number_of_iris_landmarks(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &iris), ZV_STATUS_FAILURE);
  EXPECT_EQ(iris, -1);

  // Tracking commands reach the detector.
  EXPECT_EQ(zv_start_tracking(est, 0, 0, kFace), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_reset_tracking(est, 0, 0), ZV_STATUS_SUCCESS);
}

TEST_F(FlatRoad, AMissingFaceIsRefusedWithItsIdInTheText) {
  ZvBoundingBox_struct box{};
  ZvHeadPose_struct pose{};
  ZvPoint2d_struct a{}, b{};
  int32_t count = 0;
  double d1 = 0, d2 = 0;
  struct Case {
    const char* name;
    std::function<ZvStatus_enum(ZvImageFormat_enum, uint32_t)> run;
    std::string text;  // followed by the id
    const char* suffix;
  };
  // Face 7 does not exist; each getter's line ends with the id, some with a period after it.
  const Case cases[] = {
      {"box", [&](auto f, auto id) { return zv_get_face_bounding_box(out, f, 0, id, &box); },
       "Getting face bounding box failed. No face bounding box data available for this frame with face_id=", "."},
      {"head pose", [&](auto f, auto id) { return zv_get_head_pose(out, f, 0, id, &pose); },
       "Getting head pose failed. No Head-Pose (AlgoData) available for this frame with face_id=", ""},
      {"eye centre", [&](auto f, auto id) { return zv_get_eye_center(out, f, 0, id, &a, &b); },
       "Getting eye center failed. No eye center (AlgoData) available for this frame with face_id=", ""},
      {"landmark count", [&](auto f, auto id) { return zv_get_number_of_face_landmarks(out, f, 0, id, &count); },
       "Getting number of face landmarks failed. No num of face landmarks (AlgoData) available for this frame with "
       "face_id=",
       ""},
      {"blink", [&](auto f, auto id) { return zv_get_blink_probability(out, f, 0, id, &d1, &d2); },
       "Getting blink probability failed. No blink probabilities (AlgoData) available for this frame with face_id=",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_EQ(c.run(ZV_IMAGE_FORMAT_BGR, 7), ZV_STATUS_INVALID_ARGUMENT);
    // The id is in the text: "...face_id=7" plus the suffix.
    EXPECT_TRUE(log.has("error", c.text + "7" + c.suffix)) << log.text();
    // A format without results reads as a missing face.
    EXPECT_EQ(c.run(ZV_IMAGE_FORMAT_Y8, kFace), ZV_STATUS_INVALID_ARGUMENT);
  }
  ZvPoint3d_struct p{}, q{};
  log.clear();
  // The 3D eye centre refuses a missing face with ZV_STATUS_FAILURE and a different text from the
  // getters above.
  EXPECT_EQ(zv_get_3D_eye_center(out, ZV_IMAGE_FORMAT_BGR, 0, 7, &p, &q), ZV_STATUS_FAILURE);
  EXPECT_TRUE(log.has("error", "invalid map<K, T> key"));
  uint32_t ids[2] = {};
  // The Y8 results hold no faces, so the ids call is refused as a wrong format.
  EXPECT_EQ(zv_get_detected_face_ids(out, ZV_IMAGE_FORMAT_Y8, 0, ids), ZV_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has("error", "Could not get face ids. Invalid image format."));
}

// A failed estimate leaves the output on the record it had, here the reused
// input's, which keeps the faces of earlier frames: the getters answer the
// failure, not those faces, until an estimate succeeds again.
TEST_F(FlatRoad, AFailedEstimateIsWhatTheOutputAnswersAndAReusedInputKeepsItsFaces) {
  ZvHeadPose_struct before{};
  // The pose of the first frame, to compare once a face returns.
  ASSERT_EQ(zv_get_head_pose(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &before), ZV_STATUS_SUCCESS);

  // The next frame has no face.
  face.set_faces(0);
  ASSERT_EQ(set_frame(in, 128, 6.0), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_estimate(est, in, out), ZV_STATUS_NO_FACE);
  EXPECT_TRUE(log.has("error", "Estimation failed.")) << log.text();
  // After the failed estimate the output points at the input's record.
  EXPECT_EQ(out->object, in->object);
  // That record still holds the first frame's face.
  EXPECT_EQ(in->object->get_algo_data(0, ZV_IMAGE_FORMAT_BGR).size(), 1u);  // the first frame's face
  int32_t count = -1;
  EXPECT_EQ(zv_get_number_of_detected_faces(out, ZV_IMAGE_FORMAT_BGR, 0, &count), ZV_STATUS_NO_FACE);
  // The refused count left -1 untouched.
  EXPECT_EQ(count, -1);
  ZvHeadPose_struct after{};
  EXPECT_EQ(zv_get_head_pose(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &after), ZV_STATUS_NO_FACE);
  // The refusal names the earlier estimate's failure.
  EXPECT_TRUE(log.has("error", "No results: the last estimate into this output failed (Estimation failed.)"))
      << log.text();

  face.set_faces(1);
  ASSERT_EQ(set_frame(in, 128, 7.0), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_estimate(est, in, out), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_get_head_pose(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &after), ZV_STATUS_SUCCESS);
  // Once a face returns, the pose matches the first frame's within 0.05.
  EXPECT_NEAR(after.z, before.z, 0.05);
}

// Every model weight times factor.
std::vector<uint8_t> scaled_model(const std::vector<uint8_t>& model, double factor) {
  // The envelope keeps the calibrator type and the encrypted model separately.
  const auto envelope = calibration::read_calibration_envelope(model.data(), model.size());
  const std::string key(encryption::keys::kCalibrationModel);
  nlohmann::json inner =
      nlohmann::json::parse(encryption::decrypt_string(std::string(envelope.model.begin(), envelope.model.end()), key, 1));
  // Only the weight arrays present are scaled; a model without one of these names is left as it is
  // there.
  for (const char* name : {"weights", "weights_x", "weights_y"}) {
    if (!inner.contains(name)) continue;
    for (auto& weight : inner[name]) weight = weight.get<double>() * factor;
  }
  // Encrypted again with the same key and wrapped with the same calibrator type, so the loader
  // reads it like any model.
  const std::string sealed = encryption::encrypt_string(inner.dump(), key, 1);
  return calibration::write_calibration_envelope(envelope.calibrator_type, {sealed.begin(), sealed.end()});
}

// No call answers 0 with a value that is stale (an older model, frame or
// point), empty (a dropped image, a point that never ends) or infinite:
// each of these once answered 0.
TEST_F(FlatRoad, NoCallAnswers0WithAStaleEmptyOrInfiniteValue) {
  const ZvCalibrationConfig_struct config = testing::calibration_config(3, 9, 30, 90);
  // An output handle whose record holds the gaze estimate (x, y).
  const auto gaze = [&](double x, double y) { return handle_of<ZvEstimatorData_struct>(testing::gaze_record(x, y)); };
  // A polynomial calibration of cal (a new one when null) on `points`
  // points, the targets a shift of the estimates.
  const auto calibrate = [&](ZvCalibrator_struct* cal, std::size_t points) {
    if (cal == nullptr) {
      EXPECT_EQ(zv_create_calibrator(ctx, ZV_CALIBRATOR_POLYNOMIAL, &config, nullptr, &cal), ZV_STATUS_SUCCESS);
    }
    EXPECT_EQ(zv_start_calibration(cal), ZV_STATUS_SUCCESS);
    // Seven estimates, so `points` may be at most 7.
    const ZvPoint2d_struct estimates[] = {{10, 10}, {50, 10}, {10, 30}, {50, 30}, {30, 20}, {20, 35}, {40, 25}};
    for (std::size_t i = 0; i < points; ++i) {
      const ZvPoint2d_struct& p = estimates[i];
      // Each target is its estimate shifted by (-3, +2): {10, 10} aims at {7, 12}.
      const ZvPoint2d_struct target{p.x - 3, p.y + 2};
      EXPECT_EQ(zv_start_calibration_point(cal, &target, 2), ZV_STATUS_SUCCESS);
      // Two frames, the count given to zv_start_calibration_point.
      for (int frame = 0; frame < 2; ++frame) EXPECT_EQ(zv_add_calibration_data(cal, gaze(p.x, p.y)), ZV_STATUS_SUCCESS);
      EXPECT_EQ(zv_end_calibration_point(cal), ZV_STATUS_SUCCESS);
    }
    EXPECT_EQ(zv_end_calibration(cal), ZV_STATUS_SUCCESS);
    return cal;
  };
  const auto model_of = [&](ZvCalibrator_struct* cal) {
    size_t size = 0;
    EXPECT_EQ(zv_get_calibration_model_size(cal, &size), ZV_STATUS_SUCCESS);
    std::vector<uint8_t> model(size);
    EXPECT_EQ(zv_get_calibration_model(cal, size, model.data()), ZV_STATUS_SUCCESS);
    return model;
  };
  // Six points: the calibrator and output the later cases reuse.
  ZvCalibrator_struct* cal = calibrate(nullptr, 6);
  ZvCalibratorData_struct* calOut = nullptr;
  ASSERT_EQ(zv_create_calibrator_output(ctx, cal, &calOut), ZV_STATUS_SUCCESS);
  ZvPoint2d_struct point{};
  std::vector<uint8_t> pixels(640u * 480u * 3, 128);
  const ZvImage_struct image{640, 480, pixels.data(), ZV_IMAGE_FORMAT_BGR, 9.0};
  ZvHeadPose_struct pose{};

  struct Case {
    const char* name;
    std::function<ZvStatus_enum()> run;  // the call that must not answer 0, after what leads to it
    ZvStatus_enum status;
  };
  const Case cases[] = {
      {"the model at the size asked before a calibration ended anew",
       [&] {
         // The model and its size are read first; after recalibrating with 7 points the size
         // differs.
         const std::vector<uint8_t> old = model_of(cal);
         calibrate(cal, 7);  // one more point: one more fold error in the model
         std::vector<uint8_t> read(old.size());
         const ZvStatus_enum status = zv_get_calibration_model(cal, old.size(), read.data());
         // The refused read leaves `read` zero-filled, so it is not the old model.
         EXPECT_NE(read, old);
         EXPECT_NE(model_of(cal).size(), old.size());
         return status;
       },
       ZV_STATUS_SIZE_MISMATCH},
      {"a calibrated point at infinity",
       [&] {
         // Every weight times 1e307: evaluating this model runs past the largest double.
         const std::vector<uint8_t> huge = scaled_model(model_of(calibrate(nullptr, 6)), 1e307);
         ZvCalibrator_struct* loaded = nullptr;
         EXPECT_EQ(zv_load_calibrator_from_model(ctx, huge.data(), huge.size(), &loaded), ZV_STATUS_SUCCESS);
         ZvCalibratorData_struct* loadedOut = nullptr;
         EXPECT_EQ(zv_create_calibrator_output(ctx, loaded, &loadedOut), ZV_STATUS_SUCCESS);
         const ZvStatus_enum status = zv_calibrate_point(loaded, gaze(20, 20), loadedOut);
         // After the failed point, the output gives no calibrated estimation either.
         EXPECT_EQ(zv_get_calibrated_estimation(loadedOut, &point), ZV_STATUS_INVALID_ARGUMENT);
         return status;
       },
       ZV_STATUS_FAILURE},
      {"the calibrated point after a calibration of a released frame",
       [&] {
         ZvEstimatorData_struct* frame = gaze(20, 20);
         EXPECT_EQ(zv_calibrate_point(cal, frame, calOut), ZV_STATUS_SUCCESS);
         EXPECT_EQ(zv_get_calibrated_estimation(calOut, &point), ZV_STATUS_SUCCESS);
         // After the release, calOut still holds the earlier point, and the refused calibration
         // must not let it be read.
         EXPECT_EQ(zv_release_output(ctx, frame), ZV_STATUS_SUCCESS);
         EXPECT_EQ(zv_calibrate_point(cal, frame, calOut), ZV_STATUS_INVALID_ARGUMENT);
         return zv_get_calibrated_estimation(calOut, &point);
       },
       ZV_STATUS_INVALID_ARGUMENT},
      {"a head pose after an estimate that failed (a zero camera matrix)",
       [&] {
         // A zero camera matrix: the image is accepted but the estimate fails.
         EXPECT_EQ(zv_set_image(in, 0, &image, ZvIntrinsics_struct{}, {}, ZV_DEVICE_ORIENTATION_NONE, false),
                   ZV_STATUS_SUCCESS);
         EXPECT_EQ(zv_estimate(est, in, out), ZV_STATUS_FAILURE);
         return zv_get_head_pose(out, ZV_IMAGE_FORMAT_BGR, 0, kFace, &pose);
       },
       ZV_STATUS_FAILURE},
      {"the gaze of an output after an estimate refused for a released input",
       [&] {
         // The output holds a gaze of (1, 2) before the refused estimate, which must not be read
         // back.
         ZvEstimatorData_struct* output = gaze(1, 2);
         ZvInput_struct* gone = input(est);
         EXPECT_EQ(zv_release_input(ctx, gone), ZV_STATUS_SUCCESS);
         EXPECT_EQ(zv_estimate(est, gone, output), ZV_STATUS_INVALID_ARGUMENT);
         return zv_get_estimation(output, &point);
       },
       ZV_STATUS_INVALID_ARGUMENT},
      {"an image of source 1 on a one-source input",
       [&] { return zv_set_image(in, 1, &image, testing::camera(), {}, ZV_DEVICE_ORIENTATION_NONE, false); },
       ZV_STATUS_INVALID_ARGUMENT},
      {"an image of source 10",
       [&] { return zv_set_image(in, 10, &image, testing::camera(), {}, ZV_DEVICE_ORIENTATION_NONE, false); },
       ZV_STATUS_INVALID_ARGUMENT},
      {"an image of source 0xFFFFFFFF",
       [&] { return zv_set_image(in, 0xFFFFFFFFu, &image, testing::camera(), {}, ZV_DEVICE_ORIENTATION_NONE, false); },
       ZV_STATUS_INVALID_ARGUMENT},
      {"a face region of source 1",
       [&] {
         const ZvRoi_struct region{0, 0, 10, 10};
         return zv_set_face_bounding_box(in, 1, &region, ZV_IMAGE_FORMAT_BGR);
       },
       ZV_STATUS_INVALID_ARGUMENT},
      {"a point of 0 frames, which the asynchronous estimator's calibrator would never end",
       [&] {
         ZvEstimator_struct* async = nullptr;
         // 0x1000 is the asynchronous kind, the one that takes callbacks in
         // AsynchronousCallbacksInFrameOrderWithTheirTimeStamps.
         EXPECT_EQ(zv_create_estimator(ctx, 0x1000, nullptr, &async), ZV_STATUS_SUCCESS);
         ZvCalibrator_struct* fed = nullptr;
         EXPECT_EQ(zv_create_calibrator(ctx, ZV_CALIBRATOR_POLYNOMIAL, &config, async, &fed), ZV_STATUS_SUCCESS);
         EXPECT_EQ(zv_start_calibration(fed), ZV_STATUS_SUCCESS);
         const ZvPoint2d_struct target{1, 1};
         // A calibrator the caller drives takes 0: it closes a point that never held still.
         EXPECT_EQ(zv_start_calibration_point(cal, &target, 0), ZV_STATUS_SUCCESS);
         // A calibrator fed by that estimator refuses 0 frames.
         return zv_start_calibration_point(fed, &target, 0);
       },
       ZV_STATUS_INVALID_ARGUMENT},
  };
  testing::ScriptedFailureClock clock;  // a second per case: each writes its lines
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.now += std::chrono::seconds(1);
    EXPECT_EQ(c.run(), c.status) << log.text();
  }
  // The refused images were not stored anywhere.
  for (const uint32_t source : {1u, 10u, 0xFFFFFFFFu}) {
    // Each source's image read is refused, so the rejected images were stored nowhere.
    EXPECT_EQ(ZvFailureOf([&] { in->object->get_image_data(source, ZV_IMAGE_FORMAT_BGR); }).first,
              ZV_STATUS_INVALID_ARGUMENT);
  }
}

// The estimator's own stages write their failures through the same rule as
// the boundary: a failure on every frame, or faces that come and go frame
// by frame, write a few lines a second, each text apart.
TEST_F(FlatRoad, FailuresInsideTheEstimateWriteAFewLinesASecond) {
  struct Case {
    const char* name;
    const char* inner;                // the stage's own line
    std::function<void(int)> frame;  // sets and estimates frame i
  };
  ZvInput_struct* twoSources = nullptr;
  // An input of two sources, which the estimator refuses.
  ASSERT_EQ(zv_create_input(ctx, est, 2, &twoSources), ZV_STATUS_SUCCESS);
  std::vector<uint8_t> pixels(640u * 480u * 3, 128);
  const Case cases[] = {
      {"more sources than the estimator takes, every frame", "Invalid number of sources.",
       [&](int i) {
         // A time stamp of its own per frame.
         const ZvImage_struct image{640, 480, pixels.data(), ZV_IMAGE_FORMAT_BGR, 10.0 + i};
         for (uint32_t source = 0; source < 2; ++source)
           EXPECT_EQ(zv_set_image(twoSources, source, &image, testing::camera(), ZvExtrinsics_struct{},
                                  ZV_DEVICE_ORIENTATION_NONE, false),
                     ZV_STATUS_SUCCESS);
         EXPECT_EQ(zv_estimate(est, twoSources, out), ZV_STATUS_INVALID_ARGUMENT);
       }},
      {"a face every other frame", "Face detector could not find a face.",
       [&](int i) {
         // Odd frames hold a face, even ones none, so the reason changes every frame.
         face.set_faces(i % 2);
         EXPECT_EQ(set_frame(in, 128, 2000.0 + i), ZV_STATUS_SUCCESS);
         EXPECT_EQ(zv_estimate(est, in, out), i % 2 == 1 ? ZV_STATUS_SUCCESS : ZV_STATUS_NO_FACE);
       }},
  };
  // At info, trace lines do not count toward the bounds.
  log::set_level(spdlog::level::info);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    constexpr int kFrames = 300;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) c.frame(i);
    // Whole seconds elapsed, truncated; the bound allows one more.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Each text: the first line, a few changes of reason and a count a second.
    const std::size_t bound = (log::RepeatThrottle::kAtOnce + 2) * (1 + static_cast<std::size_t>(seconds.count()));
    EXPECT_GE(log.count(c.inner), 1u) << log.text();
    EXPECT_LE(log.count(c.inner), bound) << log.text();
    // The boundary's own warning is held to the same bound.
    EXPECT_LE(log.count("warn Failed to estimate."), bound) << log.text();
  }
  // Puts back the one face SetUp started with.
  face.set_faces(1);
}

// A camera with nobody in front of it: 1,000 frames (33 s at 30 frames a
// second) write about a line a second, each counting the frames since the
// last.
TEST_F(FlatRoad, AThousandFramesWithoutAFaceWriteALineASecond) {
  // Scripted time: 1000 frames at 33,333 µs make about 33.3 s without waiting.
  testing::ScriptedFailureClock clock;
  log::set_level(spdlog::level::info);
  log.clear();
  face.set_faces(0);
  std::uint64_t counted = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(set_frame(in, 128, 6.0 + i), ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_estimate(est, in, out), ZV_STATUS_NO_FACE);
    clock.now += std::chrono::microseconds(33333);
  }
  const std::string text = log.text();
  std::istringstream lines(text);
  std::size_t written = 0;
  for (std::string line; std::getline(lines, line); ++written) {
    if (line == "error Estimation failed.") counted += 1;
    std::smatch held;
    // A count line stands for itself plus the n it held: 1 + n.
    if (std::regex_match(line, held, std::regex(R"(error Estimation failed\. \((\d+) more since it was last written\))"))) {
      counted += 1 + std::stoull(held[1]);
    }
  }
  RecordProperty("lines", static_cast<int>(written));
  RecordProperty("log_bytes", static_cast<int>(text.size()));
  EXPECT_LE(written, 3u + 34u) << text;  // the stages' first warnings, then the boundary's lines
  // No frame is counted twice.
  EXPECT_LE(counted, 1000u);
  // About 30 frames (1 s at 33.3 ms) are still held after the last line, since no later call
  // writes them.
  EXPECT_GE(counted, 1000u - 30u);  // the last second's are held until the next call
}

// ---- The asynchronous road --------------------------------------------------

// What the callbacks saw, as "<kind>:<time stamp>" in arrival order.
struct Events {
  // Guards all three vectors; callbacks arrive on the estimator's threads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  std::vector<ZvHeadPose_struct> poses;
  std::vector<std::pair<ZvStatus_enum, std::string>> errors;

  // Appends under the lock and notifies after releasing it, so a waiter wakes to a free mutex.
  void add(const std::string& entry) {
    {
      std::lock_guard lock(mutex);
      order.push_back(entry);
    }
    changed.notify_all();
  }
  // A guard against a hang, not a measure of speed.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // Counts every entry of every kind; false after 60 s.
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() >= count; });
  }
};
// A global, as the callbacks are plain functions with no user pointer to carry state.
Events events;

// The stamp is truncated to an int: 5.0 gives "pose:5".
std::string stamp(const char* kind, double t) { return std::string(kind) + ":" + std::to_string(static_cast<int>(t)); }
// The pose is stored under its own lock, released before add(), which takes the same mutex again.
void on_pose(ZvHeadPose_struct pose, double t) {
  {
    std::lock_guard lock(events.mutex);
    events.poses.push_back(pose);
  }
  events.add(stamp("pose", t));
}
void on_gaze(ZvPoint2d_struct, double t) { events.add(stamp("gaze", t)); }
void on_blink(double t) { events.add(stamp("blink", t)); }
// The status and message are kept for the checks after the run.
void on_error(ZvErrorStatus_struct error, double t) {
  {
    std::lock_guard lock(events.mutex);
    events.errors.emplace_back(error.status, error.message);
  }
  events.add(stamp("error", t));
}

TEST_F(Flat, AsynchronousCallbacksInFrameOrderWithTheirTimeStamps) {
  ScriptedFace face;
  ZvEstimator_struct* est = nullptr;
  // The asynchronous kind, which takes callbacks.
  ASSERT_EQ(zv_create_estimator(ctx, 0x1000, nullptr, &est), ZV_STATUS_SUCCESS) << log.text();
  log.clear();
  EXPECT_EQ(zv_register_on_head_pose_event(est, on_pose), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_register_on_gaze_estimation_event(est, on_gaze), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_register_on_blink_event(est, on_blink), ZV_STATUS_SUCCESS);
  EXPECT_EQ(zv_register_on_error_status_event(est, on_error), ZV_STATUS_SUCCESS);
  // Each registration writes its own info line.
  for (const char* line : {"Callback registered on head pose estimation events.",
                           "Callback registered on gaze estimation events.",
                           "Callback registered on blink estimation events.", "Callback registered on error events."})
    EXPECT_TRUE(log.has("info", line)) << line;

  ZvInput_struct* in = input(est);
  ZvEstimatorData_struct* out = output(est);
  // One input, refilled right after each estimate: every frame is queued as a
  // copy, so each keeps its own image and time stamp.
  for (const double t : {5.0, 6.0}) {
    ASSERT_EQ(set_frame(in, 128, t), ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_estimate(est, in, out), ZV_STATUS_SUCCESS);
  }
  // Four events: pose and gaze for frames 5 and 6.
  ASSERT_TRUE(events.wait_for(4));
  face.set_faces(0);
  ASSERT_EQ(set_frame(in, 128, 7.0), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_estimate(est, in, out), ZV_STATUS_SUCCESS);  // queued; the failure goes to the callback
  // The fifth event is frame 7's error.
  ASSERT_TRUE(events.wait_for(5));
  face.set_faces(1);
  ASSERT_EQ(set_frame(in, 128, 8.0), ZV_STATUS_SUCCESS);
  ASSERT_EQ(zv_estimate(est, in, out), ZV_STATUS_SUCCESS);
  // Seven in all: frame 8's pose and gaze too.
  ASSERT_TRUE(events.wait_for(7));
  ASSERT_EQ(zv_release_estimator(ctx, est), ZV_STATUS_SUCCESS);  // joins the stage threads

  // Held to the end of the test: no callback can run after the release, and the lock keeps the
  // reads consistent.
  std::lock_guard lock(events.mutex);
  // Stages overlap frames, so only each frame's own order and each kind's
  // order of frames are fixed.
  const auto of_kind = [&](const std::string& kind) {
    std::vector<std::string> kept;
    for (const auto& entry : events.order)
      if (entry.rfind(kind + ":", 0) == 0) kept.push_back(entry);
    return kept;
  };
  // The kinds seen for one frame, in arrival order.
  const auto of_frame = [&](const std::string& frame) {
    std::vector<std::string> kept;
    for (const auto& entry : events.order)
      if (entry.substr(entry.find(':') + 1) == frame) kept.push_back(entry.substr(0, entry.find(':')));
    return kept;
  };
  EXPECT_EQ(of_kind("pose"), (std::vector<std::string>{"pose:5", "pose:6", "pose:8"}));
  EXPECT_EQ(of_kind("gaze"), (std::vector<std::string>{"gaze:5", "gaze:6", "gaze:8"}));
  EXPECT_EQ(of_kind("error"), (std::vector<std::string>{"error:7"}));
  for (const char* frame : {"5", "6", "8"})
    EXPECT_EQ(of_frame(frame), (std::vector<std::string>{"pose", "gaze"})) << "frame " << frame;
  ASSERT_EQ(events.poses.size(), 3u);
  // The first pose is frame 5's, close to the scripted pose.
  EXPECT_NEAR(events.poses[0].z, kPoseB.t[2], 0.05);
  ASSERT_EQ(events.errors.size(), 1u);
  // The one error is frame 7's missing face.
  EXPECT_EQ(events.errors[0].first, ZV_STATUS_NO_FACE);
  // The caller's input was never handed to the stages.
  EXPECT_NE(out->object, in->object);
}

// A stage of the asynchronous estimator that fails on every frame (the head
// pose of frames with a zero camera matrix) reports each failure to the
// error callback, but writes its warning once, then about once a second.
TEST_F(Flat, AStageThatFailsOnEveryFrameWritesALineASecond) {
  ScriptedFace face;
  ZvEstimator_struct* est = nullptr;
  ASSERT_EQ(zv_create_estimator(ctx, 0x1000, nullptr, &est), ZV_STATUS_SUCCESS) << log.text();
  // Only the error callback: one event per failing frame.
  ASSERT_EQ(zv_register_on_error_status_event(est, on_error), ZV_STATUS_SUCCESS);
  {
    // `events` is global, so what earlier tests left is cleared before counting from zero.
    std::lock_guard lock(events.mutex);
    events.order.clear();
    events.errors.clear();
  }
  ZvInput_struct* in = input(est);
  ZvEstimatorData_struct* out = output(est);
  log::set_level(spdlog::level::info);
  log.clear();
  std::vector<uint8_t> pixels(640u * 480u * 3, 128);
  constexpr int kFrames = 40;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const ZvImage_struct image{640, 480, pixels.data(), ZV_IMAGE_FORMAT_BGR, 7.0 + i};
    // A zero camera matrix on every frame makes the head-pose stage fail each time.
    ASSERT_EQ(zv_set_image(in, 0, &image, ZvIntrinsics_struct{}, {}, ZV_DEVICE_ORIENTATION_NONE, false),
              ZV_STATUS_SUCCESS);
    ASSERT_EQ(zv_estimate(est, in, out), ZV_STATUS_SUCCESS);
    ASSERT_TRUE(events.wait_for(i + 1));  // one frame at a time: none is dropped
  }
  // Releasing joins the stage threads, so all errors are in before counting.
  ASSERT_EQ(zv_release_estimator(ctx, est), ZV_STATUS_SUCCESS);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  {
    std::lock_guard lock(events.mutex);
    // The callback sees every failure: one per frame.
    EXPECT_EQ(events.errors.size(), static_cast<std::size_t>(kFrames));
  }
  // The warning naming the failing computation is written at most 2 + one per elapsed second
  // times.
  EXPECT_LE(log.count("cvFindExtrinsicCameraParams2"), 2u + static_cast<std::size_t>(seconds.count())) << log.text();
}

}  // namespace
}  // namespace zolvex
