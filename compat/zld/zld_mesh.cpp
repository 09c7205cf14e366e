// Mesh back end: a short-range face detector finds faces on the letterboxed
// frame, and a face-mesh network with attention places 468 points and 5 iris
// points per eye on a crop around each face. A tracked face's crop for the
// next frame comes from its landmarks on this one (turned by the eye line,
// with margin), so a moving face needs no detection; the mesh network's face
// score decides when it is lost. Both networks run on our .tflite runtime.
//
// The mesh network's points lean towards the middle of its crop: a crop
// placed a few pixels off moves them by a fraction of a pixel. Placing each
// crop straight from the last landmarks feeds that error back (two identical
// frames gave points a fifth of a pixel apart) and lets a moving face trail
// its crop by its speed. So the crop's centre moves as the face's pixels moved
// since the last frame (measured as below, from the face's last speed), and is
// drawn a share of the way to the new landmarks: steadier on a still face, on
// time on a moving one that speeds up or turns, and no extra network run.
// Where the pixels' move is not found, a position-and-velocity filter on the
// landmarks stands in.
//
// The points themselves stray from fit to fit by about a tenth of a pixel, all
// together, and their shape (each point less their mean) by more; the eye
// images and the head pose carry that. So a followed face's landmarks are
// filtered without trailing it: their mean is predicted by how far the
// face's pixels moved since the last frame (least-squares steps on the image
// gradients, coarse then fine, from the face's speed: exact on image
// content, no network run),
// then drawn a share of the way to the fit's mean; their shape goes through
// a position-and-velocity filter, so a face turning or nearing at a steady
// rate is not left behind.
//
// Detection runs when no face is tracked, and every face_detection_delta_ms
// while faces are tracked, to find new ones. Pixels outside the frame are
// padded with black, never read.
//
// In video mode only the first face (the pinned one, else the largest)
// is fitted on every frame; the others are fitted on every other frame, in
// turn so that each frame fits about half of them, and keep their last
// landmarks in between: a face costs a network run per frame, and the ones
// not being followed for the eyes need not be fresher than 2 frames.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <opencv2/imgproc.hpp>

#include "compat/tflite/c_api.h"
#include "compat/tflite/delegates.h"
#include "compat/tflite/used_outputs.h"
#include "compat/zld/backend.h"
#include "compat/zld/mesh_input.h"
#include "compat/zld/tracked_faces.h"
#include "compat/zld/zld_control.h"
#include "compat/zld/zld_layout.h"

namespace zld {
namespace {

constexpr const char* kDetectorFile = kMeshNetworkFiles[0];
constexpr const char* kMeshFile = kMeshNetworkFiles[1];
// The mesh network's outputs read here; its lip and eye-contour heads are
// left out of each run.
constexpr const char* kMeshPoints = "output_mesh_identity";
constexpr const char* kFaceFlag = "conv_faceflag";
constexpr const char* kIris[2] = {"output_left_iris", "output_right_iris"};

// Detector: 128x128 input in [-1, 1], 896 anchors on 16x16 (2 per cell) and
// 8x8 (6 per cell) grids, 16 numbers per anchor: box centre offset and size,
// then six key points (eyes, nose, mouth, ears), in input pixels.
constexpr int kDetectorSide = 128;
constexpr int kAnchors = 896;
constexpr int kAnchorValues = 16;
constexpr float kDetectorScore = 0.5f;
constexpr float kMergeOverlap = 0.3f;
// Mesh: 192x192 input in [0, 1], a square crop 1.5 times the face.
constexpr int kMeshSide = 192;
constexpr float kCropScale = 1.5f;
constexpr float kPresence = 0.5f;
// Mesh points that set a tracked crop's turn: the outer eye corners.
constexpr int kEyeLineFrom = 33, kEyeLineTo = 263;
// The crop centre's filter: share of the new landmarks' centre taken into the
// position and, where the pixels' move was not measured, into the velocity
// (per fit). Faster gains follow turns sooner and let more landmark noise
// into the crop; these gave the steadiest points on moving and still faces
// alike.
constexpr float kCentreGain = 0.7f;
constexpr float kVelocityGain = 0.3f;
// The shape's filter: the same two shares, per point.
constexpr float kShapeGain = 0.3f;
constexpr float kShapeVelocityGain = 0.05f;
// The landmarks' mean: share of the new fit taken, the rest predicted from
// the face's pixels' move. Tighter shares steady a slow face more but cost
// landmark accuracy on faces that sway (zld_bench ThreeFacesMoving).
constexpr double kPlaceGain = 0.5;
// The pixels compared around the face (margin in face sizes), the
// least-squares steps that measure their move, and the last step's size
// (pixels) below which the move counts as found.
constexpr float kPatchMargin = 0.1f;
// Larger patches are measured on every second, third... pixel of the frame:
// the cost stays that of a face this wide, and a near face's pixels are
// larger in the eye than a far one's anyway.
constexpr int kMaxPatchSide = 128;
constexpr int kMoveSteps = 3;
// A coarser copy of the patch, this many times the step, takes the first
// steps: the fine one alone finds a move only within 2-3 pixels of where it
// starts.
constexpr int kCoarse = 4;
constexpr int kCoarseSteps = 2;
constexpr double kMoveSettled = 0.05;
// Pixels' move and fit further apart than this (pixels) do not mix.
constexpr double kMaxPlaceMiss = 1.0;
// A face this far (in crop sides) from where the filter put it jumped: the
// filter starts again from its landmarks.
constexpr float kJumpFraction = 0.1f;
// A track whose face box overlaps another's this much follows the same face.
constexpr float kDuplicateOverlap = 0.5f;
// A detection lying this much inside a face already found or followed (share
// of the smaller box) is part of that face, not a new one: the detector also
// answers on an eye or a mouth of a face that fills much of the frame, and
// the mesh network fits a face to it. The overlap over the union misses it,
// the boxes being so different in size.
constexpr float kInsideShare = 0.6f;
// Side of the square searched again for a face lost by its crop, in face sizes.
constexpr float kRefindScale = 3.0f;

std::string model_dir_from_module() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&model_dir_from_module), &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::error_code ec;
  const std::filesystem::path module = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) return {};
  return (module.parent_path() / "assets" / "zld").string();
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct ModelFile {
  std::vector<uint8_t> bytes;
  TfLiteModel* model = nullptr;
  ~ModelFile() { TfLiteModelDelete(model); }
};

