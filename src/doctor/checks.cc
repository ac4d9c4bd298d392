// Each check says what is wrong, what it costs and how to fix it, in the
// user's terms: the file and line to change, or the command to run. The
// costs rank the findings: a GPU that never sleeps first, then a system
// sleep that fails, then what only costs some of the time.
#include "doctor/checks.h"

#include <algorithm>
#include <cstdio>

#include "doctor/config_files.h"

namespace {

// The ranks, most costly first.
constexpr int kNvidiaModeCost = 100;
constexpr int kSleepFailsCost = 98;
// Shared by the driver's disabled and unsupported states and by optimus-manager's own setting.
// all_findings keeps equal costs in the order in which they were added.
constexpr int kD3OffCost = 90;
constexpr int kDisplayCost = 85;
constexpr int kControlOnCost = 80;
constexpr int kOffloadCost = 75;
constexpr int kPersistencedCost = 70;
constexpr int kBbswitchIdleCost = 68;
constexpr int kPmMethodCost = 66;
constexpr int kKeepXCost = 64;
constexpr int kTmpfsCost = 60;
constexpr int kCoarseCost = 50;
constexpr int kBothWaysCost = 45;
constexpr int kWaylandCost = 40;
constexpr int kS0ixCost = 35;
constexpr int kNoteCost = 20;
// The lowest rank, so unreadable files come after the findings about the machine itself.
constexpr int kUnreadableCost = 10;

// Module options are read when the module is loaded, and an initramfs that holds the module
// carries its own copy of them. Changing the file alone may therefore have no effect at boot.
constexpr std::string_view kRebuild =
    "rebuild the initramfs if it holds the module (sudo mkinitcpio -P), then reboot";
// Used where there is no line to point at; a setting that was found is named by its own `where`.
constexpr std::string_view kOptimusConf = "/etc/optimus-manager/optimus-manager.conf";

// Two items "a" and "b" give "a, b", and an empty list gives an empty text. The separator depends
// on the text so far, so an empty first item would get none after it.
std::string joined(const std::vector<std::string>& items, std::string_view separator = ", ") {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

std::string wheres(const std::vector<Setting>& settings) {
  std::vector<std::string> items;
  items.reserve(settings.size());
  for (const Setting& setting : settings) items.push_back(setting.where);
  return joined(items);
}

// False also when the parameters could not be read or the name is missing, so false alone does not
// prove that the option is off. check_sleep therefore returns early when there are no parameters.
bool param_is_one(const DoctorFacts& facts, std::string_view name) {
  return facts.params && driver_param(*facts.params, name) == "1";
}

// Takes in both the modprobe files and the kernel command line, so a fix can name a place of
// either kind.
std::vector<Setting> dynamic_power_settings(const DoctorFacts& facts) {
  return module_option_settings(facts.modprobe_files, facts.kernel_command_line, "nvidia",
                                "NVreg_DynamicPowerManagement");
}

// optimus-manager in hybrid mode loading the driver with no runtime D3
// option, while the driver says it does not power the GPU down.
std::optional<Setting> optimus_without_d3(const DoctorFacts& facts) {
  if (!facts.optimus_installed || facts.optimus_mode != "hybrid") return std::nullopt;
  // The prefix covers the fine-grained and the coarse-grained status. A status that could not be
  // read does not rule the setting out.
  if (facts.d3_status && facts.d3_status->starts_with("Enabled")) return std::nullopt;
  std::optional<Setting> setting =
      ini_setting(facts.optimus_config, "nvidia", "dynamic_power_management");
  // Only a literal "no" counts; a missing setting or another value gives nothing to blame.
  if (!setting || setting->value != "no") return std::nullopt;
  return setting;
}

Finding d3_finding(int cost, Effect effect, std::string what, std::string costs, std::string fix) {
  return Finding{cost, effect, std::move(what), std::move(costs), std::move(fix)};
}

// The result ends in kRebuild's text without a full stop, so callers can put it in brackets or add
// a further step, as check_sleep does.
std::string add_option_fix(std::string_view option) {
  return "add the line `options nvidia " + std::string(option) +
         "` to /etc/modprobe.d/nvidia-power.conf, " + std::string(kRebuild);
}

}  // namespace

bool is_offload_assignment(std::string_view assignment) {
  // Whole assignments are compared, so `__NV_PRIME_RENDER_OFFLOAD=0`, which names the variable but
  // does not turn offloading on, is not counted.
  return assignment == "__NV_PRIME_RENDER_OFFLOAD=1" ||
         assignment == "__GLX_VENDOR_LIBRARY_NAME=nvidia" ||
         assignment == "__VK_LAYER_NV_optimus=NVIDIA_only";
}

std::optional<std::string> mem_sleep_in_use(std::string_view mem_sleep) {
  const size_t open = mem_sleep.find('[');
  // Without a "[" this search starts at npos and finds nothing, so both results can be tested
  // together afterwards.
  const size_t close = mem_sleep.find(']', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::nullopt;
  // In "s2idle [deep]" the brackets are at 7 and 12, so 12 - 7 - 1 = 4 characters from position 8
  // give "deep".
  return std::string(mem_sleep.substr(open + 1, close - open - 1));
}

std::string size_text(unsigned long long bytes) {
  constexpr unsigned long long kMiB = 1024ULL * 1024;
  constexpr unsigned long long kGiB = kMiB * 1024;
  char text[32];
  // 1,610,612,736 bytes make 15 tenths and read "1.5 GiB". Below 1 GiB whole MiB are shown, also
  // rounded down, so less than 1 MiB reads "0 MiB".
  if (bytes >= kGiB) {
    // One decimal, rounded down: a save never fits in what is not there.
    const unsigned long long tenths = bytes * 10 / kGiB;
    (void)std::snprintf(text, sizeof text, "%llu.%llu GiB", tenths / 10, tenths % 10);
  } else {
    (void)std::snprintf(text, sizeof text, "%llu MiB", bytes / kMiB);
  }
  return text;
}

namespace {

const std::string_view kNeverOff = "the GPU never powers off: several watts, all the time";

Finding driver_unloaded_finding(const DoctorFacts& facts) {
  // In optimus-manager's intel mode a missing driver is expected, so the finding stays but its fix
  // asks for nothing.
  const bool unloaded_by_design = facts.optimus_installed && facts.optimus_mode == "intel";
  return d3_finding(
      kNoteCost, Effect::Note, "The NVIDIA driver is not loaded for the GPU at " + facts.address,
      "its runtime D3 status and its sleep settings cannot be read; the GPU sleeps only while "
      "the power/control of its functions is auto",
      unloaded_by_design ? "none needed: optimus-manager's integrated mode unloads it"
                         : "load it (sudo modprobe nvidia) to render on the GPU");
}

// The settings of NVreg_DynamicPowerManagement whose number is `value`.
std::vector<Setting> dynamic_power_set_to(const DoctorFacts& facts, unsigned long value) {
  std::vector<Setting> found;
  // Values are compared as numbers, not as text. The matches are copied, since the list they come
  // from lives only as long as the loop.
  for (const Setting& s : dynamic_power_settings(facts))
    if (option_number(s.value) == value) found.push_back(s);
  return found;
}

Finding coarse_finding(const DoctorFacts& facts) {
  const std::vector<Setting> ones = dynamic_power_set_to(facts, 1UL);
  std::string fix = "set NVreg_DynamicPowerManagement=0x02";
  // When a line sets the value to 1, the fix points at it; a second line added elsewhere would
  // leave two settings for one option. With no such line in view, the fix is to add one.
  fix += ones.empty() ? " (" + add_option_fix("NVreg_DynamicPowerManagement=0x02") + ")"
                      : " at " + wheres(ones) + ", " + std::string(kRebuild);
  return d3_finding(kCoarseCost, Effect::Awake,
                    "Runtime D3 is coarse-grained (NVreg_DynamicPowerManagement=0x01)",
                    "the GPU sleeps only while no program holds the driver open: a compositor or "
                    "a browser on it keeps it awake",
                    fix);
}

Finding disabled_by_default_finding(const DoctorFacts& facts) {
  // d3_status_finding calls this once optimus_without_d3 has found no line to blame, so the fix
  // names a section and a key rather than a place. Without optimus-manager the option goes into
  // modprobe.d.
  const std::string fix = facts.optimus_installed
                              ? "set dynamic_power_management=fine in the [nvidia] section of " +
                                    std::string(kOptimusConf) + ", then reboot"
                              : add_option_fix("NVreg_DynamicPowerManagement=0x02");
  return d3_finding(kD3OffCost, Effect::Awake,
                    "Runtime D3 is disabled by default: the driver powers this GPU down only when "
                    "told to (Turing and older notebook GPUs)",
                    std::string(kNeverOff), fix);
}

Finding disabled_finding(const DoctorFacts& facts) {
  const std::vector<Setting> zeros = dynamic_power_set_to(facts, 0UL);
  std::string what = "Runtime D3 is disabled: NVreg_DynamicPowerManagement=0";
  std::string fix;
  // The driver reports the option as off, yet neither the modprobe files nor the command line sets
  // it to 0. The fix then lists the places that were not searched.
  if (zeros.empty()) {
    what += " is set where kelpo cannot see it";
    fix =
        "look for it in the initramfs's copy of modprobe.d and in the boot loader's kernel "
        "command line; " +
        std::string(kRebuild);
  } else {
    what += " at " + wheres(zeros);
    fix = "change it to NVreg_DynamicPowerManagement=0x02 at " + wheres(zeros);
    // The kernel command line is not a file that can be edited in place, so its name alone would
    // not tell the user where to make the change.
    if (std::any_of(zeros.begin(), zeros.end(),
                    [](const Setting& s) { return s.where == kCommandLineWhere; }))
      fix += " (the boot loader's configuration holds the command line)";
    fix += ", " + std::string(kRebuild);
  }
  return d3_finding(kD3OffCost, Effect::Awake, what, std::string(kNeverOff), fix);
}

// The finding for a Runtime D3 status the driver gave; none when it sleeps.
std::optional<Finding> d3_status_finding(const DoctorFacts& facts, const std::string& status) {
  // Status texts are compared whole. A wording that matches none of these reaches the last return,
  // which quotes it instead of guessing whether the GPU sleeps.
  if (status == "Enabled (fine-grained)") return std::nullopt;
  if (status == "Enabled (coarse-grained)") return coarse_finding(facts);
  if (status == "Disabled by default") {
    // optimus-manager's own finding names the line that causes it.
    if (optimus_without_d3(facts)) return std::nullopt;
    return disabled_by_default_finding(facts);
  }
  if (status == "Disabled") return disabled_finding(facts);
  if (status == "Not supported")
    return d3_finding(
        kD3OffCost, Effect::Awake,
        "Runtime D3 is not supported: the platform (no ACPI power resources), the kernel or the "
        "GPU (older than Turing) cannot power it down",
        std::string(kNeverOff),
        "no setting fixes it; only bbswitch can cut the GPU's power (kelpo nvidia off with "
        "bbswitch loaded)");
  // A passing state and not a setting, so it ranks as a note and asks for another run.
  if (status == "?")
    return d3_finding(
        kNoteCost, Effect::Note, "The driver has not finished starting (Runtime D3 status: ?)",
        "whether it powers the GPU down is not known yet", "run kelpo doctor again in a moment");
  return d3_finding(kNoteCost, Effect::Note,
                    "The driver's Runtime D3 status reads `" + status + "`",
                    "kelpo does not know what it means for the GPU's sleep",
                    "compare it with the driver's README for its version");
}

}  // namespace

// Gives at most one finding. An empty list can mean that the GPU sleeps well, but also that there
// was nothing to judge or that optimus-manager's finding covers it.
std::vector<Finding> check_d3_status(const DoctorFacts& facts) {
  std::vector<Finding> findings;
  // bbswitch cuts the power itself; the driver's own policy is not used.
  if (!facts.gpu_found || facts.bbswitch || facts.address.empty()) return findings;
  // The driver is tested before its status, because the status comes from the nvidia driver:
  // without that driver a missing status is no fault of its own and gets the other explanation.
  if (facts.driver != "nvidia") {
    findings.push_back(driver_unloaded_finding(facts));
  } else if (!facts.d3_status) {
    findings.push_back(
        d3_finding(kNoteCost, Effect::Note,
                   "Cannot read the driver's Runtime D3 status in /proc/driver/nvidia/gpus/" +
                       facts.address + "/power",
                   "whether the driver powers the GPU down is not known",
                   "check that the nvidia module is loaded (lsmod) and run kelpo doctor again"));
  } else if (std::optional<Finding> finding = d3_status_finding(facts, *facts.d3_status)) {
    findings.push_back(std::move(*finding));
  }
  return findings;
}

std::optional<Finding> check_power_control(const DoctorFacts& facts) {
  // Any known bbswitch state, on or off, ends this check, as in check_d3_status; check_bumblebee
  // judges bbswitch itself.
  if (facts.bbswitch) return std::nullopt;
  std::vector<std::string> on;
  // One function left on is enough for a finding; those set to anything else are not named.
  for (const FunctionFacts& function : facts.functions)
    if (function.control == "on") on.push_back("the " + function.kind + " at " + function.address);
  if (on.empty()) return std::nullopt;
  std::string fix = "kelpo nvidia off";
  std::vector<std::string> others;
  // kelpo's own rule is left out because `kelpo nvidia off`, already part of the fix, rewrites it.
  // The name must match the end of kNvidiaRuleFile, or the user would be told to edit that file by
  // hand as well.
  for (const std::string& line : udev_control_on_lines(facts.udev_rules))
    if (line.find("90-kelpo-nvidia-power.rules") == std::string::npos) others.push_back(line);
  if (!others.empty())
    fix += "; and the udev rule that sets it at every boot: change \"on\" to \"auto\" at " +
           joined(others);
  return Finding{kControlOnCost, Effect::Awake, "power/control is on for " + joined(on, " and "),
                 "the kernel never suspends it, so the GPU's chip stays powered", fix};
}

std::optional<Finding> check_display(const DoctorFacts& facts) {
  const std::vector<std::string> connected = connected_displays(facts.connectors);
  if (connected.empty()) return std::nullopt;
  return Finding{kDisplayCost, Effect::Awake,
                 "A display is connected to the NVIDIA GPU on " + joined(connected, " and "),
                 "the GPU drives it and stays powered as long as it is connected",
                 "on battery, plug it into a port of the integrated GPU, or unplug it"};
}

std::optional<Finding> check_offload_variables(const DoctorFacts& facts) {
  std::vector<std::string> places;
  for (const FileText& file : facts.environment_files) {
    // s.value is compared and shown as a whole NAME=value assignment. Lines that set one of the
    // variables to another value are dropped here.
    for (const Setting& s : variable_settings(file, kOffloadVariables))
      if (is_offload_assignment(s.value)) places.push_back(s.where + " (" + s.value + ")");
  }
  // Taken before the inherited variables join the list. When both sources have some, the fix
  // speaks of the files, since the session may well have its values from them.
  const bool from_files = !places.empty();
  std::vector<std::string> own;
  for (const std::string& assignment : facts.own_environment)
    if (is_offload_assignment(assignment)) own.push_back(assignment);
  // The inherited assignments make up one entry together, because they share one place: the
  // session.
  if (!own.empty())
    places.push_back("kelpo's own environment, inherited from the session (" + joined(own) + ")");
  if (places.empty()) return std::nullopt;
  std::string fix = from_files ? "remove those lines (optimus-manager's profile.d file: the whole "
                                 "file), then log in again"
                               : "remove them where the session sets them (a login shell's rc "
                                 "file, the compositor's configuration), then log in again";
  fix += "; to send one program to the GPU: kelpo run PROGRAM";
  return Finding{kOffloadCost, Effect::Awake,
                 "The offload variables are set for every program: " + joined(places, "; "),
                 "every GLX or Vulkan program renders on the NVIDIA GPU and wakes it", fix};
}

std::optional<Finding> check_persistenced(const DoctorFacts& facts) {
  for (const ProcessFacts& process : facts.persistenced) {
    // The option must be an argument of its own and spelled in full. A daemon without it is
    // skipped, as its usual persistence mode is not what this finding is about.
    if (std::find(process.argv.begin(), process.argv.end(), "--uvm-persistence-mode") ==
        process.argv.end())
      continue;
    // The first process that matches ends the search, since the fix is the same for others.
    return Finding{kPersistencedCost, Effect::Awake,
                   "nvidia-persistenced (" + std::to_string(process.pid) +
                       ") runs with --uvm-persistence-mode",
                   "UVM persistence disables runtime D3: the GPU never powers off",
                   "drop --uvm-persistence-mode from its unit (sudo systemctl edit --full "
                   "nvidia-persistenced.service), or stop it: sudo systemctl disable --now "
                   "nvidia-persistenced.service"};
  }
  return std::nullopt;
}

std::optional<Finding> check_optimus_manager(const DoctorFacts& facts) {
  if (!facts.optimus_installed) return std::nullopt;
  // Tested first: in this mode the GPU drives the session, so a finding about its runtime D3
  // option would not help.
  if (facts.optimus_mode == "nvidia")
    return Finding{kNvidiaModeCost, Effect::Awake,
                   "optimus-manager runs in nvidia mode: the NVIDIA GPU drives the whole session",
                   "the GPU never sleeps: that is what this mode is for",
                   "kelpo switch hybrid (the GPU sleeps when unused), or kelpo switch intel"};
  // The same helper silences the "Disabled by default" status in d3_status_finding. If the two
  // used different tests, one cause could be reported twice or not at all.
  if (const std::optional<Setting> no = optimus_without_d3(facts))
    return Finding{kD3OffCost, Effect::Awake,
                   "optimus-manager loads the driver without runtime D3: "
                   "dynamic_power_management=no at " +
                       no->where,
                   "the GPU never powers off in hybrid mode: several watts, all the time",
                   "set dynamic_power_management=fine at " + no->where + ", then reboot"};
  return std::nullopt;
}

std::vector<Finding> check_bumblebee(const DoctorFacts& facts) {
  std::vector<Finding> findings;
  // Comes before the test for a configuration file because bbswitch can be loaded without one.
  // When some holders could not be read, the wording claims no more than that none of the user's
  // own processes is on the GPU.
  if (facts.bbswitch == "ON" && !facts.gpu_held)
    findings.push_back(Finding{kBbswitchIdleCost, Effect::Awake,
                               facts.holders_unreadable
                                   ? "bbswitch has the NVIDIA GPU on with no process of yours on it"
                                   : "bbswitch has the NVIDIA GPU on with nothing running on it",
                               "it draws power for nothing", "kelpo nvidia off"});
  if (!facts.bumblebee_config) return findings;
  // ini_setting takes a list of files, so the single one is wrapped in a list.
  const std::vector<FileText> config = {*facts.bumblebee_config};
  // Only an explicit "none" is reported; a missing PMMethod is left alone.
  if (const auto method = ini_setting(config, "driver-nvidia", "PMMethod");
      method && method->value == "none")
    findings.push_back(Finding{
        kPmMethodCost, Effect::Awake,
        "Bumblebee never turns the GPU off: PMMethod=none at " + method->where,
        "the GPU stays on after every optirun or primusrun",
        "set PMMethod=bbswitch at " + method->where + ", then sudo systemctl restart bumblebeed"});
  if (const auto keep = ini_setting(config, "bumblebeed", "KeepUnusedXServer");
      keep && keep->value == "true")
    findings.push_back(
        Finding{kKeepXCost, Effect::Awake,
                "Bumblebee keeps its X server up: KeepUnusedXServer=true at " + keep->where,
                "the X server, and the GPU, stay up between programs",
                "set KeepUnusedXServer=false at " + keep->where +
                    ", then sudo systemctl restart bumblebeed"});
  return findings;
}

std::vector<Finding> check_sleep(const DoctorFacts& facts) {
  std::vector<Finding> findings;
  // Without parameters param_is_one gives false for each name, and the Wayland and s2idle checks
  // below would report options that may well be set.
  if (!facts.params) return findings;
  const bool preserve = param_is_one(facts, "PreserveVideoMemoryAllocations");
  const bool notifiers = param_is_one(facts, "UseKernelSuspendNotifiers");
  // Pointers to the three facts keep each unit's name beside its state, so that one loop can sort
  // them into the two lists.
  const std::pair<const char*, const std::optional<bool>*> units[] = {
      {"nvidia-suspend.service", &facts.suspend_unit_enabled},
      {"nvidia-resume.service", &facts.resume_unit_enabled},
      {"nvidia-hibernate.service", &facts.hibernate_unit_enabled}};
  std::vector<std::string> enabled;
  std::vector<std::string> not_enabled;
  // An unknown state does not equal true, so a unit whose state could not be found counts as not
  // enabled.
  for (const auto& [unit, state] : units) (*state == true ? enabled : not_enabled).push_back(unit);
  // One missing unit is enough: with only the resume unit off, the text ends
  // "nvidia-resume.service is not enabled". With the kernel notifiers on, the units are not
  // needed.
  if (preserve && !notifiers && !not_enabled.empty())
    findings.push_back(Finding{
        kSleepFailsCost, Effect::Sleep,
        "NVreg_PreserveVideoMemoryAllocations=1 without the driver's sleep units: " +
            joined(not_enabled) + (not_enabled.size() == 1 ? " is" : " are") + " not enabled",
        "a suspend or hibernate fails: the driver refuses to sleep without them",
        "sudo systemctl enable " + joined(not_enabled, " ")});
  // The opposite case, which cannot occur together with the one above: that one needs the
  // notifiers off, this one needs them on.
  if (notifiers && !enabled.empty())
    findings.push_back(Finding{
        kBothWaysCost, Effect::Sleep,
        "The driver saves the video memory itself (NVreg_UseKernelSuspendNotifiers=1) and " +
            joined(enabled) + (enabled.size() == 1 ? " is" : " are") + " enabled too",
        "both try to suspend the GPU at each sleep, which may then fail",
        "sudo systemctl disable " + joined(enabled, " ")});
  if (facts.wayland_session && !preserve)
    findings.push_back(
        Finding{kWaylandCost, Effect::Sleep,
                "A Wayland session without NVreg_PreserveVideoMemoryAllocations=1",
                "after a suspend, windows on the NVIDIA GPU come back black or the session fails",
                add_option_fix("NVreg_PreserveVideoMemoryAllocations=1") +
                    " (and enable nvidia-suspend.service, nvidia-resume.service and "
                    "nvidia-hibernate.service)"});
  // Where the video memory is saved matters only if it is saved at all, hence the test of
  // `preserve`.
  if (preserve && facts.temporary_dir_is_tmpfs) {
    const std::string path = driver_param(*facts.params, "TemporaryFilePath").value_or("/tmp");
    // value_or covers a parameter that is missing, this line one that is there but empty; both
    // read as /tmp.
    const std::string shown = path.empty() ? "/tmp" : path;
    std::string what = "The video memory is saved at each sleep to " + shown + ", a tmpfs";
    // Free space that could not be found is left out, and the finding still stands without a
    // number.
    if (facts.temporary_dir_free) what += " with " + size_text(*facts.temporary_dir_free) + " free";
    findings.push_back(Finding{
        kTmpfsCost, Effect::Sleep, what,
        "a tmpfs lives in memory and is often smaller than the video memory plus 5%: the save, "
        "and the sleep, then fail",
        add_option_fix("NVreg_TemporaryFilePath=/var/tmp") +
            " (a directory on a disk with that much free space)"});
  }
  // Only the choice in brackets counts: "[s2idle] deep" is reported, while "s2idle [deep]" is not,
  // although s2idle is on offer there too.
  if (facts.mem_sleep && mem_sleep_in_use(*facts.mem_sleep) == "s2idle" &&
      !param_is_one(facts, "EnableS0ixPowerManagement"))
    findings.push_back(
        Finding{kS0ixCost, Effect::Sleep,
                "The system suspends to s2idle (/sys/power/mem_sleep) without "
                "NVreg_EnableS0ixPowerManagement=1",
                "the GPU stays powered through every suspend, draining the battery",
                add_option_fix("NVreg_EnableS0ixPowerManagement=1") +
                    "; or, where the firmware offers it, suspend to deep (kernel parameter "
                    "mem_sleep_default=deep)"});
  return findings;
}

std::vector<Finding> check_unreadable(const DoctorFacts& facts) {
  std::vector<Finding> findings;
  const auto add = [&findings](const FileText& file) {
    // A file whose text is there was read, even if it is empty; only a missing text makes a
    // finding, with the reason that came with it.
    if (file.text) return;
    findings.push_back(
        Finding{kUnreadableCost, Effect::Note, "Cannot read " + file.path + ": " + file.reason,
                "a setting there is not seen", "run it as root to read it: sudo kelpo doctor"});
  };
  // The loop goes over pointers, so none of the four lists is copied.
  for (const auto* files :
       {&facts.modprobe_files, &facts.udev_rules, &facts.environment_files, &facts.optimus_config})
    for (const FileText& file : *files) add(file);
  // Bumblebee's configuration is a single optional file and so stands outside the loop.
  if (facts.bumblebee_config) add(*facts.bumblebee_config);
  return findings;
}

std::vector<Finding> all_findings(const DoctorFacts& facts) {
  std::vector<Finding> findings = check_d3_status(facts);
  // Two helpers because some checks give at most one finding and others a list; both move the
  // findings into the same vector.
  const auto add = [&findings](std::optional<Finding> finding) {
    if (finding) findings.push_back(std::move(*finding));
  };
  const auto add_all = [&findings](std::vector<Finding> more) {
    for (Finding& finding : more) findings.push_back(std::move(finding));
  };
  add(check_optimus_manager(facts));
  add(check_power_control(facts));
  add(check_display(facts));
  add(check_offload_variables(facts));
  add(check_persistenced(facts));
  add_all(check_bumblebee(facts));
  add_all(check_sleep(facts));
  add_all(check_unreadable(facts));
  // A stable sort puts the larger costs first and leaves equal ones in the order of the calls
  // above, so the report does not change between runs on the same facts. Moving a call can
  // therefore change the order of findings that share a cost.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding& a, const Finding& b) { return a.cost > b.cost; });
  return findings;
}
