// Each of the doctor's checks on facts made up in a table: a laptop where
// all is well, changed in one way (or a few) per row, and the findings it
// gives, most costly first.
#include <gtest/gtest.h>

#include <functional>

#include "doctor/checks.h"
#include "doctor/report.h"

namespace {

// Today's laptop with nothing wrong: runtime D3 fine-grained, every
// function auto, the driver saving nothing at a sleep, deep sleep.
DoctorFacts healthy() {
  // all_findings must give nothing for these facts. The tables count findings exactly, so a value
  // here that earned one by itself would show up in row after row.
  DoctorFacts facts;
  facts.gpu_found = true;
  facts.address = "0000:02:00.0";
  facts.device_id = "10de:2191";
  facts.driver = "nvidia";
  facts.driver_version_line =
      "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  570.133.07  Release Build";
  facts.d3_status = "Enabled (fine-grained)";
  // One "Name: value" per line. A row that sets params replaces this whole text, so a parameter it
  // leaves out is then missing, not 0.
  facts.params =
      "DynamicPowerManagement: 3\nPreserveVideoMemoryAllocations: 0\n"
      "TemporaryFilePath: \"\"\nEnableS0ixPowerManagement: 0\n";
  // Rows reach these by index, so the order matters: functions[0] is the VGA controller and
  // functions[1] the audio function; likewise connectors[0] is HDMI-A-1 and connectors[1] DP-1.
  facts.functions = {{"0000:02:00.0", "VGA controller", "auto"},
                     {"0000:02:00.1", "audio function", "auto"}};
  facts.connectors = {{"HDMI-A-1", "disconnected"}, {"DP-1", "disconnected"}};
  facts.kernel_command_line = "BOOT_IMAGE=/vmlinuz-linux rw quiet";
  // The brackets mark the mode in use, here deep. Rows about s2idle put them round that word
  // instead.
  facts.mem_sleep = "s2idle [deep]";
  return facts;
}

// Stands for a file that was read: it has a text and no reason for a failure. An unreadable file
// is built by hand, with no text and the reason as the third member.
FileText text_file(std::string path, std::string text) {
  return FileText{std::move(path), std::move(text), {}};
}

struct Expected {
  Effect effect;
  std::string what;  // a part of the finding's first line
};

// One row: change is applied to a fresh healthy laptop, and findings lists all that must come out,
// in order. An empty list means that the change must give no finding.
struct Case {
  const char* name;
  std::function<void(DoctorFacts&)> change;
  std::vector<Expected> findings;
  std::string fix = {};  // a part of the first finding's fix, when given
};

const char* effect_name(Effect effect) {
  return effect == Effect::Awake ? "awake" : effect == Effect::Sleep ? "sleep" : "note";
}

// Runs each row through all_findings, not through a single check, so a row also proves that the
// other checks stay quiet about its change.
void check_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    DoctorFacts facts = healthy();
    c.change(facts);
    const std::vector<Finding> findings = all_findings(facts);
    // The loop below indexes both lists with one counter, so the sizes must agree first. On a
    // mismatch ASSERT returns from check_cases, which also skips the remaining rows of that table.
    ASSERT_EQ(findings.size(), c.findings.size())
        << c.name << ": first " << (findings.empty() ? "" : findings[0].what);
    for (size_t i = 0; i < findings.size(); ++i) {
      // One side is made a std::string so that the words are compared; two const char pointers
      // would be compared by address.
      EXPECT_EQ(effect_name(findings[i].effect), std::string(effect_name(c.findings[i].effect)))
          << c.name << ": " << findings[i].what;
      EXPECT_NE(findings[i].what.find(c.findings[i].what), std::string::npos)
          << c.name << ": " << findings[i].what;
      EXPECT_FALSE(findings[i].costs.empty() || findings[i].fix.empty()) << c.name;
    }
    if (!c.fix.empty()) {
      // Only the first finding's fix is compared. at(0) throws if a row names a fix but expects no
      // finding, where [0] would read past the end of an empty vector.
      EXPECT_NE(findings.at(0).fix.find(c.fix), std::string::npos)
          << c.name << ": " << findings[0].fix;
    }
  }
}

}  // namespace

