// The chip goes without power (D3cold) only when every function sharing its
// power resource is suspended, so a sibling left active keeps the GPU's own
// function in D3hot: powered, though its runtime_status says suspended.
#include "nvidia/gpu_functions.h"

#include <algorithm>

#include "nvidia/kernel_files.h"

namespace {

// Both strings are moved in last, since every path above is built from directory. An unreadable
// class becomes "", which function_kind maps to Other.
GpuFunction read_function(std::string address, std::string directory) {
  GpuFunction function;
  function.pci_class = read_kernel_value(directory + "/class").value_or("");
  function.kind = function_kind(function.pci_class);
  function.runtime_status = read_kernel_value(directory + "/power/runtime_status");
  function.control = read_kernel_value(directory + "/power/control");
  function.power_state = read_kernel_value(directory + "/power_state");
  function.address = std::move(address);
  function.directory = std::move(directory);
  return function;
}

// An empty runtime_status equals neither word, so a function that can't be read counts as not
// suspended.
bool is_suspending_or_suspended(const GpuFunction& function) {
  return function.runtime_status == "suspended" || function.runtime_status == "suspending";
}

// The D states power_state may name; "unknown" or anything else tells nothing.
bool is_known_d_state(std::string_view state) {
  return state == "D0" || state == "D1" || state == "D2" || state == "D3hot" || state == "D3cold";
}

}  // namespace

// The first three match by prefix and so accept any final byte, as in 0x030000. The USB kinds
// compare the whole value: 0x0c0320 is Other.
FunctionKind function_kind(std::string_view pci_class) {
  if (pci_class.starts_with("0x0300")) return FunctionKind::Vga;
  if (pci_class.starts_with("0x0302")) return FunctionKind::ThreeD;
  if (pci_class.starts_with("0x0403")) return FunctionKind::Audio;
  if (pci_class == "0x0c0330") return FunctionKind::Usb;
  if (pci_class == "0x0c8000") return FunctionKind::UsbC;
  return FunctionKind::Other;
}

std::string_view kind_name(FunctionKind kind) {
  switch (kind) {
    case FunctionKind::Vga: return "VGA controller";
    case FunctionKind::ThreeD: return "3D controller";
    case FunctionKind::Audio: return "audio function";
    case FunctionKind::Usb: return "USB controller";
    case FunctionKind::UsbC: return "USB-C controller";
    case FunctionKind::Other: break;
  }
  return "PCI function";
}

// The GPU's own function must stay first: chip_power_state judges by front(), and
// add_functions_up_alone starts at index 1 to pass over it.
std::vector<GpuFunction> read_gpu_functions(const NvidiaGpu& gpu) {
  std::vector<GpuFunction> functions;
  functions.push_back(read_function(gpu.address, gpu.directory));
  for (const std::string& sibling : gpu.siblings) {
    std::string directory = pci_devices_dir(gpu);
    directory += '/';
    directory += sibling;
    functions.push_back(read_function(sibling, std::move(directory)));
  }
  return functions;
}

std::string function_phrase(const GpuFunction& function) {
  std::string phrase = "the ";
  phrase += kind_name(function.kind);
  phrase += " at ";
  phrase += function.address;
  return phrase;
}

// Decides in steps: the own function's runtime status, then its D state, and only when that tells
// nothing, the status of all functions.
PowerState chip_power_state(const std::vector<GpuFunction>& functions) {
  if (functions.empty() || !functions.front().runtime_status) return PowerState::Unknown;
  const GpuFunction& own = functions.front();
  const PowerState own_state = runtime_power_state(*own.runtime_status);
  // "suspending" returns as Off here, because its power_state may still read D0 and would turn the
  // answer to On below.
  if (own_state != PowerState::Off || own.runtime_status == "suspending") return own_state;
  // A suspended function in D3hot gives On and one in D3cold gives Off, whatever the siblings say;
  // "unknown" falls through to them.
  if (own.power_state && is_known_d_state(*own.power_state))
    return *own.power_state == "D3cold" ? PowerState::Off : PowerState::On;
  // With the GPU suspended and its audio function active, the answer is On. A sibling whose status
  // can't be read also makes it On.
  return std::all_of(functions.begin(), functions.end(), is_suspending_or_suspended)
             ? PowerState::Off
             : PowerState::On;
}

// An unreadable status gives false here, though it counts against Off in chip_power_state. A chip
// can therefore be On with no function to name.
bool keeps_chip_up(const GpuFunction& function) {
  // A function in `error` never suspends again, so it holds the chip as an
  // active one does.
  return function.runtime_status && !is_suspending_or_suspended(function);
}

// The pointer refers into the caller's vector, so it must not outlive that vector or a change to
// it. The GPU's own function is tested first and may be the one returned.
const GpuFunction* function_keeping_up(const std::vector<GpuFunction>& functions) {
  const auto up = std::find_if(functions.begin(), functions.end(), keeps_chip_up);
  return up == functions.end() ? nullptr : &*up;
}
