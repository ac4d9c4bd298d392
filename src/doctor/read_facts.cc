// Facts that only matter when another one says so (the udev rules when a
// function is kept on, the sleep units when the driver saves video memory,
// the holders when bbswitch has the GPU on) are read only then: each costs
// a walk of /proc or a process.
#include "doctor/read_facts.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <span>
#include <sys/vfs.h>
#include <unistd.h>

#include "console/console.h"
#include "doctor/checks.h"
#include "doctor/config_files.h"
#include "nvidia/gpu_displays.h"
#include "nvidia/gpu_functions.h"
#include "nvidia/gpu_holders.h"
#include "nvidia/kernel_files.h"
#include "nvidia/power_state.h"
#include "optimus/optimus.h"
#include "services/services.h"
#include "services/unit_files.h"
#include "text/digits.h"
#include "text/split.h"

namespace {

// Fills one DoctorFacts from procfs, sysfs, configuration files and a few service queries.
// read_doctor_facts runs read_gpu first and stops there when neither a PCI device nor bbswitch
// shows a GPU. What read_gpu stores steers later steps: a function's control decides on the udev
// rules, an empty address on a second way to look for holders. The driver's params in turn decide
// which sleep facts are read. Much that could not be learnt stays an empty optional, which is not
// the same as false.
constexpr unsigned long kTmpfsMagic = 0x01021994;

// Highest priority first: for modprobe, a file in an earlier directory hides one of the same name
// in a later one, so the order of the entries carries meaning.
constexpr std::array<std::string_view, 5> kModprobeDirectories = {
    "/etc/modprobe.d", "/run/modprobe.d", "/usr/local/lib/modprobe.d", "/usr/lib/modprobe.d",
    "/lib/modprobe.d"};
constexpr std::array<std::string_view, 5> kUdevDirectories = {
    "/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
    "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};

// The files of the directories, in modprobe's and udev's order, read.
std::vector<FileText> read_config_files(std::span<const std::string_view> directories,
                                        std::string_view suffix) {
  std::vector<DirectoryListing> listings;
  listings.reserve(directories.size());
  for (const std::string_view directory : directories)
    listings.emplace_back(directory, list_directory(std::string(directory)));
  std::vector<FileText> files;
  // A file that vanished since the listing is dropped; one that exists but cannot be read stays in
  // the list, with its reason in place of the text.
  for (const std::string& path : config_file_order(listings, suffix))
    if (std::optional<FileText> file = read_text_file(path)) files.push_back(std::move(*file));
  return files;
}

// Appends to what the caller already gathered, so the order of the calls is the order of the
// files. Names are not compared across directories, unlike in read_config_files.
void add_directory_files(std::vector<FileText>& files, const std::string& directory,
                         std::string_view suffix) {
  for (const std::string& name : list_directory(directory)) {
    if (!name.ends_with(suffix)) continue;
    if (std::optional<FileText> file =
            read_text_file(std::string(directory).append("/").append(name)))
      files.push_back(std::move(*file));
  }
}

std::string home_directory() {
  // A relative or empty HOME is passed over for the password database; with neither, the result is
  // empty and the caller skips the per-user directory.
  if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return {};
}

std::vector<FileText> read_environment_files() {
  std::vector<FileText> files;
  add_directory_files(files, "/etc/profile.d", ".sh");
  if (std::optional<FileText> file = read_text_file("/etc/environment"))
    files.push_back(std::move(*file));
  add_directory_files(files, "/etc/environment.d", ".conf");
  if (const std::string home = home_directory(); !home.empty())
    add_directory_files(files, home + "/.config/environment.d", ".conf");
  return files;
}

std::vector<ProcessFacts> read_persistenced() {
  std::vector<ProcessFacts> found;
  for (const std::string& entry : list_directory("/proc")) {
    // /proc also lists entries that are not processes. At most nine digits keeps std::stoi below
    // from throwing: 999999999 still fits an int.
    if (!is_decimal_digits(entry) || entry.size() > 9) continue;
    const std::string dir = "/proc/" + entry;
    // The kernel keeps 15 bytes of the name.
    const std::optional<std::string> comm = read_kernel_value(dir + "/comm");
    // So "nvidia-persistenced", 19 bytes long, shows up as these 15. A process without a readable
    // name, such as one that has just ended, is skipped.
    if (!comm || !comm->starts_with("nvidia-persiste")) continue;
    ProcessFacts process{std::stoi(entry), *comm, {}};
    // The arguments are separated by NUL bytes, with one after the last, hence the empty pieces to
    // drop; an argument that is itself empty is lost too. If the file cannot be read, the process
    // is still reported, with an empty argv.
    if (const std::optional<std::string> cmdline = read_kernel_file(dir + "/cmdline")) {
      for (const std::string_view word : split(*cmdline, '\0'))
        if (!word.empty()) process.argv.emplace_back(word);
    }
    found.push_back(std::move(process));
  }
  return found;
}

// A unit that is not installed counts as not enabled; nothing is returned only when no answer was
// had, so callers can tell "no" from "unknown".
std::optional<bool> unit_enabled(std::string_view unit) {
  const UnitStatus status = query_unit(unit);
  if (status.answer == UnitStatus::Answer::NotInstalled) return false;
  if (status.answer == UnitStatus::Answer::None) return std::nullopt;
  return status.enabled;
}

void read_gpu(DoctorFacts& facts) {
  // Read before the PCI search, so that a GPU only bbswitch knows about still counts as found; its
  // address then stays empty.
  if (const std::optional<std::string> bbswitch = read_kernel_file("/proc/acpi/bbswitch")) {
    facts.bbswitch = bbswitch_fields(*bbswitch);
    facts.gpu_found = true;
  }
  const std::optional<NvidiaGpu> gpu = find_nvidia_gpu();
  if (!gpu) return;
  facts.gpu_found = true;
  facts.address = gpu->address;
  facts.driver = gpu->driver;
  const std::string vendor = read_kernel_value(gpu->directory + "/vendor").value_or("0x10de");
  const std::string device = read_kernel_value(gpu->directory + "/device").value_or("0x????");
  facts.device_id = vendor.substr(vendor.starts_with("0x") ? 2 : 0) + ":" +
                    device.substr(device.starts_with("0x") ? 2 : 0);
  facts.d3_status = read_driver_power(*gpu).d3_status;
  for (const GpuFunction& function : read_gpu_functions(*gpu))
    facts.functions.push_back(
        FunctionFacts{function.address, std::string(kind_name(function.kind)), function.control});
  facts.connectors = read_drm_connectors(*gpu);
  // An absent bbswitch compares unequal to "ON", so the walk is skipped then too.
  if (facts.bbswitch == "ON") {
    const HolderWalk walk = walk_holders(gpu_nodes(*gpu, read_gpu_functions(*gpu)));
    facts.gpu_held = !walk.holders.empty();
    // Kept beside gpu_held because an empty list of holders proves less when some processes could
    // not be looked into.
    facts.holders_unreadable = walk.unreadable;
  }
}

}  // namespace

std::optional<FileText> read_text_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist either. Any
    // other error yields a FileText that carries the reason.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return FileText{path, std::nullopt, describe_os_error(errno)};
  }
  std::string text;
  char buffer[4096];
  // Ends at end of file or once the text passes 1 MiB. The size is checked after each append, so
  // up to 4096 bytes more can be kept, and a text cut there is returned like a complete one.
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int error = errno;
      close(fd);
      return FileText{path, std::nullopt, describe_os_error(error)};
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // Configuration files are small; a larger one is not one of them.
    if (text.size() > 1 << 20) break;
  }
  close(fd);
  return FileText{path, std::move(text), {}};
}