struct Models {
  std::shared_ptr<const ModelFile> detector, mesh;
};

void say_once(const std::string& message) {
  static std::mutex mutex;
  static std::vector<std::string> said;
  std::lock_guard lock(mutex);
  if (std::find(said.begin(), said.end(), message) != said.end()) return;
  said.push_back(message);
  std::fprintf(stderr, "zld: %s\n", message.c_str());
}

std::shared_ptr<const ModelFile> load_model(const std::string& path) {
  auto file = std::make_shared<ModelFile>();
  file->bytes = read_file(path);
  if (file->bytes.empty()) {
    say_once("face model " + path +
             " is missing: the build fetches it (cmake --build build, which runs scripts/fetch-face-models.sh)");
    return nullptr;
  }
  file->model = TfLiteModelCreate(file->bytes.data(), file->bytes.size());
  if (file->model == nullptr) {
    say_once("face model " + path + " cannot be read by the network runtime");
    return nullptr;
  }
  return file;
}

// Loaded on first use and shared read-only by every handle.
std::optional<Models> shared_models() {
  static std::mutex mutex;
  static Models cached;
  static std::string cached_dir;
  std::lock_guard lock(mutex);
  const std::string dir = mesh_model_dir();
  if (cached.detector && cached.mesh && cached_dir == dir) return cached;
  Models m{load_model(dir + "/" + kDetectorFile), load_model(dir + "/" + kMeshFile)};
  if (!m.detector || !m.mesh) return std::nullopt;
  cached = m;
  cached_dir = dir;
  return cached;
}

// One interpreter of a shared model, on XNNPACK without worker threads.
class Network {
 public:
  explicit Network(std::shared_ptr<const ModelFile> file) : file_(std::move(file)) {
    TfLiteXNNPackDelegateOptions o = TfLiteXNNPackDelegateOptionsDefault();
    o.num_threads = 1;
    delegate_ = TfLiteXNNPackDelegateCreate(&o);
    TfLiteInterpreterOptions* options = TfLiteInterpreterOptionsCreate();
    TfLiteInterpreterOptionsSetNumThreads(options, 1);
    if (delegate_ != nullptr) TfLiteInterpreterOptionsAddDelegate(options, delegate_);
    interpreter_ = TfLiteInterpreterCreate(file_->model, options);
    TfLiteInterpreterOptionsDelete(options);
    if (interpreter_ != nullptr && TfLiteInterpreterAllocateTensors(interpreter_) != kTfLiteOk) {
      TfLiteInterpreterDelete(interpreter_);
      interpreter_ = nullptr;
    }
  }
  ~Network() {
    TfLiteInterpreterDelete(interpreter_);
    if (delegate_ != nullptr) TfLiteXNNPackDelegateDelete(delegate_);
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  bool ok() const { return interpreter_ != nullptr; }

  // The float input of the given element count, or null.
  float* input(std::size_t count) const {
    TfLiteTensor* t = TfLiteInterpreterGetInputTensor(interpreter_, 0);
    if (t == nullptr || TfLiteTensorType(t) != kTfLiteFloat32 || TfLiteTensorByteSize(t) != count * sizeof(float))
      return nullptr;
    return static_cast<float*>(TfLiteTensorData(t));
  }

  // The float output with that name and element count, or null.
  const float* output(const std::string& name, std::size_t count) const {
    for (int32_t i = 0, n = TfLiteInterpreterGetOutputTensorCount(interpreter_); i < n; ++i) {
      const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(interpreter_, i);
      if (t == nullptr || name != TfLiteTensorName(t)) continue;
      if (TfLiteTensorType(t) != kTfLiteFloat32 || TfLiteTensorByteSize(t) != count * sizeof(float)) return nullptr;
      return static_cast<const float*>(TfLiteTensorData(t));
    }
    return nullptr;
  }

  // Only these outputs are computed from now on; false when one is missing.
  bool use_outputs(std::initializer_list<const char*> names) {
    std::vector<int32_t> indices;
    for (const char* name : names) {
      int32_t found = -1;
      for (int32_t i = 0, n = TfLiteInterpreterGetOutputTensorCount(interpreter_); i < n; ++i)
        if (std::string(name) == TfLiteTensorName(TfLiteInterpreterGetOutputTensor(interpreter_, i))) found = i;
      if (found < 0) return false;
      indices.push_back(found);
    }
    return TflrtInterpreterUseOutputs(interpreter_, indices.data(), static_cast<int32_t>(indices.size())) == kTfLiteOk;
  }

  bool run() { return TfLiteInterpreterInvoke(interpreter_) == kTfLiteOk; }

 private:
  std::shared_ptr<const ModelFile> file_;
  TfLiteDelegate* delegate_ = nullptr;
  TfLiteInterpreter* interpreter_ = nullptr;
};

float sigmoid(float x) { return 1.f / (1.f + std::exp(-std::clamp(x, -80.f, 80.f))); }

// A rotated square of the frame: centre, side and turn (radians, image
// coordinates, y down). Continuous coordinates: pixel (i, j) covers
// [j, j+1) x [i, i+1).
struct Crop {
  cv::Point2f centre;
  float side = 0;
  float angle = 0;

