// The service side: the dispatcher that runs in the service's own process.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/service/serviceManager.h"
#include "compat/service/serviceStore.h"
#include "compat/service/wireRecords.h"

namespace tarsin::compat::svc {

namespace {

using detail::Fail;
using detail::FolderLock;
using detail::FromErrno;
using detail::InstanceLock;
using detail::StoredStatus;

// How long a new process waits for a dying one to let go of the instance lock.
constexpr int kInstanceRetries = 200;
constexpr int kInstanceRetryMs = 10;

// A control connection has this long to send its request once accepted, and
// at most this many wait at once (the oldest goes for a newcomer): one that
// is silent, slow or never reads holds no other one up, nor SIGTERM.
constexpr uint64_t kRequestTimeLimitMs = 5000;
constexpr size_t kMaxWaitingConnections = 32;

// One service per process, as with the platform's runtime.
struct Runtime {
  // Held across a report and its storing, so the stored status follows the
  // reports in their order. Taken before `mutex` and the folder lock.
  std::mutex reportMutex;
  std::mutex mutex;
  std::string name;
  std::filesystem::path folder;
  ControlHandler handler;
  Status status;
  bool reportedStopped = false;  // nothing is reported after the stop
  int stoppedEvent = -1;
  uint64_t processStart = 0;  // this process's, as the manager recorded it
  // This process's claim on the install, from its connect until it reports
  // itself stopped.
  std::unique_ptr<InstanceLock> instance;
};

Runtime& TheRuntime() {
  static Runtime runtime;
  return runtime;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Stores `status` while this process is the install's live one: it holds the
// lock of the instance file the folder holds now. A process whose install
// went from under it (and was installed and started anew) leaves the new
// instance's record and control socket alone. The stopped status ends this
// process's claim: it lets go of the instance lock and removes its control
// socket.
bool StoreStatus(const std::filesystem::path& folder, const Status& status) {
  Runtime& runtime = TheRuntime();
  FolderLock lock(folder);
  std::lock_guard guard(runtime.mutex);
  const bool own = lock.ok() && runtime.instance && runtime.instance->IsFileOf(folder);
  bool written = false;
  if (own) {
    // A damaged record is written anew from this process's own.
    StoredStatus stored = detail::ReadStatus(folder).value_or(StoredStatus{});
    stored.status = status;
    stored.processStart = runtime.processStart;
    stored.dispatcherConnected = true;
    stored.startError.clear();
    if (status.state != State::Stopped) {
      runtime.instance->Publish(stored);
    }
    written = detail::WriteStatus(folder, stored);
    if (status.state == State::Stopped) {
      ::unlink((folder / "control.sock").c_str());
    }
  }
  if (status.state == State::Stopped) {
    runtime.instance.reset();
  }
  if (!lock.ok()) {
    return Fail(lock.error());
  }
  return own ? written : Fail(kErrorServiceDoesNotExist);
}

bool PeerAllowed(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return false;
  }
  return credentials.uid == 0 || credentials.uid == ::getuid();
}

uint32_t Handle(uint32_t control) {
  ControlHandler handler;
  {
    std::lock_guard lock(TheRuntime().mutex);
    handler = TheRuntime().handler;
  }
  return handler ? handler(control) : kErrorServiceCannotAcceptControl;
}

void Reply(int fd, uint32_t result) {
  detail::ControlReply reply{};
  reply.result = result;
  {
    std::lock_guard lock(TheRuntime().mutex);
    reply.status = detail::ToWire(TheRuntime().status);
  }
  // One small reply on a fresh connection: never waits on a peer that does
  // not read.
  (void)::send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The control connections accepted and waiting for their request. All are
// polled with the listener, so a connection serves only when it is ready.
class ControlConnections {
 public:
  explicit ControlConnections(int listener) : listener_(listener) {}

  // The poll items of the waiting connections, after `items` of the caller.
  void AddPollItems(std::vector<pollfd>& items) const {
    for (const Waiting& waiting : waiting_) {
      items.push_back({waiting.fd.get(), POLLIN, 0});
    }
  }

  // Milliseconds until the first time limit runs out; -1 with none.
  int TimeoutMs() const {
    if (waiting_.empty()) {
      return -1;
    }
    const uint64_t first = std::min_element(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
                             return a.deadline < b.deadline;
                           })->deadline;
    const uint64_t now = NowMs();
    return first <= now ? 0 : static_cast<int>(first - now);
  }

  // Everything the listener holds.
  void Accept() {
    for (;;) {
      Fd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection.get() < 0) {
        if (errno == EINTR) {
          continue;
        }
        return;  // EAGAIN: no more; anything else: that one is lost to its peer
      }
      if (!PeerAllowed(connection.get())) {
        Reply(connection.get(), kErrorAccessDenied);
        continue;
      }
      if (waiting_.size() >= kMaxWaitingConnections) {
        waiting_.erase(waiting_.begin());
      }
      waiting_.push_back({std::move(connection), NowMs() + kRequestTimeLimitMs});
    }
  }

