// The GPU is found by its vendor and class files among the PCI devices; its
// chip's other functions by the address they share with it.
#include "nvidia/nvidia_gpu.h"

#include <algorithm>

#include "nvidia/kernel_files.h"
#include "text/digits.h"
#include "text/split.h"
#include "text/white_space.h"

namespace {

// Picks the first PCI entry whose name, vendor and class all fit, and gathers its driver name, DRM
// nodes and sibling functions in one NvidiaGpu. Other functions work from that record:
// pci_devices_dir undoes the path join, and read_driver_power finds the driver's file by address
// and hands its text to driver_power_field. runtime_power_state stands apart and only maps a
// status word to a PowerState.
bool is_drm_node(std::string_view name) {
  constexpr std::string_view kPrefixes[] = {"card", "renderD"};
  return std::ranges::any_of(kPrefixes, [name](std::string_view prefix) {
    // The whole rest must be digits: "card1" passes, while a connector such as "card1-eDP-1" does
    // not.
    return name.starts_with(prefix) && is_decimal_digits(name.substr(prefix.size()));
  });
}

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '/';
  path += name;
  return path;
}

}  // namespace

std::string pci_devices_dir(const NvidiaGpu& gpu) {
  // Relies on directory ending in a slash and the address, as find_nvidia_gpu builds it: 33
  // characters for "/sys/bus/pci/devices/0000:01:00.0", less 12 and 1, leave the first 20.
  return gpu.directory.substr(0, gpu.directory.size() - gpu.address.size() - 1);
}

bool nvidia_driver_bound(const NvidiaGpu& gpu) { return gpu.driver == "nvidia"; }

bool is_nvidia_gpu(std::string_view vendor, std::string_view pci_class) {
  vendor = trim_white_space(vendor);
  pci_class = trim_white_space(pci_class);
  // Prefixes, because the value goes on with the programming interface: "0x030000" passes,
  // "0x040300" does not.
  return vendor == "0x10de" && (pci_class.starts_with("0x0300") || pci_class.starts_with("0x0302"));
}

bool is_pci_address(std::string_view name) {
  const std::vector<std::string_view> parts = split(name, ':');
  if (parts.size() != 3) return false;
  const std::string_view domain = parts[0];
  const std::string_view bus = parts[1];
  const std::string_view device_function = parts[2];
  // The size tests come before the indexing, which keeps positions 2 and 3 of device_function in
  // range.
  return domain.size() >= 4 && domain.size() <= 8 && is_hex_digits(domain) && bus.size() == 2 &&
         is_hex_digits(bus) && device_function.size() == 4 && device_function[2] == '.' &&
         is_hex_digits(device_function.substr(0, 2)) && device_function[3] >= '0' &&
         device_function[3] <= '7';
}

std::optional<NvidiaGpu> find_nvidia_gpu(std::string_view pci_devices) {
  const std::vector<std::string> names = list_directory(std::string(pci_devices));
  for (const std::string& name : names) {
    // Only the PCI form: the address goes into a root command line.
    if (!is_pci_address(name)) continue;
    const std::string directory = join_path(pci_devices, name);
    const std::optional<std::string> vendor = read_kernel_value(directory + "/vendor");
    const std::optional<std::string> pci_class = read_kernel_value(directory + "/class");
    if (!vendor || !pci_class || !is_nvidia_gpu(*vendor, *pci_class)) continue;
    // Without a driver link the name is empty, so nvidia_driver_bound gives false.
    NvidiaGpu gpu{name, directory, read_link_name(directory + "/driver").value_or(""), {}, {}};
    for (const std::string& node : list_directory(directory + "/drm")) {
      if (is_drm_node(node)) gpu.drm_nodes.push_back(node);
    }
    // "0000:02:00." of "0000:02:00.0": what every function of the chip shares.
    const std::string_view slot = std::string_view(name).substr(0, name.size() - 1);
    for (const std::string& other : names) {
      // For "0000:02:00.0", "0000:02:00.1" is taken and "0000:02:01.0" is not; the GPU itself is
      // left out. The order is that of the sorted names.
      if (other != name && other.starts_with(slot) && is_pci_address(other))
        gpu.siblings.push_back(other);
    }
    return gpu;
  }
  return std::nullopt;
}

DriverPower read_driver_power(const NvidiaGpu& gpu, std::string_view nvidia_gpus) {
  DriverPower power;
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
    // Only the first colon divides the line, so later ones stay in the value. The key must match
    // whole, including case.
    if (trim_white_space(line.substr(0, colon)) == key)
      return std::string(trim_white_space(line.substr(colon + 1)));
  }
  return std::nullopt;
}

PowerState runtime_power_state(std::string_view runtime_status) {
  // Words are compared untrimmed, so a trailing newline would give Unknown.
  if (runtime_status == "active" || runtime_status == "resuming") return PowerState::On;
  if (runtime_status == "suspended" || runtime_status == "suspending") return PowerState::Off;
  return PowerState::Unknown;
}
