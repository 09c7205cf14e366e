/*
 * Adapts the wrapper's C-style detection to the engine's FaceDetector. The constructor finds and
 * checks the resource folder, opens a wrapper context and builds a library face detector sized by
 * the clamped face count. DetectFaces hands the frame's first image to the wrapper, which fills
 * the reused faces_ buffer. Each result is then copied into output_, with the eye centres turned
 * into the frame's orientation and their depth read from the frame. The reference it returns is to
 * output_, whose contents change on the next call. SetMaxNumOfFaces rebuilds the library detector
 * and resizes faces_ together.
 */
#include "headTracking/engine/zolvex/zolvexDetector.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/assetManager.h"
#include "common/exception.h"
#include "common/logging.h"
#include "common/paths.h"
#include "headTracking/common/logForm.h"

// Used through the DetectedFace formatter for the trace line in DetectFaces; {:g} keeps
// coordinates short, so 320.0 prints as 320.
template <>
struct fmt::formatter<tarsin::head::DetectedFace::Eye> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::head::DetectedFace::Eye& eye, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{.imageCoord={{{:g}, {:g}}}, .depth={}}}", eye.imageCoord.x,
                          eye.imageCoord.y, eye.depth);
  }
};

template <>
struct fmt::formatter<tarsin::head::DetectedFace> : tarsin::detail::PlainFormatter {
  template <typename FormatContext>
  auto format(const tarsin::head::DetectedFace& face, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{.eyes={{{}, {}}}, .posePosition={}, .poseAngle={}}}", face.eyes[0],
                          face.eyes[1], face.posePosition, face.poseAngle);
  }
};

