/*
 * Holds the state behind the flat boundary: process-wide id counters for records, the name of the
 * flat function each thread is in (used for failure lines), a draining count that context releases
 * wait on, and the table of live handles, which is never destroyed.
 */
#include "zolvex/api/flat/flat_boundary.h"

#include <atomic>
#include <vector>

namespace zolvex::flat {

namespace {
std::atomic<std::int32_t> g_inputCounter{0};
std::atomic<std::int32_t> g_outputCounter{0};

// Sign-extends, so once the counter wraps past INT32_MAX an id such as INT32_MIN becomes
// 0xFFFFFFFF80000000.
std::uint64_t widened(std::int32_t id) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(id)); }

thread_local const char* t_function = nullptr;

void write_lines(const std::vector<log::RepeatThrottle::Line>& lines) {
  for (const auto& line : lines) log::write(line.level, "{}", line.text);
}

struct Draining {
  std::mutex mutex;
  std::condition_variable drained;
  // Can exceed 1 when several releases drain at once; waiters resume only at 0 or below.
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
  // Notifies after the lock is released, so woken waiters do not block on it again.
  draining().drained.notify_all();
}

void wait_until_drained() noexcept {
  std::unique_lock lock(draining().mutex);
  draining().drained.wait(lock, [] { return draining().count <= 0; });
}

CallScope::CallScope(std::source_location where) noexcept : function_(where.function_name()), outer_(t_function) {
  // Saves the enclosing call's name, so that when a nested call ends, the destructor restores it.
  t_function = function_;
}

CallScope::~CallScope() { t_function = outer_; }

void CallScope::succeeded() const noexcept {
  log::RepeatThrottle& throttle = log::call_failures();
  if (throttle.quiet()) return;
  try {
    write_lines(throttle.succeeded(function_));
  } catch (...) {
    // Only counts of earlier lines are lost.
  }
}

void report_failure(spdlog::level::level_enum level, const std::string& text) noexcept {
  try {
    // Outside any CallScope there is no function name, and an empty one is passed.
    write_lines(log::call_failures().failed(t_function != nullptr ? t_function : "", level, text));
  } catch (...) {
    // The status is what the caller needs; a lost log line is no reason to fail.
  }
}

LiveHandles& live_handles() {
  // Never destroyed: handles may be released from static destructors.
  static auto* handles = new LiveHandles;
  return *handles;
}

void enroll(const void* handle, HandleKind kind) {
  std::lock_guard lock(live_handles().mutex);
  // A holder address freed earlier may be reused by a new handle, and its entry is then
  // overwritten with the new kind.
  live_handles().kinds[handle] = kind;
}

ZvStatus_enum handle_exception() noexcept {
  const Failure failure = translate_current_exception();
  report_failure(spdlog::level::err, failure.message);
  return failure.status;
}

// fetch_add returns the value before the increment, so the first id is 0.
std::uint64_t next_input_id() noexcept { return widened(g_inputCounter.fetch_add(1)); }
std::uint64_t next_output_id() noexcept { return widened(g_outputCounter.fetch_add(1)); }

}  // namespace zolvex::flat
