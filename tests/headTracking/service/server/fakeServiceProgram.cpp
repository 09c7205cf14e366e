// The service program's shell around a stand-in service, so that its command
// line and its life as a service are tested without the tracking service.
// FAKE_SERVICE_INIT=fail makes Init fail; FAKE_SERVICE_STOP=hang makes a stop
// never finish (as an engine thread that never ends would);
// FAKE_SERVICE_STOP_BOUND_MS sets the stop bound.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/logging.h"
#include "headTracking/service/server/program.h"

namespace {

using tarsin::head::service::WindowsServiceFrameworkDelegate;

class StandInService final : public WindowsServiceFrameworkDelegate {
 public:
  bool Init() override {
    const char* init = std::getenv("FAKE_SERVICE_INIT");
    return init == nullptr || std::strcmp(init, "fail") != 0;
  }
  int Run() override {
    tarsin::log::Info("stand-in service running");
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stop_; });
    tarsin::log::Info("stand-in service stopping");
    return 0;
  }
  void Stop() override {
    if (const char* stop = std::getenv("FAKE_SERVICE_STOP"); stop != nullptr && std::strcmp(stop, "hang") == 0) {
      return;
    }
    std::lock_guard lock(mutex_);
    stop_ = true;
    stopped_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (const char* bound = std::getenv("FAKE_SERVICE_STOP_BOUND_MS")) {
    tarsin::head::service::SetStopBoundForTests(std::chrono::milliseconds(std::atoi(bound)));
  }
  return tarsin::head::service::RunProgram(argc, argv, [] { return std::make_unique<StandInService>(); });
}
