// The back end chosen by ZLD_SCRIPT: frame tags, script answers, the call log.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/frame_tag.h"
#include "compat/zld/zld_fake.h"
#include "compat/zld/zld_script.h"
#include "compat/zld/zld_test_support.h"
#include "compat/zld/zolvex_landmark_detector.h"

namespace {

namespace fs = std::filesystem;
using zld_test::Handle;

// Mid-grey (90) single-channel frame with a frame-index tag written into its first row; the
// default 64x8 size is wide enough for a tag.
cv::Mat tagged_grey(uint32_t index, cv::Size size = {64, 8}) {
  cv::Mat grey(size, CV_8UC1, cv::Scalar(90));
  zld::tag::write(grey.ptr<uint8_t>(0), grey.cols, 1, index);
  return grey;
}

TEST(FrameTag, SurvivesConversionToThreeChannels) {
  // GRAY2RGB and GRAY2BGR both copy the grey value into every channel, so a tag written on one
  // channel must read back with stride 3.
  for (const int code : {cv::COLOR_GRAY2RGB, cv::COLOR_GRAY2BGR}) {
    // The indices cross byte boundaries (255 to 256), need a third byte (70000) and reach the
    // largest uint32.
    for (const uint32_t index : {0u, 1u, 255u, 256u, 70000u, 0xFFFFFFFFu}) {
      cv::Mat rgb;
      cv::cvtColor(tagged_grey(index), rgb, code);
      const auto read = zld::tag::read(rgb.ptr<uint8_t>(0), rgb.cols, 3);
      ASSERT_TRUE(read.has_value()) << index;
      EXPECT_EQ(*read, index);
    }
  }
}

// A 15-column row is too short for both read and write, and setting column 15 spoils the tag, so
// read checks at least columns 0 through 15.
TEST(FrameTag, DamagedShortOrBlankRowsAreUntagged) {
  cv::Mat black(8, 64, CV_8UC1, cv::Scalar(0));
  EXPECT_FALSE(zld::tag::read(black.ptr<uint8_t>(0), black.cols, 1));
  cv::Mat flipped = tagged_grey(5);
  flipped.at<uint8_t>(0, 4) ^= 1;  // index no longer matches the checksum
  EXPECT_FALSE(zld::tag::read(flipped.ptr<uint8_t>(0), flipped.cols, 1));
  cv::Mat padded = tagged_grey(5);
  padded.at<uint8_t>(0, 15) = 1;
  EXPECT_FALSE(zld::tag::read(padded.ptr<uint8_t>(0), padded.cols, 1));
  const cv::Mat grey = tagged_grey(5);
  EXPECT_FALSE(zld::tag::read(grey.ptr<uint8_t>(0), 15, 1));
  cv::Mat narrow(4, 15, CV_8UC1);
  EXPECT_FALSE(zld::tag::write(narrow.ptr<uint8_t>(0), narrow.cols, 1, 5));
}

// Points of face id: x = 1000 * id + i, y = i, exact in float.
std::string landmarks_json(uint64_t id, int count) {
  std::ostringstream out;
  out << "[";
  // Emits a flat x,y list with no leading comma; for id 9 and count 468 it ends with 9467,467,
  // which the first test reads back as raw[934] and raw[935].
  for (int i = 0; i < count; ++i) out << (i ? "," : "") << 1000 * id + i << "," << i;
  return out.str() + "]";
}

// Fixture with a per-process temporary folder for the script and the call log; TearDown clears
// both environment variables so they do not leak into other tests.
class ScriptedBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("zld_script_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    log_ = dir_ / "calls.log";
    // Drops any stale log so log_lines sees only this test's calls.
    fs::remove(log_);
  }
  void TearDown() override {
    ::unsetenv(zld::script::kScriptVariable);
    ::unsetenv(zld::script::kCallLogVariable);
    fs::remove_all(dir_);
  }

