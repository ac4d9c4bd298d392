// modprobe and udev both sort their configuration files by name across all
// their directories, so a file's directory decides only which of two
// same-named files counts, never when it is read.
#include "doctor/config_files.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "text/split.h"
#include "text/white_space.h"

namespace {

// The size check comes first because the three-iterator std::equal reads as many characters of b
// as a has. The casts matter too: std::tolower is undefined for a negative char, which a non-ASCII
// byte can be.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// INDEX counts from 0 and the text from 1, so index 2 of a file is reported as "path:3".
std::string where(const std::string& path, size_t index) {
  return path + ":" + std::to_string(index + 1);
}

// Takes off one pair of quotes, and only when both ends carry the same one; "'a" and a lone quote
// come back unchanged. The result is a view into the caller's text, so it must be copied before
// that text goes away.
std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// The words of a line, split at blanks.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    // After trailing blanks nothing is left to take, so at equals start and no empty word is
    // added.
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

}  // namespace

std::vector<std::string> config_file_order(const std::vector<DirectoryListing>& directories,
                                           std::string_view suffix) {
  // The map does both jobs: it sorts by bare file name, and it has one slot for each name.
  std::map<std::string, std::string> by_name;
  for (const auto& [directory, names] : directories) {
    for (const std::string& name : names) {
      if (!name.ends_with(suffix)) continue;
      // try_emplace leaves an existing entry alone, so the first directory listed wins. With
      // a.conf in /etc/modprobe.d and then in /usr/lib/modprobe.d, the /etc path stays. The caller
      // must therefore list directories from highest precedence to lowest.
      by_name.try_emplace(name, std::string(directory).append("/").append(name));
    }
  }
  std::vector<std::string> paths;
  paths.reserve(by_name.size());
  for (auto& [name, path] : by_name) paths.push_back(std::move(path));
  return paths;
}

std::vector<Setting> module_option_settings(const std::vector<FileText>& files,
                                            const std::optional<std::string>& command_line,
                                            std::string_view module, std::string_view option) {
  std::vector<Setting> settings;
  // The character after the prefix must be "=", so an option whose name merely begins with the one
  // sought is not taken. "NAME=" with nothing after it is kept, with an empty value.
  const auto take = [&](std::string_view word, std::string_view prefix, const std::string& at) {
    if (!word.starts_with(prefix) || word.size() <= prefix.size() || word[prefix.size()] != '=')
      return;
    settings.push_back(Setting{at, std::string(unquoted(word.substr(prefix.size() + 1)))});
  };
  for (const FileText& file : files) {
    if (!file.text) continue;
    const std::vector<std::string_view> lines = split(*file.text, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::vector<std::string_view> words = words_of(lines[i]);
      // A comment line drops out here, since its first word is not exactly "options".
      if (words.size() < 3 || words[0] != "options" || words[1] != module) continue;
      for (size_t w = 2; w < words.size(); ++w) take(words[w], option, where(file.path, i));
    }
  }
  if (command_line) {
    // On the command line the module is part of the word itself, as in nvidia.NAME=VALUE. These
    // settings are added after those of the files, so the last element is the one in force.
    const std::string prefix = std::string(module) + "." + std::string(option);
    // words_of splits only at spaces and tabs, so without the trim a newline at the end would stay
    // in the last word's value.
    for (const std::string_view word : words_of(trim_white_space(*command_line)))
      take(word, prefix, std::string(kCommandLineWhere));
  }
  return settings;
}

std::optional<unsigned long> option_number(std::string_view value) {
  int base = 10;
  if (value.starts_with("0x") || value.starts_with("0X")) {
    base = 16;
    value.remove_prefix(2);
  }
  // At most 8 digits, so the sum below cannot overflow: the largest results are 99999999 and
  // 0xffffffff. A bare "0x" is empty by now and gives nothing.
  if (value.empty() || value.size() > 8) return std::nullopt;
  unsigned long number = 0;
  for (const char c : value) {
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : (base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                                 ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                 : -1);
    if (digit < 0) return std::nullopt;
    // Shifts the digits so far by one place and adds the new one: "0x1f" goes 1, then 1 * 16 + 15
    // = 31.
    number = number * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
  }
  return number;
}