  // Frame point of crop point p given in units of a side x side grid.
  cv::Point2f to_frame(cv::Point2f p, float grid) const {
    const float k = side / grid, c = std::cos(angle), s = std::sin(angle);
    const float x = (p.x - grid / 2) * k, y = (p.y - grid / 2) * k;
    return {centre.x + c * x - s * y, centre.y + s * x + c * y};
  }
};

// Where the filter believes a tracked face's crop centre is, and its motion
// per fit, in frame pixels.
struct CentreTrack {
  cv::Point2f centre;
  cv::Point2f velocity;
  bool set = false;
};

struct Detection {
  cv::Rect2f box;  // frame pixels
  std::array<cv::Point2f, 6> keypoints;
  float score = 0;
};

// The grey pixels a face's move is measured on at one scale, a pixel per
// `step` of the frame's on a side, with what the least-squares steps need of
// them: their gradients weighted by a window that fades to the edges, and the
// sums of those gradients' products.
struct PatchLevel {
  cv::Mat grey, wgx, wgy;
  int step = 1;
  double gxx = 0, gxy = 0, gyy = 0;
};

struct MovePatch {
  cv::Rect at;  // frame pixels; its sides are multiples of the fine step
  PatchLevel fine, coarse;  // coarse: kCoarse times the fine step, when large enough
};

struct Face {
  uint64_t id = kNoId;
  face_status status = ZLD_FACE_NEW;
  std::array<cv::Point2f, kNumFacialLandmarks> points{};
  std::array<std::array<cv::Point2f, kNumIrisLandmarks>, 2> iris{};
  cv::Rect2f box;  // bounds of the landmarks
  bool iris_ready = false;
  // Irises are read from the network only once a caller asks for them; until
  // then the last fit's input is kept, with what places its iris points, so
  // that they can be computed on request as that fit would have.
  bool iris_fitted = false;
  std::shared_ptr<std::vector<float>> fit_input;
  Crop fit_crop;
  cv::Point2f fit_eye_line;
  cv::Point2f iris_shift;  // moves given to the landmarks since the fit
  bool rested = false;  // kept its landmarks on the last frame without a fit
  CentreTrack track;    // unset on a face just found
  // Each point's offset from the landmarks' mean moves this much per fit;
  // unset on a face just found or one that jumped.
  std::array<cv::Point2f, kNumFacialLandmarks> shape_velocity{};
  bool shape_set = false;
  // Grey pixels of the frame around the face when it was last fitted, and
  // where they lie in the frame: the next fit measures the face's move on them.
  MovePatch patch;
};

struct Settings {
  uint64_t max_faces = 1;
  bool video_mode = false;
  double detection_interval_ms = 0;
  float detector_score = kDetectorScore;
  float presence = kPresence;
  float iou_threshold = 0.3f;
};

Settings settings_from(const ZolvexLandmarkDetectorConfig_s& c) {
  Settings s;
  s.max_faces = std::clamp<uint64_t>(c.max_faces, 1, kMaxFacesCap);
  s.video_mode = c.video_mode;
  s.detection_interval_ms = std::max(0.0, finite_or(c.face_detection_delta_ms, 0));
  // Thresholds are probabilities here; values outside (0, 1) keep the
  // networks' usual 0.5.
  const double face = finite_or(c.detection_confidence_face, 0);
  if (face > 0 && face < 1) s.detector_score = static_cast<float>(face);
  const double landmarks = finite_or(c.detection_confidence_landmarks, 0);
  if (landmarks > 0 && landmarks < 1) s.presence = static_cast<float>(landmarks);
  const double overlap = finite_or(c.face_iou_threshold, 0);
  if (overlap > 0 && overlap <= 1) s.iou_threshold = static_cast<float>(overlap);
  return s;
}

// Anchor centres in [0, 1] of the letterboxed input, in output order.
const std::array<cv::Point2f, kAnchors>& anchors() {
  static const std::array<cv::Point2f, kAnchors> table = [] {
    std::array<cv::Point2f, kAnchors> a{};
    std::size_t k = 0;
    const struct {
      int grid, per_cell;
    } layers[] = {{16, 2}, {8, 6}};
    for (const auto& l : layers)
      for (int y = 0; y < l.grid; ++y)
        for (int x = 0; x < l.grid; ++x)
          for (int i = 0; i < l.per_cell; ++i)
            a[k++] = cv::Point2f((static_cast<float>(x) + 0.5f) / static_cast<float>(l.grid),
                                 (static_cast<float>(y) + 0.5f) / static_cast<float>(l.grid));
    return a;
  }();
  return table;
}

class MeshBackend final : public TrackedFaces<Face> {
 public:
  MeshBackend(const ZolvexLandmarkDetectorConfig_s& config, const Models& models)
      : settings_(settings_from(config)), detector_(models.detector), mesh_(models.mesh) {}

  bool usable() {
    return detector_.ok() && mesh_.ok() && detector_.input(3 * kDetectorSide * kDetectorSide) != nullptr &&
           mesh_.input(3 * kMeshSide * kMeshSide) != nullptr &&
           mesh_.use_outputs({kMeshPoints, kFaceFlag, kIris[0], kIris[1]}) &&
           mesh_.use_outputs({kMeshPoints, kFaceFlag});
  }

  // Reads the caller's pixels in place; nothing of the frame is kept after.
  bool process() override {
    frame_ = take_frame();
    if (frame_.empty()) return false;
    struct Drop {
      cv::Mat& frame;
      ~Drop() { frame.release(); }
    } drop{frame_};
    track(clock_());
    return true;
  }

 private:
  // Follows the tracked faces, searches for new ones when due, and numbers
  // the ones kept.
  void track(double now) {
    std::erase_if(faces_, [](const Face& f) { return f.status == ZLD_FACE_LOST; });

    // Follow every tracked face from its landmarks.
    std::vector<Face> lost;
    std::vector<Face> live;
    // In video mode half of the faces after the first (the pinned one, else
    // the largest) keep their landmarks, rounding up and down on alternate
    // frames; a face that kept them on the last frame is fitted.
    ++frames_;
    std::size_t resting = settings_.video_mode && !faces_.empty() ? (faces_.size() - 1 + frames_ % 2) / 2 : 0;
    for (std::size_t i = 0; i < faces_.size(); ++i) {
      Face& f = faces_[i];
      Face next = f;
      next.rested = false;
      if (i > 0 && resting > 0 && !f.rested) {
        --resting;
        next.rested = true;
        next.status = ZLD_FACE_TRACKED;
        live.push_back(next);
        continue;
      }
      // A crop the prediction moved off a face that turned back at once is
      // tried again where the landmarks are, before the face is searched for.
      const Crop plain = crop_from_landmarks(f);
      const std::optional<cv::Point2d> moved = f.track.set ? followed_move(f) : std::nullopt;
      const Crop predicted = predicted_crop(f, moved, plain);
      bool followed = fit(predicted, &next);
      if (followed) {
        if (follow(f.track, moved, &next)) {
          smooth_shape(f, &next);
          smooth_place(f, moved, &next);
        } else {
          next.shape_set = false;
        }
        keep_patch(&next);
      } else if (predicted.centre != plain.centre && fit(plain, &next)) {
        follow(f.track, std::nullopt, &next);
        next.shape_set = false;
        followed = true;
      }
      if (followed || refind(f, live, &next)) {
        next.status = ZLD_FACE_TRACKED;
        live.push_back(next);
      } else {
        f.status = ZLD_FACE_LOST;
        lost.push_back(f);
      }
    }
    drop_duplicates(&live, &lost);

    if (search_due(now, settings_.video_mode, settings_.detection_interval_ms, !live.empty())) {
      ++detections_;
      searched(now);
      for (const Detection& d : detect(!live.empty(), live.size() < settings_.max_faces)) {
        if (on_a_face(d, live)) continue;
        Face f;
        if (!fit(crop_from_detection(d), &f)) continue;
        if (std::any_of(live.begin(), live.end(), [&](const Face& g) { return iou(g.box, f.box) >= kDuplicateOverlap; }))
          continue;
        f.status = ZLD_FACE_NEW;
        f.id = kNoId;  // given below, only if kept
        live.push_back(f);
      }
    }

    // The pinned face first, then the largest.
    std::stable_sort(live.begin(), live.end(), [&](const Face& a, const Face& b) { return before(a, b); });
    faces_ = lost;  // every id in use stays taken while new ones are given
    faces_.insert(faces_.end(), live.begin(), live.end());
    std::vector<Face> kept;
    for (Face& f : live) {
      if (kept.size() < settings_.max_faces) {
        if (f.status == ZLD_FACE_NEW) f.id = new_id(kept);
        kept.push_back(f);
      } else if (f.status == ZLD_FACE_TRACKED) {
        f.status = ZLD_FACE_LOST;
        lost.push_back(f);
      }
    }
    faces_ = std::move(kept);
    faces_.insert(faces_.end(), lost.begin(), lost.end());
    end_frame();
  }