  // Writes the script and points the variable at it; with_log also enables the call log. Handles
  // must be created after this call to pick it up.
  void use_script(const std::string& text, bool with_log = true) {
    const fs::path path = dir_ / "script.json";
    std::ofstream(path) << text;
    ::setenv(zld::script::kScriptVariable, path.c_str(), 1);
    if (with_log) ::setenv(zld::script::kCallLogVariable, log_.c_str(), 1);
  }

  std::vector<std::string> log_lines() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Uses EXPECT because ASSERT cannot appear in a function that returns a value; on failure it
  // records the error and returns the faces gathered so far.
  static std::vector<zld_test::FaceResult> run(const Handle& h, const cv::Mat& grey) {
    cv::Mat rgb;
    cv::cvtColor(grey, rgb, cv::COLOR_GRAY2RGB);
    std::vector<zld_test::FaceResult> faces;
    EXPECT_TRUE(zld_test::run_frame(h.get(), rgb, &faces));
    return faces;
  }

  fs::path dir_;
  fs::path log_;
};

TEST_F(ScriptedBackend, AnswersPerTaggedFrameAndNothingForUntaggedFrames) {
  // Frame 3 has one face without a status and one with status 1, frame 4 has only a face with
  // status 2 and no landmarks; frames 5, all-black and too narrow are unscripted.
  use_script(R"({"frames": [
      {"index": 3, "faces": [{"id": 7, "landmarks": )" + landmarks_json(7, 468) + R"(},
                             {"id": 9, "status": 1, "landmarks": )" + landmarks_json(9, 468) + R"(}]},
      {"index": 4, "faces": [{"id": 9, "status": 2}]}]})");
  Handle h(zld_test::make_config(/*max_faces=*/3));
  ASSERT_TRUE(h.ok());

  auto faces = run(h, tagged_grey(3));
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].id, 7u);
  // A face with no status is reported as ZLD_FACE_NEW; status 1 comes back as ZLD_FACE_TRACKED and
  // status 2 as ZLD_FACE_LOST.
  EXPECT_EQ(faces[0].status, ZLD_FACE_NEW);
  EXPECT_EQ(faces[1].id, 9u);
  EXPECT_EQ(faces[1].status, ZLD_FACE_TRACKED);
  ASSERT_EQ(faces[1].raw.size(), 2 * 468u);
  // The last point of face 9 is x = 1000 * 9 + 467 = 9467 and y = 467, at floats 934 and 935.
  EXPECT_EQ(faces[1].raw[2 * 467], 9467.0f);
  EXPECT_EQ(faces[1].raw[2 * 467 + 1], 467.0f);

  faces = run(h, tagged_grey(4));  // a lost face is listed but has no landmarks
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].status, ZLD_FACE_LOST);
  std::vector<float> xy(2 * 468);
  // The library refuses landmarks for a lost face, which is why run_frame reads them only for
  // faces that are not lost.
  EXPECT_FALSE(zld_get_facial_landmarks(h.get(), 9, xy.data()));

  EXPECT_TRUE(run(h, tagged_grey(5)).empty());  // not in the script
  // An all-black row carries no valid tag, and 8 columns are too few for a tag.
  EXPECT_TRUE(run(h, cv::Mat(8, 64, CV_8UC1, cv::Scalar(0))).empty());
  EXPECT_TRUE(run(h, cv::Mat(8, 8, CV_8UC1, cv::Scalar(90))).empty());
}

