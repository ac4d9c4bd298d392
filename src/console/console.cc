// SGR styling and the four message kinds.
#include "console/console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// SGR foreground colours run from 30 for black to 37 for white, so Colour must keep its order: Red
// is 1 and gives 31.
int sgr_parameter(Colour colour) { return 30 + static_cast<int>(colour); }

// Only the prefix is styled. The line is built whole so that it can go out in one write.
std::string message_line(std::string_view prefix, TextStyle style, std::string_view text) {
  std::string line = paint(prefix, style);
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

void print_message(std::string_view prefix, TextStyle style, std::string_view text) {
  write_stdout(message_line(prefix, style, text));
}

}  // namespace

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // An interrupted write has taken no bytes, so the same ones are tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take fewer bytes than it was given; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

std::string paint(std::string_view text, TextStyle style) {
  if (!style.colour && !style.bold) return std::string(text);
  std::string styled = "\x1b[";
  // Bold cyan gives "1;36", bold alone "1" and plain green "32"; the semicolon is there only when
  // a colour follows.
  if (style.bold) styled += style.colour ? "1;" : "1";
  if (style.colour) styled += std::to_string(sgr_parameter(*style.colour));
  styled += 'm';
  styled += text;
  styled += "\x1b[0m";
  return styled;
}

// Output is unbuffered: each message is one write, so it is on the terminal
// before the next outside program (sudo's prompt, the user's program) runs.
void write_stdout(std::string_view bytes) {
  if (const int error = write_fully(STDOUT_FILENO, bytes)) throw OutputLost{error};
}

void drop_stdout() {
  // Single-threaded: no child can be started between the open and the close.
  const int null = open("/dev/null", O_WRONLY);
  // If standard output was closed, open may hand out its number, and closing that descriptor would
  // undo the work.
  if (null < 0 || null == STDOUT_FILENO) return;
  dup2(null, STDOUT_FILENO);
  close(null);
}

void stop_for_lost_output(int error_number) {
  stop_with_os_error("error writing to standard output", error_number);
}

void write_stderr(std::string_view bytes) { (void)write_fully(STDERR_FILENO, bytes); }

std::string info_line(std::string_view text) {
  return message_line("==>", {Colour::Cyan, true}, text);
}

std::string warning_line(std::string_view text) {
  return message_line("Warning:", {Colour::Yellow, true}, text);
}

// Errors go to standard output like the other messages, so this too can throw OutputLost.
void print_error(std::string_view text) { print_message("Error:", {Colour::Red, true}, text); }

void print_info(std::string_view text) { write_stdout(info_line(text)); }

void print_warning(std::string_view text) { write_stdout(warning_line(text)); }

void print_privilege_notice() {
  print_message("==>", {Colour::Green, false}, "Privilege scalation needed");
}

std::string describe_os_error(int error_number) {
  // The text is copied at once, since a later strerror call may overwrite its buffer. Error 2
  // reads "No such file or directory (os error 2)" in the C locale.
  return std::string(strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

void stop_with_os_error(std::string_view what, int error_number) {
  std::string diagnostic = "kelpo: ";
  diagnostic += what;
  diagnostic += ": ";
  diagnostic += describe_os_error(error_number);
  diagnostic += '\n';
  write_fully(STDERR_FILENO, diagnostic);
  // _exit runs no destructors or atexit handlers and flushes no stdio buffers, so the diagnostic
  // is written straight to the descriptor first.
  _exit(101);
}
