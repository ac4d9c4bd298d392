// `nvidia on|off` and `status`'s GPU line on the runtime back end, over a
// sysfs-like scratch tree: the root line run by a plain bash (the scratch
// files are the test's own), the rule stored beside them, what is said.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "captured_stdout.h"
#include "config/udev_rule.h"
#include "nvidia/gpu.h"
#include "nvidia/gpu_functions.h"
#include "nvidia/kernel_files.h"
#include "power/runtime_power.h"
#include "sysfs_fixture.h"

namespace {

using fixture::PciFunction;

// Lines given to the runners; reset by each test's machine.
std::vector<std::string> run_lines;

// Keeps a copy of the line before running it, so a test can check both what was asked for and what
// it did to the scratch files. The flag beside the shell's output is false here and true in
// refusing_sudo.
PrivilegedOutput plain_shell(std::string_view line) {
  run_lines.emplace_back(line);
  return PrivilegedOutput{run_shell("bash", line), false};
}

// Runs nothing: the line is recorded and the caller gets empty stdout, status 1 and sudo's message
// on stderr, which RefusedSudoWritesNothing expects to find again in the error.
PrivilegedOutput refusing_sudo(std::string_view line) {
  run_lines.emplace_back(line);
  return PrivilegedOutput{ShellOutput{"", 1, "sudo: 3 incorrect password attempts\n"}, true};
}

// The function is taken by value, so the fixture's copy is changed and handed back; address,
// class, driver and autosuspend delay stay as the fixture gave them.
PciFunction with(PciFunction function, const char* status, const char* control,
                 const char* power_state) {
  function.runtime_status = status;
  function.control = control;
  function.power_state = power_state;
  return function;
}

// The whole chip, its driver's power file, /proc, and a rules directory.
class Machine {
 public:
  // Clearing the global list here means that a test which builds a second machine sees only the
  // lines run since then.
  explicit Machine(const std::vector<PciFunction>& functions) {
    run_lines.clear();
    // Each call returns the same ROOT/pci, so it does not matter which one sets pci_ last.
    for (const PciFunction& function : functions)
      pci_ = fixture::add_pci_function(scratch_.path(), function);
    // With this status d3_status_hint has nothing to say, so a hint in the expected text can come
    // only from the autosuspend delay.
    fixture::write_file(scratch_.path() + "/gpus/0000:02:00.0/power",
                        fixture::driver_power_file("Enabled (fine-grained)", "Off"));
    // The directory must be there before the root line runs, because the line's mktemp fails
    // without it. The rule itself is not created, so a new machine has no stored choice.
    std::filesystem::create_directories(scratch_.path() + "/rules.d");
    std::filesystem::create_directories(proc());
    places_ = PowerPlaces{scratch_.path() + "/gpus", proc(), rule_file(), plain_shell};
  }
  // The function's directory as the GPU was found: through the PCI devices
  // directory.
  std::string device(const std::string& address) const { return pci_ + "/" + address; }
  // The text keeps its line end, so tests compare with "auto\n" or "on\n". An unreadable file
  // gives "(none)", which fails such a comparison with a readable message.
  std::string control(const std::string& address) const {
    return read_kernel_file(device(address) + "/power/control").value_or("(none)");
  }
  std::string proc() const { return scratch_.path() + "/proc"; }
  std::string rule_file() const { return scratch_.path() + "/rules.d/90-kelpo-nvidia-power.rules"; }
  std::optional<std::string> rule() const { return read_kernel_file(rule_file()); }
  PowerPlaces& places() { return places_; }
  // EXPECT is used because ASSERT needs a function returning void; the empty NvidiaGpu lets the
  // test go on to its own failure. The tree is searched again on each call.
  NvidiaGpu gpu() const {
    std::optional<NvidiaGpu> found = find_nvidia_gpu(pci_);
    EXPECT_TRUE(found.has_value());
    return found.value_or(NvidiaGpu{});
  }

  // What `nvidia on|off` said and gave.
  std::pair<std::string, bool> set(PowerState wanted) {
    CapturedStdout captured;
    // The result is kept in a local because a braced list is evaluated left to right: with the
    // call inside the return, the text would be read before anything was said.
    const bool done = set_runtime_power(gpu(), wanted, places_);
    return {captured.text(), done};
  }

