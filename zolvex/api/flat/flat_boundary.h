#pragma once

// What every flat zv_ function shares: the handle holders, the table of
// live handles, the exception boundary, the common function shape and the
// creation and release protocols.
//
// A handle is a heap holder of one shared pointer, registered in its context
// with a release function that deletes the holder. Besides, every live
// handle is listed (address and kind) in one process-wide table, and every
// function looks its handles up there before touching them: a released
// handle or a handle of another kind is then refused with status 3 instead
// of being read. The object is copied out of the holder under the table's
// lock, so a release on another thread cannot pull it away mid-call.
//
// A calibrator is not built for two threads at once, and a caller's slip
// there corrupted the heap: its handle has a call gate (enter()) that turns
// a second thread away with status 6 instead of letting it in or making it
// wait.
//
// A call that looked a handle up holds its object until it returns. When
// that call runs in a callback on a library thread and the caller releases
// the handle meanwhile, the object would be destroyed on that library thread
// after the release returned (an estimator joining its stage threads, a
// calibrator waiting for its callbacks), and a caller that exits right after
// would pull the process from under it. So every handle counts the calls
// inside it, by thread, and a release from a caller's thread waits for the
// calls of other threads to leave before it lets the object go.
//
// A new handle kind: a holder type below, then create_handle() and
// release_handle() do the rest.

#include <zolvex/zv_api.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zolvex/core/context.h"
#include "zolvex/core/data_record.h"
#include "zolvex/core/exception.h"
#include "zolvex/core/logging.h"
#include "zolvex/core/subject.h"

namespace zolvex {
class BaseCalibrator;
class Estimator;
class InferenceApplication;
}  // namespace zolvex

namespace zolvex::flat {

enum class HandleKind { kContext, kEstimator, kInput, kOutput, kCalibrator, kCalibratorOutput, kInferenceApplication };

// Handles released from inside a callback while calls were still inside
// them: those calls finish the objects on their own threads. A release of a
// context from a caller's thread waits until none is left.
void begin_draining() noexcept;
void end_draining() noexcept;
void wait_until_drained() noexcept;

// The calls in progress inside one handle, one entry per call and thread.
class CallsInside {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  void leave() noexcept {
    bool drained = false;
    {
      std::lock_guard lock(mutex_);
      const auto it = std::find(threads_.begin(), threads_.end(), std::this_thread::get_id());
      if (it != threads_.end()) threads_.erase(it);
      drained = draining_ && threads_.empty();
      if (drained) draining_ = false;
    }
    left_.notify_all();
    // After the call's own references are gone: the object, if that was
    // the last, has been destroyed on this thread by now.
    if (drained) end_draining();
  }
  // Returns once every call inside is one of this thread's own (which it
  // cannot wait for).
  void wait_for_other_threads() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    left_.wait(lock, [&] { return std::all_of(threads_.begin(), threads_.end(), [&](auto id) { return id == self; }); });
  }
  // Instead of waiting: the calls inside are counted as draining until the
  // last has left.
  void drain_later() noexcept {
    std::lock_guard lock(mutex_);
    if (threads_.empty() || draining_) return;
    draining_ = true;
    begin_draining();
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  std::vector<std::thread::id> threads_;
  bool draining_ = false;
};

// The handles one flat call looked up; it leaves them when it returns, after
// its own references to their objects are gone. Calls nest (a callback that
// calls in, inside a call): each has its own scope.
class CallHandles {
 public:
  CallHandles() noexcept : outer_(current_) { current_ = this; }
  ~CallHandles() {
    for (std::size_t i = 0; i < std::min(count_, kInline); ++i) first_[i]->leave();
    for (const auto& calls : more_) calls->leave();
    current_ = outer_;
  }
  CallHandles(const CallHandles&) = delete;
  CallHandles& operator=(const CallHandles&) = delete;