 public:
  bool landmarks(uint64_t id, float* xy) override {
    const Face* f = find_live(id);
    if (f == nullptr) return false;
    for (std::size_t i = 0; i < kNumFacialLandmarks; ++i) {
      xy[2 * i] = f->points[i].x;
      xy[2 * i + 1] = f->points[i].y;
    }
    return true;
  }

  // The first request runs the iris heads on the face's last fit input; from
  // then on every fit computes the irises with the face.
  bool process_iris(uint64_t id) override {
    Face* f = find_live(id);
    if (f == nullptr) return false;
    if (!f->iris_fitted && !fit_irises_late(f)) return false;
    if (!irises_with_fits_) {
      if (!mesh_.use_outputs({kMeshPoints, kFaceFlag, kIris[0], kIris[1]})) return false;
      irises_with_fits_ = true;
      inputs_.clear();  // the faces let their kept inputs go at their next fits
    }
    f->iris_ready = true;
    return true;
  }

  bool detection_count(uint64_t* count) override {
    *count = detections_;
    return true;
  }

  bool detector_runs(uint64_t* count) override {
    *count = detector_runs_;
    return true;
  }

  bool landmark_runs(uint64_t* count) override {
    *count = landmark_runs_;
    return true;
  }

 private:
  // Whether a detection belongs to one of the faces: it overlaps one's box
  // enough, or lies mostly inside it.
  bool on_a_face(const Detection& d, const std::vector<Face>& faces) const {
    return std::any_of(faces.begin(), faces.end(), [&](const Face& f) {
      return iou(f.box, d.box) >= settings_.iou_threshold || share_inside(f.box, d.box) >= kInsideShare;
    });
  }

  // Two tracks that drifted onto one face: the first (older order) stays.
  static void drop_duplicates(std::vector<Face>* live, std::vector<Face>* lost) {
    for (std::size_t i = 0; i < live->size(); ++i)
      for (std::size_t j = live->size(); j-- > i + 1;)
        if (iou((*live)[i].box, (*live)[j].box) >= kDuplicateOverlap) {
          (*live)[j].status = ZLD_FACE_LOST;
          lost->push_back((*live)[j]);
          live->erase(live->begin() + static_cast<std::ptrdiff_t>(j));
        }
  }

  // A face that left its crop (frames were skipped while the machine was
  // busy) is looked for once more in a square a few times its size around
  // where it was: one detector run, where a search of the whole frame and its
  // tiles takes seven at 640x480 (nine at 1280x720) and makes the next frames
  // late too, so the face would leave its crop again. The detection nearest
  // to where it was, and not on a face already followed, continues its track.
  bool refind(const Face& f, const std::vector<Face>& live, Face* face) {
    const float size = std::max(f.box.width, f.box.height);
    if (!(size > 0) || !std::isfinite(size)) return false;
    const int side = std::min(std::max(kDetectorSide, static_cast<int>(std::min(kRefindScale * size, 1e6f))),
                              std::min(frame_.cols, frame_.rows));
    const cv::Point2f was(f.box.x + f.box.width / 2, f.box.y + f.box.height / 2);
    const int x = std::clamp(static_cast<int>(std::lround(was.x)) - side / 2, 0, frame_.cols - side);
    const int y = std::clamp(static_cast<int>(std::lround(was.y)) - side / 2, 0, frame_.rows - side);
    std::vector<Candidate> found;
    detect_in(cv::Rect(x, y, side, side), &found);
    std::vector<Detection> near = merge(found);
    auto distance = [&](const Detection& d) {
      return cv::norm(cv::Point2f(d.box.x + d.box.width / 2, d.box.y + d.box.height / 2) - was);
    };
    std::stable_sort(near.begin(), near.end(),
                     [&](const Detection& a, const Detection& b) { return distance(a) < distance(b); });
    for (const Detection& d : near) {
      if (!on_a_face(d, live) && fit(crop_from_detection(d), face)) {
        face->track = CentreTrack{};
        face->shape_set = false;
        return true;
      }
    }
    return false;
  }

  // Box centre, size and key points of one anchor, in frame pixels.
  struct Candidate {
    float score;
    std::array<float, kAnchorValues> v;
  };