  // Serves the connections whose poll item (from `first` in `items`, in
  // AddPollItems's order) is ready, and lets go of those past their limit.
  void Serve(const std::vector<pollfd>& items, size_t first) {
    std::vector<Waiting> still;
    const uint64_t now = NowMs();
    for (size_t i = 0; i < waiting_.size(); ++i) {
      Waiting& waiting = waiting_[i];
      const bool ready = first + i < items.size() && items[first + i].revents != 0;
      if (ready) {
        detail::ControlRequest request{};
        const ssize_t n = ::recv(waiting.fd.get(), &request, sizeof request, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          still.push_back(std::move(waiting));
          continue;
        }
        if (n == static_cast<ssize_t>(sizeof request)) {
          Reply(waiting.fd.get(), Handle(request.control));
        }
        continue;  // answered, closed, or not a request: done with it
      }
      if (waiting.deadline > now) {
        still.push_back(std::move(waiting));
      }
    }
    waiting_ = std::move(still);
  }

  // After the stop: every request already sent, in the listener's backlog
  // too, is answered with the final status; stop, shutdown and interrogate
  // have their answer in it.
  void AnswerAfterStop() {
    Accept();
    for (Waiting& waiting : waiting_) {
      detail::ControlRequest request{};
      if (::recv(waiting.fd.get(), &request, sizeof request, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof request)) {
        const bool answered = request.control == kControlStop || request.control == kControlShutdown ||
                              request.control == kControlInterrogate;
        Reply(waiting.fd.get(), answered ? 0 : kErrorServiceNotActive);
      }
    }
    waiting_.clear();
  }

 private:
  struct Waiting {
    Fd fd;
    uint64_t deadline;
  };
  int listener_;
  std::vector<Waiting> waiting_;  // oldest first
};

}  // namespace

bool RegisterControlHandler(const std::string& name, ControlHandler handler) {
  Runtime& runtime = TheRuntime();
  std::lock_guard lock(runtime.mutex);
  if (runtime.name.empty() || name != runtime.name) {
    return Fail(kErrorServiceDoesNotExist);
  }
  runtime.handler = std::move(handler);
  return true;
}

bool SetServiceStatus(const Status& status) {
  Runtime& runtime = TheRuntime();
  std::lock_guard order(runtime.reportMutex);
  std::filesystem::path folder;
  Status reported;
  int stoppedEvent = -1;
  {
    std::lock_guard lock(runtime.mutex);
    if (runtime.name.empty()) {
      return Fail(kErrorNotStartedByServiceManager);
    }
    if (runtime.reportedStopped) {
      return Fail(kErrorInvalidHandle);
    }
    runtime.status = status;
    runtime.status.pid = status.state == State::Stopped ? 0 : ::getpid();
    runtime.reportedStopped = status.state == State::Stopped;
    reported = runtime.status;
    folder = runtime.folder;
    stoppedEvent = runtime.stoppedEvent;
  }
  const bool stored = StoreStatus(folder, reported);
  if (status.state == State::Stopped && stoppedEvent >= 0) {
    const uint64_t one = 1;
    (void)!::write(stoppedEvent, &one, sizeof one);
  }
  return stored;
}

