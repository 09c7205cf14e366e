#include "zolvex/api/flat/flat_boundary.h"

#include <atomic>

namespace zolvex::flat {

namespace {
std::atomic<std::int32_t> g_inputCounter{0};
std::atomic<std::int32_t> g_outputCounter{0};

std::uint64_t widened(std::int32_t id) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(id)); }
}  // namespace

namespace {

struct Draining {
  std::mutex mutex;
  std::condition_variable drained;
  long count = 0;
};

Draining& draining() {
  // Never destroyed, like the table of live handles.
  static auto* handles = new Draining;
  return *handles;
}

}  // namespace

void begin_draining() noexcept {
  std::lock_guard lock(draining().mutex);
  ++draining().count;
}

void end_draining() noexcept {
  {
    std::lock_guard lock(draining().mutex);
    --draining().count;
  }
  draining().drained.notify_all();
}

void wait_until_drained() noexcept {
  std::unique_lock lock(draining().mutex);
  draining().drained.wait(lock, [] { return draining().count <= 0; });
}

LiveHandles& live_handles() {
  // Never destroyed: handles may be released from static destructors.
  static auto* handles = new LiveHandles;
  return *handles;
}

void enroll(const void* handle, HandleKind kind) {
  std::lock_guard lock(live_handles().mutex);
  live_handles().kinds[handle] = kind;
}

ZvStatus_enum handle_exception() noexcept {
  const Failure failure = translate_current_exception();
  try {
    log::error("{}", failure.message);
  } catch (...) {
    // The status is what the caller needs; a lost log line is no reason to fail.
  }
  return failure.status;
}

std::uint64_t next_input_id() noexcept { return widened(g_inputCounter.fetch_add(1)); }
std::uint64_t next_output_id() noexcept { return widened(g_outputCounter.fetch_add(1)); }

}  // namespace zolvex::flat
