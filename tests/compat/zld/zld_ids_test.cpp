// Face ids: a new face takes the lowest id no listed face holds, so one
// person is face 0, also when found again; the rule itself on a minimal back
// end, then both real back ends on the photograph.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compat/zld/tracked_faces.h"
#include "compat/zld/zld_control.h"
#include "zld_test_support.h"

namespace {

using namespace zld_test;

// Element type for TrackedFaces; the numbering tests set only id and status and leave the rest at
// their defaults.
struct Face {
  uint64_t id = zld::kNoId;
  face_status status = ZLD_FACE_NEW;
  cv::Rect2f box;
  bool iris_ready = false;
  std::array<std::array<cv::Point2f, zld::kNumIrisLandmarks>, 2> iris{};
};

// Only the numbering: the listed faces are whatever the test puts there.
class Numbering : public zld::TrackedFaces<Face> {
 public:
  // These overrides do nothing, so new_id is the only logic exercised.
  bool set_frame(const unsigned char*, int64_t, int64_t) override { return true; }
  bool process() override { return true; }
  bool landmarks(uint64_t, float*) override { return false; }
  bool process_iris(uint64_t) override { return false; }
  bool reset_tracking() override { return true; }

  // Replaces faces_ wholesale, so each case starts from exactly the listed faces and nothing from
  // an earlier case.
  void list(std::vector<std::pair<uint64_t, face_status>> faces) {
    faces_.clear();
    for (const auto& [id, status] : faces) {
      Face f;
      f.id = id;
      f.status = status;
      faces_.push_back(f);
    }
  }
  // Faces in `also` already received ids earlier on the same frame but are not yet in faces_; they
  // are passed to new_id as the others list, so the id must avoid both sets: listed 0 and 2 with 1
  // in `also` gives 3.
  uint64_t next(std::vector<uint64_t> also = {}) const {
    std::vector<Face> others;
    for (uint64_t id : also) {
      others.emplace_back();
      others.back().id = id;
    }
    return new_id(others);
  }
};

// Each case gives the listed faces, the ids already handed out on this frame and the id the next
// new face must get.
TEST(FaceIds, ANewFaceTakesTheLowestIdNoListedFaceHolds) {
  const struct {
    const char* name;
    std::vector<std::pair<uint64_t, face_status>> listed;
    std::vector<uint64_t> kept_this_frame;
    uint64_t expected;
  } kCases[] = {
      {"nobody there", {}, {}, 0},
      {"face 0 tracked", {{0, ZLD_FACE_TRACKED}}, {}, 1},
      {"face 0 lost on this frame still holds its id", {{0, ZLD_FACE_LOST}}, {}, 1},
      {"a gap below a live face", {{1, ZLD_FACE_TRACKED}}, {}, 0},
      {"a second new face on the same frame", {}, {0}, 1},
      {"gaps filled from below", {{0, ZLD_FACE_TRACKED}, {2, ZLD_FACE_TRACKED}}, {1}, 3},
      {"unnumbered new faces hold nothing", {{zld::kNoId, ZLD_FACE_NEW}}, {}, 0},
  };
  // A fresh Numbering per case keeps faces_ from carrying over.
  for (const auto& c : kCases) {
    Numbering numbering;
    numbering.list(c.listed);
    EXPECT_EQ(numbering.next(c.kept_this_frame), c.expected) << c.name;
  }
}

class RealFaceIds : public ::testing::TestWithParam<const char*> {
 protected:
  // ZLD_BACKEND is set before the availability check, so both the check and every handle made in
  // the test use the chosen back end; TearDown unsets it so it does not leak into later tests.
  void SetUp() override {
    ::setenv("ZLD_BACKEND", GetParam(), 1);
    if (!zld::real_backend_available()) GTEST_SKIP() << zld::real_backend_missing();
    photo_ = load_rgb("astronaut_face.jpg");
    ASSERT_FALSE(photo_.empty()) << "test photograph missing";
  }
  void TearDown() override { ::unsetenv("ZLD_BACKEND"); }

