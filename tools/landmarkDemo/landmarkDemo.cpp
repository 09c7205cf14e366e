// Runs the landmark detector on one image: prints each face (id, status,
// landmark and iris counts, eye centres) and writes a copy of the image with
// the 68 points and the irises drawn.
//
//   landmarkDemo <image> [annotated.png]

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "compat/zld/zld_control.h"
#include "compat/zld/zld_layout.h"
#include "compat/zld/zolvex_landmark_detector.h"
#include "common/imageFile.h"
#include "tools/common/usage.h"

namespace {

// Prints the reason and returns 1, so main can end with `return fail(...)`.
int fail(const char* what) {
  std::fprintf(stderr, "landmarkDemo: %s\n", what);
  return 1;
}

// The list is interleaved x, y: point i is at 2i and 2i+1, so i = 3 reads xy[6] and xy[7]. The
// caller must keep i below xy.size() / 2.
cv::Point2f at(const std::vector<float>& xy, std::size_t i) { return {xy[2 * i], xy[2 * i + 1]}; }

constexpr char kUsage[] =
    "usage: landmarkDemo <image> [annotated.png]\n"
    "Runs the landmark detector on the image, prints each face and writes a copy with the\n"
    "68 points and the irises drawn (default landmarks.png).\n";

}  // namespace

int main(int argc, char** argv) {
  tarsin::tools::AnswerHelp(argc, argv, kUsage);
  tarsin::tools::RejectOptions(argc, argv, kUsage);
  if (argc < 2 || argc > 3) {
    tarsin::tools::RejectArguments(kUsage, tarsin::tools::ArgumentCount(argc - 1, "1 or 2"));
  }
  const std::string input = argv[1];
  const std::string output = argc == 3 ? argv[2] : "landmarks.png";
  cv::Mat bgr = tarsin::ReadImageFileOrReport(input, cv::IMREAD_COLOR);
  // An empty image means it could not be read.
  if (bgr.empty()) return fail("cannot read the image");
  cv::Mat rgb;
  // The detector is given RGB. The BGR copy is kept for drawing and for writing out.
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);

  // Zero-initialised, then set for a still image: up to 3 faces, overlap threshold 0.3, and the
  // landmark flag.
  ZolvexLandmarkDetectorConfig_s config{};
  config.max_faces = 3;
  config.video_mode = false;
  config.face_iou_threshold = 0.3;
  config.landmark_flags = ZLD_FLAG_LANDMARKS;
  ZolvexLandmarkDetector_struct* detector = nullptr;
  // The message carries the reason only when the real back end is missing.
  if (!zld_create_facial_landmark_detector(&detector, &config))
    return fail(("cannot create the detector" +
                 (zld::real_backend_available() ? std::string() : ": " + zld::real_backend_missing()))
                    .c_str());

  uint64_t count = 0, landmarks = 0, iris = 0;
  // The calls run in order and stop at the first failure. Each path that returns here releases the
  // detector first.
  if (!zld_set_frame(detector, rgb.data, rgb.cols, rgb.rows) || !zld_process_facial_landmarks(detector) ||
      !zld_get_num_detected_faces(detector, &count) || !zld_get_num_facial_landmarks(detector, &landmarks) ||
      !zld_get_num_iris_landmarks(detector, &iris)) {
    zld_release(detector);
    return fail("detection failed");
  }
  std::vector<uint64_t> ids(count);
  std::vector<face_status> statuses(count);
  // With no faces there is nothing to read into, so these two calls are skipped.
  if (count > 0 && (!zld_get_detected_faces_id(detector, ids.data()) ||
                    !zld_get_detected_faces_status(detector, statuses.data()))) {
    zld_release(detector);
    return fail("cannot read the faces");
  }

  std::printf("%s: %zux%zu, %llu face(s)\n", input.c_str(), static_cast<std::size_t>(rgb.cols),
              static_cast<std::size_t>(rgb.rows), static_cast<unsigned long long>(count));
  for (std::size_t i = 0; i < count; ++i) {
    // Two floats per point, sized from the counts the detector reported.
    std::vector<float> xy(2 * landmarks), eye0(2 * iris), eye1(2 * iris);
    // Lost faces, and faces whose landmarks cannot be read, are skipped without any output.
    if (statuses[i] == ZLD_FACE_LOST || !zld_get_facial_landmarks(detector, ids[i], xy.data())) continue;
    // If either call fails, the iris is neither drawn nor counted: its count is printed as 0.
    const bool have_iris = zld_process_iris_landmarks(detector, ids[i]) &&
                           zld_get_iris_landmarks(detector, ids[i], eye0.data(), eye1.data());
    std::vector<cv::Point2f> shape;
    // kShapeSlots picks the shape points out of the detector's longer list. The eye centres below
    // are the midpoints of shape points 36 and 39, and of 42 and 45.
    for (uint16_t slot : zld::kShapeSlots) shape.push_back(at(xy, slot));
    const cv::Point2f centre0 = (shape[36] + shape[39]) * 0.5f;
    const cv::Point2f centre1 = (shape[42] + shape[45]) * 0.5f;
    // The dlib model places 68 points; the list keeps the mesh's slots for them.
    const std::string points = zld::backend_name() == "dlib"
                                   ? std::to_string(zld::kNumShapePoints) + " landmarks (in the list's " +
                                         std::to_string(landmarks) + " slots)"
                                   : std::to_string(landmarks) + " landmarks";
    std::printf("face id %llu status %d: %s, %llu iris points per eye\n", static_cast<unsigned long long>(ids[i]),
                statuses[i], points.c_str(), static_cast<unsigned long long>(have_iris ? iris : 0));
    std::printf("  eye centre 0 (%.1f, %.1f) px  eye centre 1 (%.1f, %.1f) px\n", centre0.x, centre0.y, centre1.x,
                centre1.y);
    for (const cv::Point2f& p : shape) cv::circle(bgr, p, 1, cv::Scalar(0, 255, 0), cv::FILLED, cv::LINE_AA);
    if (have_iris) {
      for (const std::vector<float>* eye : {&eye0, &eye1}) {
        // Iris point 0 is the centre and point 1 lies on the rim. For a centre of (100, 50) and a
        // rim point of (104, 53), the circle gets radius 5.
        const cv::Point2f c = at(*eye, 0);
        std::printf("  iris centre (%.1f, %.1f) px\n", c.x, c.y);
        cv::circle(bgr, c, static_cast<int>(std::lround(cv::norm(at(*eye, 1) - c))), cv::Scalar(255, 128, 0), 1,
                   cv::LINE_AA);
        // Every iris point, the centre included, gets a red dot.
        for (std::size_t k = 0; k < iris; ++k)
          cv::circle(bgr, at(*eye, k), 1, cv::Scalar(0, 0, 255), cv::FILLED, cv::LINE_AA);
      }
    }
  }
  // Released before writing, so the failure below does not skip it.
  zld_release(detector);
  // OpenCV picks the file format from the output name's extension.
  if (!cv::imwrite(output, bgr)) return fail("cannot write the annotated image");
  std::printf("wrote %s\n", output.c_str());
  return 0;
}
