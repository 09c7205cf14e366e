#include "headTracking/common/frame.h"

namespace tarsin::head {

namespace {

template <typename T>
void AssignList(std::vector<T>& to, Slice<const T> from) {
  to.assign(from.begin(), from.end());
}

}  // namespace

BufferedFrame::BufferedFrame(const Frame& source) { Assign(source); }

void BufferedFrame::Assign(const Frame& source) {
  if (&source == this) {
    return;  // assigning a list from itself would read freed memory
  }
  AssignList(data.faces, source.faces());
  data.timestamp = source.timestamp();
  data.trackingStarted = source.trackingStarted();
  data.status = source.status();
  AssignList(data.rawFaces, source.rawFaces());
  AssignList(data.detectedFaces, source.detectedFaces());
  data.profiling = source.profiling();
}

WrappedFrame::~WrappedFrame() = default;

std::unique_ptr<WrappedFrame> WrapFrame(BufferedFrame&& frame) {
  BufferedFrame taken;
  taken.data = std::move(frame.data);
  // A moved-from vector is only "valid but unspecified"; the handle promises empty.
  frame.data.faces.clear();
  frame.data.rawFaces.clear();
  frame.data.detectedFaces.clear();
  return std::make_unique<WrappedBufferedFrame>(std::move(taken));
}

std::unique_ptr<WrappedFrame> WrapFrame(const Frame& frame) { return std::make_unique<WrappedFrameReference>(frame); }

}  // namespace tarsin::head
