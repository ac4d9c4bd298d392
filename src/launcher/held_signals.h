// SIGTERM and SIGHUP while `run` has the machine changed or its program
// running: held back instead of ending kelpo between two of its steps, taken
// when it looks, and passed on to the program while it runs (`kill %1`,
// `timeout`, a closed terminal). They are blocked, so the kernel keeps them
// pending: no handler and no global is needed, and every child still starts
// with an empty mask (shell/spawn.h).
#pragma once

#include <csignal>
#include <optional>
#include <sys/types.h>

class HeldSignals {
 public:
  // Blocks SIGTERM and SIGHUP, each unless it is ignored: a blocked signal
  // is kept even when ignored, and nohup's SIGHUP must stay ignored.
  HeldSignals();
  // Puts the mask back; a signal that came after the last look acts then.
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // Takes, without waiting, those that came since the last look: the
  // number of the last one, or nothing.
  std::optional<int> take();

  // Waits for the child to end, passing each held signal that comes
  // meanwhile on to it (it may have had it already, from its process
  // group: it gets it twice then). The wait status, or nothing when the
  // wait failed.
  std::optional<int> wait_passing_on(pid_t child);

 private:
  sigset_t held{};
  sigset_t saved_mask{};
  bool any = false;
};
