/*
 * Runs one pipeline stage per worker. run() takes records from the input queue, applies the stage
 * and pushes each record that passed to the output queue. Every failure goes to failures_ for
 * logging and to publish(), which sets the error subject's state together with the last time
 * stamp. kill_worker() stops the loop by clearing running_ and waking the input queue, so a
 * blocked take() returns nothing. A process-wide list keeps stage threads that could not be joined
 * from their own thread, until join_threads_left_to_end() runs on another thread.
 */
#include "zolvex/core/worker.h"

#include <mutex>
#include <new>
#include <vector>

#include "zolvex/core/callback_observers.h"
#include "zolvex/core/data_action.h"
#include "zolvex/core/logging.h"

namespace zolvex {


Worker::Worker(RecordQueue& input, RecordQueue& output, std::shared_ptr<DataAction> stage)
    : input_(input), output_(output), stage_(std::move(stage)), errorSubject_(std::make_shared<ErrorSubject>()) {
  // A null stage is rejected here, so run() can call stage_ without a check.
  if (!stage_) {
    throw ZvException("Invalid object (nullptr).", ZV_STATUS_INVALID_OBJECT);
  }
}

void Worker::run() {
  while (running_.load()) {
    try {
      // Blocks while the queue is empty. It returns nothing only once running_ is false, so an
      // empty optional always means the worker was killed.
      std::optional<std::shared_ptr<DataRecord>> record = input_.take(running_);
      if (!record) {
        break;
      }
      // An error in extract_timestamp itself carries the previous record's
      // time stamp: there is no better one.
      lastTimestamp_ = extract_timestamp(*record);
      stage_->apply(*record);
      // A record counts as a success once apply returns. The push that follows drops the queue's
      // oldest entry when it is full, so it never waits for the next stage.
      failures_.succeeded();
      output_.push(*record);
    } catch (const ExpectedOutcome& e) {
      // The record is dropped, but this is reported through expected() with its own status rather
      // than as a failure.
      failures_.expected(e.status(), spdlog::level::warn, e.what());
      publish(e.status(), e.what());
    } catch (const ZvException& e) {
      failures_.failed(spdlog::level::warn, e.what());
      publish(e.status(), e.what());
    } catch (const std::bad_alloc& e) {
      // A stage's standard failure must not end the thread (and the host
      // process with it): report it like a boundary would.
      failures_.failed(spdlog::level::warn, e.what());
      // Out of memory in a stage is reported with the invalid-object status instead of the generic
      // failure status.
      publish(ZV_STATUS_INVALID_OBJECT, e.what());
    } catch (const std::exception& e) {
      failures_.failed(spdlog::level::warn, e.what());
      publish(ZV_STATUS_FAILURE, e.what());
    } catch (...) {
      failures_.failed(spdlog::level::warn, "Unknown failure");
      publish(ZV_STATUS_FAILURE, "Unknown failure");
    }
  }
}

// The message is copied into lastMessage_ so the c_str() pointer given to the error callbacks
// outlives the caller's exception. set_state can throw, for example when called from inside the
// same subject's notification, so every exception is logged here and never reaches run().
void Worker::publish(ZvStatus_enum status, const char* message) {
  try {
    lastMessage_ = message;
    errorSubject_->set_state({ZvErrorStatus_struct{status, lastMessage_.c_str()}, lastTimestamp_});
  } catch (const ZvException& e) {
    log::error("Could not report a worker error: {}", e.what());
  } catch (const std::exception& e) {
    log::error("Could not report a worker error: {}", e.what());
  } catch (...) {
    log::error("Could not report a worker error.");
  }
}

void Worker::kill_worker() {
  // running_ is cleared before the wake-up, so a waiter woken by wake_all already sees false in
  // its predicate and returns nothing.
  running_.store(false);
  input_.wake_all();
}

void Worker::register_on_error(void (*callback)(ZvErrorStatus_struct, double)) {
  Observer::create_observer(callback, errorSubject_);
}

namespace {

struct ThreadsLeftToEnd {
  std::mutex mutex;
  std::vector<std::thread> threads;
};

// The first call creates the list, and C++ makes that static initialisation safe against
// concurrent first calls.
ThreadsLeftToEnd& threads_left_to_end() {
  // Never destroyed: joinable threads in a destroyed vector end the process.
  static auto* left = new ThreadsLeftToEnd;
  return *left;
}

}  // namespace

// If storing the thread fails (for example when push_back cannot allocate), it is detached
// instead. Destroying a joinable std::thread would call std::terminate.
void leave_to_end(std::thread&& thread) noexcept {
  try {
    auto& left = threads_left_to_end();
    std::lock_guard lock(left.mutex);
    left.threads.push_back(std::move(thread));
  } catch (...) {
    if (thread.joinable()) thread.detach();  // nobody can wait for it then
  }
}

void join_threads_left_to_end() noexcept {
  auto& left = threads_left_to_end();
  // The list is swapped out under the lock and joined without it. Other threads can therefore call
  // leave_to_end while these joins wait.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(left.mutex);
    threads.swap(left.threads);
  }
  for (auto& thread : threads) {
    // A thread cannot join itself, because join would throw. The caller's own thread goes back on
    // the list for a later call from another thread.
    if (thread.get_id() == std::this_thread::get_id()) {
      leave_to_end(std::move(thread));
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

// A record without any image format throws invalid-argument. In run() that leaves lastTimestamp_
// at the previous record's value.
double Worker::extract_timestamp(const std::shared_ptr<DataRecord>& record) {
  const auto formats = record->get_supported_image_formats();
  if (formats.empty()) {
    throw ZvException("Record holds no image.", ZV_STATUS_INVALID_ARGUMENT);
  }
  return record->get_image_data(0, *formats.begin())->get_timestamp();
}

}  // namespace zolvex
