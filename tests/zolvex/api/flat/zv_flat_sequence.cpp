// Random calls on the flat interface, on a seed it prints: from the caller's
// thread, from a second thread and from inside the library's callbacks, over
// one asynchronous estimator (0x1000) followed by two calibrators, with odd
// images and releases of every handle, the context's included, at any
// moment. It runs in rounds; each builds a context and its handles, calls at
// random for a second or three, then settles and releases the context.
//
// Checks:
// - no crash (and in a sanitizer build no report: the sanitizer fails the
//   run);
// - every call returns within its bound (a watchdog ends the run, naming the
//   call, when one does not);
// - every point is ended or refused: at the end of each round, with the
//   random calls stopped, each calibrator still alive over the round's
//   estimator starts a new point, and it must end while frames come;
// - once zv_release_context returned (or, after a callback released the
//   context, a release of a new context from this thread), no callback is
//   running and the process has the threads it had before the round;
// - the library's log grows by at most --lines-per-second warnings and
//   errors a second (the info lines are the registrations the calls make).
//
//   zv_flat_sequence --resources DIR --seconds S [--seed N] [--bound S]
//                    [--log FILE] [--lines-per-second N] frame.pgm...
// The frames are binary 8-bit PGM images whose faces the scripted landmark
// detector knows (ZLD_SCRIPT). Exit 0: every check held; 1: a check failed
// (the seed and the reason are printed); 2: bad arguments or set-up.

#include <zolvex/zv_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "running_threads.h"

namespace {

using Clock = std::chrono::steady_clock;
using Rng = std::mt19937_64;

struct Options {
  std::string resources;
  double seconds = 10;
  std::uint64_t seed = 0;
  double bound = 20;  // seconds a call may take
  std::string log;
  double linesPerSecond = -1;  // no check
  std::vector<std::string> frames;
};
Options g_options;

std::atomic<bool> g_failed{false};

void fail(const std::string& why) {
  std::printf("FAILED (seed %llu): %s\n", static_cast<unsigned long long>(g_options.seed), why.c_str());
  std::fflush(stdout);
  g_failed = true;
}

// ---- Counters ----------------------------------------------------------

struct Counters {
  std::atomic<long> calls[3] = {};  // caller, second thread, callbacks
  std::atomic<long> statuses[16] = {};
  std::atomic<long> pointsStarted{0}, pointsRefused{0}, pointsEndedByLibrary{0}, pointsEndedByCaller{0};
  std::atomic<long> releasesInCallbacks{0}, contextsReleasedInCallbacks{0};
  std::atomic<long> rounds{0}, settledPoints{0}, hotReleases{0}, checkedReleases{0}, releasesDuringCalls{0};
  std::atomic<long> longestCallMs{0};
  std::atomic<long> callbacks{0};
};
Counters g_count;

enum Actor { kCaller = 0, kSecond = 1, kCallback = 2, kLibrary = 3 };
// A thread the test did not start is one of the library's.
thread_local Actor t_actor = kLibrary;

// ---- Watchdog ----------------------------------------------------------

// The outermost call in progress on one thread.
struct Watch {
  std::atomic<bool> taken{false};
  std::atomic<std::int64_t> since{0};  // steady clock ticks; 0: no call
  std::atomic<const char*> what{nullptr};
  int depth = 0;  // owner only
};
std::array<Watch, 256> g_watches;

struct WatchLease {
  Watch* watch = nullptr;
  WatchLease() {
    for (auto& w : g_watches) {
      bool expected = false;
      if (w.taken.compare_exchange_strong(expected, true)) {
        watch = &w;
        return;
      }
    }
  }
  ~WatchLease() {
    if (watch != nullptr) watch->taken = false;
  }
};

Watch* my_watch() {
  thread_local WatchLease lease;
  return lease.watch;
}

bool is_known_status(int status) {
  return (status >= 0 && status <= 6) || status == 9 || status == 10 || (status >= 13 && status <= 15);
}

std::atomic<int> g_libraryThreadCalls{0};  // calls in progress from callbacks on library threads
thread_local bool t_onLibraryThread = false;

// Runs one library call under the watchdog and counts it.
template <typename Call>
ZvStatus_enum timed(const char* what, Call&& call) {
  struct InFlight {
    bool counted = t_onLibraryThread;
    InFlight() {
      if (counted) ++g_libraryThreadCalls;
    }
    ~InFlight() {
      if (counted) --g_libraryThreadCalls;
    }
  } inFlight;
  Watch* watch = my_watch();
  const auto start = Clock::now();
  const bool outer = watch != nullptr && watch->depth++ == 0;
  if (outer) {
    watch->what = what;
    watch->since = start.time_since_epoch().count();
  }
  const ZvStatus_enum status = call();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (outer) watch->since = 0;
  if (watch != nullptr) --watch->depth;
  ++g_count.calls[std::min(t_actor, kCallback)];
  long longest = g_count.longestCallMs.load();
  while (took > longest && !g_count.longestCallMs.compare_exchange_weak(longest, took)) {
  }
  if (!is_known_status(status)) {
    fail(std::string(what) + " answered " + std::to_string(status) + ", which is no status");
  } else {
    ++g_count.statuses[status];
  }
  if (took > g_options.bound * 1000) fail(std::string(what) + " took " + std::to_string(took) + " ms");
  return status;
}

std::atomic<bool> g_done{false};

void watchdog() {
  while (!g_done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = Clock::now().time_since_epoch().count();
    for (const auto& w : g_watches) {
      const std::int64_t since = w.since;
      if (since == 0) continue;
      const double seconds =
          std::chrono::duration<double>(Clock::duration(now - since)).count();
      if (seconds > g_options.bound) {
        const char* what = w.what;
        std::printf("FAILED (seed %llu): %s has not returned for %.1f s\n",
                    static_cast<unsigned long long>(g_options.seed), what != nullptr ? what : "a call", seconds);
        std::fflush(stdout);
        _exit(1);
      }
    }
  }
}

// ---- Handles -------------------------------------------------------------

// One place for a handle. The test never holds a slot's lock while it calls
// into the library.
template <typename Handle>
struct Slot {
  std::mutex mutex;
  Handle* handle = nullptr;
  std::uint64_t generation = 0;  // counts the handles put here

