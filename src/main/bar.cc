// The bar line is built from direct file reads only, so that running it
// every second neither spawns anything nor wakes the GPU.
#include "main/bar.h"

#include "console/console.h"
#include "nvidia/kernel_files.h"
#include "text/split.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace {

// The second whitespace-separated field of each line, concatenated: what
// `awk '{ printf $2 }'` gives for the bbswitch file, as `status` reads it.
std::string bbswitch_fields(std::string_view text) {
  std::string fields;
  for (const std::string_view line : split(text, '\n')) {
    size_t field = 0;
    size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      if (at == line.size()) break;
      const size_t end = line.find_first_of(" \t", at);
      const std::string_view word = line.substr(at, end == std::string_view::npos ? end : end - at);
      if (++field == 2) {
        fields += word;
        break;
      }
      at += word.size();
    }
  }
  return fields;
}

std::string from_bbswitch(const std::string& path) {
  const std::optional<std::string> text = read_kernel_file(path);
  if (!text) return bar_json(PowerState::Unknown, "Cannot read " + path);
  std::string tooltip = "bbswitch: ";
  tooltip += trim_white_space(*text);
  return bar_json(parse_power_state(bbswitch_fields(*text)), tooltip);
}

std::string line_or_unknown(const std::optional<std::string>& value) {
  return value ? *value : "unknown";
}

std::string from_runtime_power(const NvidiaGpu& gpu, std::string_view nvidia_gpus) {
  const RuntimePower power = read_runtime_power(gpu, nvidia_gpus);
  std::string tooltip = "NVIDIA GPU " + gpu.address;
  tooltip += "\nruntime_status: " + line_or_unknown(power.runtime_status);
  tooltip += "\npower/control: " + line_or_unknown(power.control);
  tooltip += "\nRuntime D3 status: " + line_or_unknown(power.d3_status);
  tooltip += "\nVideo Memory: " + line_or_unknown(power.video_memory);
  tooltip += "\nDriver: " + (gpu.driver.empty() ? std::string("none") : gpu.driver);
  const PowerState state =
      power.runtime_status ? runtime_power_state(*power.runtime_status) : PowerState::Unknown;
  return bar_json(state, tooltip);
}

}  // namespace

std::string json_string(std::string_view text) {
  const std::string valid = decode_lossy_utf8(text);
  std::string quoted = "\"";
  for (const char c : valid) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          constexpr std::string_view kHex = "0123456789abcdef";
          quoted += "\\u00";
          quoted += kHex[static_cast<unsigned char>(c) >> 4];
          quoted += kHex[static_cast<unsigned char>(c) & 0xf];
        } else {
          quoted += c;
        }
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
  line += ", \"tooltip\": " + json_string(tooltip);
  line += "}\n";
  return line;
}

std::string bar_line(const BarSources& sources) {
  if (kernel_file_exists(sources.bbswitch)) return from_bbswitch(sources.bbswitch);
  const std::optional<NvidiaGpu> gpu = find_nvidia_gpu(sources.pci_devices);
  if (!gpu) return bar_json(PowerState::Unknown, "No NVIDIA GPU found");
  return from_runtime_power(*gpu, sources.nvidia_gpus);
}

void print_bar() { write_stdout(bar_line()); }