  // Letterboxes a region of the frame into the detector's input and adds
  // the boxes it finds.
  void detect_in(const cv::Rect& region, std::vector<Candidate>* found) {
    const float scale = static_cast<float>(kDetectorSide) / static_cast<float>(std::max(region.width, region.height));
    const int w = std::clamp(static_cast<int>(std::lround(static_cast<float>(region.width) * scale)), 1, kDetectorSide);
    const int h = std::clamp(static_cast<int>(std::lround(static_cast<float>(region.height) * scale)), 1, kDetectorSide);
    const int pad_x = (kDetectorSide - w) / 2, pad_y = (kDetectorSide - h) / 2;
    cv::resize(frame_(region), small_, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    float* in = detector_.input(3 * kDetectorSide * kDetectorSide);
    cv::Mat input(kDetectorSide, kDetectorSide, CV_32FC3, in);
    input.setTo(cv::Scalar::all(-1.0));
    small_.convertTo(input(cv::Rect(pad_x, pad_y, w, h)), CV_32FC3, 2.0 / 255.0, -1.0);
    ++detector_runs_;
    if (!detector_.run()) return;
    const float* boxes = detector_.output("regressors", kAnchors * kAnchorValues);
    const float* scores = detector_.output("classificators", kAnchors);
    if (boxes == nullptr || scores == nullptr) return;
    const auto& anchor = anchors();
    for (int i = 0; i < kAnchors; ++i) {
      const float score = sigmoid(scores[i]);
      if (!(score >= settings_.detector_score)) continue;
      Candidate c{score, {}};
      const float* r = boxes + static_cast<std::ptrdiff_t>(i) * kAnchorValues;
      for (int k = 0; k < kAnchorValues; ++k) c.v[k] = r[k] / scale;
      for (int k : {0, 4, 6, 8, 10, 12, 14})
        c.v[k] += (anchor[i].x * kDetectorSide - static_cast<float>(pad_x)) / scale + static_cast<float>(region.x);
      for (int k : {1, 5, 7, 9, 11, 13, 15})
        c.v[k] += (anchor[i].y * kDetectorSide - static_cast<float>(pad_y)) / scale + static_cast<float>(region.y);
      found->push_back(c);
    }
  }

  // Overlapping squares of 0.6 times the frame's short side: faces too small
  // for the whole letterboxed frame (under about 20 input pixels) are large
  // enough in one of them.
  std::vector<cv::Rect> tiles() const {
    const int side = std::max(16, static_cast<int>(0.6 * std::min(frame_.cols, frame_.rows)));
    const int step = std::max(1, side * 3 / 4);
    std::vector<cv::Rect> out;
    auto starts = [&](int length) {
      std::vector<int> v;
      for (int p = 0;; p += step) {
        v.push_back(std::min(p, std::max(0, length - side)));
        if (p + side >= length) break;
      }
      return v;
    };
    for (int y : starts(frame_.rows))
      for (int x : starts(frame_.cols))
        out.push_back(cv::Rect(x, y, side, side) & cv::Rect(0, 0, frame_.cols, frame_.rows));
    return out;
  }

  // The whole frame; with no face found and none tracked, every tile too;
  // while room for more faces is left, one tile in turn.
  std::vector<Detection> detect(bool tracking, bool room) {
    std::vector<Candidate> found;
    detect_in(cv::Rect(0, 0, frame_.cols, frame_.rows), &found);
    const std::vector<cv::Rect> grid = tiles();
    if (grid.size() > 1) {
      if (found.empty() && !tracking) {
        for (const cv::Rect& t : grid) detect_in(t, &found);
      } else if (room) {
        detect_in(grid[next_tile_++ % grid.size()], &found);
      }
    }
    return merge(found);
  }

  // Overlapping boxes merged by score-weighted averaging, best first.
  static std::vector<Detection> merge(std::vector<Candidate>& found) {
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    auto rect = [](const Candidate& c) { return cv::Rect2f(c.v[0] - c.v[2] / 2, c.v[1] - c.v[3] / 2, c.v[2], c.v[3]); };
    std::vector<Detection> out;
    std::vector<bool> used(found.size(), false);
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (used[i]) continue;
      std::array<double, kAnchorValues> sum{};
      double weight = 0;
      for (std::size_t j = i; j < found.size(); ++j) {
        if (used[j] || iou(rect(found[i]), rect(found[j])) < kMergeOverlap) continue;
        used[j] = true;
        for (int k = 0; k < kAnchorValues; ++k) sum[k] += found[j].score * found[j].v[k];
        weight += found[j].score;
      }
      auto mean = [&](int k) { return static_cast<float>(sum[k] / weight); };
      Detection d;
      d.score = found[i].score;
      d.box = cv::Rect2f(mean(0) - mean(2) / 2, mean(1) - mean(3) / 2, mean(2), mean(3));
      for (int k = 0; k < 6; ++k) d.keypoints[k] = cv::Point2f(mean(4 + 2 * k), mean(5 + 2 * k));
      out.push_back(d);
    }
    return out;
  }

  // The detector's eye points set the turn; the crop is 1.5 times the box.
  static Crop crop_from_detection(const Detection& d) {
    const cv::Point2f eye_line = d.keypoints[1] - d.keypoints[0];
    Crop c;
    c.centre = cv::Point2f(d.box.x + d.box.width / 2, d.box.y + d.box.height / 2);
    c.side = std::max(d.box.width, d.box.height) * kCropScale;
    c.angle = std::atan2(eye_line.y, eye_line.x);
    return c;
  }

  // The landmarks' crop with its centre where the filter expects the face.
  static Crop predicted_crop(const Face& f, const std::optional<cv::Point2d>& moved, Crop plain) {
    if (f.track.set) plain.centre = f.track.centre + step_of(f.track, moved);
    return plain;
  }

  // The crop centre's move since the last fit: the face's pixels' move where
  // it was measured, else the filter's velocity.
  static cv::Point2f step_of(const CentreTrack& t, const std::optional<cv::Point2d>& moved) {
    return moved ? cv::Point2f(static_cast<float>(moved->x), static_cast<float>(moved->y)) : t.velocity;
  }

  // Takes the new landmarks of a followed face into its filter, from the
  // filter state it had; false when the filter started again.
  static bool follow(const CentreTrack& had, const std::optional<cv::Point2d>& moved, Face* face) {
    const Crop measured = crop_from_landmarks(*face);
    CentreTrack& t = face->track;
    if (!had.set) {
      t = CentreTrack{measured.centre, {0, 0}, true};
      return false;
    }
    const cv::Point2f predicted = had.centre + step_of(had, moved);
    const cv::Point2f miss = measured.centre - predicted;
    if (!(cv::norm(miss) <= kJumpFraction * measured.side)) {
      t = CentreTrack{measured.centre, measured.centre - had.centre, true};
      return false;
    }
    t.centre = predicted + kCentreGain * miss;
    // A measured move is the velocity; the landmarks' misses only stand in
    // for it.
    t.velocity = moved ? step_of(had, moved) : had.velocity + kVelocityGain * miss;
    t.set = true;
    return true;
  }

  static cv::Point2f mean_of(const std::array<cv::Point2f, kNumFacialLandmarks>& points) {
    cv::Point2f sum(0, 0);
    for (const cv::Point2f& p : points) sum += p;
    return sum * (1.f / static_cast<float>(kNumFacialLandmarks));
  }

