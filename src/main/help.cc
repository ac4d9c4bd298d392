// One table of commands drives both the help and the usage lines.
#include "main/help.h"

#include <string>

#include "console/console.h"

namespace {

// Both printers read their rows from here. The views point at string literals, so a row owns
// nothing and stays valid for the whole run.
struct CommandRow {
  std::string_view word;
  std::string_view pattern;  // empty for commands without a value
  std::string_view description;
};

// Row order is the order of the help. print_help puts its blank line before "help", so rows that
// take a value belong above it and rows without one below.
constexpr CommandRow kCommands[] = {
    {"nvidia", "<on|off|auto>", "Turn on/off NVIDIA GPU"},
    {"run", "<cmd> [args..]", "Run command on the NVIDIA GPU"},
    {"switch", "<nvidia|intel|hybrid|auto>", "Switch GPU using optimus-manager"},
    {"startup", "<nvidia|intel>", "Set startup GPU for optimus"},
    {"default", "<optimus|bumblebee>", "Set default service started at boot"},
    {"use", "<optimus|bumblebee>", "Use the specified service for this session"},
    {"stop", "<optimus|bumblebee>", "Stop using the specified service"},
    {"watch", "[seconds]", "Watch the NVIDIA GPU and name what wakes it"},
    {"help", "", "Show this help"},
    {"status", "", "Show the current status (default)"},
    {"bar", "", "Show the NVIDIA GPU's power as a status-bar line"},
    {"doctor", "", "Name the settings that keep the NVIDIA GPU awake"},
};

// Columns count from 0 and include the two-space indent. The longest word has 7 letters and ends
// at 9, leaving one space before 10; the longest pattern has 26 characters and ends at 36, leaving
// two before 38.
constexpr size_t kPatternColumn = 10;
constexpr size_t kDescriptionColumn = 38;

const TextStyle kHeading{Colour::White, true};
const TextStyle kCommandStyle{Colour::Green, false};
const TextStyle kPatternStyle{Colour::Yellow, false};

// Spaces from `column` up to `target`, at least one.
std::string pad_to(size_t column, size_t target) {
  // The comparison comes first because size_t would wrap on a negative difference; an overlong
  // entry pushes its line right by one space instead.
  return std::string(column < target ? target - column : 1, ' ');
}

std::string command_line(const CommandRow& row) {
  std::string line = "  " + paint(row.word, kCommandStyle);
  // Widths come from the plain word and pattern, never from paint's result, whose additions would
  // spoil the alignment.
  size_t column = 2 + row.word.size();
  if (!row.pattern.empty()) {
    line += pad_to(column, kPatternColumn);
    line += paint(row.pattern, kPatternStyle);
    column = kPatternColumn + row.pattern.size();
  }
  line += pad_to(column, kDescriptionColumn);
  line += row.description;
  line += '\n';
  return line;
}

}  // namespace

void print_help(std::string_view invocation_name) {
  std::string text = paint("Usage:", kHeading);
  text += ' ';
  text += invocation_name;
  text += " [" + paint("command", kCommandStyle) + "] [" + paint("arg(s)", kPatternStyle) + "]\n";
  write_stdout(text);
  write_stdout(paint("Version:", kHeading) + " 2.1.0\n");
  write_stdout("\n");
  write_stdout(paint("Commands:", kHeading) + "\n");
  for (const CommandRow& row : kCommands) {
    if (row.word == "help") write_stdout("\n");
    write_stdout(command_line(row));
  }
}

void print_usage(std::string_view invocation_name, std::string_view command) {
  // The word must match a row exactly; an unknown command prints nothing.
  for (const CommandRow& row : kCommands) {
    if (row.word != command) continue;
    std::string line = paint("Usage:", kHeading);
    line += ' ';
    line += invocation_name;
    line += ' ';
    line += paint(row.word, kCommandStyle);
    line += ' ';
    line += paint(row.pattern, kPatternStyle);
    line += '\n';
    write_stdout(line);
    return;
  }
}