TEST(DoctorChecks, RuntimeD3Status) {
  // The lambda keeps the pointer, not a copy of the text, which holds because the statuses passed
  // in are string literals.
  const auto d3 = [](const char* status) {
    return [status](DoctorFacts& f) { f.d3_status = status; };
  };
  check_cases({
      {"fine-grained", d3("Enabled (fine-grained)"), {}},
      {"coarse-grained",
       d3("Enabled (coarse-grained)"),
       {{Effect::Awake, "coarse-grained"}},
       "NVreg_DynamicPowerManagement=0x02"},
      {"disabled by default",
       d3("Disabled by default"),
       {{Effect::Awake, "disabled by default"}},
       "`options nvidia NVreg_DynamicPowerManagement=0x02` to /etc/modprobe.d/"},
      {"disabled by default under optimus-manager: its setting is the fix",
       [](DoctorFacts& f) {
         // Hybrid mode is no finding by itself, so the one finding is the status; the mode only
         // moves the fix from modprobe.d to optimus-manager's configuration.
         f.d3_status = "Disabled by default";
         f.optimus_installed = true;
         f.optimus_mode = "hybrid";
       },
       {{Effect::Awake, "disabled by default"}},
       "dynamic_power_management=fine in the [nvidia] section of /etc/optimus-manager/"},
      {"disabled, set in /etc/modprobe.d and on the command line",
       [](DoctorFacts& f) {
         f.d3_status = "Disabled";
         // Of three settings, the two that turn power management off are named. The blank line
         // counts, so the first sits at nvidia.conf:3, and its 0x00 is told as 0 together with the
         // command line's 0; the 0x02 in /usr/lib is left out.
         f.modprobe_files = {
             text_file("/etc/modprobe.d/nvidia.conf",
                       "blacklist nouveau\n\noptions nvidia NVreg_DynamicPowerManagement=0x00\n"),
             text_file("/usr/lib/modprobe.d/x.conf",
                       "options nvidia NVreg_DynamicPowerManagement=0x02\n")};
         f.kernel_command_line = "quiet nvidia.NVreg_DynamicPowerManagement=0";
       },
       {{Effect::Awake,
         "NVreg_DynamicPowerManagement=0 at /etc/modprobe.d/nvidia.conf:3, the kernel command line "
         "(/proc/cmdline)"}},
       "the boot loader's configuration"},
      {"disabled where kelpo cannot see it",
       d3("Disabled"),
       {{Effect::Awake, "where kelpo cannot see it"}},
       "initramfs"},
      {"not supported", d3("Not supported"), {{Effect::Awake, "not supported"}}, "bbswitch"},
      {"not finished starting", d3("?"), {{Effect::Note, "not finished starting"}}},
      {"a word kelpo does not know", d3("Enabled (ultra)"), {{Effect::Note, "`Enabled (ultra)`"}}},
      {"the power file unreadable",
       [](DoctorFacts& f) { f.d3_status.reset(); },
       {{Effect::Note, "Cannot read the driver's Runtime D3 status"}}},
      {"the driver not loaded",
       [](DoctorFacts& f) {
         f.driver = "";
         // Alone, a missing status gives the "Cannot read" note of the row above. With the driver
         // gone as well, that note must give way to a single one about the driver.
         f.d3_status.reset();
         f.params.reset();
       },
       {{Effect::Note, "not loaded for the GPU at 0000:02:00.0"}},
       "sudo modprobe nvidia"},
      {"bbswitch does the powering: the driver's policy is not judged",
       [](DoctorFacts& f) {
         f.bbswitch = "OFF";
         f.d3_status = "Disabled";
       },
       {}},
  });
}