  // Grey pixels around the face's landmarks, a margin on each side.
  cv::Rect patch_rect(const Face& f) const {
    const float m = kPatchMargin * std::max(f.box.width, f.box.height);
    const cv::Rect r(static_cast<int>(std::floor(f.box.x - m)), static_cast<int>(std::floor(f.box.y - m)),
                     static_cast<int>(std::ceil(f.box.width + 2 * m)), static_cast<int>(std::ceil(f.box.height + 2 * m)));
    return r & cv::Rect(0, 0, frame_.cols, frame_.rows);
  }

  // The frame's grey pixels in `r` (whose sides are multiples of `step`),
  // averaged over squares of `step` pixels.
  cv::Mat grey(const cv::Rect& r, int step) const {
    cv::Mat g, f;
    cv::cvtColor(frame_(r), g, cv::COLOR_RGB2GRAY);
    if (step > 1) cv::resize(g, g, cv::Size(r.width / step, r.height / step), 0, 0, cv::INTER_AREA);
    g.convertTo(f, CV_32F);
    return f;
  }

  void keep_patch(Face* face) const {
    MovePatch& m = face->patch;
    m = MovePatch{};
    const cv::Rect r = patch_rect(*face);
    const int step = std::max(1, (std::max(r.width, r.height) + kMaxPatchSide - 1) / kMaxPatchSide);
    m.at = cv::Rect(r.x, r.y, r.width - r.width % step, r.height - r.height % step);
    if (m.at.width < 16 * step || m.at.height < 16 * step) return;
    m.fine = level(grey(m.at, step), step);
    const cv::Size coarse(m.fine.grey.cols / kCoarse, m.fine.grey.rows / kCoarse);
    if (coarse.width < 8 || coarse.height < 8) return;
    m.coarse = level(shrink(m.fine.grey, coarse), kCoarse * step);
  }

  // Means of kCoarse x kCoarse squares from the top-left corner.
  static cv::Mat shrink(const cv::Mat& grey, cv::Size to) {
    cv::Mat out;
    cv::resize(grey(cv::Rect(0, 0, to.width * kCoarse, to.height * kCoarse)), out, to, 0, 0, cv::INTER_AREA);
    return out;
  }

  static PatchLevel level(cv::Mat grey, int step) {
    PatchLevel m;
    m.grey = std::move(grey);
    m.step = step;
    cv::Mat window;
    cv::createHanningWindow(window, m.grey.size(), CV_32F);
    m.wgx = cv::Mat::zeros(m.grey.size(), CV_32F);
    m.wgy = cv::Mat::zeros(m.grey.size(), CV_32F);
    for (int y = 1; y + 1 < m.grey.rows; ++y) {
      const float* p = m.grey.ptr<float>(y);
      const float* up = m.grey.ptr<float>(y - 1);
      const float* down = m.grey.ptr<float>(y + 1);
      const float* w = window.ptr<float>(y);
      float* wx = m.wgx.ptr<float>(y);
      float* wy = m.wgy.ptr<float>(y);
      for (int x = 1; x + 1 < m.grey.cols; ++x) {
        const double gx = 0.5 * (p[x + 1] - p[x - 1]), gy = 0.5 * (down[x] - up[x]);
        m.gxx += w[x] * gx * gx, m.gxy += w[x] * gx * gy, m.gyy += w[x] * gy * gy;
        wx[x] = static_cast<float>(w[x] * gx);
        wy[x] = static_cast<float>(w[x] * gy);
      }
    }
    return m;
  }

  // The face's pixels' move since its last fit, found by least-squares steps
  // from `start`, coarse then fine; none when it has no patch, the patch would
  // leave the frame or the steps do not settle.
  std::optional<cv::Point2d> pixel_move(const Face& had, cv::Point2d start) const {
    const MovePatch& patch = had.patch;
    if (patch.fine.grey.empty()) return std::nullopt;
    const cv::Point rough(cvRound(start.x), cvRound(start.y));
    const cv::Rect there = patch.at + rough;
    const cv::Rect whole(0, 0, frame_.cols, frame_.rows);
    if ((there & whole) != there) return std::nullopt;
    // Grey once, with room for the coarse steps' reach and the sub-pixel
    // samples.
    const int k = patch.fine.step, margin = patch.coarse.grey.empty() ? 2 * k : 2 * kCoarse * k;
    cv::Rect area =
        cv::Rect(there.x - margin, there.y - margin, there.width + 2 * margin, there.height + 2 * margin) & whole;
    area.width -= area.width % k;
    area.height -= area.height % k;
    const cv::Mat area_grey = grey(area, k);
    cv::Point2d refined = start, step;
    if (!patch.coarse.grey.empty()) {
      const cv::Mat coarse = shrink(area_grey, cv::Size(area_grey.cols / kCoarse, area_grey.rows / kCoarse));
      for (int i = 0; i < kCoarseSteps; ++i)
        refined += refine_move(patch.coarse, patch.at.tl(), coarse, area.tl(), refined);
    }
    for (int i = 0; i < kMoveSteps; ++i)
      refined += (step = refine_move(patch.fine, patch.at.tl(), area_grey, area.tl(), refined));
    if (!(cv::norm(step) <= kMoveSettled)) return std::nullopt;
    return refined;
  }

  // The face's pixels' move since its last fit: sought from its speed, then,
  // for a face that stopped, from where it was.
  std::optional<cv::Point2d> followed_move(const Face& f) const {
    const cv::Point2d speed(f.track.velocity);
    std::optional<cv::Point2d> moved = pixel_move(f, speed);
    if (!moved && speed != cv::Point2d(0, 0)) moved = pixel_move(f, {0, 0});
    return moved;
  }

  // The landmarks' mean: predicted from where it was and the move of the
  // face's pixels since (`moved`, else measured from the fit's own move),
  // then drawn towards this fit's mean.
  void smooth_place(const Face& had, std::optional<cv::Point2d> moved, Face* face) const {
    const cv::Point2d move(mean_of(face->points) - mean_of(had.points));
    if (!moved) moved = pixel_move(had, move);
    // Pixels and fit far apart (something else moved in the patch, a hand or
    // another face, or the face changed): the fit stands.
    if (!moved || !(cv::norm(*moved - move) <= kMaxPlaceMiss)) return;
    const cv::Point2d miss = (1.0 - kPlaceGain) * (*moved - move);
    const cv::Point2f correction(static_cast<float>(miss.x), static_cast<float>(miss.y));
    for (cv::Point2f& p : face->points) p += correction;
    for (auto& side : face->iris)
      for (cv::Point2f& p : side) p += correction;
    face->iris_shift += correction;
  }