bool RunDispatcher(const std::function<void()>& serviceMain) {
  const char* name = std::getenv("THT_SERVICE_NAME");
  if (name == nullptr || !detail::ValidName(name)) {
    return Fail(kErrorNotStartedByServiceManager);
  }
  const auto folder = detail::ServiceFolder(name);
  const auto socketPath = folder / "control.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;

  const Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int listenerError = listener.get() < 0 ? errno : 0;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  const Fd terminate(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  const int terminateError = terminate.get() < 0 ? errno : 0;
  const Fd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int eventError = terminateError != 0 ? terminateError : stopped.get() < 0 ? errno : 0;
  const uint64_t processStart = detail::ProcessStartTime(::getpid()).value_or(0);
  std::unique_ptr<InstanceLock> instance;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kInstanceRetryMs));
    }
    FolderLock lock(folder);
    if (!lock.ok()) {
      return Fail(kErrorNotStartedByServiceManager);
    }
    auto stored = detail::ReadStatus(folder);
    // Only the process the manager started, while it waits for it.
    if (!stored || stored->status.state != State::StartPending || stored->status.pid != ::getpid()) {
      return Fail(kErrorNotStartedByServiceManager);
    }
    // From here on the record is this process's: a failure ends its start
    // there, with its reason, which the start command tells.
    const auto refuse = [&](uint32_t error, const std::string& reason) {
      stored->status = Status{};
      stored->status.win32ExitCode = error;
      stored->startError = reason;
      stored->dispatcherConnected = false;
      detail::WriteStatus(folder, *stored);
      return Fail(error);
    };
    if (listener.get() < 0) {
      return refuse(FromErrno(listenerError), std::string("its control socket cannot be made: ") +
                                                  std::strerror(listenerError));
    }
    if (terminate.get() < 0 || stopped.get() < 0) {
      return refuse(FromErrno(eventError), std::string("it cannot wait for its stop: ") + std::strerror(eventError));
    }
    if (socketPath.string().size() >= sizeof(address.sun_path)) {
      return refuse(kSystemErrorBase + ENAMETOOLONG,
                    "the path of its control socket " + socketPath.string() + " has " +
                        std::to_string(socketPath.string().size()) + " bytes, more than the " +
                        std::to_string(sizeof(address.sun_path) - 1) + " a socket's path may have");
    }
    // Never beside another live process of this install, whatever the record
    // says. One that is dying may hold the lock a moment after its pid reads
    // as gone (its last thread still closing its files): wait for that one.
    instance = std::make_unique<InstanceLock>(folder);
    if (!instance->ok()) {
      if (instance->error() == kErrorServiceAlreadyRunning && !detail::LiveInstance(folder) &&
          attempt < kInstanceRetries) {
        continue;
      }
      return refuse(instance->error(), instance->reason());
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
      const int error = errno;
      return refuse(FromErrno(error), "its control socket " + socketPath.string() + " cannot be made: " +
                                          std::strerror(error));
    }
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0) {
      const int error = errno;
      ::unlink(socketPath.c_str());
      return refuse(FromErrno(error), "its control socket " + socketPath.string() + " cannot be made: " +
                                          std::strerror(error));
    }
    stored->dispatcherConnected = true;
    if (!instance->Publish(*stored) || !detail::WriteStatus(folder, *stored)) {
      return false;
    }
    break;
  }
  {
    std::lock_guard lock(TheRuntime().mutex);
    TheRuntime().name = name;
    TheRuntime().folder = folder;
    TheRuntime().status = Status{State::StartPending, 0, 0, 0, 0, 0, ::getpid()};
    TheRuntime().reportedStopped = false;
    TheRuntime().stoppedEvent = stopped.get();
    TheRuntime().processStart = processStart;
    TheRuntime().instance = std::move(instance);
  }

  std::thread service([&] {
    ::pthread_setname_np(::pthread_self(), "svc-main");
    try {
      serviceMain();
    } catch (...) {
      // Reported below as an aborted service.
    }
  });
  ControlConnections connections(listener.get());
  std::vector<pollfd> items;
  // A SIGTERM that comes before the service has its handler is kept for it.
  bool shutdownPending = false;
  constexpr int kHandlerPollMs = 20;
  for (;;) {
    items = {{listener.get(), POLLIN, 0}, {terminate.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    connections.AddPollItems(items);
    int timeoutMs = connections.TimeoutMs();
    if (shutdownPending && (timeoutMs < 0 || timeoutMs > kHandlerPollMs)) {
      timeoutMs = kHandlerPollMs;
    }
    if (::poll(items.data(), items.size(), timeoutMs) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if ((items[2].revents & POLLIN) != 0) {
      break;
    }
    if ((items[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      while (::read(terminate.get(), &info, sizeof info) > 0) {
      }
      shutdownPending = true;
    }
    if (shutdownPending) {
      // As at system shutdown.
      shutdownPending = Handle(kControlShutdown) == kErrorServiceCannotAcceptControl;
    }
    connections.Serve(items, 3);
    if ((items[0].revents & POLLIN) != 0) {
      connections.Accept();
    }
  }
  service.join();

  Status last;
  {
    std::lock_guard lock(TheRuntime().mutex);
    last = TheRuntime().status;
    TheRuntime().stoppedEvent = -1;
    TheRuntime().handler = nullptr;
  }
  if (last.state != State::Stopped) {
    Status aborted;
    aborted.win32ExitCode = kErrorProcessAborted;
    SetServiceStatus(aborted);
  }
  connections.AnswerAfterStop();
  FolderLock lock(folder);
  {
    std::lock_guard guard(TheRuntime().mutex);
    TheRuntime().instance.reset();  // also when the stopped status could not be stored
  }
  // A deleted service goes once it stopped, unless another process of the
  // install runs by now.
  const auto stored = detail::ReadStatus(folder);
  if (lock.ok() && stored && stored->deletePending && stored->status.state == State::Stopped &&
      !detail::LiveInstance(folder)) {
    detail::RemoveInstall(folder);
  }
  return true;
}

}  // namespace tarsin::compat::svc
