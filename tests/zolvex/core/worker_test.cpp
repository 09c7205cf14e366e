/*
 * Tests FixedQueue's drop-oldest behaviour and Worker. Worker takes records from an input queue,
 * applies a stage, pushes the records that pass to an output queue, and reports each failure to
 * every registered error callback in registration order. ScriptedStage chooses by record id
 * whether to pass or throw. Id 99 fulfils a promise, so the test knows every earlier record has
 * been through before it kills the worker and joins the thread.
 */
#include "zolvex/core/worker.h"

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "zolvex/core/data_action.h"

namespace zolvex {
namespace {

// Builds a record with a 2x2 Y8 image. Its timestamp is the one the error reports carry, as the
// expected entries show.
std::shared_ptr<DataRecord> Record(std::uint64_t id, double timestamp) {
  auto record = DataRecord::create_data_record(1u, id);
  std::vector<std::uint8_t> pixels(4, 0);
  const ZvImage_struct image{2, 2, pixels.data(), ZV_IMAGE_FORMAT_Y8, timestamp};
  record->set_image_data(0, ZV_IMAGE_FORMAT_Y8, ImageData::create_image(&image, {}, {}, false, false,
                                                                         ZV_DEVICE_ORIENTATION_NONE));
  return record;
}

// Fails or passes each record as its id says; id 99 tells the test that
// every earlier record is through.
class ScriptedStage : public DataAction {
 public:
  void apply(std::shared_ptr<DataRecord> record) override {
    switch (record->get_record_id()) {
      case 2: throw ZvException("pupil failed", ZV_STATUS_PUPIL_DETECTION_FAILED);
      // A standard exception rather than a ZvException: the expected report shows it turned into
      // ZV_STATUS_FAILURE with its what() text.
      case 3: throw std::out_of_range("invalid map<K, T> key");
      case 99: done.set_value(); break;
      default: break;
    }
  }
  std::string get_name() override { return "scripted"; }
  void dump(std::shared_ptr<DataRecord>, ZvDebugLevel_enum, std::string) override {}
  std::promise<void> done;
};

// One error report: which callback got it, the status, the message and the timestamp.
struct Reported {
  int callback;
  ZvStatus_enum status;
  std::string message;
  double timestamp;
  bool operator==(const Reported&) const = default;
};
std::vector<Reported> g_reported;
void First(ZvErrorStatus_struct s, double t) { g_reported.push_back({1, s.status, s.message, t}); }
void Second(ZvErrorStatus_struct s, double t) { g_reported.push_back({2, s.status, s.message, t}); }

TEST(FixedQueue, DropsTheOldestWhenFull) {
  // Capacity 5 and six pushes, so 1 is dropped and 2 to 6 are left.
  FixedQueue<int> queue(5);
  for (int i = 1; i <= 6; ++i) {
    queue.push(i);
  }
  std::vector<int> left;
  while (auto value = queue.try_take()) {
    left.push_back(*value);
  }
  EXPECT_EQ(left, (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST(Worker, PassesRecordsOnAndReportsEveryKindOfFailure) {
  LogCapture capture;
  g_reported.clear();
  RecordQueue input(10);  // room for every record, so none is dropped here
  RecordQueue output;
  auto stage = std::make_shared<ScriptedStage>();
  Worker worker(input, output, stage);
  worker.register_on_error(&First);
  worker.register_on_error(&Second);

  // A record with no image. It is reported as an invalid argument with timestamp 0.0 and is not
  // passed on.
  auto noImage = DataRecord::create_data_record(1u, 0u);
  for (const auto& record : {noImage, Record(1, 10.0), Record(2, 20.0), Record(3, 30.0), Record(4, 40.0)}) {
    input.push(record);
  }
  input.push(Record(99, 99.0));
  // All records are queued before the thread starts, so run finds them already waiting.
  std::thread thread(&Worker::run, &worker);
  stage->done.get_future().wait();
  worker.kill_worker();
  thread.join();

  std::vector<std::uint64_t> passed;
  while (auto record = output.try_take()) {
    passed.push_back((*record)->get_record_id());
  }
  // Ids 1, 4 and 99 pass; the imageless record and ids 2 and 3 failed and are missing.
  EXPECT_EQ(passed, (std::vector<std::uint64_t>{1, 4, 99}));
  const std::vector<Reported> expected = {
      {1, ZV_STATUS_INVALID_ARGUMENT, "Record holds no image.", 0.0},
      {2, ZV_STATUS_INVALID_ARGUMENT, "Record holds no image.", 0.0},
      {1, ZV_STATUS_PUPIL_DETECTION_FAILED, "pupil failed", 20.0},
      {2, ZV_STATUS_PUPIL_DETECTION_FAILED, "pupil failed", 20.0},
      {1, ZV_STATUS_FAILURE, "invalid map<K, T> key", 30.0},
      {2, ZV_STATUS_FAILURE, "invalid map<K, T> key", 30.0},
  };
  EXPECT_EQ(g_reported, expected);
  // A failing ZvException is also logged as a warning.
  EXPECT_NE(capture.text().find("warning pupil failed"), std::string::npos) << capture.text();
}

TEST(Worker, WaitingWorkerStopsWhenKilled) {
  RecordQueue input;
  RecordQueue output;
  Worker worker(input, output, std::make_shared<ScriptedStage>());
  std::thread thread(&Worker::run, &worker);
  // kill_worker must wake run while it waits on an empty queue, or join would hang.
  worker.kill_worker();
  thread.join();  // returns without any record arriving
  EXPECT_EQ(output.size(), 0u);
  // A null error callback is refused with a ZvException.
  EXPECT_THROW(worker.register_on_error(nullptr), ZvException);
}

}  // namespace
}  // namespace zolvex