  // What is left of the face's move after `move` (frame pixels): a
  // least-squares step on the old patch's gradients.
  // `frame_grey` holds the current frame's grey pixels from `origin` on, at
  // the patch's step.
  static cv::Point2d refine_move(const PatchLevel& patch, cv::Point at, const cv::Mat& frame_grey, cv::Point origin,
                                 cv::Point2d move) {
    const cv::Mat& old_patch = patch.grey;
    const double k = patch.step;
    // The current frame sampled at the old patch's places, moved; bilinear
    // by hand, as warpAffine rounds places to a 32nd of a pixel.
    const double ox = (at.x + move.x - origin.x) / k, oy = (at.y + move.y - origin.y) / k;
    const int ix = static_cast<int>(std::floor(ox)), iy = static_cast<int>(std::floor(oy));
    const float fx = static_cast<float>(ox - ix), fy = static_cast<float>(oy - iy);
    double u = 0, v = 0;
    for (int y = 1; y + 1 < old_patch.rows; ++y) {
      const int y0 = std::clamp(y + iy, 0, frame_grey.rows - 1), y1 = std::clamp(y + iy + 1, 0, frame_grey.rows - 1);
      const float* r0 = frame_grey.ptr<float>(y0);
      const float* r1 = frame_grey.ptr<float>(y1);
      const float* p = old_patch.ptr<float>(y);
      const float* wx = patch.wgx.ptr<float>(y);
      const float* wy = patch.wgy.ptr<float>(y);
      for (int x = 1; x + 1 < old_patch.cols; ++x) {
        const int x0 = std::clamp(x + ix, 0, frame_grey.cols - 1), x1 = std::clamp(x + ix + 1, 0, frame_grey.cols - 1);
        const float now = (1 - fy) * ((1 - fx) * r0[x0] + fx * r0[x1]) + fy * ((1 - fx) * r1[x0] + fx * r1[x1]);
        const double e = now - p[x];
        u += wx[x] * e, v += wy[x] * e;
      }
    }
    const double det = patch.gxx * patch.gyy - patch.gxy * patch.gxy;
    if (!(det > 1e-9)) return {0, 0};
    // now(x) = old(x - r), so e = -r . gradient.
    return {-k * (patch.gyy * u - patch.gxy * v) / det, -k * (patch.gxx * v - patch.gxy * u) / det};
  }

  // Filters the new landmarks' shape from the one the face had; their mean
  // is kept as fitted. The irises keep their fit.
  static void smooth_shape(const Face& had, Face* face) {
    if (!had.shape_set) {
      face->shape_velocity = {};
      face->shape_set = true;
      return;
    }
    const cv::Point2f was = mean_of(had.points);
    const cv::Point2f now = mean_of(face->points);
    for (std::size_t i = 0; i < kNumFacialLandmarks; ++i) {
      const cv::Point2f predicted = had.points[i] - was + had.shape_velocity[i];
      const cv::Point2f miss = face->points[i] - now - predicted;
      face->points[i] = now + predicted + kShapeGain * miss;
      face->shape_velocity[i] = had.shape_velocity[i] + kShapeVelocityGain * miss;
    }
    face->shape_set = true;
  }

  // The eye line of the last landmarks sets the turn; the crop is 1.5 times
  // the landmarks' extent along the turned axes.
  static Crop crop_from_landmarks(const Face& f) {
    const cv::Point2f eye_line = f.points[kEyeLineTo] - f.points[kEyeLineFrom];
    Crop c;
    c.angle = std::atan2(eye_line.y, eye_line.x);
    const float co = std::cos(c.angle), si = std::sin(c.angle);
    float u_min = INFINITY, u_max = -INFINITY, v_min = INFINITY, v_max = -INFINITY;
    for (const cv::Point2f& p : f.points) {
      const float u = co * p.x + si * p.y, v = -si * p.x + co * p.y;
      u_min = std::min(u_min, u), u_max = std::max(u_max, u);
      v_min = std::min(v_min, v), v_max = std::max(v_max, v);
    }
    const float uc = (u_min + u_max) / 2, vc = (v_min + v_max) / 2;
    c.centre = cv::Point2f(co * uc - si * vc, si * uc + co * vc);
    c.side = std::max(u_max - u_min, v_max - v_min) * kCropScale;
    return c;
  }

  // Runs the mesh network on the crop; false when the crop is degenerate or
  // the network sees no face there.
  bool fit(const Crop& crop, Face* face) {
    if (!(crop.side >= 8.f) || !std::isfinite(crop.centre.x) || !std::isfinite(crop.centre.y)) return false;
    // Crop pixel (j, i), centre (j + 0.5, i + 0.5), from frame index position
    // to_frame(centre) - 0.5.
    const cv::Point2f o = in_frame(crop, 0.5f, 0.5f);
    const cv::Point2f ax = in_frame(crop, 1.5f, 0.5f) - o;
    const cv::Point2f ay = in_frame(crop, 0.5f, 1.5f) - o;
    const cv::Matx23f to_frame(ax.x, ay.x, o.x, ax.y, ay.y, o.y);
    warp_to_unit_floats(frame_, to_frame, kMeshSide, kMeshSide, mesh_.input(3 * kMeshSide * kMeshSide));
    ++landmark_runs_;
    if (!mesh_.run()) return false;
    const float* mesh = mesh_.output(kMeshPoints, 3 * kNumFacialLandmarks);
    const float* flag = mesh_.output(kFaceFlag, 1);
    if (mesh == nullptr || flag == nullptr) return false;
    if (!(sigmoid(*flag) >= settings_.presence)) return false;

    float x_min = INFINITY, x_max = -INFINITY, y_min = INFINITY, y_max = -INFINITY;
    for (std::size_t i = 0; i < kNumFacialLandmarks; ++i) {
      const cv::Point2f p = in_frame(crop, mesh[3 * i], mesh[3 * i + 1]);
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
      face->points[i] = p;
      x_min = std::min(x_min, p.x), x_max = std::max(x_max, p.x);
      y_min = std::min(y_min, p.y), y_max = std::max(y_max, p.y);
    }
    face->box = cv::Rect2f(x_min, y_min, x_max - x_min, y_max - y_min);
    // A face whose centre left the frame is gone.
    const cv::Point2f centre(x_min + face->box.width / 2, y_min + face->box.height / 2);
    if (centre.x < 0 || centre.y < 0 || centre.x >= static_cast<float>(frame_.cols) ||
        centre.y >= static_cast<float>(frame_.rows))
      return false;
    face->fit_crop = crop;
    face->fit_eye_line = face->points[kEyeLineTo] - face->points[kEyeLineFrom];
    face->iris_shift = {0, 0};
    if (irises_with_fits_) {
      face->fit_input.reset();
      return face->iris_fitted = place_irises(face);
    }
    // Kept for a later request; the buffers go round, as faces hold them
    // for a frame or two.
    face->iris_fitted = false;
    face->fit_input = spare_input();
    const float* in = mesh_.input(3 * kMeshSide * kMeshSide);
    std::copy(in, in + 3 * kMeshSide * kMeshSide, face->fit_input->begin());
    return true;
  }

