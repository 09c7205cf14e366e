// The flat C functions: thin shims over Engine, FrameAdapter and the frame
// handles. Every body runs inside Guard, so nothing escapes as an exception.

#include "headTracking/engine/tarsinHeadTracking.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/exception.h"
#include "common/logging.h"
#include "headTracking/engine/tarsinHeadTrackingHandles.h"

using tarsin::head::BufferedFrame;
using tarsin::head::DetectedFace;
using tarsin::head::Engine;
using tarsin::head::EngineInitArgs;
using tarsin::head::Face;
using tarsin::head::Frame;
using tarsin::head::FrameAdapter;
using tarsin::head::RawFace;
using tarsin::head::VirtualFaceHookContext;

namespace {

// Points to storage with static duration, so a caller may keep the pointer for as long as the
// library stays loaded and must never free it.
constexpr const char* kVersion = TARSIN_ENGINE_VERSION;
// Matches the three-element face arrays in the result, raw-faces and detected-faces records.
// RecordCount clamps to it, so the copy loops never write past faces[2].
constexpr int32_t kMaxRecordFaces = 3;

// Turns a mangled type name into a readable one with the Itanium ABI demangler. A null name gives
// "unknown", and a failed demangle (status non-zero) gives the raw name. The unique_ptr frees the
// malloc'd buffer with std::free on every path.
std::string Demangle(const char* name) {
  if (name == nullptr) {
    return "unknown";
  }
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                        &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// The type of the exception being handled, also when it is no std::exception.
std::string CurrentExceptionTypeName() {
  // Gives the type even for thrown values that are no std::exception, such as an int. It is null
  // when no exception is active.
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type != nullptr ? Demangle(type->name()) : "unknown";
}

// Runs `body` and turns whatever it throws into the exception code.
template <typename Body>
int32_t Guard(Body body) {
  // Returns OK only when the body runs to its end. Any throw is logged at critical level and
  // becomes TARSIN_HEAD_TRACKING_EXCEPTION. Example: FrameOf on an empty frame handle throws, so
  // the log shows its message and demangled type, and the caller gets 2.
  try {
    body();
    return TARSIN_HEAD_TRACKING_OK;
  } catch (const std::exception& e) {
    // typeid on the reference yields the dynamic type, so the log names the derived exception
    // class rather than std::exception.
    tarsin::log::Critical("Unexpected exception: {} ({})", e.what(), Demangle(typeid(e).name()));
  } catch (...) {
    tarsin::log::Critical("Unexpected exception: {} ({})", "unknown exception", CurrentExceptionTypeName());
  }
  return TARSIN_HEAD_TRACKING_EXCEPTION;
}

// Both ends hold three floats. Each destination is a float[3] field of a packed record, so it is
// written element by element.
void Copy3(const glm::vec3& from, float* to) {
  to[0] = from.x;
  to[1] = from.y;
  to[2] = from.z;
}

// A handle this library made always holds an engine and its adapter; one
// that holds none (zero-filled memory, say) is refused as a null one is. A
// released handle cannot be told from a live one.
bool Holds(const tarsin_head_tracking_engine_s* handle) {
  // InitEngine releases a handle to the caller only after both the engine and the adapter are set,
  // so a handle made here always passes this check.
  return handle != nullptr && handle->engine && handle->frameAdapter;
}

// The min is taken in uint64_t before narrowing, so a huge count cannot wrap to a negative.
// Example: 5 faces gives 3, and 2 faces gives 2.
int32_t RecordCount(uint64_t count) { return static_cast<int32_t>(std::min<uint64_t>(count, kMaxRecordFaces)); }

const Frame& FrameOf(const tarsin_head_tracking_frame_s* handle) {
  // A handle whose wrapper is missing, or whose wrapper yields no frame, throws. Guard turns that
  // into the exception code instead of a null dereference.
  const Frame* frame = handle->wrapped ? handle->wrapped->frame() : nullptr;
  if (frame == nullptr) {
    TARSIN_THROW(tarsin::Exception, "frame handle holds no frame");
  }
  return *frame;
}

// Bridges the engine's hook to the host's C hook. The buffer is sized at each
// call from what the engine announces, never from the init record.
class VirtualFaceHookBridge {
 public:
  // Only built when the host gave a non-null hook, so hook_ is never null when operator() calls
  // it.
  VirtualFaceHookBridge(tarsin_head_tracking_virtual_face_hook hook, void* userData) : hook_(hook), userData_(userData) {}

  bool operator()(VirtualFaceHookContext* context) {
    // A negative announced count is treated as zero, so the size_t passed to assign cannot become
    // enormous.
    const int32_t maxNumOfFaces = std::max(context->maxNumOfFaces, 0);
    // Reassigning on every call zeroes each slot, so the hook never sees faces left from an
    // earlier frame. The vector's capacity is reused across frames.
    buffer_.assign(static_cast<size_t>(maxNumOfFaces), tarsin_head_tracking_virtual_face_s{});
    // Zero-initialised, so numVirtualFaces and replaceDetectedFaces start at 0, as the header
    // promises the hook.
    tarsin_head_tracking_virtual_face_context_s c{};
    c.timestampSpace = static_cast<int32_t>(context->timestamp.space);
    c.timestampMs = context->timestamp.ms;
    c.numDetectedFaces = context->numDetectedFaces;
    c.maxNumOfFaces = maxNumOfFaces;
    c.virtualFaces = buffer_.data();
    // A zero return tells the engine to ignore the hook. The context's outputs are left as they
    // were.
    if (hook_(&c, userData_) == 0) {
      return false;
    }
    // Guards against a hook that reports more faces than it had room for. Example: maxNumOfFaces 2
    // and numVirtualFaces 5 copy 2 faces; -1 copies none. Either way nothing is read beyond
    // buffer_.
    const int32_t count = std::clamp(c.numVirtualFaces, 0, maxNumOfFaces);
    context->numVirtualFaces = count;
    context->replaceDetectedFaces = c.replaceDetectedFaces != 0;
    for (int32_t i = 0; i < count; ++i) {
      const auto& face = buffer_[static_cast<size_t>(i)];
      context->virtualFaces[i] = glm::vec4(face.x, face.y, face.z, face.w);
    }
    return true;
  }

 private:
  tarsin_head_tracking_virtual_face_hook hook_;
  void* userData_;
  std::vector<tarsin_head_tracking_virtual_face_s> buffer_;  // camera thread only
};

}  // namespace

namespace tarsin::head::detail {

// Both pointer checks run before the try. *engine is nulled first, so every later failure also
// leaves it null.
int32_t InitEngine(const tarsin_head_tracking_engine_init_args_s* args, SharedCameraSink* sink,
                   tarsin_head_tracking_engine_s** engine) {
  if (engine == nullptr) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  *engine = nullptr;
  if (args == nullptr) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  try {
    // Built inside a unique_ptr, so a throw at any later step destroys the platform and adapter
    // already made.
    auto handle = std::make_unique<tarsin_head_tracking_engine_s>();
    tarsin::PlatformInitArgs platformArgs;
    platformArgs.logLevel = args->logLevel;
    // engineArgs keeps only a raw pointer to the platform. The handle owns it.
    handle->platform = tarsin::Platform::Create(platformArgs);

    EngineInitArgs engineArgs;
    // The mode fields pass through unchecked; zeros ask for the camera's default.
    engineArgs.configuration.camera = {args->width, args->height, args->fps, args->binningFactor};
    engineArgs.configuration.faceDetector.maxNumOfFaces = args->maxNumOfFaces;
    engineArgs.platform = handle->platform.get();
    engineArgs.sharedCameraSink = sink;

    FrameAdapter::Callback callback;
    // Without a frame callback the adapter gets an empty Callback. A polling adapter still keeps
    // the newest frame.
    if (args->frameCallback != nullptr) {
      callback = [frameCallback = args->frameCallback, userData = args->frameCallbackUserData](const Frame& frame) {
        // The reference handle goes when this scope ends, also on a throw.
        tarsin_head_tracking_frame_s reference{tarsin::head::WrapFrame(frame)};
        frameCallback(&reference, userData);
      };
    }
    // A non-zero polling value makes the adapter keep the newest frame for
    // tarsinHeadTrackingEngineGetLatestFrame.
    handle->frameAdapter = std::make_unique<FrameAdapter>(std::move(callback), args->polling != 0);
    engineArgs.frameAdapter = handle->frameAdapter.get();
    if (args->virtualFaceHook != nullptr) {
      // The bridge is copied into engineArgs and owns its own buffer, so the init record need not
      // outlive this call.
      engineArgs.virtualFaceHook = VirtualFaceHookBridge(args->virtualFaceHook, args->virtualFaceHookUserData);
    }
    // The engine is created last, once everything it points to exists. Only then is ownership
    // handed to the caller.
    handle->engine = std::make_unique<Engine>(engineArgs);
    *engine = handle.release();
    return TARSIN_HEAD_TRACKING_OK;
  } catch (const std::exception& e) {
    // Init failures are logged at error level, not critical, and return the exception code with
    // *engine still null.
    tarsin::log::Error("Failed to initialize head tracking engine: {}", e.what());
  } catch (...) {
    tarsin::log::Error("Failed to initialize head tracking engine: {}", "unknown exception");
  }
  return TARSIN_HEAD_TRACKING_EXCEPTION;
}

}  // namespace tarsin::head::detail

extern "C" {

const char* tarsinHeadTrackingGetVersion(void) { return kVersion; }

int32_t tarsinHeadTrackingEngineInitArgs(const tarsin_head_tracking_engine_init_args_s* args,
                                         tarsin_head_tracking_engine_s** engine) {
  // Passes a null sink, so an engine made through this entry point gets no SharedCameraSink.
  return tarsin::head::detail::InitEngine(args, nullptr, engine);
}

void tarsinHeadTrackingEngineRelease(tarsin_head_tracking_engine_s* engine) {
  if (!Holds(engine)) {
    return;  // deleting memory this library never allocated would be worse
  }
  if (engine->engine->IsOnFrameThread()) {
    // Destroying the engine here would join or lock the very thread that runs this call.
    tarsin::log::Critical("tarsinHeadTrackingEngineRelease called from the engine's own frame callback: refused");
    return;
  }
  try {
    // Deleting the handle destroys the engine, which waits for a running callback or hook to
    // return. The catch keeps anything thrown from crossing the C boundary.
    delete engine;
  } catch (...) {
    tarsin::log::Critical("Unexpected exception: {} ({})", "releasing the engine failed", CurrentExceptionTypeName());
  }
}

int32_t tarsinHeadTrackingEngineStartTracking(tarsin_head_tracking_engine_s* engine) {
  if (!Holds(engine)) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  // Holds is checked before Guard, so a null or zero-filled handle returns NULL_HANDLE without
  // logging anything.
  return Guard([&] { engine->engine->StartTracking(); });
}

int32_t tarsinHeadTrackingEngineStopTracking(tarsin_head_tracking_engine_s* engine) {
  if (!Holds(engine)) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  return Guard([&] { engine->engine->StopTracking(); });
}

int32_t tarsinHeadTrackingEngineSetCameraPosition(tarsin_head_tracking_engine_s* engine, float x, float y, float z) {
  if (!Holds(engine)) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  return Guard([&] { engine->engine->SetCameraPosition(glm::vec3(x, y, z)); });
}

int32_t tarsinHeadTrackingEngineSetCameraRotation(tarsin_head_tracking_engine_s* engine, float m0, float m1, float m2,
                                                  float m3, float m4, float m5, float m6, float m7, float m8) {
  if (!Holds(engine)) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  // The nine floats are forwarded in argument order; how they form the matrix is up to the engine.
  return Guard([&] { engine->engine->SetCameraRotation(m0, m1, m2, m3, m4, m5, m6, m7, m8); });
}

int32_t tarsinHeadTrackingEngineSetCameraTransform(tarsin_head_tracking_engine_s* engine, const float* position,
                                                   const float* rotation) {
  // Each array must hold three floats; only null is detected here.
  if (!Holds(engine) || position == nullptr || rotation == nullptr) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  return Guard([&] {
    engine->engine->SetCameraTransform(glm::vec3(position[0], position[1], position[2]),
                                       glm::vec3(rotation[0], rotation[1], rotation[2]));
  });
}

int32_t tarsinHeadTrackingEngineSetFilterProperties(tarsin_head_tracking_engine_s* engine,
                                                    const tarsin_head_tracking_filter_properties_s* properties) {
  if (!Holds(engine) || properties == nullptr) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  return Guard([&] {
    // Field by field: the record is packed, so no references into it.
    const tarsin_head_tracking_filter_properties_s p = *properties;
    tarsin::head::FilterProperties f;
    f.resetThreshold = p.resetThreshold;
    f.maxTrackGap = p.maxTrackGap;
    f.velDampingTime = p.velDampingTime;
    f.minFitDist = p.minFitDist;
    f.maxFitDist = p.maxFitDist;
    f.angleYMax = p.angleYMax;
    f.interocularDistanceMin = p.interocularDistanceMin;
    f.interocularDistanceMax = p.interocularDistanceMax;
    f.bufferLim = p.bufferLim;
    f.mainFaceSkew = glm::vec3(p.mainFaceSkew[0], p.mainFaceSkew[1], p.mainFaceSkew[2]);
    f.mainFaceScale = glm::vec3(p.mainFaceScale[0], p.mainFaceScale[1], p.mainFaceScale[2]);
    f.kalman.a = glm::vec3(p.kalmanA[0], p.kalmanA[1], p.kalmanA[2]);
    f.kalman.b = glm::vec3(p.kalmanB[0], p.kalmanB[1], p.kalmanB[2]);
    // The whole set goes to the engine in one call, and no field is range-checked here.
    engine->engine->SetFilterProperties(f);
  });
}

int32_t tarsinHeadTrackingEngineSetMaxNumOfDetectedFaces(tarsin_head_tracking_engine_s* engine, int32_t maxNumOfFaces) {
  if (!Holds(engine)) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  return Guard([&] { engine->engine->SetMaxNumOfDetectedFaces(maxNumOfFaces); });
}

int32_t tarsinHeadTrackingEngineSetTrackedEyes(tarsin_head_tracking_engine_s* engine, int32_t left, int32_t right) {
  if (!Holds(engine)) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  // Any non-zero value means true, so 1, -1 and 2 all enable an eye.
  return Guard([&] { engine->engine->SetTrackedEyes(left != 0, right != 0); });
}

int32_t tarsinHeadTrackingEngineGetMaxNumOfDetectedFacesLimit(tarsin_head_tracking_engine_s* engine, int32_t* limit) {
  if (!Holds(engine) || limit == nullptr) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  // *limit is written only if the engine call returns without throwing.
  return Guard([&] { *limit = engine->engine->GetMaxNumOfDetectedFacesLimit(); });
}

int32_t tarsinHeadTrackingEngineGetLatestFrame(tarsin_head_tracking_engine_s* engine,
                                               tarsin_head_tracking_frame_s** frame) {
  if (!Holds(engine) || frame == nullptr) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  *frame = nullptr;
  return Guard([&] {
    // A throw here, for instance when the adapter does not poll, leaves *frame null. Otherwise the
    // new handle owns the buffered frame until tarsinHeadTrackingFrameRelease.
    BufferedFrame latest = engine->frameAdapter->GetFrame();
    *frame = new tarsin_head_tracking_frame_s{tarsin::head::WrapFrame(std::move(latest))};
  });
}

int32_t tarsinHeadTrackingFrameGetTrackingResult(tarsin_head_tracking_frame_s* frame,
                                                 tarsin_head_tracking_result_s* result) {
  if (frame == nullptr || result == nullptr) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  return Guard([&] {
    const Frame& f = FrameOf(frame);
    const auto timestamp = f.timestamp();
    result->timestampSpace = static_cast<int32_t>(timestamp.space);
    result->timestampMs = timestamp.ms;
    // Normalised to exactly 1 or 0 for the C record.
    result->trackingStarted = f.trackingStarted() ? 1 : 0;
    // The first three: the main face, held or not, is always among them.
    const auto faces = f.faces();
    // Only the first count entries of result->faces are written. Slots beyond numFaces keep
    // whatever the caller had there.
    const int32_t count = RecordCount(faces.size());
    for (int32_t k = 0; k < count; ++k) {
      const Face& face = faces[static_cast<uint64_t>(k)];
      tarsin_head_tracking_face_s& out = result->faces[k];
      Copy3(face.point.position, out.position);
      Copy3(face.point.velocity, out.velocity);
      Copy3(face.angle, out.angle);
      out.rawFaceIndex = face.rawFaceIndex;
    }
    result->numFaces = count;
  });
}

int32_t tarsinHeadTrackingFrameGetRawFaces(tarsin_head_tracking_frame_s* frame,
                                           tarsin_head_tracking_raw_faces_s* rawFaces) {
  if (frame == nullptr || rawFaces == nullptr) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  return Guard([&] {
    const auto faces = FrameOf(frame).rawFaces();
    const int32_t count = RecordCount(faces.size());
    // The count is written before the loop here, unlike the tracking result, which sets numFaces
    // after copying.
    rawFaces->numFaces = count;
    for (int32_t k = 0; k < count; ++k) {
      const RawFace& face = faces[static_cast<uint64_t>(k)];
      tarsin_head_tracking_raw_face_s& out = rawFaces->faces[k];
      Copy3(face.rightEye, out.rightEye);
      Copy3(face.leftEye, out.leftEye);
      Copy3(face.trackedPoint, out.trackedPoint);
      out.detectedFaceIndex = face.detectedFaceIndex;
    }
  });
}

int32_t tarsinHeadTrackingFrameGetDetectedFaces(tarsin_head_tracking_frame_s* frame,
                                                tarsin_head_tracking_detected_faces_s* detectedFaces) {
  if (frame == nullptr || detectedFaces == nullptr) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  return Guard([&] {
    const auto faces = FrameOf(frame).detectedFaces();
    const int32_t count = RecordCount(faces.size());
    detectedFaces->numFaces = count;
    for (int32_t k = 0; k < count; ++k) {
      const DetectedFace& face = faces[static_cast<uint64_t>(k)];
      tarsin_head_tracking_detected_face_s& out = detectedFaces->faces[k];
      // Image coordinates stay doubles, in pixels. The depth fields are floats, in metres.
      out.eye0[0] = face.eyes[0].imageCoord.x;
      out.eye0[1] = face.eyes[0].imageCoord.y;
      out.eye0Depth = face.eyes[0].depth;
      out.eye1[0] = face.eyes[1].imageCoord.x;
      out.eye1[1] = face.eyes[1].imageCoord.y;
      out.eye1Depth = face.eyes[1].depth;
      Copy3(face.posePosition, out.posePosition);
      Copy3(face.poseAngle, out.poseAngle);
    }
  });
}

int32_t tarsinHeadTrackingFrameGetProfiling(tarsin_head_tracking_frame_s* frame,
                                            tarsin_head_tracking_profiling_s* profiling) {
  if (frame == nullptr || profiling == nullptr) {
    return TARSIN_HEAD_TRACKING_NULL_HANDLE;
  }
  return Guard([&] {
    // The profiling values are copied one field at a time into the packed record.
    const auto times = FrameOf(frame).profiling();
    profiling->cameraExposureTime = times.cameraExposureTime;
    profiling->faceDetectorStartTime = times.faceDetectorStartTime;
    profiling->faceDetectorEndTime = times.faceDetectorEndTime;
    profiling->apiTimestamp = times.apiTimestamp;
  });
}

// Null is a no-op. The handles given to the frame callback live on the engine's stack and must
// never reach this function.
void tarsinHeadTrackingFrameRelease(tarsin_head_tracking_frame_s* frame) { delete frame; }

}  // extern "C"
