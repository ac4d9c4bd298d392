// `nvidia on|off` through the kernel's runtime power management, for
// machines without bbswitch: the root line run, the read-back, and what is
// said when the GPU stays as it was. Every read is a direct read of a file
// that does not wake the GPU.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/udev_rule.h"
#include "nvidia/gpu_functions.h"
#include "nvidia/nvidia_gpu.h"
#include "nvidia/power_state.h"
#include "shell/privileged.h"

// How long `off` waits for the GPU to suspend: its autosuspend delay (the
// text of power/autosuspend_delay_ms; negative or unreadable counts as 0,
// more than ten minutes as ten minutes) plus 3 s.
std::chrono::milliseconds suspend_wait(std::optional<std::string_view> autosuspend_delay);

// How long `off` waits for the whole chip to suspend: the largest of its
// functions' waits, each read from DIRECTORY/power/autosuspend_delay_ms.
std::chrono::milliseconds chip_suspend_wait(const std::vector<GpuFunction>& functions);

// The information message that explains, from the driver's "Runtime D3
// status:", why an idle GPU stays on; nothing when the status does not.
std::optional<std::string> d3_status_hint(std::string_view d3_status);

// The information message for a negative autosuspend delay (the text of
// DIRECTORY/power/autosuspend_delay_ms), the kernel's way of keeping a
// device awake for good; nothing for any other delay.
std::optional<std::string> negative_delay_hint(std::string_view directory,
                                               std::string_view autosuspend_delay);

// Where `nvidia on|off` reads and writes, and how it runs its line as root:
// this machine's by default; a scratch tree and a plain shell in tests.
struct PowerPlaces {
  std::string nvidia_gpus = std::string(kNvidiaGpusDir);
  std::string proc = std::string(kProcDir);
  std::string rule_file = std::string(kNvidiaRuleFile);
  PrivilegedOutput (*run_as_root)(std::string_view line) = run_privileged;
};

// `nvidia on|off` without bbswitch. Says what it does; unless every
// power/control to write, the chip's power and the stored rule already are
// as wanted, runs one line as root that writes "auto" to power/control of
// every function of the chip (for off) or "on" to the GPU's own (for on),
// and stores the choice as the udev rule when the stored one differs,
// saying so before the line runs. Then reads back: the GPU's own
// function active within about a second, or the chip powered off within the
// largest autosuspend delay plus 3 s. False after an error that says why:
// a write failed or sudo refused it, the GPU stayed off, or it stayed on
// (naming what holds it, else with what the driver's Runtime D3 status or
// the delay tells). A rule that could not be stored is an error too, after
// which the read-back still runs.
bool set_runtime_power(const NvidiaGpu& gpu, PowerState wanted, const PowerPlaces& places = {});
