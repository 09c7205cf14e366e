#include "common/decodeAhead.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarsin {
namespace {

// Records which indices were decoded and lets a test wait for a count.
class DecodeLog {
 public:
  uint64_t Decode(uint64_t index) {
    std::lock_guard lock(mutex_);
    decoded_.push_back(index);
    changed_.notify_all();
    if (index == failing_) {
      throw std::runtime_error("bad item " + std::to_string(index));
    }
    return index * 10;
  }

  void WaitForCount(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return decoded_.size() >= count; });
  }

  std::vector<uint64_t> Decoded() {
    std::lock_guard lock(mutex_);
    return decoded_;
  }

  uint64_t failing_ = UINT64_MAX;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint64_t> decoded_;
};

TEST(DecodeAhead, DecodesNoFurtherAheadThanItsCapacity) {
  DecodeLog log;
  DecodeAhead<uint64_t> window(3, [&](uint64_t i) { return log.Decode(i); }, "test-decode");
  EXPECT_EQ(window.Take(0), 0u);
  while (window.Held() < 3) {  // the one taken and three ahead
    std::this_thread::yield();
  }
  // Full: the decoder waits for room, so nothing past index 3 was decoded.
  EXPECT_THAT(log.Decoded(), ::testing::ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(window.Take(1), 10u);
  log.WaitForCount(5);
  EXPECT_THAT(log.Decoded(), ::testing::ElementsAre(0, 1, 2, 3, 4));
}

// A late taker skips items; the decoder follows it instead of decoding the
// ones passed over, and going back starts again from there.
TEST(DecodeAhead, FollowsTheTakerForwardAndBack) {
  DecodeLog log;
  DecodeAhead<uint64_t> window(2, [&](uint64_t i) { return log.Decode(i); }, "test-decode");
  EXPECT_EQ(window.Take(0), 0u);
  EXPECT_EQ(window.Take(2), 20u);     // in the window: 1 dropped
  EXPECT_EQ(window.Take(1000), 10000u);  // far past it
  EXPECT_EQ(window.Take(1001), 10010u);
  EXPECT_EQ(window.Take(5), 50u);     // behind it
  EXPECT_EQ(window.Take(6), 60u);
  for (uint64_t index : log.Decoded()) {
    EXPECT_TRUE(index <= 4 || (index >= 1000 && index <= 1004) || (index >= 5 && index <= 9)) << index;
  }
}

TEST(DecodeAhead, AFailedItemThrowsWhenTakenAndTheNextOnesFollow) {
  DecodeLog log;
  log.failing_ = 2;
  DecodeAhead<uint64_t> window(4, [&](uint64_t i) { return log.Decode(i); }, "test-decode");
  EXPECT_EQ(window.Take(0), 0u);
  EXPECT_EQ(window.Take(1), 10u);
  EXPECT_THROW(
      {
        try {
          window.Take(2);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "bad item 2");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(window.Take(3), 30u);
}

// Destroyed while its decoder waits for room, and while it decodes.
TEST(DecodeAhead, StopsWhateverTheDecoderIsDoing) {
  {
    DecodeLog log;
    DecodeAhead<uint64_t> full(1, [&](uint64_t i) { return log.Decode(i); }, "test-decode");
    log.WaitForCount(1);
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread releaser;
  {
    DecodeAhead<uint64_t> busy(
        1,
        [&](uint64_t i) {
          if (i == 0) {
            entered.set_value();
            released.wait();
          }
          return i;
        },
        "test-decode");
    entered.get_future().wait();
    releaser = std::thread([&] { release.set_value(); });
  }  // joins the decoder once the item it decodes is done
  releaser.join();
}

}  // namespace
}  // namespace tarsin