// The tag is written into the buffer after zld_set_frame and the static face is still served, so
// the tag is read from the caller's buffer at processing time.
TEST_F(ScriptedBackend, ReadsTheTagAtProcessingOncePerFrame) {
  use_script(R"({"static": [{"id": 4, "landmarks": [0,0]}]})", /*with_log=*/false);
  Handle h(zld_test::make_config());
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(zld_process_facial_landmarks(h.get())) << "no frame yet";
  cv::Mat rgb(8, 64, CV_8UC3, cv::Scalar::all(90));
  ASSERT_TRUE(zld_set_frame(h.get(), rgb.data, rgb.cols, rgb.rows));
  ASSERT_TRUE(zld::tag::write(rgb.ptr<uint8_t>(0), rgb.cols, 3, 0));  // after the hand-over
  ASSERT_TRUE(zld_process_facial_landmarks(h.get()));
  uint64_t n = 0;
  ASSERT_TRUE(zld_get_num_detected_faces(h.get(), &n));
  EXPECT_EQ(n, 1u);
  // Processing again without a new frame fails, but the previous results stay readable.
  EXPECT_FALSE(zld_process_facial_landmarks(h.get())) << "no frame handed over since";
  ASSERT_TRUE(zld_get_num_detected_faces(h.get(), &n));
  EXPECT_EQ(n, 1u) << "the last results stay";
}

TEST_F(ScriptedBackend, StaticScriptServesEveryTaggedFrameWithItsOwnCounts) {
  // The first iris list is given as pairs and the second as a flat list; both read back as four
  // floats.
  use_script(R"({"static": [{"id": 5, "landmarks": )" + landmarks_json(5, 68) +
             R"(, "iris": [[[1,2],[3,4]], [5,6,7,8]]}]})");
  Handle h(zld_test::make_config());
  ASSERT_TRUE(h.ok());
  // Unrelated tags 0 and 41 get the same static face, with 68 landmarks counted from the script's
  // list and 2 iris landmarks.
  for (const uint32_t index : {0u, 41u}) {
    cv::Mat rgb;
    cv::cvtColor(tagged_grey(index), rgb, cv::COLOR_GRAY2RGB);
    ASSERT_TRUE(zld_set_frame(h.get(), rgb.data, rgb.cols, rgb.rows));
    ASSERT_TRUE(zld_process_facial_landmarks(h.get()));
    uint64_t n = 0, m = 0, k = 0;
    ASSERT_TRUE(zld_get_num_detected_faces(h.get(), &n));
    EXPECT_EQ(n, 1u);
    ASSERT_TRUE(zld_get_num_facial_landmarks(h.get(), &m));
    EXPECT_EQ(m, 68u);
    ASSERT_TRUE(zld_get_num_iris_landmarks(h.get(), &k));
    ASSERT_EQ(k, 2u);
    float eye0[4] = {}, eye1[4] = {};
    // Iris points are readable only after zld_process_iris_landmarks for that face id; an id
    // absent from the frame (6) is refused.
    EXPECT_FALSE(zld_get_iris_landmarks(h.get(), 5, eye0, eye1)) << "iris read before it was processed";
    ASSERT_TRUE(zld_process_iris_landmarks(h.get(), 5));
    ASSERT_TRUE(zld_get_iris_landmarks(h.get(), 5, eye0, eye1));
    EXPECT_EQ(std::vector<float>(eye0, eye0 + 4), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<float>(eye1, eye1 + 4), (std::vector<float>{5, 6, 7, 8}));
    EXPECT_FALSE(zld_process_iris_landmarks(h.get(), 6));
  }
}

// With max_faces 2 the first two listed faces are kept; once id 3 is being tracked it displaces id
// 2 and the order becomes 1, 3, and a reset brings back 1, 2.
TEST_F(ScriptedBackend, KeepsAtMostMaxFacesPreferringTheTrackedOne) {
  use_script(R"({"static": [{"id": 1, "landmarks": )" + landmarks_json(1, 468) + R"(},
                            {"id": 2, "landmarks": )" + landmarks_json(2, 468) + R"(},
                            {"id": 3, "landmarks": )" + landmarks_json(3, 468) + R"(}]})");
  Handle h(zld_test::make_config(/*max_faces=*/2));
  ASSERT_TRUE(h.ok());
  // Runs a tag-0 frame and returns the ids in reported order.
  auto ids = [&] {
    std::vector<uint64_t> out;
    for (const auto& f : run(h, tagged_grey(0))) out.push_back(f.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 2}));
  const uint64_t three = 3;
  ASSERT_TRUE(zld_start_tracking(h.get(), &three, 1));
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 3}));
  ASSERT_TRUE(zld_reset_tracking(h.get()));
  EXPECT_EQ(ids(), (std::vector<uint64_t>{1, 2}));
}