  Handle* peek() {
    std::lock_guard lock(mutex);
    return handle;
  }
  std::pair<Handle*, std::uint64_t> peek_with_generation() {
    std::lock_guard lock(mutex);
    return {handle, generation};
  }
  Handle* take() {
    std::lock_guard lock(mutex);
    Handle* h = handle;
    handle = nullptr;
    return h;
  }
  // False when another actor filled the slot meanwhile.
  bool put(Handle* h) {
    std::lock_guard lock(mutex);
    if (handle != nullptr) return false;
    handle = h;
    ++generation;
    return true;
  }
};

constexpr int kRecords = 3;
constexpr int kCalibrators = 2;

struct World {
  Slot<ZvContext_struct> ctx;
  Slot<ZvEstimator_struct> est;
  Slot<ZvInput_struct> in[kRecords];
  Slot<ZvEstimatorData_struct> out[kRecords];
  Slot<ZvCalibrator_struct> cal[kCalibrators];
  std::atomic<std::uint64_t> calFollows[kCalibrators] = {};  // the estimator generation a calibrator follows
  Slot<ZvCalibratorData_struct> calOut[kCalibrators];
};
World g_world;

// ---- Frames ----------------------------------------------------------------

struct Frame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgr;
};
std::vector<Frame> g_frames;
std::atomic<std::uint64_t> g_timestamp{1};

Frame read_pgm(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string magic;
  int maximum = 0;
  Frame frame;
  file >> magic >> frame.width >> frame.height >> maximum;
  file.get();
  if (!file || magic != "P5" || maximum != 255) {
    std::fprintf(stderr, "%s: not a binary 8-bit PGM\n", path.c_str());
    std::exit(2);
  }
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(frame.width) * frame.height);
  file.read(reinterpret_cast<char*>(grey.data()), static_cast<std::streamsize>(grey.size()));
  for (const std::uint8_t g : grey) frame.bgr.insert(frame.bgr.end(), 3, g);
  return frame;
}

ZvIntrinsics_struct pinhole(std::uint32_t width, std::uint32_t height) {
  ZvIntrinsics_struct k{};
  const float m[9] = {500, 0, width / 2.0f, 0, 500, height / 2.0f, 0, 0, 1};
  std::copy(m, m + 9, k.camera_matrix);
  k.width = static_cast<std::int32_t>(width);
  k.height = static_cast<std::int32_t>(height);
  return k;
}

ZvExtrinsics_struct identity_pose() {
  ZvExtrinsics_struct e{};
  e.rotation[0] = e.rotation[4] = e.rotation[8] = 1;
  return e;
}

ZvStatus_enum set_face_frame(ZvInput_struct* in, Rng& rng) {
  const Frame& f = g_frames[rng() % g_frames.size()];
  std::vector<std::uint8_t> pixels = f.bgr;  // the library copies; the caller's buffer may go at once
  ZvImage_struct image{f.width, f.height, pixels.data(), ZV_IMAGE_FORMAT_BGR,
                       static_cast<double>(g_timestamp++)};
  return timed("zv_set_image (a face)", [&] {
    return zv_set_image(in, 0, &image, pinhole(f.width, f.height), identity_pose(), ZV_DEVICE_ORIENTATION_NONE, false);
  });
}