TEST(DoctorChecks, WhatKeepsTheGpuAwake) {
  check_cases({
      {"power/control on, set by a udev rule",
       [](DoctorFacts& f) {
         // The rule's class 0x040300 is an audio one, so it fits functions[1]. The fix has two
         // halves: the command for now, and the rule's file and line for later boots.
         f.functions[1].control = "on";
         f.udev_rules = {
             text_file("/etc/udev/rules.d/80-gpu.rules",
                       "ACTION==\"add\", ATTR{vendor}==\"0x10de\", ATTR{class}==\"0x040300\", "
                       "ATTR{power/control}=\"on\"\n")};
       },
       {{Effect::Awake, "power/control is on for the audio function at 0000:02:00.1"}},
       "kelpo nvidia off; and the udev rule that sets it at every boot: change \"on\" to \"auto\" "
       "at "
       "/etc/udev/rules.d/80-gpu.rules:1"},
      {"power/control on by kelpo's own rule: nvidia off rewrites it",
       [](DoctorFacts& f) {
         f.functions[0].control = "on";
         f.udev_rules = {text_file("/etc/udev/rules.d/90-kelpo-nvidia-power.rules",
                                   "ACTION==\"add|bind\", ATTR{vendor}==\"0x10de\", "
                                   "ATTR{class}==\"0x030000\", ATTR{power/control}=\"on\"\n")};
       },
       {{Effect::Awake, "the VGA controller at 0000:02:00.0"}}},
      {"a display on the NVIDIA GPU's HDMI",
       [](DoctorFacts& f) { f.connectors[0].status = "connected"; },
       {{Effect::Awake, "connected to the NVIDIA GPU on HDMI-A-1"}}},
      {"offload variables in profile.d and the own environment",
       [](DoctorFacts& f) {
         f.environment_files = {text_file("/etc/profile.d/optimus-manager.sh",
                                          "export __NV_PRIME_RENDER_OFFLOAD=1\n"
                                          "export __GLX_VENDOR_LIBRARY_NAME=nvidia\n")};
         f.own_environment = {"__NV_PRIME_RENDER_OFFLOAD=1"};
       },
       {{Effect::Awake,
         "/etc/profile.d/optimus-manager.sh:1 (__NV_PRIME_RENDER_OFFLOAD=1); "
         "/etc/profile.d/optimus-manager.sh:2 (__GLX_VENDOR_LIBRARY_NAME=nvidia); kelpo's own "
         "environment, inherited from the session (__NV_PRIME_RENDER_OFFLOAD=1)"}},
       "remove those lines"},
      {"offload variables turned off are no finding",
       [](DoctorFacts& f) {
         // Both variables are set, but 0 and mesa do not ask for the NVIDIA GPU: the value
         // decides, not the presence.
         f.environment_files = {text_file("/etc/environment", "__NV_PRIME_RENDER_OFFLOAD=0\n")};
         f.own_environment = {"__GLX_VENDOR_LIBRARY_NAME=mesa"};
       },
       {}},
      {"persistenced with UVM persistence",
       [](DoctorFacts& f) {
         // A pid, a process name and the command line. The kernel cuts the name to 15 characters,
         // hence "nvidia-persiste"; the finding still gives the full name.
         f.persistenced = {
             {812,
              "nvidia-persiste",
              {"/usr/bin/nvidia-persistenced", "--uvm-persistence-mode", "--verbose"}}};
       },
       {{Effect::Awake, "nvidia-persistenced (812) runs with --uvm-persistence-mode"}}},
      {"persistenced without it",
       [](DoctorFacts& f) {
         f.persistenced = {{812, "nvidia-persiste", {"/usr/bin/nvidia-persistenced", "--verbose"}}};
       },
       {}},
      {"optimus-manager in nvidia mode",
       [](DoctorFacts& f) {
         f.optimus_installed = true;
         f.optimus_mode = "nvidia";
       },
       {{Effect::Awake, "nvidia mode"}}},
      {"optimus-manager in hybrid with dynamic_power_management=no",
       [](DoctorFacts& f) {
         f.optimus_installed = true;
         f.optimus_mode = "hybrid";
         f.d3_status = "Disabled by default";
         f.optimus_config = {text_file("/etc/optimus-manager/optimus-manager.conf",
                                       "[nvidia]\nmodeset=yes\ndynamic_power_management=no\n")};
       },
       {{Effect::Awake,
         "dynamic_power_management=no at /etc/optimus-manager/optimus-manager.conf:3"}},
       "set dynamic_power_management=fine at /etc/optimus-manager/optimus-manager.conf:3"},
      {"hybrid with no on an Ampere GPU that sleeps by default",
       [](DoctorFacts& f) {
         f.optimus_installed = true;
         f.optimus_mode = "hybrid";
         // The same "no" as in the row above, but d3_status is still fine-grained from healthy():
         // the setting is no finding while the driver reports that the GPU can sleep.
         f.optimus_config = {text_file("/etc/optimus-manager/optimus-manager.conf",
                                       "[nvidia]\ndynamic_power_management=no\n")};
       },
       {}},
      {"several at once, most costly first",
       [](DoctorFacts& f) {
         // Set in another order than the findings must come out: the mode first, then the display,
         // then the coarse-grained status.
         f.d3_status = "Enabled (coarse-grained)";
         f.connectors[1].status = "connected";
         f.optimus_installed = true;
         f.optimus_mode = "nvidia";
       },
       {{Effect::Awake, "nvidia mode"},
        {Effect::Awake, "on DP-1"},
        {Effect::Awake, "coarse-grained"}}},
  });
}

