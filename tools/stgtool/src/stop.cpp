#include "stop.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace stgtool {
namespace {

// A descriptor that becomes readable when a held signal is pending: no handler runs, so
// nothing can race between looking for a signal and starting to wait.
int signal_fd = -1;
int received = 0;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Takes a pending stop signal off the descriptor, if there is one.
void Collect() {
  if (signal_fd < 0 || received != 0) return;
  signalfd_siginfo info;
  ssize_t n;
  while ((n = ::read(signal_fd, &info, sizeof info)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof info)) received = static_cast<int>(info.ssi_signo);
}

}  // namespace

void HoldStopSignals() {
  ::signal(SIGXFSZ, SIG_IGN);
  if (signal_fd >= 0) return;
  sigset_t set = StopSet();
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return;
  signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd < 0) {
    // Without the descriptor nobody would look for them: let them act as usual.
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
}

int StopSignal() {
  // Looking costs a system call; an import asks between thousands of small files. Once a
  // millisecond is soon enough for a person or a supervisor, and the clock is read without
  // entering the kernel.
  static std::int64_t last_look = -1;
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t ms = std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
  if (ms != last_look) {
    last_look = ms;
    Collect();
  }
  return received;
}

Wake WaitFor(int fd, int timeout_ms) {
  Collect();
  if (received != 0) return Wake::kStopped;
  pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
  int n = ::poll(fds, 2, timeout_ms);
  if (n < 0) return errno == EINTR ? Wake::kTimeout : Wake::kReady;  // a read will say why
  Collect();
  if (received != 0) return Wake::kStopped;
  if (fd >= 0 && fds[0].revents != 0) return Wake::kReady;
  return Wake::kTimeout;
}

void EndByStopSignal() {
  Collect();
  const int sig = received;
  if (sig == 0) return;
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::raise(sig);                               // pending while held ...
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);  // ... and delivered here
}

const char* SignalName(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  static thread_local char text[16];
  std::snprintf(text, sizeof text, "SIG%s", abbrev != nullptr ? abbrev : "?");
  return text;
}

}  // namespace stgtool