// Odd images: sides of 0, no pixels, tiny and odd sizes, other and unknown
// formats, sources past the input's, time stamps that are no numbers, a
// camera matrix of zeros, orientations out of range, a faceless frame.
ZvStatus_enum set_odd_frame(ZvInput_struct* in, Rng& rng) {
  static const std::uint32_t sides[][2] = {{0, 480}, {640, 0}, {1, 1}, {33, 17}, {640, 480}, {2, 2}, {1280, 720}};
  const auto& side = sides[rng() % std::size(sides)];
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side[0]) * side[1] * 4 + 16,
                                   static_cast<std::uint8_t>(rng()));
  static const std::uint32_t formats[] = {0, 0, 1, 2, 3, 4, 6, 99};
  static const double stamps[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(), 1e300};
  ZvImage_struct image{side[0], side[1], rng() % 8 == 0 ? nullptr : pixels.data(),
                       static_cast<ZvImageFormat_enum>(formats[rng() % std::size(formats)]),
                       rng() % 3 == 0 ? stamps[rng() % std::size(stamps)] : static_cast<double>(g_timestamp++)};
  ZvIntrinsics_struct k = rng() % 4 == 0 ? ZvIntrinsics_struct{} : pinhole(side[0], side[1]);
  const std::uint32_t source = rng() % 4 == 0 ? static_cast<std::uint32_t>(rng() % 12) : 0;
  const auto orientation = static_cast<ZvDeviceOrientation_enum>(rng() % 6);
  return timed("zv_set_image (odd)", [&] {
    return zv_set_image(in, source, &image, k, identity_pose(), orientation, rng() % 2 == 0);
  });
}

// ---- Operations ------------------------------------------------------------

std::atomic<bool> g_contextMayGo{false};  // in this round, callbacks may release the context
std::atomic<bool> g_contextReleasedInCallback{false};  // in this round

const ZvCalibrationConfig_struct kAcceptAnyPoint = {{1e6, 1e6}, {1e6, 1e6}, 100, 9, 3};

template <typename T, std::size_t N>
T& pick(T (&items)[N], Rng& rng) {
  return items[rng() % N];
}

ZvPoint2d_struct some_point(Rng& rng) {
  return {static_cast<double>(rng() % 40), static_cast<double>(rng() % 30)};
}

void on_end_of_point(int slot, bool valid);
void on_end_of_point_0(bool valid) { on_end_of_point(0, valid); }
void on_end_of_point_1(bool valid) { on_end_of_point(1, valid); }
void (*const kEndOfPoint[kCalibrators])(bool) = {on_end_of_point_0, on_end_of_point_1};
void on_head_pose(ZvHeadPose_struct, double);
void on_gaze(ZvPoint2d_struct, double);
void on_blink(double);
void on_error(ZvErrorStatus_struct, double);

// A release that another thread's call turned away (6) puts the handle back.
template <typename Handle, typename Release>
void release(Slot<Handle>& slot, const char* what, Release&& releaseFn) {
  ZvContext_struct* ctx = g_world.ctx.peek();
  Handle* h = slot.take();
  if (ctx == nullptr || h == nullptr) return;
  const ZvStatus_enum status = timed(what, [&] { return releaseFn(ctx, h); });
  if (status == ZV_STATUS_FAILURE) slot.put(h);
  if (status == ZV_STATUS_SUCCESS && t_actor == kCallback) ++g_count.releasesInCallbacks;
}

void create_estimator() {
  ZvContext_struct* ctx = g_world.ctx.peek();
  if (ctx == nullptr || g_world.est.peek() != nullptr) return;
  ZvEstimator_struct* est = nullptr;
  if (timed("zv_create_estimator", [&] { return zv_create_estimator(ctx, 0x1000, nullptr, &est); }) != 0) return;
  timed("zv_register_on_head_pose_event", [&] { return zv_register_on_head_pose_event(est, on_head_pose); });
  timed("zv_register_on_gaze_estimation_event",
        [&] { return zv_register_on_gaze_estimation_event(est, on_gaze); });
  timed("zv_register_on_blink_event", [&] { return zv_register_on_blink_event(est, on_blink); });
  timed("zv_register_on_error_status_event", [&] { return zv_register_on_error_status_event(est, on_error); });
  if (!g_world.est.put(est)) timed("zv_release_estimator", [&] { return zv_release_estimator(ctx, est); });
}

void create_input(int i, Rng& rng) {
  ZvContext_struct* ctx = g_world.ctx.peek();
  ZvEstimator_struct* est = g_world.est.peek();
  if (ctx == nullptr || est == nullptr || g_world.in[i].peek() != nullptr) return;
  ZvInput_struct* in = nullptr;
  const std::uint32_t sources = rng() % 5 == 0 ? 2 : 1;
  if (timed("zv_create_input", [&] { return zv_create_input(ctx, est, sources, &in); }) != 0) return;
  set_face_frame(in, rng);
  if (!g_world.in[i].put(in)) timed("zv_release_input", [&] { return zv_release_input(ctx, in); });
}

void create_output(int i, Rng& rng) {
  ZvContext_struct* ctx = g_world.ctx.peek();
  if (ctx == nullptr || g_world.out[i].peek() != nullptr) return;
  ZvEstimator_struct* est = rng() % 4 == 0 ? nullptr : g_world.est.peek();
  ZvEstimatorData_struct* out = nullptr;
  if (timed("zv_create_output", [&] { return zv_create_output(ctx, est, 1, &out); }) != 0) return;
  if (!g_world.out[i].put(out)) timed("zv_release_output", [&] { return zv_release_output(ctx, out); });
}