TEST(DoctorChecks, Bumblebee) {
  const std::string conf = "[bumblebeed]\nKeepUnusedXServer=true\n[driver-nvidia]\nPMMethod=none\n";
  check_cases({
      {"bbswitch ON with nothing on the GPU",
       [](DoctorFacts& f) { f.bbswitch = "ON"; },
       {{Effect::Awake, "bbswitch has the NVIDIA GPU on with nothing running on it"}},
       "kelpo nvidia off"},
      {"bbswitch ON, only other users' processes unseen",
       [](DoctorFacts& f) {
         f.bbswitch = "ON";
         // With other users' processes hidden, the finding may no longer claim that nothing runs
         // on the GPU, only that no process of yours does.
         f.holders_unreadable = true;
       },
       {{Effect::Awake, "with no process of yours on it"}}},
      {"bbswitch ON with a program on it",
       [](DoctorFacts& f) {
         f.bbswitch = "ON";
         f.gpu_held = true;
       },
       {}},
      {"PMMethod=none and KeepUnusedXServer=true",
       [conf](DoctorFacts& f) {
         f.bbswitch = "OFF";
         f.bumblebee_config = text_file("/etc/bumblebee/bumblebee.conf", conf);
       },
       {{Effect::Awake, "PMMethod=none at /etc/bumblebee/bumblebee.conf:4"},
        {Effect::Awake, "KeepUnusedXServer=true at /etc/bumblebee/bumblebee.conf:2"}}},
  });
}

