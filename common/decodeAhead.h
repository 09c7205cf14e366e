#pragma once

// Decodes the items of a sequence (frames of a playback camera) ahead of the
// one who takes them, on a thread of its own, holding at most `capacity`
// decoded items: the first item is ready as soon as it is decoded, and memory
// stays bounded however long the sequence is.
//
// Threads: Take is called from one thread (the camera's); `decode` runs only
// on the decoder thread, so state it keeps needs no lock. The destructor
// stops the decoder (after the item it is decoding) and joins it.
// Order: items come in index order. A Take past the window drops the items
// before it and sends the decoder straight to the index asked for (a late
// camera skips frames; decoding them would only make it later); a Take
// before the window starts decoding again from there.
// Errors: what `decode` throws for an index is thrown by the Take of it.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tarsin {

template <typename Item>
class DecodeAhead {
 public:
  using Decode = std::function<Item(uint64_t index)>;

  // threadName: at most 15 characters (the kernel's limit).
  DecodeAhead(size_t capacity, Decode decode, std::string threadName, uint64_t first = 0)
      : capacity_(capacity < 1 ? 1 : capacity), decode_(std::move(decode)), next_(first) {
    thread_ = std::thread([this, name = std::move(threadName)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      Run();
    });
  }

  ~DecodeAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // Item `index`, waiting for the decoder when it is not decoded yet.
  Item Take(uint64_t index) {
    std::unique_lock lock(mutex_);
    DropBefore(index);
    const bool ahead =
        window_.empty() ? (inFlight_ == index || next_ == index) : window_.front().index == index;
    if (!ahead) {
      // Behind the window, or past what is being decoded: start from there.
      window_.clear();
      inFlight_.reset();
      next_ = index;
      ++generation_;
    }
    changed_.notify_all();
    changed_.wait(lock, [&] {
      DropBefore(index);
      return !window_.empty();
    });
    Slot slot = std::move(window_.front());
    window_.pop_front();
    changed_.notify_all();
    lock.unlock();
    if (slot.error) {
      std::rethrow_exception(slot.error);
    }
    return std::move(*slot.item);
  }

  // Decoded items waiting to be taken (tests watch the bound).
  size_t Held() const {
    std::lock_guard lock(mutex_);
    return window_.size();
  }

 private:
  struct Slot {
    uint64_t index = 0;
    std::optional<Item> item;
    std::exception_ptr error;
  };

  void DropBefore(uint64_t index) {
    while (!window_.empty() && window_.front().index < index) {
      window_.pop_front();
      changed_.notify_all();
    }
  }

  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || window_.size() < capacity_; });
      if (stopping_) {
        return;
      }
      const uint64_t index = next_++;
      const uint64_t generation = generation_;
      inFlight_ = index;
      lock.unlock();
      Slot slot{index, std::nullopt, nullptr};
      try {
        slot.item.emplace(decode_(index));
      } catch (...) {
        slot.error = std::current_exception();
      }
      lock.lock();
      // Dropped when the taker moved elsewhere while it was decoded.
      if (generation == generation_) {
        inFlight_.reset();
        window_.push_back(std::move(slot));
        changed_.notify_all();
      }
    }
  }

  const size_t capacity_;
  const Decode decode_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::deque<Slot> window_;  // consecutive indices, oldest first
  uint64_t next_;            // the index the decoder takes next
  std::optional<uint64_t> inFlight_;  // being decoded, for the current generation
  uint64_t generation_ = 0;           // bumped when the decoder is sent elsewhere
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace tarsin
