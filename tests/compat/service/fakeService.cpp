// A service program for the service-manager tests. FAKE_SERVICE_MODE picks
// its behaviour: "normal" (runs until stopped), "crash" (dies while running),
// "slowStop" (reports stop-pending with a wait hint, then stops after 300 ms),
// "slowConnect" (connects to the manager only after 500 ms).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "compat/service/serviceManager.h"

namespace svc = tarsin::compat::svc;

namespace {

std::mutex mutex;
std::condition_variable stopRequested;
bool stop = false;

void Report(svc::State state, uint32_t waitHint = 0) {
  svc::Status status;
  status.state = state;
  status.controlsAccepted = svc::kAcceptStop | svc::kAcceptShutdown;
  status.waitHint = waitHint;
  svc::SetServiceStatus(status);
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const char* modeSetting = std::getenv("FAKE_SERVICE_MODE");
  const std::string mode = modeSetting != nullptr ? modeSetting : "normal";
  if (mode == "slowConnect") {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  const bool ok = svc::RunDispatcher([&] {
    svc::RegisterControlHandler(std::getenv("THT_SERVICE_NAME"), [&](uint32_t control) -> uint32_t {
      if (control == svc::kControlStop || control == svc::kControlShutdown) {
        Report(svc::State::StopPending, mode == "slowStop" ? 2000 : 0);
        std::lock_guard lock(mutex);
        stop = true;
        stopRequested.notify_all();
        return 0;
      }
      return control == svc::kControlInterrogate ? 0 : svc::kErrorCallNotImplemented;
    });
    Report(svc::State::Running);
    if (mode == "crash") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::_Exit(3);  // dies without a word, as a crash would
    }
    std::unique_lock lock(mutex);
    stopRequested.wait(lock, [] { return stop; });
    lock.unlock();
    if (mode == "slowStop") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    Report(svc::State::Stopped);
  });
  return ok ? 0 : 2;
}