  // Enters the handle for the rest of the current call; outside a call
  // (the library's own tests) nothing is counted.
  static void note(const std::shared_ptr<CallsInside>& calls) {
    CallHandles* scope = current_;
    if (scope == nullptr) return;
    calls->enter();
    if (scope->count_ < kInline) {
      scope->first_[scope->count_] = calls;
    } else {
      try {
        scope->more_.push_back(calls);
      } catch (...) {
        calls->leave();
        throw;
      }
    }
    ++scope->count_;
  }

 private:
  static constexpr std::size_t kInline = 4;  // most calls look up fewer handles

  // A plain pointer: a thread-local with a destructor would pin the library.
  static inline thread_local CallHandles* current_ = nullptr;
  CallHandles* outer_;
  std::size_t count_ = 0;
  std::shared_ptr<CallsInside> first_[kInline];
  std::vector<std::shared_ptr<CallsInside>> more_;
};

template <typename Object, HandleKind Kind>
struct Holder {
  using ObjectType = Object;
  static constexpr HandleKind kKind = Kind;
  std::shared_ptr<Object> object;
  // Shared with the calls inside, which may outlive the holder.
  std::shared_ptr<CallsInside> calls = std::make_shared<CallsInside>();
};

// Lets one thread at a time into an object; the thread inside may enter
// again (nested calls), any other thread is turned away at once.
class CallGate {
 public:
  bool try_enter() noexcept {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load() == self) {
      ++depth_;
      return true;
    }
    std::thread::id none;
    if (!owner_.compare_exchange_strong(none, self)) return false;
    depth_ = 1;
    return true;
  }
  // Only by the thread inside.
  void leave() noexcept {
    if (--depth_ == 0) owner_.store(std::thread::id{});
  }

 private:
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // touched by the owner only
};

}  // namespace zolvex::flat

struct ZvContext_struct : zolvex::flat::Holder<zolvex::Context, zolvex::flat::HandleKind::kContext> {};
struct ZvEstimator_struct : zolvex::flat::Holder<zolvex::Estimator, zolvex::flat::HandleKind::kEstimator> {};
struct ZvInput_struct : zolvex::flat::Holder<zolvex::DataRecord, zolvex::flat::HandleKind::kInput> {};
struct ZvEstimatorData_struct : zolvex::flat::Holder<zolvex::DataRecord, zolvex::flat::HandleKind::kOutput> {
  // The last estimate into this output failed (status not 0): reads of it
  // answer that failure, not the results of an older frame that it still
  // holds. Guarded by the table's lock.
  ZvStatus_enum failedWith = ZV_STATUS_SUCCESS;
  std::string failure;
};
struct ZvCalibrator_struct : zolvex::flat::Holder<zolvex::BaseCalibrator, zolvex::flat::HandleKind::kCalibrator> {
  // Shared, so that a call inside outlives a context teardown that frees the
  // holder meanwhile.
  std::shared_ptr<zolvex::flat::CallGate> gate = std::make_shared<zolvex::flat::CallGate>();
};
struct ZvCalibratorData_struct
    : zolvex::flat::Holder<zolvex::DataRecord, zolvex::flat::HandleKind::kCalibratorOutput> {
  // The last zv_calibrate_point on it failed: its record may still hold a
  // point another calibrator wrote. Guarded by the table's lock.
  bool lastCalibrationFailed = false;
};
struct ZvInferenceApplication_struct
    : zolvex::flat::Holder<zolvex::InferenceApplication, zolvex::flat::HandleKind::kInferenceApplication> {};