void create_calibrator(int i) {
  ZvContext_struct* ctx = g_world.ctx.peek();
  const auto [est, generation] = g_world.est.peek_with_generation();
  if (ctx == nullptr || est == nullptr || g_world.cal[i].peek() != nullptr) return;
  ZvCalibrator_struct* cal = nullptr;
  if (timed("zv_create_calibrator",
            [&] { return zv_create_calibrator(ctx, ZV_CALIBRATOR_POLYNOMIAL, &kAcceptAnyPoint, est, &cal); }) != 0)
    return;
  timed("zv_register_on_end_calibration_point",
        [&] { return zv_register_on_end_calibration_point(cal, kEndOfPoint[i]); });
  g_world.calFollows[i] = generation;
  if (!g_world.cal[i].put(cal)) timed("zv_release_calibrator", [&] { return zv_release_calibrator(ctx, cal); });
}

void create_calibrator_output(int i) {
  ZvContext_struct* ctx = g_world.ctx.peek();
  ZvCalibrator_struct* cal = g_world.cal[i].peek();
  if (ctx == nullptr || cal == nullptr || g_world.calOut[i].peek() != nullptr) return;
  ZvCalibratorData_struct* out = nullptr;
  if (timed("zv_create_calibrator_output", [&] { return zv_create_calibrator_output(ctx, cal, &out); }) != 0) return;
  if (!g_world.calOut[i].put(out))
    timed("zv_release_calibrator_output", [&] { return zv_release_calibrator_output(ctx, cal, out); });
}

ZvStatus_enum start_point(int i, ZvCalibrator_struct* cal, std::uint32_t frames, Rng& rng) {
  const ZvPoint2d_struct point = some_point(rng);
  const ZvStatus_enum status = timed("zv_start_calibration_point",
                                     [&] { return zv_start_calibration_point(cal, &point, frames); });
  ++(status == ZV_STATUS_SUCCESS ? g_count.pointsStarted : g_count.pointsRefused);
  (void)i;
  return status;
}

void estimate(Rng& rng) {
  ZvEstimator_struct* est = g_world.est.peek();
  ZvInput_struct* in = pick(g_world.in, rng).peek();
  ZvEstimatorData_struct* out = pick(g_world.out, rng).peek();
  if (est == nullptr || in == nullptr || out == nullptr) return;
  timed("zv_estimate", [&] { return zv_estimate(est, in, out); });
}

void calibrator_call(Rng& rng) {
  const int i = static_cast<int>(rng() % kCalibrators);
  ZvCalibrator_struct* cal = g_world.cal[i].peek();
  ZvEstimatorData_struct* out = pick(g_world.out, rng).peek();
  ZvCalibratorData_struct* calOut = g_world.calOut[i].peek();
  if (cal == nullptr) return create_calibrator(i);
  switch (rng() % 11) {
    case 0:
      timed("zv_start_calibration", [&] { return zv_start_calibration(cal); });
      break;
    case 1:
    case 2: {
      static const std::uint32_t counts[] = {0, 1, 1, 2, 3, 5};
      start_point(i, cal, counts[rng() % std::size(counts)], rng);
      break;
    }
    case 3:
      if (out != nullptr) timed("zv_add_calibration_data", [&] { return zv_add_calibration_data(cal, out); });
      break;
    case 4:
      if (timed("zv_end_calibration_point", [&] { return zv_end_calibration_point(cal); }) == ZV_STATUS_SUCCESS)
        ++g_count.pointsEndedByCaller;
      break;
    case 5:
      timed("zv_end_calibration", [&] { return zv_end_calibration(cal); });
      break;
    case 6: {
      if (out == nullptr) break;
      ZvEstimatorData_struct* records[] = {out, out};
      const ZvPoint2d_struct truth = some_point(rng);
      const ZvPoint2d_struct* truths[] = {&truth, &truth};
      double error = 0;
      timed("zv_get_calibration_error",
            [&] { return zv_get_calibration_error(cal, &error, records, truths, 1 + rng() % 2); });
      break;
    }
    case 7: {
      std::size_t size = 0;
      if (timed("zv_get_calibration_model_size", [&] { return zv_get_calibration_model_size(cal, &size); }) != 0)
        break;
      std::vector<std::uint8_t> model(size + 1);
      const std::size_t asked = rng() % 4 == 0 ? size + 1 : size;
      timed("zv_get_calibration_model", [&] { return zv_get_calibration_model(cal, asked, model.data()); });
      break;
    }
    case 8: {
      bool valid = false;
      timed("zv_is_calibration_valid", [&] { return zv_is_calibration_valid(cal, &valid); });
      break;
    }
    case 9:
      if (out != nullptr && calOut != nullptr) {
        timed("zv_calibrate_point", [&] { return zv_calibrate_point(cal, out, calOut); });
        ZvPoint2d_struct point{};
        timed("zv_get_calibrated_estimation", [&] { return zv_get_calibrated_estimation(calOut, &point); });
      } else {
        create_calibrator_output(i);
      }
      break;
    default:
      release(g_world.calOut[i], "zv_release_calibrator_output", [&](ZvContext_struct* ctx, ZvCalibratorData_struct* o) {
        return zv_release_calibrator_output(ctx, cal, o);
      });
      break;
  }
}

