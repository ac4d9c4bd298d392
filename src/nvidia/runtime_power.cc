// Runtime power management: sysfs and the driver's power file read directly,
// power/control written with tee as root, the holders found through /proc.
#include "nvidia/runtime_power.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "console/console.h"
#include "nvidia/kernel_files.h"
#include "shell/privileged.h"
#include "shell/shell.h"
#include "text/split.h"
#include "text/white_space.h"

namespace {

bool is_hex_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool is_decimal_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_drm_node(std::string_view name) {
  constexpr std::string_view kPrefixes[] = {"card", "renderD"};
  return std::ranges::any_of(kPrefixes, [name](std::string_view prefix) {
    return name.starts_with(prefix) && is_decimal_digits(name.substr(prefix.size()));
  });
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '/';
  path += name;
  return path;
}

std::string control_path(const NvidiaGpu& gpu) { return gpu.directory + "/power/control"; }

std::optional<std::string> read_runtime_status(const NvidiaGpu& gpu) {
  return read_kernel_value(gpu.directory + "/power/runtime_status");
}

void sleep_milliseconds(long milliseconds) {
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Reads runtime_status every 100 ms until it is `status` or the time is up.
bool wait_for_runtime_status(const NvidiaGpu& gpu, std::string_view status,
                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (read_runtime_status(gpu) == status) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleep_milliseconds(100);
  }
}

// Writes "on" or "auto" to power/control as root; false after the error.
bool write_control(const NvidiaGpu& gpu, std::string_view value) {
  const std::string path = control_path(gpu);
  std::string line = "/usr/bin/tee ";
  line += path;
  line += " <<< ";
  line += value;
  const PrivilegedOutput written = run_privileged(line);
  // A refused sudo ran nothing; a tee that failed wrote nothing. Either way
  // a read-back could only time out.
  if (!written.refused && written.output.exit_status == 0) return true;
  print_error("Cannot write " + path + ": " + failure_line(written.output));
  return false;
}

bool report_still_on(const NvidiaGpu& gpu, std::string_view nvidia_gpus) {
  // As root, so that the processes of other users (a display server) show.
  const PrivilegedOutput search = run_privileged(holder_search_line(gpu));
  if (search.refused) {
    print_error("NVIDIA GPU is still on");
    print_error("Cannot look for the programs that use it: " + failure_line(search.output));
    return false;
  }
  // find ends with status 1 when a process vanished during the search; what
  // it printed still counts.
  const std::vector<GpuHolder> holders = name_holders(parse_holder_pids(search.output.stdout));
  if (!holders.empty()) {
    print_error("NVIDIA GPU is still on: used by " + describe_holders(holders));
    return false;
  }
  print_error("NVIDIA GPU is still on");
  const RuntimePower power = read_runtime_power(gpu, nvidia_gpus);
  if (power.d3_status) {
    if (const std::optional<std::string> hint = d3_status_hint(*power.d3_status)) {
      print_info(*hint);
      return false;
    }
  }
  // A negative delay is the kernel's way of keeping a device awake for good.
  const std::optional<std::string> delay =
      read_kernel_value(gpu.directory + "/power/autosuspend_delay_ms");
  if (delay && trim_white_space(*delay).starts_with('-'))
    print_info("The kernel never puts this GPU to sleep while " + gpu.directory +
               "/power/autosuspend_delay_ms is " + std::string(trim_white_space(*delay)));
  return false;
}

}  // namespace

bool nvidia_driver_bound(const NvidiaGpu& gpu) { return gpu.driver == "nvidia"; }

bool is_nvidia_gpu(std::string_view vendor, std::string_view pci_class) {
  vendor = trim_white_space(vendor);
  pci_class = trim_white_space(pci_class);
  return vendor == "0x10de" && (pci_class.starts_with("0x0300") || pci_class.starts_with("0x0302"));
}

bool is_pci_address(std::string_view name) {
  const std::vector<std::string_view> parts = split(name, ':');
  if (parts.size() != 3) return false;
  const std::string_view domain = parts[0];
  const std::string_view bus = parts[1];
  const std::string_view device_function = parts[2];
  return domain.size() >= 4 && domain.size() <= 8 && is_hex_digits(domain) && bus.size() == 2 &&
         is_hex_digits(bus) && device_function.size() == 4 && device_function[2] == '.' &&
         is_hex_digits(device_function.substr(0, 2)) && device_function[3] >= '0' &&
         device_function[3] <= '7';
}

std::optional<NvidiaGpu> find_nvidia_gpu(std::string_view pci_devices) {
  for (const std::string& name : list_directory(std::string(pci_devices))) {
    // The address goes into a root command line unquoted: only the PCI form.
    if (!is_pci_address(name)) continue;
    const std::string directory = join_path(pci_devices, name);
    const std::optional<std::string> vendor = read_kernel_value(directory + "/vendor");
    const std::optional<std::string> pci_class = read_kernel_value(directory + "/class");
    if (!vendor || !pci_class || !is_nvidia_gpu(*vendor, *pci_class)) continue;
    NvidiaGpu gpu{name, directory, read_link_name(directory + "/driver").value_or(""), {}};
    for (const std::string& node : list_directory(directory + "/drm")) {
      if (is_drm_node(node)) gpu.drm_nodes.push_back(node);
    }
    return gpu;
  }
  return std::nullopt;
}