namespace zolvex::flat {

// ---- Live handles ---------------------------------------------------------

struct LiveHandles {
  std::mutex mutex;
  std::unordered_map<const void*, HandleKind> kinds;
};
LiveHandles& live_handles();

template <typename Handle>
bool is_live_locked(const Handle* handle) {
  const auto& kinds = live_handles().kinds;
  auto it = kinds.find(handle);
  return it != kinds.end() && it->second == Handle::kKind;
}

// The handle's object; the current call counts as inside the handle until
// it returns. Not a live handle of this kind: status 3.
template <typename Handle>
std::shared_ptr<typename Handle::ObjectType> object_of(const Handle* handle) {
  std::lock_guard lock(live_handles().mutex);
  if (handle == nullptr || !is_live_locked(handle)) {
    throw ZvException("Invalid handle (released or of another kind).", ZV_STATUS_INVALID_ARGUMENT);
  }
  CallHandles::note(handle->calls);
  return handle->object;
}

template <typename Handle>
concept Gated = requires(const Handle& handle) { handle.gate->try_enter(); };

[[noreturn]] inline void throw_in_use() {
  throw ZvException("The handle is in use by another thread; calls on it must come one at a time.",
                    ZV_STATUS_FAILURE);
}

// The object of a gated handle, with the handle's gate held until this
// leaves scope.
template <typename Object>
class Entered {
 public:
  Entered(std::shared_ptr<Object> object, std::shared_ptr<CallGate> gate)
      : object_(std::move(object)), gate_(std::move(gate)) {}
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  ~Entered() { gate_->leave(); }

  Object* operator->() const { return object_.get(); }
  const std::shared_ptr<Object>& object() const { return object_; }

 private:
  std::shared_ptr<Object> object_;
  std::shared_ptr<CallGate> gate_;
};

// As object_of(), and passes the handle's gate: while another thread is
// inside the same handle, status 6 and nothing is touched.
template <typename Handle>
Entered<typename Handle::ObjectType> enter(const Handle* handle) {
  std::lock_guard lock(live_handles().mutex);
  if (handle == nullptr || !is_live_locked(handle)) {
    throw ZvException("Invalid handle (released or of another kind).", ZV_STATUS_INVALID_ARGUMENT);
  }
  CallHandles::note(handle->calls);
  if (!handle->gate->try_enter()) throw_in_use();
  return {handle->object, handle->gate};
}

// Points a live handle at another object (an output at its new record).
template <typename Handle>
void set_object(Handle* handle, std::shared_ptr<typename Handle::ObjectType> object) {
  std::lock_guard lock(live_handles().mutex);
  if (!is_live_locked(handle)) {
    throw ZvException("Invalid handle (released or of another kind).", ZV_STATUS_INVALID_ARGUMENT);
  }
  handle->object.swap(object);
  // The old object goes when `object` leaves, after the lock.
}

void enroll(const void* handle, HandleKind kind);

// Takes the handle off the table and frees the holder; its object goes with
// the holder unless it is shared elsewhere. Nothing for a handle that is not
// live (the context's teardown and a release may meet).
//
// From a thread of the caller's, it first waits for the calls that other
// threads have inside the handle (callbacks calling in), so that the object
// goes here. From inside a callback it does not wait (the callback's own
// notification may be what such a call waits for): the calls inside then
// finish the object, and the caller's next context release waits for them.
template <typename Handle>
void destroy(Handle* handle) noexcept {
  // A release inside a callback drains for as long as it runs, so that a
  // caller's context release waits for it too.
  struct Draining {
    bool on = detail::inside_a_notification();
    Draining() {
      if (on) begin_draining();
    }
    ~Draining() {
      if (on) end_draining();
    }
  } draining;
  std::unique_ptr<Handle> holder;  // goes before `draining` ends
  {
    std::lock_guard lock(live_handles().mutex);
    if (!is_live_locked(handle)) {
      return;
    }
    live_handles().kinds.erase(handle);
    holder.reset(handle);
  }
  // No call can enter the handle from now on.
  if (draining.on) {
    holder->calls->drain_later();
  } else {
    holder->calls->wait_for_other_threads();
  }
  // Estimators join their threads here: outside the table's lock.
}

// ---- Boundary -------------------------------------------------------------

// The flat function a thread is in, for its failure lines: a host that polls
// or feeds frames meets the same failure call after call, and each function
// writes a repeated failure once, then at most once a second with its count
// (log::call_failures()). Set by call() for its span.
class CallScope {
 public:
  explicit CallScope(std::source_location where = std::source_location::current()) noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // The call succeeded: its next failure is written at once, and counts of
  // its earlier failures that are due.
  void succeeded() const noexcept;