// Both handles write to one log file, and each line starts with a handle token; the inner block
// destroys them before the log is read, second first in reverse declaration order.
TEST_F(ScriptedBackend, CallLogNamesTheHandleOfEveryCall) {
  use_script(R"({"frames": []})");
  {
    Handle first(zld_test::make_config());
    Handle second(zld_test::make_config());
    ASSERT_TRUE(first.ok() && second.ok());
    run(first, tagged_grey(0, {640, 480}));
    const uint64_t seven = 7;
    EXPECT_TRUE(zld_start_tracking(second.get(), &seven, 1));
    EXPECT_TRUE(zld_reset_tracking(first.get()));
  }
  const std::vector<std::string> lines = log_lines();
  // Seven lines: two creates, set_frame, start_tracking, reset_tracking and two releases;
  // processing and result reads made by run are not logged.
  ASSERT_EQ(lines.size(), 7u);
  // The handle token is the text before the first space; only that the two tokens differ is
  // checked, not their form.
  const std::string a = lines[0].substr(0, lines[0].find(' '));
  const std::string b = lines[1].substr(0, lines[1].find(' '));
  EXPECT_NE(a, b);
  EXPECT_EQ(lines, (std::vector<std::string>{a + " create", b + " create", a + " set_frame 640x480",
                                             b + " start_tracking 7", a + " reset_tracking", b + " release",
                                             a + " release"}));
}

TEST_F(ScriptedBackend, UnusableScriptFailsCreationInsteadOfFallingBack) {
  // A face without landmarks was accepted earlier only with status 2; here it has no status, so it
  // counts as new and the script is refused.
  const std::string lost_without_status = R"({"static": [{"id": 1}]})";
  // Refused scripts: invalid JSON, both frames and static, neither, a repeated id, landmark lists
  // of different lengths, a negative id, status 3, and an odd number of landmark values.
  for (const std::string& text : {std::string("not json"), std::string(R"({"frames": [], "static": []})"),
                                  std::string("{}"), lost_without_status,
                                  std::string(R"({"static": [{"id": 1, "landmarks": [0,0]}, {"id": 1, "landmarks": [0,0]}]})"),
                                  std::string(R"({"static": [{"id": 1, "landmarks": [0,0]}, {"id": 2, "landmarks": [0,0,1,1]}]})"),
                                  std::string(R"({"static": [{"id": -1, "landmarks": [0,0]}]})"),
                                  std::string(R"({"static": [{"id": 1, "status": 3, "landmarks": [0,0]}]})"),
                                  std::string(R"({"static": [{"id": 1, "landmarks": [0,0,1]}]})")}) {
    use_script(text, /*with_log=*/false);
    Handle h(zld_test::make_config());
    EXPECT_FALSE(h.ok()) << text;
  }
  ::setenv(zld::script::kScriptVariable, (dir_ / "absent.json").c_str(), 1);
  EXPECT_FALSE(Handle(zld_test::make_config()).ok());
}

// While a FakeScope is active the fake's faces are served even with a script set, and the empty
// log shows the scripted back end was never used.
TEST_F(ScriptedBackend, InstalledFakeTakesPrecedence) {
  use_script(R"({"static": []})");
  zld::fake::FakeScope scope;
  zld::fake::set_faces({{42, ZLD_FACE_NEW}});
  Handle h(zld_test::make_config());
  ASSERT_TRUE(h.ok());
  const auto faces = run(h, tagged_grey(0));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].id, 42u);
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
