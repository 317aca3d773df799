/*
 * Turns SIGTERM and SIGINT into calls of a control handler while the service main runs on a thread
 * of its own. The dispatcher polls a signalfd for the signals and an eventfd for the end, and
 * joins the service thread once the eventfd fires. ServiceDispatcherStopped() writes to that
 * eventfd through g_stopped_fd, which g_lock guards.
 */
#include "platform/service/stop_signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace {

std::mutex g_lock;
int g_stopped_fd = -1;  // eventfd of the running dispatcher, -1 when none runs

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int RunServiceDispatcher(const std::function<void()>& serviceMain,
                         const std::function<void(uint32_t)>& controlHandler) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous;
  // A signalfd yields only signals that stay pending, so they must be blocked first. Each return
  // after this one puts the previous mask back.
  int rc = pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  if (rc != 0) return rc;

  ScopedFd signal_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  ScopedFd stopped_fd(::eventfd(0, EFD_CLOEXEC));
  if (signal_fd.get() < 0 || stopped_fd.get() < 0) {
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
  }
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_stopped_fd >= 0) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return EBUSY;
    }
    // Published before the service thread starts, so a service main that reports stopped at once
    // still finds the descriptor.
    g_stopped_fd = stopped_fd.get();
  }

  std::thread service_main(serviceMain);
  for (;;) {
    pollfd fds[2] = {{stopped_fd.get(), POLLIN, 0}, {signal_fd.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; the service main still ends on its own
    }
    // Checked before the signal: a stop signal that arrives together with the end no longer
    // reaches the handler.
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signal_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        // Delivering a stop does not end the loop, so a further signal calls the handler again.
        controlHandler(kControlStop);
      }
    }
  }
  service_main.join();
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // Cleared before stopped_fd closes on return, so a late ServiceDispatcherStopped() cannot
    // write to a closed or reused descriptor.
    g_stopped_fd = -1;
  }
  // Stop signals that arrived during the stop are consumed here rather than killing the process after
  // the mask is restored.
  struct timespec zero{};
  while (sigtimedwait(&stop_signals, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return 0;
}

void BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

void ServiceDispatcherStopped() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_stopped_fd < 0) return;
  uint64_t one = 1;
  ssize_t written = ::write(g_stopped_fd, &one, sizeof one);
  (void)written;
}
