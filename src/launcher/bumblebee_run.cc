// The steps of a Bumblebee run in order, each looking at the held signals
// and at a lost output before the next.
#include "launcher/bumblebee_run.h"

#include <optional>

#include "console/console.h"
#include "launcher/held_signals.h"
#include "launcher/launcher.h"
#include "nvidia/power_state.h"
#include "power/bbswitch.h"
#include "services/services.h"

namespace {

constexpr int kFailure = 1;

// What the run may change, as it was before it.
struct AsFound {
  bool bumblebeed_running = false;  // so it is neither started nor stopped
  bool optimus_up = false;          // so it is stopped, and started again after
  PowerState power = PowerState::Unknown;
};

// From the answers of `systemctl status` and bbswitch before the first step:
// what the run stops it starts again, what it starts it stops again.
AsFound as_found(const UnitStatus& bumblebeed, const UnitStatus& optimus, PowerState power) {
  return AsFound{bumblebeed.answer == UnitStatus::Answer::Known && bumblebeed.running,
                 stop_would_act(optimus), power};
}

// A GPU the user had turned on stays on; one of unknown state is left alone.
bool gpu_off_after_run(PowerState before, PowerState now) {
  return before == PowerState::Off && now == PowerState::On;
}

// How the run ends besides the program's status: the first error of a lost
// standard output, and the last signal taken before the program started or
// while the machine was put back (one that comes while it runs is its).
struct Ending {
  std::optional<int> lost_output;
  std::optional<int> signal;

  void lose(int error_number) {
    if (!lost_output) lost_output = error_number;
    drop_stdout();
  }

  // True when a signal has come, now or before.
  bool signalled(HeldSignals& held) {
    if (const std::optional<int> taken = held.take()) signal = taken;
    return signal.has_value();
  }

  // The status to end with, after a last look: 101 (it does not return)
  // for a lost output, 128 + N for a signal, else the run's own.
  int end_with(HeldSignals& held, int run_status) {
    signalled(held);
    if (lost_output) stop_for_lost_output(*lost_output);
    return signal ? 128 + *signal : run_status;
  }
};

// A step towards the program: with the output lost, the run goes no
// further than putting the machine back.
template <typename Step>
void step_forward(Ending& ending, Step&& step) {
  try {
    step();
  } catch (const OutputLost& lost) {
    ending.lose(lost.error_number);
  }
}

// A step that puts the machine back: when one of its messages cannot be
// written, it runs again from its start with stdout on /dev/null. Each such
// step asks the machine before it acts, so the second pass does only what
// the first left undone.
template <typename Step>
void step_back(Ending& ending, Step&& step) {
  try {
    step();
    return;
  } catch (const OutputLost& lost) {
    ending.lose(lost.error_number);
  }
  step();
}

// What the run needs before it touches a unit: a run that cannot happen
// must not stop optimus-manager mid-session. 0 when all is there, else the
// status to end with.
int check_bumblebee_installed(const UnitStatus& bumblebeed) {
  if (bumblebeed.answer == UnitStatus::Answer::NotInstalled) {
    print_error("Cannot find the bumblebeed unit: is Bumblebee installed?");
    return kFailure;
  }
  if (bumblebeed.answer == UnitStatus::Answer::None) {
    print_error("Cannot tell whether bumblebeed is installed: " + bumblebeed.failure);
    return kFailure;
  }
  return 0;
}

// False when the GPU should be off again and is not; the error is printed.
bool put_gpu_back(PowerState before) {
  if (!gpu_off_after_run(before, read_gpu_power())) return true;
  // A refused sudo stops at the first step; its error is printed already.
  return set_gpu_power(PowerState::Off) && confirm_gpu_power(PowerState::Off);
}

}  // namespace

int run_with_bumblebee(const std::vector<std::string>& words) {
  HeldSignals held;
  const UnitStatus bumblebeed = query_unit("bumblebeed");
  if (const int missing = check_bumblebee_installed(bumblebeed)) return missing;
  Ending ending;
  // Nothing is changed yet: it ends here as kelpo would have.
  if (ending.signalled(held)) return 128 + *ending.signal;
  const UnitStatus optimus = query_unit("optimus-manager");
  const AsFound found = as_found(bumblebeed, optimus, read_gpu_power());

  std::optional<UnitOutcome> stopped_optimus;
  std::optional<UnitOutcome> started_bumblebee;
  std::optional<LaunchResult> launched;
  step_forward(ending, [&] {
    stopped_optimus = stop_unit("optimus-manager", optimus);
    if (!succeeded(*stopped_optimus) || ending.signalled(held)) return;
    started_bumblebee = start_unit("bumblebeed");
    if (!succeeded(*started_bumblebee) || ending.signalled(held)) return;
    launched = launch_with_primusrun(words, held);
  });
  // A refused sudo would only ask again at every step that puts the
  // machine back.
  if (stopped_optimus == UnitOutcome::Refused || started_bumblebee == UnitOutcome::Refused)
    return ending.end_with(held, kFailure);
  if (launched && launched->lost_output) ending.lose(*launched->lost_output);

  bool power_back = true;
  step_back(ending, [&] { power_back = put_gpu_back(found.power); });
  std::optional<UnitOutcome> stopped_bumblebee;
  if (!found.bumblebeed_running)
    step_back(ending, [&] { stopped_bumblebee = stop_unit("bumblebeed"); });
  bool optimus_back = true;
  if (found.optimus_up && stopped_bumblebee != UnitOutcome::Refused)
    step_back(ending, [&] { optimus_back = succeeded(start_unit("optimus-manager")); });

  if (!launched) return ending.end_with(held, kFailure);
  // Ends as the program did, so that scripts can use `run` as primusrun; a
  // program that did well does not hide a machine left in another state.
  if (launched->status != 0) return ending.end_with(held, launched->status);
  const bool restored =
      power_back && (!stopped_bumblebee || succeeded(*stopped_bumblebee)) && optimus_back;
  return ending.end_with(held, restored ? 0 : kFailure);
}
