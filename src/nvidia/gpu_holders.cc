// Each process's descriptors are links in /proc/PID/fd whose text is the
// file's path; a sound card's nodes carry its number, and USB devices sit
// below their controller's root hubs in sysfs. Nothing here opens a device.
#include "nvidia/gpu_holders.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <unistd.h>

#include "nvidia/kernel_files.h"
#include "shell/shell.h"
#include "text/digits.h"
#include "text/split.h"
#include "text/visible.h"

namespace {

bool is_sound_card_node(std::string_view name, std::string_view card) {
  const auto numbered = [&](std::string_view prefix) {
    return name.starts_with(prefix) && name.substr(prefix.size()).starts_with(card);
  };
  // pcmC1D3p and hwC1D0, never pcmC10D3p for card 1.
  for (const std::string_view prefix : {"pcmC", "hwC"}) {
    if (numbered(prefix) && name.substr(prefix.size() + card.size()).starts_with('D')) return true;
  }
  return numbered("controlC") && name.size() == 8 + card.size();
}

// The entries of a directory without sorting or copying the list: /proc
// holds hundreds, and a status bar walks it every second. False when the
// directory could not be opened for lack of rights.
template <typename Visit>
bool for_each_entry(const std::string& path, Visit visit) {
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return errno != EACCES && errno != EPERM;
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") visit(name);
  }
  closedir(directory);
  return true;
}

std::optional<std::string> read_link(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  if (length < 0 || static_cast<size_t>(length) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(length));
}

// A name the kernel shows with one line feed after it (a process's comm, a
// USB device's product): the whole file but that line feed, so that a line
// feed inside the name shows too.
std::optional<std::string> read_name(const std::string& path) {
  std::optional<std::string> text = read_kernel_file(path);
  if (text && text->ends_with('\n')) text->pop_back();
  return text;
}

std::string proc_path(std::string_view proc, pid_t pid, std::string_view file) {
  std::string path(proc);
  path += '/';
  path += std::to_string(pid);
  path += '/';
  path += file;
  return path;
}

}  // namespace

GpuNodes gpu_nodes(const NvidiaGpu& gpu, const std::vector<GpuFunction>& functions) {
  GpuNodes nodes{gpu.drm_nodes, {}};
  for (const GpuFunction& function : functions) {
    if (function.kind != FunctionKind::Audio) continue;
    for (const std::string& name : list_directory(function.directory + "/sound")) {
      if (name.starts_with("card") && is_decimal_digits(std::string_view(name).substr(4)))
        nodes.sound_cards.push_back(name.substr(4));
    }
  }
  return nodes;
}

bool is_gpu_node(std::string_view path, const GpuNodes& nodes) {
  if (path.starts_with("/dev/nvidia")) return true;
  constexpr std::string_view kDri = "/dev/dri/";
  if (path.starts_with(kDri)) {
    path.remove_prefix(kDri.size());
    return std::find(nodes.drm_nodes.begin(), nodes.drm_nodes.end(), path) != nodes.drm_nodes.end();
  }
  constexpr std::string_view kSnd = "/dev/snd/";
  if (!path.starts_with(kSnd)) return false;
  path.remove_prefix(kSnd.size());
  return std::any_of(nodes.sound_cards.begin(), nodes.sound_cards.end(),
                     [path](const std::string& card) { return is_sound_card_node(path, card); });
}

bool is_sound_node(std::string_view path) { return path.starts_with("/dev/snd/"); }

std::string holder_search_line(const GpuNodes& nodes, std::string_view proc) {
  // find walks the processes itself: a glob here would be expanded by the
  // user's shell into a line as long as the process list.
  const std::string root(proc);
  std::string line = "/usr/bin/find " + quote_word(root) + " -mindepth 3 -maxdepth 3 -path " +
                     quote_word(root + "/[0-9]*/fd/*") + " \\( -lname '/dev/nvidia*'";
  const auto add = [&line](const std::string& pattern) {
    line += " -o -lname ";
    line += quote_word(pattern);
  };
  for (const std::string& node : nodes.drm_nodes) add("/dev/dri/" + node);
  for (const std::string& card : nodes.sound_cards) {
    add("/dev/snd/controlC" + card);
    add("/dev/snd/pcmC" + card + "D*");
    add("/dev/snd/hwC" + card + "D*");
  }
  line += " \\) -printf '%h %l\\n'";
  return line;
}

std::vector<HeldNode> parse_holder_lines(std::string_view search_output, std::string_view proc) {
  std::vector<HeldNode> held;
  for (std::string_view line : split(search_output, '\n')) {
    if (!line.starts_with(proc) || !line.substr(proc.size()).starts_with('/')) continue;
    line.remove_prefix(proc.size() + 1);
    const size_t end = line.find("/fd ");
    if (end == std::string_view::npos) continue;
    const std::string_view pid = line.substr(0, end);
    // Nine digits stay below the largest PID the kernel allows (2^22).
    if (!is_decimal_digits(pid) || pid.size() > 9) continue;
    held.push_back(HeldNode{static_cast<pid_t>(std::stol(std::string(pid))),
                            std::string(line.substr(end + 4))});
  }
  return held;
}

std::vector<GpuHolder> name_holders(const std::vector<HeldNode>& held, std::string_view proc) {
  std::vector<GpuHolder> holders;
  // This process holds only what it inherited, and is no user to name.
  const pid_t self = getpid();
  for (const HeldNode& one : held) {
    if (one.pid == self) continue;
    const auto known = std::find_if(holders.begin(), holders.end(),
                                    [&one](const GpuHolder& h) { return h.pid == one.pid; });
    if (known != holders.end()) {
      if (known->node != one.node) holders.push_back(GpuHolder{one.pid, known->name, one.node});
      continue;
    }
    std::optional<std::string> name = read_name(proc_path(proc, one.pid, "comm"));
    if (name) holders.push_back(GpuHolder{one.pid, std::move(*name), one.node});
  }
  return holders;
}

