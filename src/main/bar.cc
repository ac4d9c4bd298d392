// The bar line is built from direct file reads only, so that running it
// every second neither spawns anything nor wakes the GPU; /proc is walked
// only while the GPU is up.
#include "main/bar.h"

#include <algorithm>

#include "console/console.h"
#include "nvidia/gpu_functions.h"
#include "nvidia/gpu_holders.h"
#include "nvidia/kernel_files.h"
#include "nvidia/power_state.h"
#include "nvidia/runtime_times.h"
#include "text/share.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace {

std::string from_bbswitch(const std::string& path) {
  const std::optional<std::string> text = read_kernel_file(path);
  if (!text) return bar_json(PowerState::Unknown, "Cannot read " + path);
  std::string tooltip = "bbswitch: ";
  tooltip += trim_white_space(*text);
  return bar_json(parse_power_state(bbswitch_fields(*text)), tooltip);
}

// A control character as JSON writes it: \u00XX.
void add_code(std::string& quoted, unsigned char code) {
  constexpr std::string_view kHex = "0123456789abcdef";
  quoted += "\\u00";
  quoted += kHex[code >> 4];
  quoted += kHex[code & 0xf];
}

std::string line_or_unknown(const std::optional<std::string>& value) {
  return value ? *value : "unknown";
}

// "0000:02:00.1 audio function: suspended (D3cold), power/control auto"
std::string function_line(const GpuFunction& function) {
  std::string line = function.address;
  line += ' ';
  line += kind_name(function.kind);
  line += ": ";
  line += line_or_unknown(function.runtime_status);
  if (function.power_state) line += " (" + *function.power_state + ")";
  line += ", power/control ";
  line += line_or_unknown(function.control);
  return line;
}

// The functions' values in order, or the one value when all are the same.
std::string settings_text(const std::vector<std::string>& values) {
  if (std::all_of(values.begin(), values.end(),
                  [&values](const std::string& v) { return v == values.front(); }))
    return values.empty() ? std::string() : values.front();
  std::string text;
  for (const std::string& value : values) {
    if (!text.empty()) text += ", ";
    text += value;
  }
  return text;
}

// "Stored rule: auto (running: on)" when the rule file that `nvidia on|off`
// writes gives a function another power/control than it has now; nothing
// when the file is missing or they agree.
std::optional<std::string> stored_rule_line(const std::vector<GpuFunction>& functions,
                                            const std::string& rule_file) {
  // The file is 0644: a plain read, no sudo.
  const std::optional<std::string> text = read_kernel_file(rule_file);
  if (!text) return std::nullopt;
  const std::vector<RuleEntry> rule = parse_rule(*text);
  std::vector<std::string> stored;
  std::vector<std::string> running;
  for (const GpuFunction& function : functions) {
    stored.push_back(stored_control(rule, function.pci_class).value_or("none"));
    running.push_back(line_or_unknown(function.control));
  }
  if (stored == running) return std::nullopt;
  return "Stored rule: " + settings_text(stored) + " (running: " + settings_text(running) + ")";
}

// "Awake since boot: 27% of the time", from the kernel's counters of the
// chip's functions (milliseconds active and suspended since runtime power
// management began for each): the most active function's share, which the
// chip was on at least; "at least 27%" where another function was active
// too, so that the chip may have been on longer; the function named where
// it is not the GPU's own (a sound server holding the audio function while
// the GPU's own sleeps in D3hot) and shows a larger share than the GPU's
// own. Nothing when no function has both.
std::optional<std::string> awake_share_line(const std::vector<GpuFunction>& functions) {
  std::vector<std::optional<RuntimeTimes>> times;
  times.reserve(functions.size());
  for (const GpuFunction& function : functions)
    times.push_back(read_runtime_times(function.directory));
  const std::optional<ChipShare> share = chip_share(times);
  if (!share) return std::nullopt;
  std::string line = "Awake since boot: ";
  if (share->at_least) line += "at least ";
  const std::string shown = share_text(share->active_ms, share->whole_ms);
  line += shown + " of the time";
  // The GPU's own function is named by nothing; another only where it
  // shows more than the GPU's own, not for a millisecond's difference.
  const std::optional<RuntimeTimes>& own = times.front();
  const bool own_shows_as_much =
      own && share_text(own->active_ms, own->active_ms + own->suspended_ms) == shown;
  if (share->function != 0 && !own_shows_as_much) {
    line += ", kept up by the ";
    line += kind_name(functions[share->function].kind);
  }
  return line;
}

std::string from_runtime_power(const NvidiaGpu& gpu, const BarSources& sources) {
  const std::vector<GpuFunction> functions = read_gpu_functions(gpu);
  const PowerState state = chip_power_state(functions);
  std::string tooltip = "NVIDIA GPU " + gpu.address;
  const auto add_line = [&tooltip](std::string_view label, std::string_view text) {
    tooltip += '\n';
    tooltip += label;
    tooltip += text;
  };
  for (const GpuFunction& function : functions) add_line("", function_line(function));
  if (const std::optional<std::string> awake = awake_share_line(functions)) add_line("", *awake);
  if (state == PowerState::On) {
    if (const GpuFunction* up = function_keeping_up(functions))
      add_line("Kept up by ", function_phrase(*up));
    const GpuUsers users = visible_users(gpu, functions, sources.proc);
    if (!users.empty()) add_line("Used by: ", describe_users(users));
  }
  const DriverPower driver = read_driver_power(gpu, sources.nvidia_gpus);
  add_line("Runtime D3 status: ", line_or_unknown(driver.d3_status));
  add_line("Video Memory: ", line_or_unknown(driver.video_memory));
  add_line("Driver: ", gpu.driver.empty() ? std::string_view("none") : gpu.driver);
  if (const std::optional<std::string> rule = stored_rule_line(functions, sources.rule_file))
    add_line("", *rule);
  return bar_json(state, tooltip);
}

}  // namespace

std::string markup_text(std::string_view text) {
  std::string markup;
  markup.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': markup += "&amp;"; break;
      case '<': markup += "&lt;"; break;
      case '>': markup += "&gt;"; break;
      default: markup += c;
    }
  }
  return markup;
}

std::string json_string(std::string_view text) {
  const std::string valid = decode_lossy_utf8(text);
  std::string quoted = "\"";
  for (size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    // A C1 control, U+0080..U+009F, is C2 80..C2 9F in UTF-8.
    if (c == '\xC2' && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      add_code(quoted, static_cast<unsigned char>(valid[++i]));
      continue;
    }
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
          add_code(quoted, static_cast<unsigned char>(c));
        else
          quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string bar_json(PowerState state, std::string_view tooltip) {
  const std::string word = json_string(to_text(state));
  std::string line = "{\"text\": ";
  line += json_string("NVIDIA " + std::string(to_text(state)));
  line += ", \"alt\": " + word;
  line += ", \"class\": " + word;
  // waybar reads the tooltip as Pango markup, whatever its `escape` says
  // before 0.10.1: a bare & or < there leaves the bubble empty.
  line += ", \"tooltip\": " + json_string(markup_text(tooltip));
  line += "}\n";
  return line;
}

std::string bar_line(const BarSources& sources) {
  if (kernel_file_exists(sources.bbswitch)) return from_bbswitch(sources.bbswitch);
  const std::optional<NvidiaGpu> gpu = find_nvidia_gpu(sources.pci_devices);
  if (!gpu) return bar_json(PowerState::Unknown, "No NVIDIA GPU found");
  return from_runtime_power(*gpu, sources);
}

void print_bar() { write_stdout(bar_line()); }