  // Network points are continuous crop coordinates; ours are frame indices.
  static cv::Point2f in_frame(const Crop& crop, float x, float y) {
    return crop.to_frame({x, y}, kMeshSide) - cv::Point2f(0.5f, 0.5f);
  }

  // The irises from the mesh network's last run, placed by the face's fit.
  bool place_irises(Face* face) const {
    const float* iris[2] = {mesh_.output(kIris[0], 2 * kNumIrisLandmarks),
                            mesh_.output(kIris[1], 2 * kNumIrisLandmarks)};
    if (iris[0] == nullptr || iris[1] == nullptr) return false;
    for (int side = 0; side < 2; ++side) {
      std::array<cv::Point2f, kNumIrisLandmarks> pts;
      for (std::size_t i = 0; i < kNumIrisLandmarks; ++i)
        pts[i] = in_frame(face->fit_crop, iris[side][2 * i], iris[side][2 * i + 1]);
      face->iris[side] = order_iris(pts, face->fit_eye_line);
      for (cv::Point2f& p : face->iris[side]) p += face->iris_shift;
    }
    return true;
  }

  // Runs the iris heads alone on the face's last fit input.
  bool fit_irises_late(Face* face) {
    if (face->fit_input == nullptr) return false;
    float* in = mesh_.input(3 * kMeshSide * kMeshSide);
    if (in == nullptr || !mesh_.use_outputs({kIris[0], kIris[1]})) return false;
    std::copy(face->fit_input->begin(), face->fit_input->end(), in);
    ++landmark_runs_;
    const bool ran = mesh_.run() && place_irises(face);
    const bool restored = irises_with_fits_ ? mesh_.use_outputs({kMeshPoints, kFaceFlag, kIris[0], kIris[1]})
                                            : mesh_.use_outputs({kMeshPoints, kFaceFlag});
    face->iris_fitted = ran && restored;
    return face->iris_fitted;
  }

  std::shared_ptr<std::vector<float>> spare_input() {
    for (const auto& buffer : inputs_)
      if (buffer.use_count() == 1) return buffer;
    inputs_.push_back(std::make_shared<std::vector<float>>(3 * kMeshSide * kMeshSide));
    return inputs_.back();
  }

  // Centre first, then the contour points to the right, top, left and bottom
  // of the face's own axes (the eye line is the x axis).
  static std::array<cv::Point2f, kNumIrisLandmarks> order_iris(const std::array<cv::Point2f, kNumIrisLandmarks>& pts,
                                                               cv::Point2f eye_line) {
    const float len = std::hypot(eye_line.x, eye_line.y);
    const cv::Point2f u = len > 0 ? eye_line * (1.f / len) : cv::Point2f(1, 0);
    const cv::Point2f v(-u.y, u.x);  // down the face
    std::array<cv::Point2f, kNumIrisLandmarks> out{};
    out[0] = pts[0];
    const cv::Point2f dirs[4] = {u, -v, -u, v};
    std::array<bool, kNumIrisLandmarks> taken{};
    taken[0] = true;
    for (int d = 0; d < 4; ++d) {
      std::size_t best = 0;
      float best_dot = -INFINITY;
      for (std::size_t i = 1; i < kNumIrisLandmarks; ++i) {
        if (taken[i]) continue;
        const float dot = (pts[i] - pts[0]).dot(dirs[d]);
        if (dot > best_dot) best_dot = dot, best = i;
      }
      taken[best] = true;
      out[static_cast<std::size_t>(d) + 1] = pts[best];
    }
    return out;
  }

  const Settings settings_;
  Network detector_;
  Network mesh_;
  cv::Mat frame_;    // the caller's frame, only while it is processed
  cv::Mat small_;    // detector input before letterboxing, reused

  uint64_t detections_ = 0;
  uint64_t detector_runs_ = 0;
  uint64_t landmark_runs_ = 0;
  bool irises_with_fits_ = false;  // set by the first request for irises
  std::vector<std::shared_ptr<std::vector<float>>> inputs_;  // fit inputs kept for late irises
  uint64_t frames_ = 0;
  std::size_t next_tile_ = 0;
};

}  // namespace

std::string mesh_model_dir() {
  const char* env = std::getenv("ZLD_MODEL_DIR");
  if (env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const std::string beside = model_dir_from_module();
  if (!beside.empty() && std::filesystem::is_regular_file(beside + "/" + kMeshFile, ec)) return beside;
#ifdef ZLD_BUILD_MODEL_DIR
  return ZLD_BUILD_MODEL_DIR;
#else
  return beside;
#endif
}

bool mesh_models_available() {
  std::error_code ec;
  const std::string dir = mesh_model_dir();
  return std::filesystem::is_regular_file(dir + "/" + kDetectorFile, ec) &&
         std::filesystem::is_regular_file(dir + "/" + kMeshFile, ec);
}

std::unique_ptr<Backend> make_mesh_backend(const ZolvexLandmarkDetectorConfig_s& config) {
  if ((config.landmark_flags & ZLD_FLAG_LANDMARKS) == 0) return nullptr;
  std::optional<Models> models = shared_models();
  if (!models) return nullptr;
  auto backend = std::make_unique<MeshBackend>(config, *models);
  if (!backend->usable()) {
    say_once("the face models in " + mesh_model_dir() + " do not have the expected inputs and outputs");
    return nullptr;
  }
  return backend;
}

}  // namespace zld
