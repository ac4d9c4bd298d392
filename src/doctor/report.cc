// Styled as the tool's other messages: the prefixes of console.h, written
// into one text so that a table can compare the whole report.
#include "doctor/report.h"

#include <cctype>

#include "console/console.h"
#include "text/visible.h"

namespace {

// Turns the gathered facts into the printed report and its exit status. doctor_report puts
// gpu_line first, then passes each result of all_findings through finding_text, or prints a single
// line when there are none. gpu_line relies on parse_driver_build to pick the version and kind of
// modules out of the driver's own line.
const TextStyle kHeading{Colour::White, true};

std::string prefixed(std::string_view prefix, TextStyle style, std::string_view text) {
  return paint(prefix, style) + " " + std::string(text) + "\n";
}

// "570.133.07" passes; "x86_64" does not start with a digit and "570" has no dot. The cast matters
// because isdigit is undefined for negative char values.
bool is_version(std::string_view word) {
  return !word.empty() && std::isdigit(static_cast<unsigned char>(word.front())) &&
         word.find('.') != std::string_view::npos &&
         word.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::optional<DriverBuild> parse_driver_build(std::string_view line) {
  // "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  570.133.07  Release Build ..."
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    // At the last word find gives npos, which min turns into the line's end. After trailing spaces
    // the word is empty, is no version, and the loop stops.
    const size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view word = line.substr(at, end - at);
    if (is_version(word))
      return DriverBuild{std::string(word),
                         line.find("Open Kernel Module") != std::string_view::npos};
    at = end;
  }
  return std::nullopt;
}

std::string gpu_line(const DoctorFacts& facts) {
  std::string line = "NVIDIA GPU";
  if (!facts.address.empty()) line += " " + facts.address + " (" + facts.device_id + ")";
  if (facts.bbswitch) line += ", bbswitch " + visible_text(*facts.bbswitch);
  const std::optional<DriverBuild> build =
      facts.driver_version_line ? parse_driver_build(*facts.driver_version_line) : std::nullopt;
  // The order matters: a version line, even one that cannot be parsed, wins over the driver's
  // name. "Not loaded" is also what a device bound to "nvidia" gets when there is no version line.
  if (build) {
    line += ", driver " + build->version;
    line += build->open ? ", open kernel modules" : ", proprietary kernel modules";
  } else if (facts.driver_version_line) {
    line += ", driver of unknown version";
  } else if (!facts.driver.empty() && facts.driver != "nvidia") {
    line += ", driver " + visible_text(facts.driver) + " (not NVIDIA's)";
  } else {
    line += ", NVIDIA driver not loaded";
  }
  return line;
}

std::string finding_text(const Finding& finding) {
  std::string text = finding.effect == Effect::Note
                         ? prefixed("==>", {Colour::Cyan, true}, finding.what)
                         : prefixed("Warning:", {Colour::Yellow, true}, finding.what);
  text += "    Costs: " + finding.costs + "\n";
  text += "    Fix:   " + finding.fix + "\n";
  return text;
}

Report doctor_report(const DoctorFacts& facts) {
  Report report;
  report.text = paint(gpu_line(facts), kHeading) + "\n";
  const std::vector<Finding> findings = all_findings(facts);
  for (const Finding& finding : findings) {
    report.text += finding_text(finding);
    if (finding.effect != Effect::Note) report.exit_status = 1;
  }
  // Notes alone leave the status at 0 but still suppress this line.
  if (findings.empty()) report.text += prefixed("==>", {Colour::Green, true}, kAllWell);
  return report;
}