std::vector<GpuHolder> scan_holders(const GpuNodes& nodes, std::string_view proc) {
  return walk_holders(nodes, proc).holders;
}

namespace {

// Reads one process's descriptors into the walk.
void look_into(HolderWalk& walk, std::vector<HeldNode>& held, const GpuNodes& nodes,
               const std::string& root, pid_t pid) {
  const std::string fd_dir = root + '/' + std::to_string(pid) + "/fd";
  const bool readable = for_each_entry(fd_dir, [&](std::string_view fd) {
    std::optional<std::string> target = read_link(fd_dir + '/' + std::string(fd));
    if (!target) return;
    if (*target == "anon_inode:[fanotify]") {
      if (std::find(walk.monitors.begin(), walk.monitors.end(), pid) == walk.monitors.end())
        walk.monitors.push_back(pid);
      return;
    }
    if (!is_gpu_node(*target, nodes)) return;
    const HeldNode one{pid, std::move(*target)};
    if (std::find(held.begin(), held.end(), one) == held.end()) held.push_back(one);
  });
  if (!readable) {
    walk.unreadable = true;
    walk.unreadable_pids.push_back(pid);
  }
}

}  // namespace

HolderWalk walk_holders(const GpuNodes& nodes, std::string_view proc) {
  return walk_holders_of(nodes, process_ids(proc), proc);
}

std::vector<pid_t> process_ids(std::string_view proc) {
  std::vector<pid_t> pids;
  for_each_entry(std::string(proc), [&pids](std::string_view entry) {
    if (is_decimal_digits(entry) && entry.size() <= 9)
      pids.push_back(static_cast<pid_t>(std::stol(std::string(entry))));
  });
  return pids;
}

HolderWalk walk_holders_of(const GpuNodes& nodes, const std::vector<pid_t>& pids,
                           std::string_view proc) {
  std::vector<HeldNode> held;
  HolderWalk walk;
  const std::string root(proc);
  for (const pid_t pid : pids) look_into(walk, held, nodes, root, pid);
  walk.holders = name_holders(held, proc);
  return walk;
}

bool holds_node(pid_t pid, std::string_view node, std::string_view proc) {
  const std::string fd_dir = proc_path(proc, pid, "fd");
  bool held = false;
  for_each_entry(fd_dir, [&](std::string_view fd) {
    if (!held) held = read_link(fd_dir + '/' + std::string(fd)) == node;
  });
  return held;
}

std::vector<std::string> usb_devices(const GpuFunction& function) {
  std::vector<std::string> products;
  for (const std::string& hub : list_directory(function.directory)) {
    if (!hub.starts_with("usb") || !is_decimal_digits(std::string_view(hub).substr(3))) continue;
    const std::string hub_dir = function.directory + "/" + hub;
    // Devices are M-P; M-0:1.0 is the hub's own interface.
    for (const std::string& device : list_directory(hub_dir)) {
      if (device.find('-') == std::string::npos || device.find(':') != std::string::npos) continue;
      std::string path = hub_dir;
      path += '/';
      path += device;
      path += "/product";
      if (std::optional<std::string> product = read_name(path))
        products.push_back(std::move(*product));
    }
  }
  return products;
}

GpuUsers find_users(const std::vector<GpuFunction>& functions, std::vector<GpuHolder> processes) {
  GpuUsers users;
  users.processes = std::move(processes);
  for (const GpuFunction& function : functions) {
    if (function.kind != FunctionKind::Usb) continue;
    for (std::string& product : usb_devices(function))
      users.usb_devices.push_back(std::move(product));
  }
  return users;
}

GpuUsers visible_users(const NvidiaGpu& gpu, const std::vector<GpuFunction>& functions,
                       std::string_view proc) {
  return find_users(functions, scan_holders(gpu_nodes(gpu, functions), proc));
}

void add_functions_up_alone(const std::vector<GpuFunction>& functions, GpuUsers& users) {
  const bool sound_held = std::any_of(users.processes.begin(), users.processes.end(),
                                      [](const GpuHolder& h) { return is_sound_node(h.node); });
  // The GPU's own function is left to the hints of the driver and the delay.
  for (size_t i = 1; i < functions.size(); ++i) {
    const GpuFunction& function = functions[i];
    if (!keeps_chip_up(function)) continue;
    if (function.kind == FunctionKind::Audio && sound_held) continue;
    if (function.kind == FunctionKind::Usb && !users.usb_devices.empty()) continue;
    users.functions.push_back(function_phrase(function));
  }
}

std::string describe_users(const GpuUsers& users) {
  std::vector<GpuHolder> processes = users.processes;
  std::stable_sort(processes.begin(), processes.end(),
                   [](const GpuHolder& a, const GpuHolder& b) { return a.pid < b.pid; });
  std::string text;
  const auto add = [&text](std::string_view item) {
    if (!text.empty()) text += ", ";
    text += item;
  };
  // Every user and every device names itself: the names are shown, never
  // handed to the terminal as they are.
  for (size_t i = 0; i < processes.size(); ++i) {
    if (i > 0 && processes[i].pid == processes[i - 1].pid) continue;
    add(visible_text(processes[i].name) + " (" + std::to_string(processes[i].pid) + ")");
  }
  for (const std::string& product : users.usb_devices) add("USB device " + visible_text(product));
  for (const std::string& function : users.functions) add(function);
  return text;
}
