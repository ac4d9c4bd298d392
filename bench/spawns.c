// The floor for kelpo's own instruction count: the same `bash -c` lines in
// the same order, each child with stdin on /dev/null, both streams captured
// through poll and the same signal set-up, and the same report printed.
// Usage: spawns help|status
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Every run overwrites this, so an answer must be examined or copied before the next command.
static char out[1 << 16];

// Runs `bash -c line`; the first bytes of its stdout are left in `out`.
static void run(const char* line) {
  int o[2];
  int e[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies adddup2 makes on 1 and
  // 2 lose the flag and stay open there.
  if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, o[1], 1);
  posix_spawn_file_actions_adddup2(&actions, e[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // main ignores SIGPIPE, and an ignored signal stays ignored across exec, so the child needs it
  // reset to the default.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &empty);
  // Without these flags the two signal sets above would have no effect.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {"bash", "-c", (char*)line, NULL};
  pid_t pid;
  if (posix_spawnp(&pid, "bash", &actions, &attributes, argv, environ) != 0) exit(2);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file and the
  // loop would not finish.
  close(o[1]);
  close(e[1]);
  struct pollfd fds[2] = {{o[0], POLLIN, 0}, {e[0], POLLIN, 0}};
  size_t used = 0;
  char scratch[4096];
  int open_count = 2;
  // Both streams are drained together, so a child that fills the stderr pipe cannot block while
  // the parent waits on stdout.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) exit(2);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Stdout goes to `out` until 65535 bytes are stored. The rest, and all of stderr, is still
      // read but lands in scratch and is dropped.
      char* into = i == 0 && used < sizeof out - 1 ? out + used : scratch;
      size_t room = i == 0 && used < sizeof out - 1 ? sizeof out - 1 - used : sizeof scratch;
      ssize_t got = read(fds[i].fd, into, room);
      if (got <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream stays in the array without waking
        // the loop.
        fds[i].fd = -1;
        --open_count;
      } else if (into != scratch) {
        used += (size_t)got;
      }
    }
  }
  out[used] = '\0';
  int status;
  // Collects the child so that no zombie is left; its exit status is not used.
  waitpid(pid, &status, 0);
}

static void say(const char* text) {
  if (write(1, text, strlen(text)) < 0) exit(101);
}

static const char* service(const char* unit, char* text) {
  char line[128];
  snprintf(line, sizeof line, "/usr/bin/systemctl status %s", unit);
  run(line);
  int active = strstr(out, "inactive") == NULL;
  // The same command runs again because the sequence of children is itself what is being
  // reproduced; this second answer serves the enabled test.
  run(line);
  // The semicolon ties the match to the unit's own state: "disabled;" does not contain "enabled;",
  // and a preset printed as "enabled)" does not match either.
  int enabled = strstr(out, "enabled;") != NULL;
  sprintf(text, "%s %s", active ? "\x1b[32mactive  \x1b[0m" : "\x1b[31minactive\x1b[0m",
          enabled ? "\x1b[1;33m(enabled) \x1b[0m" : "\x1b[33m(disabled)\x1b[0m");
  return text;
}

static void status_line(const char* label, const char* value) {
  char line[256];
  snprintf(line, sizeof line, "\x1b[1;37m%-16s :\x1b[0m %s\n", label, value);
  say(line);
}

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a closed pipe fails with an error, and say turns that into
  // exit status 101.
  signal(SIGPIPE, SIG_IGN);
  if (argc != 2) return 2;
  run("/usr/bin/systemctl status kelpo");
  if (strstr(out, "enabled;") == NULL)
    say("\x1b[1;33mWarning:\x1b[0m Potential risk, kelpo service is not enabled!\n");
  // Any other single argument falls through to the status report.
  if (strcmp(argv[1], "help") == 0) {
    say("\x1b[1;37mUsage:\x1b[0m kelpo [\x1b[32mcommand\x1b[0m] [\x1b[33marg(s)\x1b[0m]\n"
        "\x1b[1;37mVersion:\x1b[0m 2.1.0\n\n\x1b[1;37mCommands:\x1b[0m\n");
    static const char* rows[][3] = {
        {"nvidia", "<on|off|auto>", "Turn on/off NVIDIA GPU"},
        {"run", "<cmd> [args..]", "Run command using primusrun"},
        {"switch", "<nvidia|intel|auto>", "Switch GPU using optimus-manager"},
        {"startup", "<nvidia|intel>", "Set startup GPU for optimus"},
        {"default", "<optimus|bumblebee>", "Set default service started at boot"},
        {"use", "<optimus|bumblebee>", "Use the specified service for this session"},
        {"stop", "<optimus|bumblebee>", "Stop using the specified service"},
    };
    char line[256];
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      // The empty strings printed with %*s are padding outside the colour codes, to columns 8 and
      // 24. "nvidia" gets 2 spaces and "<on|off|auto>", 13 characters, gets 11.
      snprintf(line, sizeof line, "  \x1b[32m%s\x1b[0m%*s\x1b[33m%s\x1b[0m%*s%s\n", rows[i][0],
               (int)(8 - strlen(rows[i][0])), "", rows[i][1], (int)(24 - strlen(rows[i][1])), "",
               rows[i][2]);
      say(line);
    }
    say("\n  \x1b[32mhelp\x1b[0m                            Show this help\n"
        "  \x1b[32mstatus\x1b[0m                          Show the current status (default)\n");
    return 0;
  }
  run("cat /etc/default/kelpo");
  char fallback[] = "optimus";
  char* stored = fallback;
  // Takes the word after the first equals sign that follows "default", so "default = bumblebee"
  // gives "bumblebee". Without either, the fallback "optimus" stays.
  char* key = strstr(out, "default");
  char* equals = key ? strchr(key, '=') : NULL;
  if (equals) {
    stored = equals + 1 + strspn(equals + 1, " \t");
    stored[strcspn(stored, " \t\r\n=")] = '\0';
  }
  char stored_copy[64];
  // stored may point into `out`, which the next run overwrites, so the word is copied before the
  // services are queried.
  snprintf(stored_copy, sizeof stored_copy, "%s", stored);
  char text[256];
  status_line("Optimus", service("optimus-manager", text));
  status_line("Bumblebee", service("bumblebeed", text));
  // awk's printf adds no newline, so the whole of `out` can be compared with "ON" and "OFF".
  run("/usr/bin/cat /proc/acpi/bbswitch | awk '{ printf $2 }'");
  status_line("NVIDIA GPU", strcmp(out, "ON") == 0    ? "on"
                            : strcmp(out, "OFF") == 0 ? "off"
                                                      : "unknown");
  status_line("Default service", stored_copy);
  run("optimus-manager --print-mode");
  // Any answer without "nvidia", an empty one included, is shown as intel.
  status_line("Optimus mode", strstr(out, "nvidia") ? "nvidia" : "intel");
  run("optimus-manager --print-startup");
  status_line("Optimus startup", strstr(out, "nvidia") ? "nvidia" : "intel");
  return 0;
}