TEST(DoctorChecks, ReadyForASystemSleep) {
  const auto params = [](std::string text, std::optional<bool> units) {
    return [text, units](DoctorFacts& f) {
      f.params = text;
      f.suspend_unit_enabled = f.resume_unit_enabled = f.hibernate_unit_enabled = units;
    };
  };
  check_cases({
      {"preservation with the units: ready",
       params("PreserveVideoMemoryAllocations: 1\nTemporaryFilePath: \"/var/tmp\"\n", true),
       {}},
      {"preservation without the units",
       params("PreserveVideoMemoryAllocations: 1\n", false),
       {{Effect::Sleep,
         "nvidia-suspend.service, nvidia-resume.service, nvidia-hibernate.service are not "
         "enabled"}},
       "sudo systemctl enable nvidia-suspend.service nvidia-resume.service "
       "nvidia-hibernate.service"},
      {"preservation with one unit missing",
       [](DoctorFacts& f) {
         f.params = "PreserveVideoMemoryAllocations: 1\n";
         f.suspend_unit_enabled = f.resume_unit_enabled = true;
         f.hibernate_unit_enabled = false;
       },
       {{Effect::Sleep, "nvidia-hibernate.service is not enabled"}}},
      {"preservation by the kernel's notifiers, without the units: ready",
       params("PreserveVideoMemoryAllocations: 1\nUseKernelSuspendNotifiers: 1\n", false),
       {}},
      {"the notifiers and the units both",
       params("PreserveVideoMemoryAllocations: 1\nUseKernelSuspendNotifiers: 1\n", true),
       {{Effect::Sleep, "NVreg_UseKernelSuspendNotifiers=1"}},
       "sudo systemctl disable nvidia-suspend.service nvidia-resume.service "
       "nvidia-hibernate.service"},
      {"Wayland without preservation",
       [](DoctorFacts& f) { f.wayland_session = true; },
       {{Effect::Sleep, "A Wayland session without NVreg_PreserveVideoMemoryAllocations=1"}}},
      {"the saved memory on a tmpfs",
       [](DoctorFacts& f) {
         f.params = "PreserveVideoMemoryAllocations: 1\nTemporaryFilePath: \"\"\n";
         f.suspend_unit_enabled = f.resume_unit_enabled = f.hibernate_unit_enabled = true;
         f.temporary_dir_is_tmpfs = true;
         // 3 times 2^29 bytes is 1.5 times 2^30, the "1.5 GiB" of the finding.
         f.temporary_dir_free = 3ULL << 29;
       },
       {{Effect::Sleep, "saved at each sleep to /tmp, a tmpfs with 1.5 GiB free"}},
       "NVreg_TemporaryFilePath=/var/tmp"},
      {"a tmpfs does not matter when nothing is saved",
       [](DoctorFacts& f) { f.temporary_dir_is_tmpfs = true; },
       {}},
      {"s2idle without S0ix",
       [](DoctorFacts& f) { f.mem_sleep = "[s2idle] deep"; },
       {{Effect::Sleep, "s2idle"}}},
      {"s2idle with S0ix",
       [](DoctorFacts& f) {
         f.mem_sleep = "[s2idle]";
         // This replaces all of healthy()'s parameters, among them the EnableS0ixPowerManagement:
         // 0 that leaves s2idle a finding in the row above.
         f.params = "EnableS0ixPowerManagement: 1\n";
       },
       {}},
      {"without the driver, its sleep settings are not judged",
       [](DoctorFacts& f) {
         // With the parameters present, s2idle and Wayland would each give a finding, as rows
         // above show; without them both must stay silent.
         f.params.reset();
         f.mem_sleep = "[s2idle] deep";
         f.wayland_session = true;
       },
       {}},
  });
}

TEST(DoctorChecks, UnreadableFilesAreSaidWithTheirReason) {
  check_cases({
      {"an unreadable modprobe.d file",
       [](DoctorFacts& f) {
         f.modprobe_files = {FileText{"/etc/modprobe.d/secret.conf", std::nullopt,
                                      "Permission denied (os error 13)"}};
       },
       {{Effect::Note,
         "Cannot read /etc/modprobe.d/secret.conf: Permission denied (os error 13)"}}},
  });
}

TEST(MemSleepInUse, TheBracketedWord) {
  EXPECT_EQ(mem_sleep_in_use("s2idle [deep]"), "deep");
  EXPECT_EQ(mem_sleep_in_use("[s2idle] deep"), "s2idle");
  EXPECT_EQ(mem_sleep_in_use("s2idle deep"), std::nullopt);
}