RuntimePower read_runtime_power(const NvidiaGpu& gpu, std::string_view nvidia_gpus) {
  RuntimePower power;
  power.runtime_status = read_runtime_status(gpu);
  power.control = read_kernel_value(control_path(gpu));
  // The driver's power file, unlike its information file, leaves the GPU asleep.
  const std::optional<std::string> driver_file =
      read_kernel_file(join_path(join_path(nvidia_gpus, gpu.address), "power"));
  if (driver_file) {
    power.d3_status = driver_power_field(*driver_file, "Runtime D3 status");
    power.video_memory = driver_power_field(*driver_file, "Video Memory");
  }
  return power;
}

std::optional<std::string> driver_power_field(std::string_view power_file, std::string_view key) {
  for (const std::string_view line : split(power_file, '\n')) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_white_space(line.substr(0, colon)) == key)
      return std::string(trim_white_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

PowerState runtime_power_state(std::string_view runtime_status) {
  if (runtime_status == "active" || runtime_status == "resuming") return PowerState::On;
  if (runtime_status == "suspended" || runtime_status == "suspending") return PowerState::Off;
  return PowerState::Unknown;
}

PowerState read_runtime_power_state(const NvidiaGpu& gpu) {
  const std::optional<std::string> status = read_runtime_status(gpu);
  return status ? runtime_power_state(*status) : PowerState::Unknown;
}

std::chrono::milliseconds suspend_wait(std::optional<std::string_view> autosuspend_delay) {
  constexpr long kMostDelay = 600000;
  long delay = 0;
  if (autosuspend_delay) {
    const std::string_view text = trim_white_space(*autosuspend_delay);
    // Digits only: a negative delay keeps the device awake, so none is waited for.
    if (is_decimal_digits(text)) {
      delay = text.size() > 6 ? kMostDelay : std::min(std::stol(std::string(text)), kMostDelay);
    }
  }
  return std::chrono::milliseconds(delay + 3000);
}

std::string holder_search_line(const NvidiaGpu& gpu, std::string_view proc) {
  // Each descriptor in /proc/PID/fd is a link whose text is the file's path.
  // find walks the processes itself: a glob here would be expanded by the
  // user's shell into a line as long as the process list.
  const std::string root(proc);
  std::string line = "/usr/bin/find " + quote_word(root) + " -mindepth 3 -maxdepth 3 -path " +
                     quote_word(root + "/[0-9]*/fd/*") + " \\( -lname '/dev/nvidia*'";
  for (const std::string& node : gpu.drm_nodes) {
    line += " -o -lname ";
    line += quote_word("/dev/dri/" + node);
  }
  line += " \\) -printf '%h\\n'";
  return line;
}

std::vector<pid_t> parse_holder_pids(std::string_view search_output, std::string_view proc) {
  std::vector<pid_t> pids;
  for (std::string_view line : split(search_output, '\n')) {
    if (!line.starts_with(proc) || !line.substr(proc.size()).starts_with('/') ||
        !line.ends_with("/fd"))
      continue;
    line.remove_prefix(proc.size() + 1);
    line.remove_suffix(3);
    // Nine digits stay below the largest PID the kernel allows (2^22).
    if (!is_decimal_digits(line) || line.size() > 9) continue;
    pids.push_back(static_cast<pid_t>(std::stol(std::string(line))));
  }
  return pids;
}

std::vector<GpuHolder> name_holders(const std::vector<pid_t>& pids, std::string_view proc) {
  std::vector<GpuHolder> holders;
  for (const pid_t pid : pids) {
    std::optional<std::string> name =
        read_kernel_value(join_path(join_path(proc, std::to_string(pid)), "comm"));
    if (name) holders.push_back(GpuHolder{pid, std::move(*name)});
  }
  return holders;
}

std::string describe_holders(std::vector<GpuHolder> holders) {
  std::sort(holders.begin(), holders.end(),
            [](const GpuHolder& a, const GpuHolder& b) { return a.pid < b.pid; });
  std::string text;
  pid_t previous = 0;
  for (const GpuHolder& holder : holders) {
    if (!text.empty() && holder.pid == previous) continue;
    if (!text.empty()) text += ", ";
    text += holder.name;
    text += " (";
    text += std::to_string(holder.pid);
    text += ')';
    previous = holder.pid;
  }
  return text;
}

std::optional<std::string> d3_status_hint(std::string_view d3_status) {
  if (d3_status == "Disabled by default")
    return "The driver powers this GPU off only when asked to: add the line "
           "`options nvidia NVreg_DynamicPowerManagement=0x02` to a file in /etc/modprobe.d, "
           "then reboot";
  if (d3_status == "Disabled" || d3_status == "Not supported")
    return "This GPU, its firmware or its driver does not power it off while the system runs "
           "(Runtime D3 status: " +
           std::string(d3_status) + ")";
  return std::nullopt;
}

bool set_runtime_power(const NvidiaGpu& gpu, PowerState wanted, std::string_view nvidia_gpus) {
  const bool on = wanted == PowerState::On;
  print_info(on ? "Turning on the NVIDIA GPU" : "Turning off the NVIDIA GPU");
  // No module is unloaded: the driver itself powers the GPU down when idle.
  if (!write_control(gpu, on ? "on" : "auto")) return false;
  if (on) {
    // The kernel resumes the device within the write; a second is plenty.
    if (wait_for_runtime_status(gpu, "active", std::chrono::milliseconds(1000))) return true;
    print_error("NVIDIA GPU is still off");
    return false;
  }
  const std::optional<std::string> delay =
      read_kernel_value(gpu.directory + "/power/autosuspend_delay_ms");
  if (wait_for_runtime_status(gpu, "suspended", suspend_wait(delay))) return true;
  return report_still_on(gpu, nvidia_gpus);
}
