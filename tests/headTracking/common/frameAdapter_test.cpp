/*
 * Checks FrameAdapter, which receives frames through OnFrame and passes each to an optional
 * callback, keeps a copy for GetFrame when polling is enabled, or does both. The tests cover the
 * refused configuration, callback-only use, polled copies that stay fixed after later deliveries,
 * the order between running the callback and keeping the frame, and one delivering thread against
 * several polling threads. ExpectThrowsText compares exception texts only by their leading part,
 * because the thrown text continues after the throw site.
 */
#include "headTracking/common/frameAdapter.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/exception.h"
#include "headTracking/common/frameFixtures.h"

namespace tarsin::head {
namespace {

using test::NumberedFrame;

// Thrown texts carry the throw site after the fixed message.
void ExpectThrowsText(const std::function<void()>& action, const std::string& message, const std::string& function) {
  try {
    action();
    ADD_FAILURE() << "nothing thrown; expected " << message;
  } catch (const Exception& e) {
    // rfind with start 0 can only match at position 0, so the check passes only when the text
    // begins with the message, " in ", the function name and a space; the trailing space stops a
    // longer function name with the same start from passing.
    EXPECT_EQ(std::string(e.what()).rfind(message + " in " + function + " ", 0), 0u) << e.what();
  }
}

TEST(FrameAdapter, RefusesToExistWithoutCallbackOrPolling) {
  ExpectThrowsText([] { FrameAdapter adapter(nullptr, false); },
                   "FrameAdapter incorrect configuration: neither callback set nor polling enabled. What's the point "
                   "then?",
                   "tarsin::head::FrameAdapter::FrameAdapter");
}

TEST(FrameAdapter, CallbackOnlyDeliversEachFrameOnceAndCannotBePolled) {
  std::vector<double> seen;
  // NumberedFrame(n) sets the timestamp to n ms, so the recorded values are the frame numbers.
  FrameAdapter adapter([&](const Frame& frame) { seen.push_back(frame.timestamp().ms); }, false);
  adapter.OnFrame(NumberedFrame(1));
  adapter.OnFrame(NumberedFrame(2));
  EXPECT_EQ(seen, (std::vector<double>{1, 2}));
  ExpectThrowsText([&] { adapter.GetFrame(); }, "FrameAdapter::GetFrame: polling API is not enabled",
                   "tarsin::head::FrameAdapter::GetFrame");
}

TEST(FrameAdapter, PollingGivesAnEmptyFrameFirstThenTheNewestAsAStableCopy) {
  FrameAdapter adapter(nullptr, true);
  // Before any delivery, polling returns a default-constructed frame rather than throwing.
  EXPECT_EQ(adapter.GetFrame(), BufferedFrame());

  adapter.OnFrame(NumberedFrame(1));
  const BufferedFrame first = adapter.GetFrame();
  adapter.OnFrame(NumberedFrame(2));
  EXPECT_EQ(adapter.GetFrame(), NumberedFrame(2));
  // Later deliveries overwrite both slots; the copy must not follow them.
  adapter.OnFrame(NumberedFrame(3));
  adapter.OnFrame(NumberedFrame(4));
  EXPECT_EQ(first, NumberedFrame(1));
  EXPECT_EQ(adapter.GetFrame(), NumberedFrame(4));
}

TEST(FrameAdapter, CallbackRunsBeforeTheFrameIsKeptAndItsFailureKeepsThePreviousFrame) {
  FrameAdapter* self = nullptr;
  std::vector<double> polledDuringCallback;
  bool fail = false;
  FrameAdapter adapter(
      [&](const Frame&) {
        polledDuringCallback.push_back(self->GetFrame().timestamp().ms);
        if (fail) {
          throw std::runtime_error("consumer failed");
        }
      },
      true);
  // The callback reaches the adapter through self, which can only be set once the adapter exists;
  // no frame is delivered before that.
  self = &adapter;

  adapter.OnFrame(NumberedFrame(1));
  adapter.OnFrame(NumberedFrame(2));
  fail = true;
  EXPECT_THROW(adapter.OnFrame(NumberedFrame(3)), std::runtime_error);
  // Each callback sees the frame kept before it, 0 from the empty frame on the first call, so a
  // frame is kept only after its callback returns.
  EXPECT_EQ(polledDuringCallback, (std::vector<double>{0, 1, 2}));
  // Frame 3's callback threw, so frame 3 was never kept and frame 2 remains.
  EXPECT_EQ(adapter.GetFrame(), NumberedFrame(2));
}

// One writer, several pollers: every copy must be one whole frame, and no
// poller may see time go backwards. Meant for the thread-sanitizer build too.
TEST(FrameAdapter, PollersSeeWholeFramesInOrderWhileOneThreadDelivers) {
  constexpr int kFrames = 3000;
  constexpr int kPollers = 3;
  FrameAdapter adapter(nullptr, true);
  std::atomic<bool> done{false};
  std::vector<std::string> failures(kPollers);
  std::vector<int> polls(kPollers, 0);

  std::vector<std::thread> pollers;
  for (int p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&, p] {
      double last = -1.0;
      bool finished = false;
      while (!finished && failures[p].empty()) {
        // done is read before polling, so a thread that sees it set still makes one more poll
        // after the last delivery before it stops.
        finished = done.load();
        const BufferedFrame copy = adapter.GetFrame();
        ++polls[p];
        const double ms = copy.timestamp().ms;
        if (ms < last) {
          failures[p] = "time went back from " + std::to_string(last) + " to " + std::to_string(ms);
        } else if (ms > 0 && !(copy == NumberedFrame(static_cast<int>(ms)))) {
          failures[p] = "frame " + std::to_string(ms) + " mixes fields of several frames";
        }
        last = ms;
      }
    });
  }
  for (int n = 1; n <= kFrames; ++n) {
    adapter.OnFrame(NumberedFrame(n));
  }
  done = true;
  for (auto& poller : pollers) {
    poller.join();
  }
  for (int p = 0; p < kPollers; ++p) {
    // Each failures entry is written only by its own poller and read here after the join.
    EXPECT_EQ(failures[p], "") << "poller " << p;
    EXPECT_GT(polls[p], 0);
  }
  EXPECT_EQ(adapter.GetFrame(), NumberedFrame(kFrames));
}

}  // namespace
}  // namespace tarsin::head