namespace tarsin::head {

namespace fs = std::filesystem;

namespace {

// Fixed locations: the log text stays the same whatever the build tree.
constexpr const char* kSourceFile = "headTracking/engine/zolvex/zolvexDetector";

}  // namespace

std::string SetupZolvexResources(AssetManager* assets) {
  AssetSearchOptions options;
  // This address lies inside the eye-tracking library, so GetLibraryPath in the fallback resolves
  // that library's file rather than this plug-in's.
  options.moduleAddress = tarsinZolvexWrapperLibraryAddress();
  fs::path path;
  if (assets != nullptr) {
    path = assets->GetAssetPath("zolvex_resources", &options);
  } else {
    // The engine always passes one; a host that does not still gets the
    // library's own folder.
    path = ParentFolder(GetLibraryPath(options.moduleAddress)) / "assets" / "zolvex_resources";
  }
  try {
    // HasZolvexResourceFiles can throw filesystem_error itself; the catch below logs that the same
    // way as a missing file.
    if (!HasZolvexResourceFiles(path)) {
      throw Exception(
          fmt::format("failed to setup zolvex resources: the valid files are not found in {}", path.string()),
          SourceLocation{kSourceFile, 59, "tarsin::head::SetupZolvexResources"});
    }
  } catch (const std::exception& e) {
    // The create export turns this into a bare null, and the engine into
    // "Failed to create face detector": this line is what names the cause.
    log::Error("[ZolvexDetector] {}", e.what());
    // Rethrowing keeps the original exception type for the constructor's caller.
    throw;
  }
  return path.string();
}

// With no faceDetector configuration the request is 0, which clamps to the limit (3).
ZolvexDetector::ZolvexDetector(const ZolvexDetectorConfiguration& configuration, AssetManager* assets)
    : maxNumOfFaces_(ClampMaxNumOfFaces(configuration.faceDetector != nullptr ? configuration.faceDetector->maxNumOfFaces
                                                                              : 0)),
      resourcesPath_(SetupZolvexResources(assets)) {
  // An empty configured path falls back to zolvexLog.txt in the default logs directory.
  const std::string logPath =
      configuration.logPath.empty() ? (GetDefaultLogsDirectory() / "zolvexLog.txt").string() : configuration.logPath;
  // These pointers refer to resourcesPath_ and the local logPath, both alive for the whole init
  // call.
  const WrapperInitArgs args{resourcesPath_.c_str(), logPath.c_str()};
  ZolvexWrapperContext* context = nullptr;
  if (tarsinZolvexWrapperInit(&args, &context) != 0) {
    throw Exception("Failed to initialize zolvex wrapper",
                    SourceLocation{kSourceFile, 99, "tarsin::head::ZolvexDetector::ZolvexDetector"});
  }
  // From here the context is freed through ZolvexWrapperContextDeleter, which deletes it where the
  // type is complete.
  context_.reset(context);
  // The wrapper context has no face detector until this runs; without one, detection returns -1.
  ApplyMaxNumOfFaces();
  log::Info("[ZolvexDetector] initializing version: {} ({})", kZolvexDetectorVersion, kZolvexDetectorBackendName);
  log::Debug("[ZolvexDetector] resourcesPath={}", resourcesPath_);
}

ZolvexDetector::~ZolvexDetector() {
  if (context_) {
    log::Info("[ZolvexDetector] deleting version: {} ({})", kZolvexDetectorVersion, kZolvexDetectorBackendName);
    context_.reset();
  }
}

int32_t ZolvexDetector::GetMaxNumOfFacesLimit() const { return kZolvexMaxNumOfFacesLimit; }

int32_t ZolvexDetector::GetMaxNumOfFaces() const { return maxNumOfFaces_; }

void ZolvexDetector::SetMaxNumOfFaces(int32_t maxNumOfFaces) {
  // The comparison uses the raw request. With maxNumOfFaces_ at 3, a request of 0 still clamps to
  // 3 and rebuilds the detector.
  if (maxNumOfFaces == maxNumOfFaces_) {
    return;
  }
  // The engine admits only 1..limit; anything else must not size the buffer.
  maxNumOfFaces_ = ClampMaxNumOfFaces(maxNumOfFaces);
  ApplyMaxNumOfFaces();
}

tarsin_face_detector_backend_e ZolvexDetector::GetBackend() { return kTarsinFaceDetectorBackendCPU; }

void ZolvexDetector::CameraDidChange(const CameraIntrinsics& intrinsics) {
  tarsinZolvexWrapperSetCamera(context_.get(), intrinsics);
  log::Debug("[ZolvexDetector] CameraDidChange");
}

const FaceDetector::Output& ZolvexDetector::DetectFaces(const CameraFrame& frame) {
  const auto descs = frame.imageDescs();
  if (descs.empty() || descs[0].data == nullptr || descs[0].width <= 0 || descs[0].height <= 0) {
    log::Warn("[ZolvexDetector] frame without an image: no faces");
    output_.clear();
    return output_;
  }
  if (descs.size() > 1) {
    log::Warn("[ZolvexDetector] stereo camera not supported: first image is used");
  }
  const ImageDesc& desc = descs[0];
  const WrapperImage image{desc.data, frame.timestamp().ms, desc.width, desc.height};
  // faces_ holds maxNumOfFaces_ entries, and the wrapper writes at most the context's
  // maxNumOfFaces, which ApplyMaxNumOfFaces sets to the same value.
  const int count = tarsinZolvexWrapperDetectFaces(context_.get(), &image, faces_.data());
  // A failure (-1) gives 0 faces; with count 2 and faces_ of size 3, two faces are copied.
  output_.resize(count > 0 ? std::min(static_cast<size_t>(count), faces_.size()) : 0);
  for (size_t i = 0; i < output_.size(); ++i) {
    const WrapperFace& found = faces_[i];
    DetectedFace& face = output_[i];
    RotateEyeToFrame(frame, found.eyeCenters[0], &face.eyes[0]);
    RotateEyeToFrame(frame, found.eyeCenters[1], &face.eyes[1]);
    // If either eye has no depth, both take the head's z converted from mm: 600 becomes 0.6.
    if (face.eyes[0].depth == 0.0f || face.eyes[1].depth == 0.0f) {
      const float headDepth = found.headPosition[2] / 1000.0f;
      face.eyes[0].depth = headDepth;
      face.eyes[1].depth = headDepth;
    }
    // posePosition keeps the wrapper's millimetres, unlike the eye depth set above.
    face.posePosition = {found.headPosition[0], found.headPosition[1], found.headPosition[2]};
    face.poseAngle = {found.headAngles[0], found.headAngles[1], found.headAngles[2]};
    log::Trace("[ZolvexDetector] detected face: {}", face);
  }
  return output_;
}

void ZolvexDetector::ApplyMaxNumOfFaces() {
  // A failed rebuild is logged by the wrapper; detection then finds nothing
  // until the next change.
  RecreateFaceDetector(context_.get(), static_cast<uint32_t>(maxNumOfFaces_), resourcesPath_.c_str());
  // faces_ is resized even when the rebuild failed, so the buffer always matches maxNumOfFaces_.
  faces_.resize(static_cast<size_t>(maxNumOfFaces_));
}

}  // namespace tarsin::head
