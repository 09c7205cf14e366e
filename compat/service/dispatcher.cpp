// The service side: the dispatcher that runs in the service's own process.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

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

// One service per process, as with the platform's runtime.
struct Runtime {
  std::mutex mutex;
  std::string name;
  std::filesystem::path folder;
  ControlHandler handler;
  Status status;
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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes the runtime's latest status while the record is this process's own
// (it names this process): a process whose install went from under it, and
// was installed and started anew, leaves the new instance's record and
// control socket alone. The stopped status ends this process's claim: it
// lets go of the instance lock and removes its control socket.
bool StoreStatus(const std::filesystem::path& folder) {
  Runtime& runtime = TheRuntime();
  FolderLock lock(folder);
  if (!lock.ok()) {
    return Fail(lock.error());
  }
  std::lock_guard guard(runtime.mutex);
  const Status& status = runtime.status;
  auto stored = detail::ReadStatus(folder);
  const bool own = stored && stored->status.pid == ::getpid() &&
                   (stored->processStart == 0 || stored->processStart == runtime.processStart);
  bool written = own;
  if (own) {
    stored->status = status;
    if (status.state != State::Stopped && runtime.instance) {
      runtime.instance->Publish(*stored);
    }
    written = detail::WriteStatus(folder, *stored);
    if (status.state == State::Stopped) {
      ::unlink((folder / "control.sock").c_str());
    }
  }
  if (status.state == State::Stopped) {
    runtime.instance.reset();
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

void ServeConnection(int listener) {
  const Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.get() < 0) {
    return;
  }
  detail::ControlReply reply{};
  if (!PeerAllowed(connection.get())) {
    reply.result = kErrorAccessDenied;
  } else {
    detail::ControlRequest request{};
    ssize_t n;
    do {
      n = ::recv(connection.get(), &request, sizeof request, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof request)) {
      return;
    }
    reply.result = Handle(request.control);
  }
  {
    std::lock_guard lock(TheRuntime().mutex);
    reply.status = detail::ToWire(TheRuntime().status);
  }
  (void)::send(connection.get(), &reply, sizeof reply, MSG_NOSIGNAL);
}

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
  std::filesystem::path folder;
  int stoppedEvent = -1;
  {
    std::lock_guard lock(runtime.mutex);
    if (runtime.name.empty()) {
      return Fail(kErrorNotStartedByServiceManager);
    }
    runtime.status = status;
    runtime.status.pid = status.state == State::Stopped ? 0 : ::getpid();
    folder = runtime.folder;
    stoppedEvent = runtime.stoppedEvent;
  }
  const bool stored = StoreStatus(folder);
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
  if (socketPath.string().size() >= sizeof(address.sun_path)) {
    return Fail(kSystemErrorBase + ENAMETOOLONG);
  }
  std::strcpy(address.sun_path, socketPath.c_str());

  const Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  const Fd terminate(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  const Fd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (listener.get() < 0 || terminate.get() < 0 || stopped.get() < 0) {
    return Fail(FromErrno(errno));
  }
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
    // Never beside another live process of this install, whatever the record
    // says. One that is dying may hold the lock a moment after its pid reads
    // as gone (its last thread still closing its files): wait for that one.
    instance = std::make_unique<InstanceLock>(folder);
    if (!instance->ok()) {
      if (instance->error() != kErrorServiceAlreadyRunning || detail::LiveInstance(folder) ||
          attempt >= kInstanceRetries) {
        return Fail(instance->error());
      }
      continue;
    }
    ::unlink(socketPath.c_str());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0) {
      return Fail(FromErrno(errno));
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
  pollfd items[3] = {{listener.get(), POLLIN, 0}, {terminate.get(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(items, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if ((items[2].revents & POLLIN) != 0) {
      break;
    }
    if ((items[0].revents & POLLIN) != 0) {
      ServeConnection(listener.get());
    }
    if ((items[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      while (::read(terminate.get(), &info, sizeof info) > 0) {
      }
      Handle(kControlShutdown);  // as at system shutdown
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
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  return true;
}

}  // namespace tarsin::compat::svc
