// Reading goes through cat like every other query; writing replaces the
// file whole, so that a failed write never costs the stored setting.
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include "config/replace_file.h"
#include "console/console.h"
#include "shell/privileged.h"
#include "shell/shell.h"
#include "text/split.h"
#include "text/white_space.h"

namespace {

// The messages in this file spell the path out again, so a new path has to be changed there too.
const char kPath[] = "/etc/default/kelpo";

// The views point at string literals and so outlive the call. With no default label a compiler can
// warn when a new ReplaceStep has no case; the last return serves a value outside the enumeration.
std::string_view failed_step(ReplaceStep step) {
  switch (step) {
    case ReplaceStep::Open: return "cannot open /etc/default/kelpo";
    case ReplaceStep::Write: return "cannot write /etc/default/kelpo";
    case ReplaceStep::Owner: return "cannot set the owner of /etc/default/kelpo";
    case ReplaceStep::Mode: return "cannot set the mode of /etc/default/kelpo";
    case ReplaceStep::Sync: return "cannot sync /etc/default/kelpo";
    case ReplaceStep::Rename: return "cannot replace /etc/default/kelpo";
    case ReplaceStep::SyncDirectory: return "cannot sync the directory of /etc/default/kelpo";
  }
  return "cannot write /etc/default/kelpo";
}

}  // namespace

std::optional<std::string> parse_default_setting(std::string_view text) {
  for (const std::string_view line : split(text, '\n')) {
    const std::vector<std::string_view> fields = split(line, '=');
    // The size test comes first because a line without "=" has no fields[1]. `default = a = b`
    // gives "a".
    if (fields.size() >= 2 && trim_white_space(fields[0]) == "default")
      return std::string(trim_white_space(fields[1]));
  }
  return std::nullopt;
}

std::optional<std::string> stored_default_service() {
  const ShellOutput shown = run_shell("bash", std::string("cat ") + kPath);
  // Stricter than read_default_service, which parses what cat printed whatever its exit status.
  if (shown.exit_status != 0) return std::nullopt;
  return parse_default_setting(shown.stdout);
}

DefaultService read_default_service(std::string_view invocation_name, bool services_installed) {
  const ShellOutput shown = run_shell("bash", std::string("cat ") + kPath);
  if (auto value = parse_default_setting(shown.stdout)) return DefaultService{*value};

  // A file that is there but that cat cannot read is kept: recreating it
  // would throw away the user's setting.
  struct stat info {};
  // stat needs no read permission on the file itself, so it tells an unreadable file from a
  // missing one. A readable file without a setting has exit status 0 and goes on to be recreated.
  if (shown.exit_status != 0 && stat(kPath, &info) == 0) {
    print_warning("Cannot read /etc/default/kelpo, using optimus for now");
    return DefaultService{"optimus"};
  }

  // A setting for services that are not there would only cost a password.
  if (!services_installed) return DefaultService{"none"};

  print_warning("Not found /etc/default/kelpo or default is not present on it");
  print_info("Creating default config");
  // A harmless command tries for root rights first, so that a refusal can be told apart from a
  // creation that fails later.
  const PrivilegedOutput rights = run_privileged("true");
  if (rights.refused) {
    print_error("Cannot create /etc/default/kelpo: " + failure_line(rights.output));
    return DefaultService{"optimus", true, true};
  }
  // The name becomes part of a bash command line, hence the quoting.
  const ShellOutput created = run_shell("bash", quote_word(invocation_name) + " default optimus");
  if (created.exit_status != 0) {
    print_error("Cannot create /etc/default/kelpo: " + failure_line(created));
    return DefaultService{"optimus", true, false};
  }
  return DefaultService{"optimus"};
}

void write_default_service(std::string_view value) {
  if (getuid() != 0) {
    print_error("This can be only run as root!");
    return;
  }
  // For "optimus" the file holds `default = optimus` with no line feed. A value with "=" or a line
  // feed in it would not be read back whole by parse_default_setting.
  std::string text = "default = ";
  text += value;
  // stop_with_os_error does not return, so with root rights a normal return means that the file
  // was replaced and flushed.
  if (const std::optional<ReplaceFailure> failure = replace_file(kPath, text))
    stop_with_os_error(failed_step(failure->step), failure->error_number);
}