void getter_call(Rng& rng) {
  ZvEstimatorData_struct* out = pick(g_world.out, rng).peek();
  if (out == nullptr) return;
  switch (rng() % 3) {
    case 0: {
      ZvPoint2d_struct gaze{};
      timed("zv_get_estimation", [&] { return zv_get_estimation(out, &gaze); });
      break;
    }
    case 1: {
      ZvHeadPose_struct pose{};
      timed("zv_get_head_pose",
            [&] { return zv_get_head_pose(out, ZV_IMAGE_FORMAT_BGR, 0, static_cast<uint32_t>(rng() % 2), &pose); });
      break;
    }
    default: {
      int32_t faces = 0;
      timed("zv_get_number_of_detected_faces",
            [&] { return zv_get_number_of_detected_faces(out, ZV_IMAGE_FORMAT_BGR, 0, &faces); });
      break;
    }
  }
}

// In some rounds a callback releases the whole context, and the round ends
// with it. (A thread of the caller's releases it only once its other
// threads' calls have returned: at the end of a round.)
void release_context_in_callback() {
  if (!g_contextMayGo) return;
  ZvContext_struct* ctx = g_world.ctx.take();
  if (ctx == nullptr) return;
  timed("zv_release_context", [&] {
    zv_release_context(ctx);
    return ZV_STATUS_SUCCESS;
  });
  ++g_count.contextsReleasedInCallbacks;
  g_contextReleasedInCallback = true;
}

void release_call(Rng& rng) {
  const unsigned roll = static_cast<unsigned>(rng() % 20);
  if (roll < 5) {
    release(pick(g_world.in, rng), "zv_release_input", zv_release_input);
  } else if (roll < 10) {
    release(pick(g_world.out, rng), "zv_release_output", zv_release_output);
  } else if (roll < 18) {
    release(pick(g_world.cal, rng), "zv_release_calibrator", zv_release_calibrator);
  } else if (roll < 19) {
    release(g_world.est, "zv_release_estimator", zv_release_estimator);
  } else if (t_actor == kCallback) {
    release_context_in_callback();
  }
}

void create_call(Rng& rng) {
  switch (rng() % 4) {
    case 0:
      create_estimator();
      break;
    case 1:
      create_input(static_cast<int>(rng() % kRecords), rng);
      break;
    case 2:
      create_output(static_cast<int>(rng() % kRecords), rng);
      break;
    default:
      create_calibrator(static_cast<int>(rng() % kCalibrators));
      break;
  }
}

// A call that holds a calibrator for a while whatever its state: the
// calibration's error over many records (the flat layer looks every one up).
void long_call(Rng& rng) {
  ZvCalibrator_struct* cal = pick(g_world.cal, rng).peek();
  ZvEstimatorData_struct* out = pick(g_world.out, rng).peek();
  if (cal == nullptr || out == nullptr) return;
  static const ZvPoint2d_struct truth{10, 10};
  const std::vector<ZvEstimatorData_struct*> records(20000, out);
  const std::vector<const ZvPoint2d_struct*> truths(records.size(), &truth);
  double error = 0;
  timed("zv_get_calibration_error (20000 records)",
        [&] { return zv_get_calibration_error(cal, &error, records.data(), truths.data(), records.size()); });
}

// One call at random, weighted towards frames.
void random_call(Rng& rng) {
  const unsigned roll = static_cast<unsigned>(rng() % 100);
  ZvInput_struct* in = pick(g_world.in, rng).peek();
  if (roll < 30) {
    estimate(rng);
  } else if (roll < 42) {
    if (in != nullptr) set_face_frame(in, rng);
  } else if (roll < 47) {
    if (in != nullptr) set_odd_frame(in, rng);
  } else if (roll < 80) {
    calibrator_call(rng);
  } else if (roll < 88) {
    getter_call(rng);
  } else if (roll < 93) {
    create_call(rng);
  } else {
    release_call(rng);
  }
}

// ---- Callbacks ---------------------------------------------------------------

std::atomic<bool> g_quiet{true};       // callbacks only count, they call nothing
std::atomic<bool> g_hot{false};        // callbacks call in often: the context is about to go
std::atomic<int> g_libraryCallbacksInside{0};  // callbacks running now on library threads
std::atomic<int> g_callbacksCalling{0};  // of those, the ones calling in
std::atomic<long> g_endsOfPoint[kCalibrators] = {};
std::atomic<std::uint64_t> g_callbackSeeds{0};