namespace {

// The offload variables of this process's own environment, NAME=VALUE.
std::vector<std::string> own_offload_variables() {
  std::vector<std::string> found;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    // The name must be followed directly by '=', so a longer variable that merely begins with it
    // does not match.
    const std::string_view assignment = *variable;
    for (const std::string_view name : kOffloadVariables)
      if (assignment.starts_with(name) && assignment.substr(name.size()).starts_with('='))
        found.emplace_back(assignment);
  }
  return found;
}

// Either variable is enough: the session type must be exactly "wayland", while any non-empty
// display name counts.
bool in_wayland_session() {
  const char* session = getenv("XDG_SESSION_TYPE");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (session != nullptr && std::string_view(session) == "wayland") ||
         (wayland != nullptr && wayland[0] != '\0');
}

void read_optimus(DoctorFacts& facts) {
  facts.optimus_installed = unit_file_installed("optimus-manager");
  // Without the unit, no client process is started and the mode and configuration keep their
  // defaults.
  if (!facts.optimus_installed) return;
  facts.optimus_mode = query_optimus_mode().mode;
  for (const char* path :
       {"/usr/share/optimus-manager.conf", "/etc/optimus-manager/optimus-manager.conf"})
    if (std::optional<FileText> file = read_text_file(path))
      facts.optimus_config.push_back(std::move(*file));
}

