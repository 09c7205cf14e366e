/*
 * Checks BufferedFrame, the frame that owns its lists, against the Frame interface: its default
 * contents, copying from any Frame, Assign, and the handles WrapFrame returns. CountingFrame
 * answers every Frame accessor from a wrapped BufferedFrame and logs each call, so a test can see
 * which accessors a copy uses and in what order.
 */
#include "headTracking/common/frame.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headTracking/common/frameFixtures.h"

namespace tarsin::head {
namespace {

using test::NumberedFrame;

// Records which operations are called, in which order.
class CountingFrame final : public Frame {
 public:
  explicit CountingFrame(const BufferedFrame& contents) : contents_(contents) {}

  Slice<const Face> faces() const override { return Note("faces", contents_.faces()); }
  Timestamp timestamp() const override { return Note("timestamp", contents_.timestamp()); }
  bool trackingStarted() const override { return Note("trackingStarted", contents_.trackingStarted()); }
  int32_t status() const override { return Note("status", contents_.status()); }
  Slice<const RawFace> rawFaces() const override { return Note("rawFaces", contents_.rawFaces()); }
  Slice<const DetectedFace> detectedFaces() const override {
    return Note("detectedFaces", contents_.detectedFaces());
  }
  FrameProfiling profiling() const override { return Note("profiling", contents_.profiling()); }

  // Mutable so that the const accessors can log through Note.
  mutable std::vector<std::string> calls;

 private:
  template <typename T>
  T Note(const char* name, T value) const {
    calls.push_back(name);
    return value;
  }

  // Held by reference, so the frame passed in must outlive the CountingFrame.
  const BufferedFrame& contents_;
};

TEST(BufferedFrame, DefaultIsEmptyWithSystemTimeZero) {
  const BufferedFrame frame;
  // Empty lists are reported with a null data pointer and size 0.
  EXPECT_EQ(frame.faces().data, nullptr);
  EXPECT_EQ(frame.faces().size(), 0u);
  EXPECT_EQ(frame.rawFaces().data, nullptr);
  EXPECT_EQ(frame.detectedFaces().data, nullptr);
  EXPECT_EQ(frame.timestamp(), (Timestamp{Timestamp::Space::System, 0.0}));
  EXPECT_FALSE(frame.trackingStarted());
  EXPECT_EQ(frame.status(), 0);
  EXPECT_EQ(frame.profiling(), FrameProfiling{});
}

TEST(BufferedFrame, CopyFromAFrameCallsEachOperationOnceInSlotOrder) {
  const BufferedFrame source = NumberedFrame(5);
  CountingFrame counting(source);
  const BufferedFrame copy(counting);
  // The copy must use every accessor exactly once and in this order; a copy that reads an accessor
  // twice or skips one changes this list.
  EXPECT_EQ(counting.calls, (std::vector<std::string>{"faces", "timestamp", "trackingStarted", "status", "rawFaces",
                                                      "detectedFaces", "profiling"}));
  EXPECT_EQ(copy, source);
}

TEST(BufferedFrame, AssignReplacesLongerListsAndSurvivesSelfAssignment) {
  BufferedFrame frame = NumberedFrame(2);  // three entries per list
  frame.Assign(NumberedFrame(3));          // one entry per list
  EXPECT_EQ(frame, NumberedFrame(3));
  // Assigning a frame to itself must leave its lists whole.
  frame.Assign(frame);
  EXPECT_EQ(frame, NumberedFrame(3));
}

TEST(WrapFrame, OwningHandleTakesOverTheListsOfItsSource) {
  BufferedFrame source = NumberedFrame(4);
  const BufferedFrame before = source;
  const auto handle = WrapFrame(std::move(source));
  // The handle moves the lists out of source, which is left with empty lists, while before keeps
  // the values to compare.
  EXPECT_TRUE(source.data.faces.empty());
  EXPECT_TRUE(source.data.rawFaces.empty());
  EXPECT_TRUE(source.data.detectedFaces.empty());
  EXPECT_EQ(BufferedFrame(*handle->frame()), before);
}

TEST(WrapFrame, ReferenceHandleNamesThatVeryFrame) {
  const BufferedFrame frame = NumberedFrame(1);
  const auto handle = WrapFrame(frame);
  // Wrapping a const lvalue gives a handle whose frame is the original object, not a copy.
  EXPECT_EQ(handle->frame(), &frame);
}

}  // namespace
}  // namespace tarsin::head