std::optional<std::string> driver_param(std::string_view params, std::string_view name) {
  for (const std::string_view line : split(params, '\n')) {
    // Only the first colon separates, so a value may contain colons. The first line with the name
    // is the one returned.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim_white_space(line.substr(0, colon)) != name)
      continue;
    return std::string(unquoted(trim_white_space(line.substr(colon + 1))));
  }
  return std::nullopt;
}

namespace {

// A rule line (trimmed) that sets power/control to on for an NVIDIA
// function when it is added or bound. NVIDIA's own example sets "on" at
// unbind, which is harmless.
bool sets_control_on(std::string_view line) {
  if (line.starts_with('#')) return false;
  if (line.find("ATTR{vendor}==\"0x10de\"") == std::string_view::npos) return false;
  // In udev rules "==" compares and "=" assigns: the vendor above has to be matched, while
  // power/control has to be written.
  if (line.find("ATTR{power/control}=\"on\"") == std::string_view::npos) return false;
  const size_t action = line.find("ACTION==\"");
  // A rule with no ACTION match applies to add and bind events as well, so it counts.
  if (action == std::string_view::npos) return true;
  // 9 is the length of ACTION==" with its opening quote; the value then runs to the next quote.
  const std::string_view rest = line.substr(action + 9);
  const std::string_view value = rest.substr(0, rest.find('"'));
  // Whole alternatives are compared, because a search for "bind" would also hit "unbind".
  // "add|change" counts, "unbind" alone does not.
  return std::ranges::any_of(split(value, '|'), [](std::string_view alternative) {
    return alternative == "add" || alternative == "bind";
  });
}

}  // namespace

std::vector<std::string> udev_control_on_lines(const std::vector<FileText>& rules) {
  std::vector<std::string> found;
  for (const FileText& file : rules) {
    if (!file.text) continue;
    const std::vector<std::string_view> lines = split(*file.text, '\n');
    for (size_t i = 0; i < lines.size(); ++i)
      if (sets_control_on(trim_white_space(lines[i]))) found.push_back(where(file.path, i));
  }
  return found;
}

std::vector<Setting> variable_settings(const FileText& file,
                                       std::span<const std::string_view> names) {
  std::vector<Setting> settings;
  if (!file.text) return settings;
  const std::vector<std::string_view> lines = split(*file.text, '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trim_white_space(lines[i]);
    if (line.starts_with("export ")) line = trim_white_space(line.substr(7));
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // The name is not trimmed and must match exactly, so "#NAME=1" and "NAME =1" are both passed
    // over.
    const std::string_view name = line.substr(0, equals);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    std::string_view value = line.substr(equals + 1);
    // "X=1 # comment" and "X=1; export X" as shells write them.
    value = value.substr(0, value.find_first_of(" \t;"));
    // The value holds the whole NAME=VALUE, the same form as the entries of own_environment in
    // DoctorFacts.
    settings.push_back(
        Setting{where(file.path, i), std::string(name) + "=" + std::string(unquoted(value))});
  }
  return settings;
}

std::optional<Setting> ini_setting(const std::vector<FileText>& files, std::string_view section,
                                   std::string_view key) {
  std::optional<Setting> found;
  for (const FileText& file : files) {
    if (!file.text) continue;
    // Reset for each file, so a section left open at the end of one file does not claim the first
    // lines of the next.
    bool inside = false;
    const std::vector<std::string_view> lines = split(*file.text, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string_view line = trim_white_space(lines[i]);
      if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
      if (line.starts_with('[')) {
        // A header for another section, or one without its closing bracket, ends the current
        // section. Unlike keys, section names are compared with regard to case.
        inside = line.ends_with(']') && line.substr(1, line.size() - 2) == section;
        continue;
      }
      if (!inside) continue;
      // The first of the two characters separates, so "a=b:c" is key a with value "b:c".
      const size_t separator = line.find_first_of("=:");
      if (separator == std::string_view::npos) continue;
      if (!same_ignoring_case(trim_white_space(line.substr(0, separator)), key)) continue;
      // Overwrites any earlier match, so FILES must run from lowest precedence to highest, as
      // optimus_config does with the packaged file first. This is the reverse of the directory
      // order config_file_order expects.
      found =
          Setting{where(file.path, i), std::string(trim_white_space(line.substr(separator + 1)))};
    }
  }
  return found;
}