 private:
  const char* function_;
  const char* outer_;
};

// A failure line of the current flat function, through its throttle.
void report_failure(spdlog::level::level_enum level, const std::string& text) noexcept;

// Call only inside a catch block: writes the failure's message at error
// level and returns its status (a ZvException its own, std::bad_alloc 2,
// anything else 6).
ZvStatus_enum handle_exception() noexcept;

template <typename... Pointers>
bool any_null(const Pointers&... pointers) {
  return ((pointers == nullptr) || ...);
}

// Runs body; one that returns nothing succeeded.
template <typename Body>
ZvStatus_enum status_of(Body&& body) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
    std::forward<Body>(body)();
    return ZV_STATUS_SUCCESS;
  } else {
    return std::forward<Body>(body)();
  }
}

// The shape of every flat function: its trace line; when a required pointer
// is null, nullText at error level and status 3; otherwise body inside the
// boundary. body returns nothing (status 0) or a status of its own.
template <typename Body>
ZvStatus_enum call(const char* traceText, const char* nullText, bool missingPointer, Body&& body,
                   std::source_location where = std::source_location::current()) noexcept {
  CallHandles handles;
  const CallScope scope(where);
  try {
    log::trace("{}", traceText);
    if (missingPointer) {
      report_failure(spdlog::level::err, nullText);
      return ZV_STATUS_INVALID_ARGUMENT;
    }
    const ZvStatus_enum status = status_of(std::forward<Body>(body));
    if (status == ZV_STATUS_SUCCESS) scope.succeeded();
    return status;
  } catch (...) {
    return handle_exception();
  }
}

// A refusal of the function's own: text at error level, then the status.
inline ZvStatus_enum refuse(ZvStatus_enum status, const std::string& text) {
  report_failure(spdlog::level::err, text);
  return status;
}

// ---- Protocols ------------------------------------------------------------

// Creation: a holder for factory()'s object, registered in ctx with a
// release function that frees it. *out receives the handle on success and
// null on failure; the failure propagates.
template <typename Handle, typename Factory>
void create_handle(ZvContext_struct* ctx, Handle** out, Factory&& factory) {
  *out = nullptr;
  const std::shared_ptr<Context> context = object_of(ctx);
  auto* holder = new Handle{};
  try {
    holder->object = std::forward<Factory>(factory)(*context);
    enroll(holder, Handle::kKind);
    try {
      context->add(holder, [](std::uint64_t key) {
        destroy(reinterpret_cast<Handle*>(static_cast<std::uintptr_t>(key)));
      });
    } catch (...) {
      std::lock_guard lock(live_handles().mutex);
      live_handles().kinds.erase(holder);
      throw;
    }
  } catch (...) {
    delete holder;
    throw;
  }
  *out = holder;
}

// Release: unregisters the handle from ctx and frees it. A handle that is not
// a live one of this kind, or not registered in ctx: status 3, untouched. A
// gated handle with another thread inside: status 6, untouched (that call
// would go on over a handle its caller believes gone).
template <typename Handle>
void release_handle(ZvContext_struct* ctx, Handle* handle) {
  const std::shared_ptr<Context> context = object_of(ctx);
  std::shared_ptr<CallGate> gate;
  {
    std::lock_guard lock(live_handles().mutex);
    if (!is_live_locked(handle)) {
      throw ZvException("Object does not exist in context", ZV_STATUS_INVALID_ARGUMENT);
    }
    if constexpr (Gated<Handle>) {
      if (!handle->gate->try_enter()) throw_in_use();
      gate = handle->gate;
    }
  }
  struct Leave {
    CallGate* gate;
    ~Leave() {
      if (gate != nullptr) gate->leave();
    }
  } leave{gate.get()};
  context->remove(handle);
  destroy(handle);
}

// Record ids of inputs and outputs: process-wide, from 0, signed 32-bit
// (after 2^31 records they turn negative and widen to huge 64-bit ids).
std::uint64_t next_input_id() noexcept;
std::uint64_t next_output_id() noexcept;

}  // namespace zolvex::flat
