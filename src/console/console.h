// Styled messages on standard output: the only way the tool talks to its user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class Colour { Black, Red, Green, Yellow, Blue, Purple, Cyan, White };

struct TextStyle {
  std::optional<Colour> colour;
  bool bold = false;
};

// The text between the style's opening SGR sequence and the reset sequence.
// A plain style gives the text alone.
std::string paint(std::string_view text, TextStyle style);

// What a failed write to standard output throws (a pipe whose reader has
// left, a terminal that hung up): the entry ends the program with status 101
// and the diagnostic, as it would have at once; `run` first puts the machine
// back, for a message that cannot be shown is no reason to leave it changed.
struct OutputLost {
  int error_number = 0;
};

// Writes bytes to standard output at once; throws OutputLost when it fails.
void write_stdout(std::string_view bytes);

// Standard output on /dev/null from now on, so that no later message fails;
// for a run that goes on putting the machine back after its output is lost.
void drop_stdout();

// The end of a program whose standard output was lost: the diagnostic
// "kelpo: error writing to standard output: ..." on standard error, and 101.
[[noreturn]] void stop_for_lost_output(int error_number);

// Passes bytes on to standard error, as another program wrote them there.
// A failure there has nowhere left to be told, so it is not.
void write_stderr(std::string_view bytes);

// The lines print_info and print_warning write, with their line end, for
// a caller that writes them itself.
std::string info_line(std::string_view text);
std::string warning_line(std::string_view text);

void print_error(std::string_view text);
void print_info(std::string_view text);
void print_warning(std::string_view text);
// The green marker that says sudo may ask for a password next.
void print_privilege_notice();

// Writes all bytes to the descriptor, continuing partial and interrupted
// writes. Returns 0 or the errno of the write that failed.
int write_fully(int fd, std::string_view bytes);

// Ends the program with status 101 after a diagnostic on standard error:
// "kelpo: WHAT: strerror (os error N)".
[[noreturn]] void stop_with_os_error(std::string_view what, int error_number);

// The error's text in the form "strerror (os error N)".
std::string describe_os_error(int error_number);