struct InCallback {
  Actor outer = t_actor;
  InCallback() {
    if (outer == kLibrary) {
      ++g_libraryCallbacksInside;
      t_onLibraryThread = true;
    }
    ++g_count.callbacks;
    t_actor = kCallback;
  }
  ~InCallback() {
    t_actor = outer;
    if (outer == kLibrary) {
      t_onLibraryThread = false;
      --g_libraryCallbacksInside;
    }
  }
};

// With probability percent/100 (none while quiet), a few random calls.
void maybe_call_in(unsigned percent, const std::function<void(Rng&)>& first = nullptr) {
  if (g_quiet) return;
  ++g_callbacksCalling;
  if (!g_quiet) {
    Rng rng(g_options.seed * 1000003 + g_callbackSeeds++);
    const bool hot = g_hot;
    if (rng() % 100 < (hot ? 60 : percent)) {
      if (hot) long_call(rng);
      if (first) first(rng);
      for (int n = static_cast<int>(rng() % (hot ? 6 : 3)); n > 0; --n) random_call(rng);
      if (rng() % 40 == 0) release_context_in_callback();
    }
  }
  --g_callbacksCalling;
}

void on_end_of_point(int slot, bool) {
  InCallback scope;
  ++g_endsOfPoint[slot];
  ++g_count.pointsEndedByLibrary;
  // Mostly the next point on the same calibrator, as a host does.
  maybe_call_in(80, [slot](Rng& rng) {
    if (rng() % 10 < 7) {
      if (ZvCalibrator_struct* cal = g_world.cal[slot].peek())
        start_point(slot, cal, 1 + static_cast<std::uint32_t>(rng() % 3), rng);
    }
  });
}

void on_head_pose(ZvHeadPose_struct, double) {
  InCallback scope;
  maybe_call_in(3);
}

void on_gaze(ZvPoint2d_struct, double) {
  InCallback scope;
  maybe_call_in(3);
}

void on_blink(double) {
  InCallback scope;
  maybe_call_in(3);
}

void on_error(ZvErrorStatus_struct error, double) {
  InCallback scope;
  if (error.message == nullptr) fail("an error callback without a message");
  maybe_call_in(3);
}

// ---- The second thread -------------------------------------------------------

std::mutex g_phaseMutex;
std::condition_variable g_phaseChanged;
bool g_secondMayRun = false;
bool g_secondIdle = true;

void second_thread() {
  t_actor = kSecond;
  Rng rng(g_options.seed + 1);
  for (;;) {
    {
      std::unique_lock lock(g_phaseMutex);
      g_secondIdle = true;
      g_phaseChanged.notify_all();
      g_phaseChanged.wait(lock, [] { return g_secondMayRun || g_done; });
      if (g_done) return;
      g_secondIdle = false;
    }
    random_call(rng);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
  }
}

void let_second_thread_run(bool run) {
  std::unique_lock lock(g_phaseMutex);
  g_secondMayRun = run;
  g_phaseChanged.notify_all();
  if (!run) g_phaseChanged.wait(lock, [] { return g_secondIdle; });
}

// ---- Rounds ----------------------------------------------------------------------

std::vector<std::string> threads_of_this_process() { return zolvex::testing::running_threads(); }

bool g_loggerSet = false;

bool build_world(Rng& rng) {
  ZvContext_struct* ctx = nullptr;
  if (timed("zv_create_context", [&] { return zv_create_context(g_options.resources.c_str(), &ctx); }) != 0) {
    fail("zv_create_context failed");
    return false;
  }
  if (!g_options.log.empty() && !g_loggerSet) {
    g_loggerSet = true;
    if (zv_set_logger_file(ctx, g_options.log.c_str()) != ZV_STATUS_SUCCESS) fail("zv_set_logger_file failed");
  }
  g_world.ctx.put(ctx);
  create_estimator();
  if (g_world.est.peek() == nullptr) {
    fail("the asynchronous estimator could not be made");
    return false;
  }
  for (int i = 0; i < kRecords; ++i) {
    create_input(i, rng);
    create_output(i, rng);
  }
  for (int i = 0; i < kCalibrators; ++i) {
    create_calibrator(i);
    create_calibrator_output(i);
    if (ZvCalibrator_struct* cal = g_world.cal[i].peek()) {
      timed("zv_start_calibration", [&] { return zv_start_calibration(cal); });
      start_point(i, cal, 1 + static_cast<std::uint32_t>(rng() % 3), rng);
    }
  }
  return true;
}