 private:
  fixture::ScratchDir scratch_;
  std::string pci_;
  PowerPlaces places_;
};

// In the order of chip(): index 0 is the GPU and 1 to 3 are its siblings, which is why loops over
// the siblings start at 1.
const std::vector<std::string> kChip = {"0000:02:00.0", "0000:02:00.1", "0000:02:00.2",
                                        "0000:02:00.3"};
const std::string kTurnOff = "==> Turning off the NVIDIA GPU\n";
const std::string kTurnOn = "==> Turning on the NVIDIA GPU\n";
// A rule holds one control per function, keyed by PCI class. Off lets all four sleep with "auto";
// the rule for on, below, differs only in the GPU's entry, since one function kept awake is enough
// to keep the chip up.
const std::string kAllAuto = rule_text(
    {{"0x030000", "auto"}, {"0x040300", "auto"}, {"0x0c0330", "auto"}, {"0x0c8000", "auto"}});
const std::string kGpuOn = rule_text(
    {{"0x030000", "on"}, {"0x040300", "auto"}, {"0x0c0330", "auto"}, {"0x0c8000", "auto"}});

// All four functions start with the same three values; tests that need a mixed chip change single
// entries by index afterwards.
std::vector<PciFunction> chip(const char* status, const char* control, const char* power_state) {
  return {with(fixture::nvidia_gpu(), status, control, power_state),
          with(fixture::nvidia_audio(), status, control, power_state),
          with(fixture::nvidia_usb(), status, control, power_state),
          with(fixture::nvidia_ucsi(), status, control, power_state)};
}

// What is said before the root line when it stores the rule.
std::string storing(const Machine& machine) {
  return "==> Storing the choice for later boots in " + machine.rule_file() + "\n";
}

TEST(SetRuntimePower, OffWritesEveryFunctionAndStoresTheRule) {
  // Nothing in the scratch tree reacts to a control being written, so the status and power state
  // given here are also what is read back afterwards. D3cold is what lets this turn-off succeed.
  Machine machine(chip("suspended", "on", "D3cold"));
  EXPECT_EQ(machine.set(PowerState::Off), std::make_pair(kTurnOff + storing(machine), true));
  ASSERT_EQ(run_lines.size(), 1u);
  for (const std::string& address : kChip) EXPECT_EQ(machine.control(address), "auto\n") << address;
  EXPECT_EQ(machine.rule(), kAllAuto);
  struct stat info {};
  ASSERT_EQ(stat(machine.rule_file().c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits as well as the permissions. mktemp creates
  // files as 0600, so 0644 shows that the mode was widened on purpose.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // Nothing but the rule is left in its directory.
  EXPECT_EQ(list_directory(machine.rule_file().substr(0, machine.rule_file().rfind('/'))),
            std::vector<std::string>{"90-kelpo-nvidia-power.rules"});

  // All done already: no root line, no password, the same words and status.
  run_lines.clear();
  EXPECT_EQ(machine.set(PowerState::Off), std::make_pair(kTurnOff, true));
  // The streamed part is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(run_lines.empty()) << run_lines.front();
}

TEST(SetRuntimePower, EachPartMustAlreadyBeSetToSkipTheLine) {
  struct Row {
    const char* name;
    std::vector<PciFunction> functions;
    PowerState wanted;
    std::optional<std::string> rule;
    bool skipped;
  };
  std::vector<PciFunction> one_sibling_on = chip("suspended", "auto", "D3cold");
  one_sibling_on[3].control = "on";
  std::vector<PciFunction> on_gpu = chip("active", "auto", "D0");
  on_gpu[0].control = "on";
  // Each skipping row has everything in place, and each other row breaks one part. Off needs
  // "auto" on all four functions, a chip in D3cold and the matching rule; D3hot still has power,
  // so it is not enough. On looks at the GPU's control alone: in on_gpu the siblings stay "auto"
  // and the line is still skipped.
  const Row rows[] = {
      {"off, all set", chip("suspended", "auto", "D3cold"), PowerState::Off, kAllAuto, true},
      {"off, a sibling's control on", one_sibling_on, PowerState::Off, kAllAuto, false},
      {"off, chip still powered (D3hot)", chip("suspended", "auto", "D3hot"), PowerState::Off,
       kAllAuto, false},
      {"off, no rule stored", chip("suspended", "auto", "D3cold"), PowerState::Off, std::nullopt,
       false},
      {"off, another rule stored", chip("suspended", "auto", "D3cold"), PowerState::Off, kGpuOn,
       false},
      {"on, all set", on_gpu, PowerState::On, kGpuOn, true},
      {"on, the siblings' controls are not written", on_gpu, PowerState::On, kGpuOn, true},
      {"on, control auto", chip("active", "auto", "D0"), PowerState::On, kGpuOn, false},
      {"on, rule of off", on_gpu, PowerState::On, kAllAuto, false},
  };
  for (const Row& row : rows) {
    Machine machine(row.functions);
    if (row.rule) fixture::write_file(machine.rule_file(), *row.rule);
    machine.set(row.wanted);
    // Only emptiness is compared, not a count, because a chip that stays on can lead to a second
    // line that looks for its users.
    EXPECT_EQ(run_lines.empty(), row.skipped) << row.name;
  }
}

// The rule is written, and its line said, only when the stored one is not
// the choice; the controls are written whenever the line runs.
TEST(SetRuntimePower, TheRuleIsStoredAndSaidOnlyWhenItDiffers) {
  struct Row {
    const char* name;
    std::vector<PciFunction> functions;
    PowerState wanted;
    std::optional<std::string> rule;
    bool stores;
  };
  std::vector<PciFunction> on_gpu = chip("active", "auto", "D0");
  on_gpu[0].control = "on";
  // Every row leaves something undone, so the line always runs; `stores` is true just where the
  // stored rule is missing or is that of the other choice.
  const Row rows[] = {
      {"off, controls on, rule stored", chip("suspended", "on", "D3cold"), PowerState::Off,
       kAllAuto, false},
      {"off, all set but no rule", chip("suspended", "auto", "D3cold"), PowerState::Off,
       std::nullopt, true},
      {"off, all set but the rule of on", chip("suspended", "auto", "D3cold"), PowerState::Off,
       kGpuOn, true},
      {"on, control auto, rule stored", chip("active", "auto", "D0"), PowerState::On, kGpuOn,
       false},
      {"on, all set but the rule of off", on_gpu, PowerState::On, kAllAuto, true},
  };
  for (const Row& row : rows) {
    Machine machine(row.functions);
    if (row.rule) fixture::write_file(machine.rule_file(), *row.rule);
    const std::string turning = row.wanted == PowerState::On ? kTurnOn : kTurnOff;
    EXPECT_EQ(machine.set(row.wanted),
              std::make_pair(turning + (row.stores ? storing(machine) : ""), true))
        << row.name;
    ASSERT_EQ(run_lines.size(), 1u) << row.name;
    // mktemp appears only in the part that stores the rule, so its absence shows that this part
    // was left out of the line and not merely repeated with the same result.
    EXPECT_EQ(run_lines[0].find("mktemp") != std::string::npos, row.stores) << row.name;
    // Holds for both kinds of row: the rule was either written just now or already right and left
    // alone.
    EXPECT_EQ(machine.rule(), row.wanted == PowerState::On ? kGpuOn : kAllAuto) << row.name;
    EXPECT_EQ(machine.control("0000:02:00.0"), row.wanted == PowerState::On ? "on\n" : "auto\n")
        << row.name;
  }
}

TEST(SetRuntimePower, OnWritesTheGpuAloneAndStoresItsChoice) {
  Machine machine(chip("active", "auto", "D0"));
  EXPECT_EQ(machine.set(PowerState::On), std::make_pair(kTurnOn + storing(machine), true));
  EXPECT_EQ(machine.control("0000:02:00.0"), "on\n");
  for (size_t i = 1; i < kChip.size(); ++i) EXPECT_EQ(machine.control(kChip[i]), "auto\n");
  EXPECT_EQ(machine.rule(), kGpuOn);
}

TEST(SetRuntimePower, OnWithoutAWakeIsStillOff) {
  // runtime_status `error`: the kernel gave up on the device; nothing wakes it.
  Machine machine(chip("error", "auto", "D3cold"));
  // The write succeeds and the choice is stored, yet the result is false: success is judged by the
  // state read back, not by the write.
  EXPECT_EQ(machine.set(PowerState::On),
            std::make_pair(kTurnOn + storing(machine) + "Error: NVIDIA GPU is still off\n", false));
  EXPECT_EQ(machine.control("0000:02:00.0"), "on\n");
}

TEST(SetRuntimePower, RefusedSudoWritesNothing) {
  Machine machine(chip("active", "on", "D0"));
  // places() gives a reference to the member that set() passes on, so the runner must be swapped
  // before set() is called.
  machine.places().run_as_root = refusing_sudo;
  // Storing is announced before the line runs, so it is said even though nothing gets stored. The
  // error names the GPU's control, the first file the line writes, followed by sudo's own words.
  EXPECT_EQ(machine.set(PowerState::Off),
            std::make_pair(kTurnOff + storing(machine) + "Error: Cannot write " +
                               machine.device("0000:02:00.0") +
                               "/power/control: sudo: 3 incorrect password attempts\n",
                           false));
  EXPECT_EQ(run_lines.size(), 1u);
  EXPECT_EQ(machine.rule(), std::nullopt);
}

TEST(SetRuntimePower, FailedControlWriteNamesItsFileAndStops) {
  Machine machine(chip("suspended", "on", "D3cold"));
  // Readable, but no write to it succeeds.
  const std::string audio_control = machine.device("0000:02:00.1") + "/power/control";
  // The regular file has to go first, since symlink() fails on a path that exists.
  std::filesystem::remove(audio_control);
  fixture::make_link(audio_control, "/dev/full");
  const auto [said, done] = machine.set(PowerState::Off);
  EXPECT_FALSE(done);
  // tee's own words, the path in the quotes of its locale.
  EXPECT_TRUE(said.starts_with(kTurnOff + storing(machine) + "Error: Cannot write " +
                               audio_control + ": /usr/bin/tee: "))
      << said;
  EXPECT_TRUE(said.ends_with(": No space left on device\n")) << said;
  // These three checks pin the order of the root line: controls by address, then the rule. The
  // GPU's was written before the audio function failed; the USB controller's and the rule come
  // after it and stay untouched.
  EXPECT_EQ(machine.control("0000:02:00.0"), "auto\n");
  EXPECT_EQ(machine.control("0000:02:00.2"), "on\n");
  EXPECT_EQ(machine.rule(), std::nullopt);
}

TEST(SetRuntimePower, FailedRuleIsAnErrorAfterWhichTheStateIsReadBack) {
  Machine machine(chip("suspended", "on", "D3cold"));
  // Without the directory mktemp has nowhere to make the new file, so storing fails at its first
  // step.
  std::filesystem::remove_all(machine.rule_file().substr(0, machine.rule_file().rfind('/')));
  const auto [said, done] = machine.set(PowerState::Off);
  EXPECT_FALSE(done);
  const std::string error = "Error: Cannot write " + machine.rule_file() + ": /usr/bin/mktemp: ";
  const std::string before = kTurnOff + storing(machine) + error;
  EXPECT_EQ(said.substr(0, before.size()), before) << said;
  EXPECT_TRUE(said.ends_with("No such file or directory\n")) << said;
  // The controls are written ahead of the rule, so a rule that cannot be stored does not undo or
  // prevent them.
  for (const std::string& address : kChip) EXPECT_EQ(machine.control(address), "auto\n");

  // A directory in the rule's place: the new file is not moved into it, and
  // is removed.
  Machine other(chip("active", "on", "D0"));
  std::filesystem::create_directories(other.rule_file());
  const auto [said_on, done_on] = other.set(PowerState::On);
  EXPECT_FALSE(done_on);
  EXPECT_TRUE(said_on.starts_with(kTurnOn + storing(other) + "Error: Cannot write " +
                                  other.rule_file() + ": /usr/bin/mv: "))
      << said_on;
  // The chip is active, so the GPU did turn on and no "still off" may be said; the result is false
  // for the rule's sake alone.
  EXPECT_EQ(said_on.find("still"), std::string::npos) << said_on;
  // A plain mv onto a directory would put the file inside it and report success; the empty listing
  // rules that out. The next check shows that no temporary file stays beside it.
  EXPECT_EQ(list_directory(other.rule_file()), std::vector<std::string>{});
  EXPECT_EQ(list_directory(other.rule_file().substr(0, other.rule_file().rfind('/'))),
            std::vector<std::string>{"90-kelpo-nvidia-power.rules"});
}

TEST(SetRuntimePower, HostileClassNeverReachesTheRootLine) {
  std::vector<PciFunction> functions = chip("active", "on", "D0");
  // Pasted unchanged between double quotes in a shell line, this value would end the quotes and
  // add a command of its own.
  functions[1].pci_class = "0x040300\"; /usr/bin/touch /tmp/kelpo-owned; \"";
  Machine machine(functions);
  // The class is checked while the rule is being made, before storing is announced, so the output
  // has no storing line and names the rule file as what cannot be written.
  EXPECT_EQ(machine.set(PowerState::Off),
            std::make_pair(kTurnOff + "Error: Cannot write " + machine.rule_file() +
                               ": the class of the PCI function at 0000:02:00.1 is not of the "
                               "form 0x and six hex digits\n",
                           false));
  EXPECT_TRUE(run_lines.empty());
}

// The chip stays up: a sound server holds the audio function's card, a USB
// device sits on its USB controller, its USB-C controller is active alone.
TEST(SetRuntimePower, StillOnNamesEverythingThatHoldsIt) {
  std::vector<PciFunction> functions = chip("active", "on", "D0");
  // The GPU's own function sleeps while its siblings are active in D0; the chip must still count
  // as on, because of them.
  functions[0].runtime_status = "suspended";
  functions[0].power_state = "D3hot";
  // A delay of 0 leaves only the fixed three seconds of waiting, which keeps the test short.
  for (PciFunction& function : functions) function.autosuspend_delay_ms = "0";
  Machine machine(functions);
  // The card directory under the audio function gives the number, 1, by which open sound devices
  // are matched to this chip.
  std::filesystem::create_directories(machine.device("0000:02:00.1") + "/sound/card1");
  fixture::write_file(machine.device("0000:02:00.2") + "/usb3/3-1/product", "USB-C Dock\n");
  fixture::make_link(machine.proc() + "/900/fd/7", "/dev/snd/pcmC1D3p");
  fixture::write_file(machine.proc() + "/900/comm", "pipewire\n");
  // Card 10 begins with the same digit as card 1. A match by prefix would wrongly list process
  // 910, which is absent from the expected text.
  fixture::make_link(machine.proc() + "/910/fd/7", "/dev/snd/pcmC10D3p");
  fixture::write_file(machine.proc() + "/910/comm", "other card\n");

  // The USB controller is active too but is not named itself, as the dock on it explains why; the
  // USB-C controller has nothing on it and is named by address.
  EXPECT_EQ(machine.set(PowerState::Off),
            std::make_pair(kTurnOff + storing(machine) +
                               "Error: NVIDIA GPU is still on: used by pipewire (900), USB device "
                               "USB-C Dock, the USB-C controller at 0000:02:00.3\n",
                           false));
  // The first line does the writes; the second, run only after the chip stayed on, is a search
  // through the same runner.
  ASSERT_EQ(run_lines.size(), 2u);
  EXPECT_TRUE(run_lines[1].starts_with("/usr/bin/find ")) << run_lines[1];
}

TEST(SetRuntimePower, StillOnWithNothingFoundGivesTheNegativeDelayHint) {
  std::vector<PciFunction> functions = chip("suspended", "on", "D3hot");
  functions[0].runtime_status = "active";
  functions[0].power_state = "D0";
  functions[0].autosuspend_delay_ms = "-5";
  // The fixture gives the USB controller a delay of 2000. With it removed and the GPU's negative,
  // no delay adds to the three seconds.
  functions[2].autosuspend_delay_ms.reset();
  Machine machine(functions);
  EXPECT_EQ(
      machine.set(PowerState::Off),
      std::make_pair(kTurnOff + storing(machine) +
                         "Error: NVIDIA GPU is still on\n==> The kernel never puts "
                         "this GPU to sleep while " +
                         machine.device("0000:02:00.0") + "/power/autosuspend_delay_ms is -5\n",
                     false));
}

TEST(RuntimePowerText, OnNamesWhatThisUserSeesUsingIt) {
  struct Row {
    const char* name;
    std::vector<PciFunction> functions;
    bool holders;
    std::string expected;
  };
  std::vector<PciFunction> audio_up = chip("suspended", "auto", "D3hot");
  // The GPU's function sleeps and only the audio function is awake, so "on" here has to come from
  // a sibling.
  audio_up[1].runtime_status = "active";
  // The first two rows lay out holders as well, yet expect none in the text: users are listed only
  // for a chip that is on. Processes come before USB devices.
  const Row rows[] = {
      {"off: nothing scanned", chip("suspended", "auto", "D3cold"), true, "off"},
      {"error: unknown", chip("error", "auto", "D0"), true, "unknown"},
      {"on, no holder", chip("active", "auto", "D0"), false, "on"},
      {"on, holders and a USB device", chip("active", "auto", "D0"), true,
       "on (used by Xorg (100), pipewire (900), USB device USB-C Dock)"},
      {"up through the audio function", audio_up, true,
       "on (used by Xorg (100), pipewire (900), USB device USB-C Dock)"},
  };
  for (const Row& row : rows) {
    Machine machine(row.functions);
    if (row.holders) {
      std::filesystem::create_directories(machine.device("0000:02:00.1") + "/sound/card1");
      fixture::write_file(machine.device("0000:02:00.2") + "/usb3/3-1/product", "USB-C Dock\n");
      // An open /dev/nvidia0 marks a user of the GPU itself, while controlC1 below counts through
      // the audio function's card1.
      fixture::make_link(machine.proc() + "/100/fd/3", "/dev/nvidia0");
      fixture::write_file(machine.proc() + "/100/comm", "Xorg\n");
      fixture::make_link(machine.proc() + "/900/fd/7", "/dev/snd/controlC1");
      fixture::write_file(machine.proc() + "/900/comm", "pipewire\n");
    }
    EXPECT_EQ(runtime_power_text(machine.gpu(), machine.proc()), row.expected) << row.name;
  }
}

}  // namespace
