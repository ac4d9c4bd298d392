// `bar`: the GPU's power as one line of JSON for status bars (waybar's
// custom module with return-type json). A bar runs it every second or so:
// it starts no process, never asks for sudo, and reads only files that leave
// the GPU asleep.
#pragma once

#include <string>
#include <string_view>

#include "config/udev_rule.h"
#include "nvidia/nvidia_gpu.h"
#include "nvidia/power_state.h"

// Where the line's facts come from; the real paths by default.
struct BarSources {
  std::string bbswitch = "/proc/acpi/bbswitch";
  std::string pci_devices = std::string(kPciDevicesDir);
  std::string nvidia_gpus = std::string(kNvidiaGpusDir);
  std::string proc = std::string(kProcDir);
  std::string rule_file = std::string(kNvidiaRuleFile);
};

// The text as Pango markup shows it: &, < and > as &amp;, &lt; and &gt;.
std::string markup_text(std::string_view text);

// The text as a JSON string literal, quotes included: `"` and `\` escaped,
// control characters (C0, DEL and C1) as \n, \t, ... or \u00XX, invalid
// UTF-8 replaced.
std::string json_string(std::string_view text);

// {"text": "NVIDIA STATE", "alt": "STATE", "class": "STATE", "tooltip": "..."}
// and a line end; STATE is on, off or unknown, the tooltip's lines joined by
// line feeds and written as markup text (markup_text).
std::string bar_json(PowerState state, std::string_view tooltip);

// The state and its details: from bbswitch when its file exists (its
// fields read as `kelpo status` reads them), else from the NVIDIA GPU's
// runtime power management (each function of its chip; the share of time
// its own function was awake since boot, where the kernel counts it; while
// the chip is up, what keeps it up and who uses it; the stored rule where it
// differs from the running setting), else that no NVIDIA GPU was found.
std::string bar_line(const BarSources& sources = {});

// Writes bar_line() to standard output, without colour.
void print_bar();
