// Where a setting is written: modprobe's and udev's file order, module
// options, udev assignments, shell variables and INI keys, each with its
// file and line.
#include <gtest/gtest.h>

#include "doctor/config_files.h"

namespace {

FileText file(std::string path, std::string text) {
  return FileText{std::move(path), std::move(text), {}};
}

}  // namespace

TEST(ConfigFileOrder, ByNameAcrossDirectoriesTheFirstDirectoryHidingTheSameName) {
  // Listed by priority, /etc first. The nvidia.conf there hides the one in /usr/lib, while
  // notes.txt and nvidia.conf.bak drop out for not ending in ".conf".
  const std::vector<DirectoryListing> directories = {
      {"/etc/modprobe.d", {"nvidia.conf", "zz.conf", "notes.txt"}},
      {"/run/modprobe.d", {"aa.conf"}},
      {"/usr/lib/modprobe.d", {"nvidia.conf", "bb.conf", "nvidia.conf.bak"}},
  };
  // Sorted by file name alone, whichever directory a file is in: aa, bb, nvidia, zz.
  const std::vector<std::string> expected = {
      "/run/modprobe.d/aa.conf", "/usr/lib/modprobe.d/bb.conf", "/etc/modprobe.d/nvidia.conf",
      "/etc/modprobe.d/zz.conf"};
  EXPECT_EQ(config_file_order(directories, ".conf"), expected);
}