  cv::Mat photo_;
};

TEST_P(RealFaceIds, OneFaceIsFaceZeroAlsoWhenFoundAgain) {
  const cv::Mat empty(256, 256, CV_8UC3, cv::Scalar(128, 128, 128));
  for (bool video : {false, true}) {
    SCOPED_TRACE(video ? "video" : "still images");
    // Run once in still-image mode and once in video mode, with at most one face and both
    // intervals at zero.
    Handle h(make_config(1, video, /*detection_ms=*/0, /*recheck_ms=*/0));
    ASSERT_TRUE(h.ok());
    std::vector<FaceResult> faces;
    // The face is new, then tracked; the first empty frame reports it lost, the second lists
    // nothing, and when the photograph returns the face is new again yet still gets id 0, because
    // no listed face holds it.
    const struct {
      const cv::Mat* frame;
      std::vector<std::pair<uint64_t, face_status>> expected;
    } kFrames[] = {{&photo_, {{0, ZLD_FACE_NEW}}},
                   {&photo_, {{0, ZLD_FACE_TRACKED}}},
                   {&empty, {{0, ZLD_FACE_LOST}}},
                   {&empty, {}},
                   {&photo_, {{0, ZLD_FACE_NEW}}}};
    for (std::size_t i = 0; i < std::size(kFrames); ++i) {
      ASSERT_TRUE(run_frame(h.get(), *kFrames[i].frame, &faces));
      std::vector<std::pair<uint64_t, face_status>> got;
      for (const FaceResult& f : faces) got.emplace_back(f.id, f.status);
      EXPECT_EQ(got, kFrames[i].expected) << "frame " << i;
    }
    // Dropping the tracks frees the id too.
    ASSERT_TRUE(zld_reset_tracking(h.get()));
    // After the reset the same photograph must yield id 0 once more.
    ASSERT_TRUE(run_frame(h.get(), photo_, &faces));
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].id, 0u);
  }
}

TEST_P(RealFaceIds, TwoFacesAreZeroAndOneAndTheFreedIdIsReused) {
  const cv::Size canvas(640, 480);
  const cv::Mat small_only = on_canvas(photo_, canvas, 0, 112);
  cv::Mat both = small_only.clone();
  // both is small_only with columns 250 to 639 replaced by the same columns of the large-face
  // canvas, since 250 + 390 = 640.
  on_canvas(photo_, canvas, 250, 40, 1.5)(cv::Rect(250, 0, 390, 480)).copyTo(both(cv::Rect(250, 0, 390, 480)));
  const cv::Mat large_only = on_canvas(photo_, canvas, 250, 40, 1.5);

  Handle h(make_config(2));
  ASSERT_TRUE(h.ok());
  std::vector<FaceResult> faces;
  ASSERT_TRUE(run_frame(h.get(), both, &faces));
  ASSERT_EQ(faces.size(), 2u);
  // A sum of 1 with unequal ids leaves only 0 and 1, in either order.
  EXPECT_EQ(faces[0].id + faces[1].id, 1u) << "ids 0 and 1";
  EXPECT_NE(faces[0].id, faces[1].id);
  // The faces are told apart by the first eye centre: right of column 250 is the large face.
  uint64_t large_id = faces[0].eye_centre[0].x > 250 ? faces[0].id : faces[1].id;

  // The small face leaves, then comes back: it takes the lowest free id,
  // whichever that is, and the large face keeps its own.
  ASSERT_TRUE(run_frame(h.get(), large_only, &faces));
  // After the second large-only frame only the large face may be listed, so the small face's id is
  // no longer held.
  ASSERT_TRUE(run_frame(h.get(), large_only, &faces));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].id, large_id);
  ASSERT_TRUE(run_frame(h.get(), both, &faces));
  ASSERT_EQ(faces.size(), 2u);
  for (const FaceResult& f : faces) {
    if (f.eye_centre[0].x > 250) {
      EXPECT_EQ(f.id, large_id);
    } else {
      // 1 - large_id is the other of 0 and 1, the id freed when the small face was dropped.
      EXPECT_EQ(f.id, 1 - large_id);
      EXPECT_EQ(f.status, ZLD_FACE_NEW);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RealFaceIds, ::testing::Values("mesh", "dlib"));

}  // namespace
