// The optimus-manager client: read and change the GPU mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct ShellOutput;

enum class GpuMode { Intel, Nvidia, Hybrid };

std::string_view to_text(GpuMode mode);  // "intel", "nvidia", "hybrid"

// Nvidia when the text contains "nvidia" anywhere, Intel otherwise.
GpuMode parse_gpu_mode(std::string_view text);

// A mode as kelpo writes it: the client's "integrated" is "intel"; every
// other word stands as the client wrote it, through visible_text.
std::string mode_word(std::string_view client_word);

// Which client answered, told by the form of its mode line. The one of
// around 2020 ("Current GPU mode :") switches the session at once; today's
// ("Current mode:") only queues a switch for the next login.
enum class OptimusClient { Unknown, Legacy, Current };

// What the client said of a mode.
struct ModeReading {
  // The mode as kelpo writes it; nothing when the answer does not tell.
  std::optional<std::string> mode;
  // The mode a switch waits to take at the next login, if one does.
  std::optional<std::string> pending;
  // The startup mode came from a "Startup mode:" line, as today's client
  // answers: its value is a copy of the configuration file, taken when the
  // daemon last started.
  bool from_config_copy = false;
  // Why the answer does not tell, when it does not (see client_failure_line).
  std::string failure;
  // The mode came from a mode line, not from "nvidia" looked for anywhere.
  bool stated = false;
  // Set by parse_mode_answer alone; Unknown without a mode line.
  OptimusClient client = OptimusClient::Unknown;
};

// The answers of --print-mode and --print-startup. Clients print state lines
// (a pending switch, an error naming a card) beside the mode line, so the
// mode line alone decides when there is one. Without one, a client that
// failed does not tell; one that exited with 0 is read by parse_gpu_mode, as
// old clients answered.
ModeReading parse_mode_answer(const ShellOutput& answer);
ModeReading parse_startup_answer(const ShellOutput& answer);

// The `startup_mode` of the [optimus] section of optimus-manager's
// configuration file, read as Python's configparser reads it: "=" or ":"
// with spaces around ignored, keys in any case, "#" and ";" lines comments.
std::optional<std::string> parse_startup_setting(std::string_view conf);

ModeReading query_optimus_mode();
// The mode the next boot uses: a kernel parameter the client reports, else
// the configuration file (today's client answers from a stale copy of it),
// else the client's answer.
ModeReading query_startup_mode();

// The line that tells why the client failed: it prints its reason on stdout,
// before a "Log at" line and among noise of the programs it runs on stderr.
// The last line of stdout that is not blank and not a "Log at" line, else
// the last of stderr, else "exit status N"; through visible_text.
std::string client_failure_line(const ShellOutput& output);

// What a switch to `wanted` would do, from the client's answer: nothing when
// optimus-manager is in that mode with no other switch waiting (AlreadyIn),
// or when a switch to it waits for the next login already (AlreadyPending).
// A mode the answer does not state in a mode line decides nothing.
enum class SwitchNeed { Switch, AlreadyIn, AlreadyPending };
SwitchNeed switch_need(const ModeReading& now, GpuMode wanted);

// When a switch to `mode` would change nothing by the client's answer `now`,
// says so in one information line and returns true.
bool nothing_to_switch(const ModeReading& now, GpuMode mode);

// Stops bumblebeed and starts optimus-manager if it is not running, saying
// so before the start, then asks for the switch; says so when the client's
// mode shows it waiting for the next login. Returns false, after saying
// why, when a step failed, the client cannot switch after its start, or the
// client refused.
bool switch_optimus_mode(GpuMode mode);
// Sets the mode for the next start; optimus-manager ends as it was found.
// Returns false, after saying why, when a step failed or the client refused.
bool set_startup_mode(GpuMode mode);