// The sleep units' enablement and the temporary directory, where the
// driver's params say they matter.
void read_sleep_facts(const std::string& params, DoctorFacts& facts) {
  const bool preserve = driver_param(params, "PreserveVideoMemoryAllocations") == "1";
  const bool notifiers = driver_param(params, "UseKernelSuspendNotifiers") == "1";
  // Otherwise the three enablement facts stay unset and systemctl is not run.
  if (preserve || notifiers) {
    facts.suspend_unit_enabled = unit_enabled("nvidia-suspend");
    facts.resume_unit_enabled = unit_enabled("nvidia-resume");
    facts.hibernate_unit_enabled = unit_enabled("nvidia-hibernate");
  }
  if (!preserve) return;
  std::string path = driver_param(params, "TemporaryFilePath").value_or("");
  // A missing parameter and an empty one both mean /tmp here.
  if (path.empty()) path = "/tmp";
  struct statfs info {};
  // If statfs fails, both facts about the directory are left as they were.
  if (statfs(path.c_str(), &info) == 0) {
    facts.temporary_dir_is_tmpfs = static_cast<unsigned long>(info.f_type) == kTmpfsMagic;
    // f_bavail counts the blocks open to unprivileged users. Both factors are widened before
    // multiplying: 262144 blocks of 4096 bytes give 1073741824.
    facts.temporary_dir_free = static_cast<unsigned long long>(info.f_bavail) *
                               static_cast<unsigned long long>(info.f_bsize);
  }
}

}  // namespace

DoctorFacts read_doctor_facts() {
  DoctorFacts facts;
  read_gpu(facts);
  if (!facts.gpu_found) return facts;
  // read_gpu has already walked the holders when it found a device, so this covers only a GPU
  // known through bbswitch alone.
  if (facts.bbswitch == "ON" && facts.address.empty()) {
    // No sysfs device to name its nodes: /dev/nvidia* alone tell.
    const HolderWalk walk = walk_holders(GpuNodes{});
    facts.gpu_held = !walk.holders.empty();
    facts.holders_unreadable = walk.unreadable;
  }
  facts.driver_version_line = read_kernel_value("/proc/driver/nvidia/version");
  facts.params = read_kernel_file("/proc/driver/nvidia/params");
  facts.modprobe_files = read_config_files(kModprobeDirectories, ".conf");
  facts.kernel_command_line = read_kernel_value("/proc/cmdline");
  // One function kept "on" is enough to need the rules, and they are read once however many there
  // are.
  for (const FunctionFacts& function : facts.functions) {
    if (function.control != "on") continue;
    facts.udev_rules = read_config_files(kUdevDirectories, ".rules");
    break;
  }
  facts.environment_files = read_environment_files();
  facts.own_environment = own_offload_variables();
  facts.wayland_session = in_wayland_session();
  facts.persistenced = read_persistenced();
  read_optimus(facts);
  facts.bumblebee_config = read_text_file("/etc/bumblebee/bumblebee.conf");
  if (facts.params) read_sleep_facts(*facts.params, facts);
  facts.mem_sleep = read_kernel_value("/sys/power/mem_sleep");
  return facts;
}