TEST(ModuleOptionSettings, EveryLineInOrderThenTheKernelCommandLine) {
  struct Case {
    const char* name;
    std::vector<FileText> files;
    std::optional<std::string> command_line;
    // Each Setting holds the place, path:line for a file, and the value as text: "0x00" stays
    // "0x00" here, and turning such text into a number is left to option_number.
    std::vector<Setting> expected;
  };
  // The second row has three near misses: the module nvidia_drm, a line behind #, and an option
  // whose name merely begins with the asked one. The third has tabs and repeated spaces between
  // words and a quoted value, which must come back as a bare 0; on the command line the module is
  // a prefix, nvidia., and the place is kCommandLineWhere.
  const Case cases[] = {
      {"one file, the option among others on line 3",
       {file("/etc/modprobe.d/nvidia.conf",
             "# power\nblacklist nouveau\noptions nvidia NVreg_UsePageAttributeTable=1 "
             "NVreg_DynamicPowerManagement=0x00\n")},
       std::nullopt,
       {{"/etc/modprobe.d/nvidia.conf:3", "0x00"}}},
      {"another module's option and a commented line do not count",
       {file("/etc/modprobe.d/a.conf",
             "options nvidia_drm NVreg_DynamicPowerManagement=0\n#options nvidia "
             "NVreg_DynamicPowerManagement=0\noptions nvidia "
             "NVreg_DynamicPowerManagementVideoMemoryThreshold=0\n")},
       std::nullopt,
       {}},
      {"two files and the command line, in that order",
       {file("/usr/lib/modprobe.d/a.conf", "options nvidia NVreg_DynamicPowerManagement=2\n"),
        file("/etc/modprobe.d/b.conf", "\toptions\tnvidia   NVreg_DynamicPowerManagement=\"0\"\n")},
       "BOOT_IMAGE=/vmlinuz root=/dev/sda1 nvidia.NVreg_DynamicPowerManagement=0x02 quiet\n",
       {{"/usr/lib/modprobe.d/a.conf:1", "2"},
        {"/etc/modprobe.d/b.conf:1", "0"},
        {std::string(kCommandLineWhere), "0x02"}}},
      {"an unreadable file gives nothing",
       {FileText{"/etc/modprobe.d/secret.conf", std::nullopt, "Permission denied (os error 13)"}},
       "quiet",
       {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        module_option_settings(c.files, c.command_line, "nvidia", "NVreg_DynamicPowerManagement"),
        c.expected)
        << c.name;
}

TEST(OptionNumber, DecimalAndHexOnly) {
  struct Case {
    const char* text;
    std::optional<unsigned long> number;
  };
  // 0X1f is 1 * 16 + 15 = 31. A text must be a number to its last character: "0x" has no digits
  // after the prefix and "0x0g" ends in a letter that is no hex digit, so both give nothing. So
  // does "-1", which strtoul would accept and wrap round to a huge value.
  const Case cases[] = {{"0", 0},
                        {"0x00", 0},
                        {"0x02", 2},
                        {"3", 3},
                        {"0X1f", 31},
                        {"", std::nullopt},
                        {"0x", std::nullopt},
                        {"two", std::nullopt},
                        {"-1", std::nullopt},
                        {"0x0g", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(option_number(c.text), c.number) << c.text;
}

TEST(DriverParam, ByNameWithoutQuotes) {
  const std::string params =
      "ResmanDebugLevel: 4294967295\nDynamicPowerManagement: 3\nTemporaryFilePath: \"/var/tmp\"\n"
      "PreserveVideoMemoryAllocations: 1\n";
  EXPECT_EQ(driver_param(params, "DynamicPowerManagement"), "3");
  EXPECT_EQ(driver_param(params, "TemporaryFilePath"), "/var/tmp");
  EXPECT_EQ(driver_param(params, "PreserveVideoMemoryAllocations"), "1");
  // A parameter that is not listed gives nullopt, which a caller can tell from one listed as 0.
  EXPECT_EQ(driver_param(params, "UseKernelSuspendNotifiers"), std::nullopt);
  // A longer name that starts with the asked one is another parameter.
  EXPECT_EQ(
      driver_param("DynamicPowerManagementVideoMemoryThreshold: 200\n", "DynamicPowerManagement"),
      std::nullopt);
}

TEST(UdevControlOnLines, NvidiaOnAtAddOrBindOnly) {
  const std::vector<FileText> rules = {
      file("/usr/lib/udev/rules.d/80-nvidia-pm.rules",
           "# NVIDIA's example\n"
           "ACTION==\"bind\", SUBSYSTEM==\"pci\", ATTR{vendor}==\"0x10de\", "
           "ATTR{class}==\"0x030000\", "
           "TEST==\"power/control\", ATTR{power/control}=\"auto\"\n"
           "ACTION==\"unbind\", SUBSYSTEM==\"pci\", ATTR{vendor}==\"0x10de\", "
           "ATTR{class}==\"0x030000\", "
           "TEST==\"power/control\", ATTR{power/control}=\"on\"\n"),
      file("/etc/udev/rules.d/90-on.rules",
           "ACTION==\"add|bind\", SUBSYSTEM==\"pci\", ATTR{vendor}==\"0x10de\", "
           "ATTR{class}==\"0x040300\", "
           "ATTR{power/control}=\"on\"\n"
           "# ACTION==\"add\", ATTR{vendor}==\"0x10de\", ATTR{power/control}=\"on\"\n"
           "ACTION==\"add\", ATTR{vendor}==\"0x8086\", ATTR{power/control}=\"on\"\n"
           "ATTR{vendor}==\"0x10de\", ATTR{power/control}=\"on\"\n"),
  };
  const std::vector<std::string> expected = {"/etc/udev/rules.d/90-on.rules:1",
                                             "/etc/udev/rules.d/90-on.rules:4"};
  EXPECT_EQ(udev_control_on_lines(rules), expected);
}

TEST(VariableSettings, ShellAndEnvironmentDForms) {
  const FileText profile =
      file("/etc/profile.d/optimus-manager.sh",
           "# By default use the dGPU on Wayland for everything\n"
           "if [ \"$XDG_SESSION_TYPE\" = wayland ]; then\n"
           "  export __NV_PRIME_RENDER_OFFLOAD=1\n"
           "  export __GLX_VENDOR_LIBRARY_NAME=\"nvidia\"\n"
           "  __VK_LAYER_NV_optimus=NVIDIA_only; export __VK_LAYER_NV_optimus\n"
           "fi\n"
           "export OTHER=1\n");
  const std::vector<std::string_view> names = {
      "__NV_PRIME_RENDER_OFFLOAD", "__GLX_VENDOR_LIBRARY_NAME", "__VK_LAYER_NV_optimus"};
  const std::vector<Setting> expected = {
      {"/etc/profile.d/optimus-manager.sh:3", "__NV_PRIME_RENDER_OFFLOAD=1"},
      {"/etc/profile.d/optimus-manager.sh:4", "__GLX_VENDOR_LIBRARY_NAME=nvidia"},
      {"/etc/profile.d/optimus-manager.sh:5", "__VK_LAYER_NV_optimus=NVIDIA_only"}};
  EXPECT_EQ(variable_settings(profile, names), expected);
  // A value of 0 is still returned, without its quotes. Whether it turns anything on is for the
  // doctor's checks to judge.
  EXPECT_EQ(variable_settings(file("/etc/environment", "__NV_PRIME_RENDER_OFFLOAD='0'\n"), names),
            (std::vector<Setting>{{"/etc/environment:1", "__NV_PRIME_RENDER_OFFLOAD=0"}}));
}

TEST(IniSetting, LastFileAndLastLineWinWithinTheSection) {
  // A later file wins over an earlier one, so the one in /etc stands last.
  const std::vector<FileText> files = {
      file("/usr/share/optimus-manager.conf", "[nvidia]\ndynamic_power_management=fine\n"),
      file("/etc/optimus-manager/optimus-manager.conf",
           "[optimus]\ndynamic_power_management=coarse\n[nvidia]\n; comment\n"
           "Dynamic_Power_Management = no\n[amd]\ndynamic_power_management=fine\n"),
  };
  EXPECT_EQ(ini_setting(files, "nvidia", "dynamic_power_management"),
            (Setting{"/etc/optimus-manager/optimus-manager.conf:5", "no"}));
  EXPECT_EQ(ini_setting({files[0]}, "nvidia", "dynamic_power_management"),
            (Setting{"/usr/share/optimus-manager.conf:2", "fine"}));
  EXPECT_EQ(ini_setting(files, "intel", "dynamic_power_management"), std::nullopt);
}