TEST(SizeText, MebibytesBelowAGibibyteThenOneDecimalRoundedDown) {
  EXPECT_EQ(size_text(0), "0 MiB");
  EXPECT_EQ(size_text(512ULL << 20), "512 MiB");
  EXPECT_EQ(size_text(1ULL << 30), "1.0 GiB");
  // One byte short of 2 GiB. Rounding to the nearest would say 2.0 GiB; rounding down does not
  // claim more space than there is.
  EXPECT_EQ(size_text((2ULL << 30) - 1), "1.9 GiB");
}

TEST(DoctorReport, GpuLineNamesTheDriverBuild) {
  struct Case {
    const char* name;
    std::function<void(DoctorFacts&)> change;
    const char* line;
  };
  const Case cases[] = {
      {"open modules", [](DoctorFacts&) {},
       "NVIDIA GPU 0000:02:00.0 (10de:2191), driver 570.133.07, open kernel modules"},
      {"proprietary modules",
       [](DoctorFacts& f) {
         // Here the version comes straight after "Kernel Module", but in the open modules' line
         // after "for x86_64", so it cannot be taken from a fixed place.
         f.driver_version_line =
             "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.183.01  Sun May 12";
       },
       "NVIDIA GPU 0000:02:00.0 (10de:2191), driver 535.183.01, proprietary kernel modules"},
      {"no driver",
       [](DoctorFacts& f) {
         f.driver = "";
         f.driver_version_line.reset();
       },
       "NVIDIA GPU 0000:02:00.0 (10de:2191), NVIDIA driver not loaded"},
      {"nouveau",
       [](DoctorFacts& f) {
         f.driver = "nouveau";
         f.driver_version_line.reset();
       },
       "NVIDIA GPU 0000:02:00.0 (10de:2191), driver nouveau (not NVIDIA's)"},
      {"behind bbswitch alone",
       [](DoctorFacts& f) {
         // device_id is still set, yet the line shows neither address nor id; and driver is still
         // "nvidia", but without a version line it is told as not loaded.
         f.address.clear();
         f.bbswitch = "OFF";
         f.driver_version_line.reset();
       },
       "NVIDIA GPU, bbswitch OFF, NVIDIA driver not loaded"},
  };
  for (const Case& c : cases) {
    DoctorFacts facts = healthy();
    c.change(facts);
    EXPECT_EQ(gpu_line(facts), c.line) << c.name;
  }
}

TEST(DoctorReport, ExitStatusAndTheAllWellLine) {
  // Unlike the tables, this test changes one set of facts step by step, so the last report is made
  // from facts that still hold the unfinished status.
  DoctorFacts facts = healthy();
  Report report = doctor_report(facts);
  EXPECT_EQ(report.exit_status, 0);
  EXPECT_NE(report.text.find(kAllWell), std::string::npos);

  // A note is said, but neither fails nor claims all is well.
  facts.d3_status = "?";
  report = doctor_report(facts);
  EXPECT_EQ(report.exit_status, 0);
  EXPECT_EQ(report.text.find(kAllWell), std::string::npos);
  EXPECT_NE(report.text.find("not finished starting"), std::string::npos);

  // healthy() has EnableS0ixPowerManagement: 0, so s2idle is a Sleep finding, and this one is
  // enough to raise the exit status to 1.
  facts.mem_sleep = "[s2idle]";
  report = doctor_report(facts);
  EXPECT_EQ(report.exit_status, 1);
  // \x1b[1;33m is the terminal code for bold yellow and \x1b[0m ends it, so just "Warning:" is
  // coloured.
  EXPECT_NE(report.text.find("\x1b[1;33mWarning:\x1b[0m The system suspends to s2idle"),
            std::string::npos);
  // The newline and four spaces pin the indent; "Fix:" is padded so that its text starts in the
  // same column as that of "Costs:".
  EXPECT_NE(report.text.find("\n    Costs: the GPU stays powered"), std::string::npos);
  EXPECT_NE(report.text.find("\n    Fix:   add the line"), std::string::npos);
}
