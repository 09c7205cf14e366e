#pragma once

// Passes each engine frame to a callback and/or keeps a copy of the newest one
// for pollers on other threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/tarsinExport.h"
#include "headTracking/common/frame.h"

namespace tarsin::head {

class TARSIN_API FrameAdapter {
 public:
  using Callback = std::function<void(const Frame&)>;

  // Throws when there is neither a callback nor polling.
  FrameAdapter(Callback callback, bool polling);
  ~FrameAdapter();

  FrameAdapter(const FrameAdapter&) = delete;
  FrameAdapter& operator=(const FrameAdapter&) = delete;

  // One delivering thread at a time. The callback runs first, on this thread;
  // if it throws, the frame is not kept for pollers.
  void OnFrame(const Frame& frame);

  // Any thread: a copy of the newest delivered frame (empty before the first).
  // Throws when polling is off.
  BufferedFrame GetFrame() const;

 private:
  // Double buffer: the writer fills the back slot without the lock and only
  // flips frontIndex under it; readers copy the front slot under the lock.
  struct PollingBuffer {
    int32_t frontIndex = 0;
    BufferedFrame slots[2];
    mutable std::mutex mutex;
  };

  Callback callback_;
  std::unique_ptr<PollingBuffer> pollingBuffer_;
};

}  // namespace tarsin::head