// With the random calls stopped: every calibrator still alive over the
// round's estimator starts a point of 3 frames, and each must end while
// frames come.
void settle(Rng& rng) {
  ZvContext_struct* ctx = g_world.ctx.peek();
  const auto [est, generation] = g_world.est.peek_with_generation();
  if (ctx == nullptr || est == nullptr) return;
  ZvInput_struct* in = nullptr;
  ZvEstimatorData_struct* out = nullptr;
  if (timed("zv_create_input", [&] { return zv_create_input(ctx, est, 1, &in); }) != 0 ||
      timed("zv_create_output", [&] { return zv_create_output(ctx, est, 1, &out); }) != 0) {
    fail("no input or output for the settling frames");
    return;
  }
  long endsBefore[kCalibrators] = {};
  bool waiting[kCalibrators] = {};
  for (int i = 0; i < kCalibrators; ++i) {
    ZvCalibrator_struct* cal = g_world.cal[i].peek();
    if (cal == nullptr || g_world.calFollows[i] != generation) continue;
    endsBefore[i] = g_endsOfPoint[i];
    const ZvStatus_enum status = start_point(i, cal, 3, rng);
    if (status != ZV_STATUS_SUCCESS) {
      fail("calibrator " + std::to_string(i) + ": a point started at the end of a round was refused with " +
           std::to_string(status));
      continue;
    }
    waiting[i] = true;
  }
  const auto limit = Clock::now() + std::chrono::duration<double>(std::min(g_options.bound, 30.0));
  for (;;) {
    bool pending = false;
    for (int i = 0; i < kCalibrators; ++i) pending |= waiting[i] && g_endsOfPoint[i] == endsBefore[i];
    if (!pending) break;
    if (Clock::now() > limit) {
      for (int i = 0; i < kCalibrators; ++i)
        if (waiting[i] && g_endsOfPoint[i] == endsBefore[i])
          fail("calibrator " + std::to_string(i) + ": the point started at the end of a round never ended");
      return;
    }
    set_face_frame(in, rng);
    timed("zv_estimate", [&] { return zv_estimate(est, in, out); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; i < kCalibrators; ++i) g_count.settledPoints += waiting[i] ? 1 : 0;
}

std::vector<std::string> g_threadsBefore;  // the test's own threads

// After a release of the context from a thread of the test's: no callback
// runs on a library thread any more, and no library thread is left.
// What the threads are calling now, for a failure's report.
std::string calls_in_progress() {
  std::string calls;
  for (const auto& w : g_watches) {
    const char* what = w.what;
    if (w.since != 0 && what != nullptr) calls += std::string(calls.empty() ? "" : ", ") + what;
  }
  return calls.empty() ? "none" : calls;
}

void check_after_release() {
  ++g_count.checkedReleases;
  if (g_libraryCallbacksInside != 0)
    fail("a callback is still running after zv_release_context returned (calls in progress: " +
         calls_in_progress() + (g_contextReleasedInCallback ? "; a callback released the context" : "") + ")");
  const std::vector<std::string> threadsAfter = threads_of_this_process();
  if (threadsAfter.size() != g_threadsBefore.size()) {
    std::string names;
    for (const auto& name : threadsAfter) names += " " + name;
    fail(std::to_string(threadsAfter.size()) + " threads after zv_release_context returned, " +
         std::to_string(g_threadsBefore.size()) + " before the round:" + names);
  }
}

void release_world() {
  ZvContext_struct* ctx = g_world.ctx.take();
  if (ctx == nullptr) {
    // A callback released it: once that release has returned, the next one
    // from this thread waits for what it left to end.
    const auto limit = Clock::now() + std::chrono::duration<double>(g_options.bound);
    while (!g_contextReleasedInCallback) {
      if (Clock::now() > limit) {
        fail("a callback's zv_release_context has not returned for " + std::to_string(g_options.bound) + " s");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (timed("zv_create_context", [&] { return zv_create_context(g_options.resources.c_str(), &ctx); }) != 0) {
      fail("zv_create_context failed");
      return;
    }
  }
  timed("zv_release_context", [&] {
    zv_release_context(ctx);
    return ZV_STATUS_SUCCESS;
  });
  check_after_release();
  // Every handle went with the context.
  g_world.est.take();
  for (auto& s : g_world.in) s.take();
  for (auto& s : g_world.out) s.take();
  for (auto& s : g_world.cal) s.take();
  for (auto& s : g_world.calOut) s.take();
}

// A round ends either settled (the callbacks stop calling in, every
// calibrator ends a new point, then the context goes) or hot (frames keep
// coming and the callbacks call in often while the context goes).
void run_round(Rng& rng) {
  ++g_count.rounds;
  if (!build_world(rng)) return;
  g_contextMayGo = rng() % 4 == 0;
  g_contextReleasedInCallback = false;
  const bool hot = rng() % 2 == 0;
  g_quiet = false;
  let_second_thread_run(true);
  const auto end = Clock::now() + std::chrono::milliseconds(1000 + rng() % 2000);
  while (Clock::now() < end && g_world.ctx.peek() != nullptr && !g_failed) {
    random_call(rng);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
  }
  let_second_thread_run(false);
  if (hot) {
    ++g_count.hotReleases;
    g_hot = true;
    // Whatever the round released comes back, then frames until a callback
    // is inside a call (a second at most), then the release.
    create_estimator();
    for (int i = 0; i < kRecords; ++i) {
      create_input(i, rng);
      create_output(i, rng);
      if (ZvInput_struct* in = g_world.in[i].peek()) set_face_frame(in, rng);
    }
    for (int i = 0; i < kCalibrators; ++i) create_calibrator(i);
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until && g_world.ctx.peek() != nullptr && g_libraryThreadCalls == 0) {
      estimate(rng);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (g_libraryThreadCalls > 0) ++g_count.releasesDuringCalls;
    release_world();
    g_hot = false;
    g_quiet = true;
  } else {
    g_quiet = true;
    while (g_callbacksCalling != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    settle(rng);
    release_world();
  }
}

struct LogLines {
  long all = 0;
  long failures = 0;  // warnings, errors and worse
};

// The library's pattern marks the level as ---W---, ---E---, ---C---.
LogLines lines_of(const std::string& path) {
  std::ifstream file(path);
  LogLines lines;
  std::string line;
  while (std::getline(file, line)) {
    ++lines.all;
    if (line.find("---W---") != std::string::npos || line.find("---E---") != std::string::npos ||
        line.find("---C---") != std::string::npos)
      ++lines.failures;
  }
  return lines;
}

bool parse(int argc, char** argv) {
  g_options.seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--resources" && hasValue) {
      g_options.resources = argv[++i];
    } else if (arg == "--seconds" && hasValue) {
      g_options.seconds = std::atof(argv[++i]);
    } else if (arg == "--seed" && hasValue) {
      g_options.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--bound" && hasValue) {
      g_options.bound = std::atof(argv[++i]);
    } else if (arg == "--log" && hasValue) {
      g_options.log = argv[++i];
    } else if (arg == "--lines-per-second" && hasValue) {
      g_options.linesPerSecond = std::atof(argv[++i]);
    } else if (arg.rfind("--", 0) == 0) {
      return false;
    } else {
      g_options.frames.push_back(arg);
    }
  }
  return !g_options.resources.empty() && !g_options.frames.empty() && g_options.seconds > 0 && g_options.bound > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: zv_flat_sequence --resources DIR --seconds S [--seed N] [--bound S] [--log FILE] "
                 "[--lines-per-second N] frame.pgm...\n");
    return 2;
  }
  std::printf("seed %llu\n", static_cast<unsigned long long>(g_options.seed));
  std::fflush(stdout);
  for (const auto& path : g_options.frames) g_frames.push_back(read_pgm(path));
  const LogLines linesBefore = g_options.log.empty() ? LogLines{} : lines_of(g_options.log);

  t_actor = kCaller;
  std::thread dog(watchdog);
  std::thread second(second_thread);
  let_second_thread_run(false);
  Rng rng(g_options.seed);
  const auto start = Clock::now();
  g_threadsBefore = threads_of_this_process();
  while (!g_failed && std::chrono::duration<double>(Clock::now() - start).count() < g_options.seconds)
    run_round(rng);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  {
    std::lock_guard lock(g_phaseMutex);
    g_done = true;
  }
  g_phaseChanged.notify_all();
  second.join();
  dog.join();

  long statuses = 0;
  std::string histogram;
  for (int s = 0; s < 16; ++s) {
    const long n = g_count.statuses[s];
    statuses += n;
    if (n != 0) histogram += " " + std::to_string(s) + ":" + std::to_string(n);
  }
  std::printf(
      "%.1f s, %ld rounds; calls: %ld from the caller, %ld from the second thread, %ld from inside %ld callbacks; "
      "statuses%s\n",
      seconds, g_count.rounds.load(), g_count.calls[kCaller].load(), g_count.calls[kSecond].load(),
      g_count.calls[kCallback].load(), g_count.callbacks.load(), histogram.c_str());
  std::printf(
      "points: %ld started, %ld refused, %ld ended by the library, %ld by the caller, %ld started at the end of a "
      "round and ended; releases inside callbacks: %ld handles, %ld contexts; %ld context releases checked, %ld of "
      "them while callbacks called in, %ld while a callback was inside a call; longest call %ld ms\n",
      g_count.pointsStarted.load(), g_count.pointsRefused.load(), g_count.pointsEndedByLibrary.load(),
      g_count.pointsEndedByCaller.load(), g_count.settledPoints.load(), g_count.releasesInCallbacks.load(),
      g_count.contextsReleasedInCallbacks.load(), g_count.checkedReleases.load(), g_count.hotReleases.load(),
      g_count.releasesDuringCalls.load(), g_count.longestCallMs.load());
  if (!g_options.log.empty()) {
    const LogLines after = lines_of(g_options.log);
    const long lines = after.all - linesBefore.all;
    const long failures = after.failures - linesBefore.failures;
    const double perSecond = failures / seconds;
    std::printf("log: %ld lines, %.1f a second; %ld of them warnings or errors, %.1f a second\n", lines,
                lines / seconds, failures, perSecond);
    if (g_options.linesPerSecond >= 0 && perSecond > g_options.linesPerSecond)
      fail("the log grew by " + std::to_string(perSecond) + " warnings and errors a second");
  }
  std::printf("%s (seed %llu)\n", g_failed ? "FAILED" : "passed", static_cast<unsigned long long>(g_options.seed));
  return g_failed ? 1 : 0;
}
