// The pieces of the status report that are decided from text at hand: the
// mode line's next-login part, and whether a service's unit is installed.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "main/status.h"
#include "scratch_dir.h"
#include "services/unit_files.h"

// A pending switch to the mode the machine is already in changes nothing at
// the next login, so it is not shown.
TEST(PresentModeText, PendingShownOnlyWhenItDiffers) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<std::string> pending;
    const char* text;
  };
  const Case cases[] = {
      {"hybrid", std::nullopt, "hybrid"},  {"hybrid", "intel", "hybrid (intel at next login)"},
      {"hybrid", "hybrid", "hybrid"},      {"intel", "nvidia", "intel (nvidia at next login)"},
      {std::nullopt, "nvidia", "unknown"},
  };
  for (const Case& c : cases) {
    ModeReading reading;
    reading.mode = c.mode;
    reading.pending = c.pending;
    EXPECT_EQ(present_mode_text(reading), c.text)
        << c.mode.value_or("-") << " " << c.pending.value_or("-");
  }
}

TEST(UnitFileInstalled, AnyUnitDirectoryCountsAndOnlyTheServiceFile) {
  const ScratchDir scratch;
  const std::string etc = scratch.path() + "/etc";
  const std::string lib = scratch.path() + "/lib";
  std::filesystem::create_directories(etc);
  std::filesystem::create_directories(lib);
  const std::string missing = scratch.path() + "/missing";
  const std::array<std::string_view, 3> directories = {etc, missing, lib};

  EXPECT_FALSE(any_gpu_service_installed(directories));
  // Names that are not the unit's own service file do not count.
  std::ofstream(lib + "/bumblebeed.socket") << "";
  std::ofstream(lib + "/optimus-manager.service.d") << "";
  std::filesystem::create_symlink(lib + "/gone", etc + "/bumblebeed.service");
  EXPECT_FALSE(any_gpu_service_installed(directories));

  // A unit in the last directory, and a masked one (a link to /dev/null).
  std::ofstream(lib + "/optimus-manager.service") << "[Unit]\n";
  EXPECT_TRUE(unit_file_installed("optimus-manager", directories));
  EXPECT_FALSE(unit_file_installed("bumblebeed", directories));
  std::filesystem::remove(etc + "/bumblebeed.service");
  std::filesystem::create_symlink("/dev/null", etc + "/bumblebeed.service");
  EXPECT_TRUE(unit_file_installed("bumblebeed", directories));
  EXPECT_TRUE(any_gpu_service_installed(directories));
}
