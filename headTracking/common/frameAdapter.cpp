/*
 * Hands each engine frame to the optional callback, then, when polling is on, copies it into the
 * back slot of a two-slot buffer and flips frontIndex under the mutex; GetFrame copies the front
 * slot under that same mutex.
 */
#include "headTracking/common/frameAdapter.h"

#include "common/exception.h"

namespace tarsin::head {

FrameAdapter::FrameAdapter(Callback callback, bool polling) : callback_(std::move(callback)) {
  if (!callback_ && !polling) {
    TARSIN_THROW(Exception,
                 "FrameAdapter incorrect configuration: neither callback set nor polling enabled. What's the point then?");
  }
  if (polling) {
    pollingBuffer_ = std::make_unique<PollingBuffer>();
  }
}

FrameAdapter::~FrameAdapter() = default;

void FrameAdapter::OnFrame(const Frame& frame) {
  if (callback_) {
    callback_(frame);
  }
  if (!pollingBuffer_) {
    return;
  }
  // Only this thread changes frontIndex, so reading it unlocked is safe.
  const int32_t back = (pollingBuffer_->frontIndex + 1) % 2;
  // The copy runs before the lock, so pollers wait only for the index flip; they read only the
  // front slot, never the one being filled.
  pollingBuffer_->slots[back].Assign(frame);
  std::lock_guard lock(pollingBuffer_->mutex);
  pollingBuffer_->frontIndex = back;
}

BufferedFrame FrameAdapter::GetFrame() const {
  if (!pollingBuffer_) {
    TARSIN_THROW(Exception, "FrameAdapter::GetFrame: polling API is not enabled");
  }
  std::lock_guard lock(pollingBuffer_->mutex);
  return pollingBuffer_->slots[pollingBuffer_->frontIndex];
}

}  // namespace tarsin::head
