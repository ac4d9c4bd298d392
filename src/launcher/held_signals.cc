// The signals are taken with sigtimedwait and sigwaitinfo while blocked.
#include "launcher/held_signals.h"

#include <cerrno>
#include <ctime>
#include <sys/wait.h>

namespace {

bool ignored(int signal_number) {
  struct sigaction now {};
  return sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

HeldSignals::HeldSignals() {
  sigemptyset(&held);
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    if (ignored(signal_number)) continue;
    sigaddset(&held, signal_number);
    any = true;
  }
  sigprocmask(SIG_BLOCK, &held, &saved_mask);
}

HeldSignals::~HeldSignals() { sigprocmask(SIG_SETMASK, &saved_mask, nullptr); }

std::optional<int> HeldSignals::take() {
  std::optional<int> last;
  if (!any) return last;
  const timespec no_wait{0, 0};
  siginfo_t info{};
  int taken = 0;
  while ((taken = sigtimedwait(&held, &info, &no_wait)) > 0) last = taken;
  return last;
}

std::optional<int> HeldSignals::wait_passing_on(pid_t child) {
  // SIGCHLD is blocked too, so that the child's end and the signals are
  // taken by one wait: one that came just before it is still pending.
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &child_ended, &before);
  sigset_t waited = held;
  sigaddset(&waited, SIGCHLD);
  std::optional<int> result;
  while (true) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      result = status;
      break;
    }
    if (ended < 0 && errno != EINTR) break;
    // A SIGCHLD left from an earlier child only brings one more look.
    siginfo_t info{};
    const int taken = sigwaitinfo(&waited, &info);
    if (taken == SIGTERM || taken == SIGHUP) kill(child, taken);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return result;
}
