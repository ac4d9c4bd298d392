// A scratch directory laid out like the parts of sysfs and procfs that the
// GPU's power is read from: PCI functions, the driver's power file, /proc/PID.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "scratch_dir.h"

namespace fixture {

using ::ScratchDir;

inline void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline void make_link(const std::string& path, const std::string& target) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
}

// One PCI function as sysfs shows it: values with their line end, as the
// kernel writes them.
struct PciFunction {
  std::string address;
  std::string vendor;            // "0x10de"
  std::string pci_class;         // "0x030000"
  std::string driver;            // "nvidia"; empty: no driver link
  std::vector<std::string> drm;  // entries of drm/
  std::optional<std::string> runtime_status;
  std::optional<std::string> control;
  std::optional<std::string> autosuspend_delay_ms;
  std::optional<std::string> power_state;  // "D3cold"; nothing: no file, as before Linux 5.19
};

// Writes the function under ROOT/devices/ADDRESS and enters it in
// ROOT/pci/ as a symbolic link (sysfs's way) or, with `as_links` false, as
// the directory itself. Gives the PCI devices directory, ROOT/pci.
inline std::string add_pci_function(const std::string& root, const PciFunction& function,
                                    bool as_links = true) {
  const std::string pci = root + "/pci";
  const std::string real =
      as_links ? root + "/devices/" + function.address : pci + "/" + function.address;
  std::filesystem::create_directories(real);
  std::filesystem::create_directories(pci);
  if (as_links) make_link(pci + "/" + function.address, "../devices/" + function.address);
  write_file(real + "/vendor", function.vendor + "\n");
  write_file(real + "/class", function.pci_class + "\n");
  if (!function.driver.empty())
    make_link(real + "/driver", "../../bus/pci/drivers/" + function.driver);
  for (const std::string& node : function.drm)
    std::filesystem::create_directories(real + "/drm/" + node);
  if (function.runtime_status)
    write_file(real + "/power/runtime_status", *function.runtime_status + "\n");
  if (function.control) write_file(real + "/power/control", *function.control + "\n");
  if (function.autosuspend_delay_ms)
    write_file(real + "/power/autosuspend_delay_ms", *function.autosuspend_delay_ms + "\n");
  if (function.power_state) write_file(real + "/power_state", *function.power_state + "\n");
  return pci;
}

// The driver's power file as the NVIDIA driver writes it.
inline std::string driver_power_file(const std::string& d3_status,
                                     const std::string& video_memory) {
  return "Runtime D3 status:          " + d3_status +
         "\nVideo Memory:                " + video_memory +
         "\n\nGPU Hardware Support:\n Video Memory Self Refresh: Supported\n"
         " Video Memory Off:          Supported\n";
}

// The laptop's functions: the Intel GPU, the NVIDIA GPU and the audio, USB
// and USB-C controllers on its chip; the NVIDIA ones asleep and without
// power, as sysfs shows them on a kernel with power_state.
inline PciFunction intel_gpu() {
  return {"0000:00:02.0", "0x8086", "0x030000",   "i915",      {"card0", "renderD128"},
          "active",       "auto",   std::nullopt, std::nullopt};
}
inline PciFunction nvidia_gpu() {
  return {"0000:02:00.0", "0x10de", "0x030000", "nvidia", {"card1", "renderD129"},
          "suspended",    "auto",   "5000",     "D3cold"};
}
inline PciFunction nvidia_audio() {
  return {"0000:02:00.1", "0x10de", "0x040300",   "snd_hda_intel", {},
          "suspended",    "auto",   std::nullopt, "D3cold"};
}
inline PciFunction nvidia_usb() {
  return {"0000:02:00.2", "0x10de", "0x0c0330", "xhci_hcd", {},
          "suspended",    "auto",   "2000",     "D3cold"};
}
inline PciFunction nvidia_ucsi() {
  return {"0000:02:00.3", "0x10de", "0x0c8000",   "nvidia-gpu", {},
          "suspended",    "auto",   std::nullopt, "D3cold"};
}

}  // namespace fixture
