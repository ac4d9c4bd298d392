// run_shell: posix_spawnp, two pipes drained together with poll.
#include "shell/shell.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/console.h"
#include "shell/program_path.h"
#include "shell/spawn.h"
#include "text/utf8.h"

// POSIX has the program declare it, even where a header already does.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

// Shapes a failure of the run itself like that of a command, status 126 with the reason as stderr,
// so callers need no second error path.
ShellOutput not_started(int error_number) {
  return ShellOutput{"", 126, describe_os_error(error_number)};
}

void close_pair(int pipe_fds[2]) {
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// Reads both pipes until both reach end-of-file, so that a child filling one
// pipe while the other is not read cannot stall. Returns 0 or an errno.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not POLLIN alone: a closed write end may show only as POLLHUP, and it
      // takes the read returning 0 to end the loop. With no event, read could block while the
      // other pipe fills.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno;
      }
      if (got == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      }
    }
  }
  return 0;
}

// The child's exit status, 1 when a signal ended it, or -errno.
int wait_for(pid_t pid) {
  int status = 0;
  // Negative results stay apart from exit statuses, which run from 0 to 255.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -errno;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

ShellOutput run_shell(std::string_view interpreter, std::string_view line) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies dup2 makes
  // at 1 and 2 lack the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return not_started(errno);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    close_pair(out_pipe);
    return not_started(error);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int error = posix_spawn_file_actions_init(&actions);
  if (!error) error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!error) error = posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (!error) error = posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  const bool attributes_ready = !error && (error = init_child_spawnattr(&attributes)) == 0;

  // A string_view need not end in a null byte, and argv wants writable pointers, hence the copies.
  std::string interpreter_name(interpreter);
  std::string command_line(line);
  char dash_c[] = "-c";
  char* argv[] = {interpreter_name.data(), dash_c, command_line.data(), nullptr};
  pid_t pid = -1;
  if (!error)
    error = posix_spawnp(&pid, interpreter_name.c_str(), &actions, &attributes, argv, environ);
  if (attributes_ready) posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go before drain: while one is open, its pipe never reaches
  // end-of-file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (error) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return not_started(error);
  }

  std::string out;
  std::string err;
  const int drain_error = drain(out_pipe[0], err_pipe[0], out, err);
  // Closed before the wait, so that after a drain error a child still writing gets SIGPIPE or
  // EPIPE instead of blocking on a full pipe. The child is reaped before either error is returned.
  close(out_pipe[0]);
  close(err_pipe[0]);
  const int status = wait_for(pid);
  if (drain_error) return not_started(drain_error);
  if (status < 0) return not_started(-status);
  return ShellOutput{decode_lossy_utf8(out), status, decode_lossy_utf8(err)};
}

std::string quote_word(std::string_view word) {
  std::string quoted = "'";
  for (const char c : word) {
    // Inside single quotes nothing can be escaped, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'. An empty word gives ''.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

bool find_on_path(std::string_view program) {
  return find_program(program, path_search_list()).error_number == 0;
}
