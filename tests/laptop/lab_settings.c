/* The settings a `kelpo doctor` reads, laid out in the laptop from the
 * state dir, so that no file of the host shows:
 *   files/PATH        a file at /PATH (its mode kept), e.g.
 *                     files/etc/modprobe.d/nvidia.conf
 *   cmdline           /proc/cmdline
 *   mem_sleep         /sys/power/mem_sleep
 *   gpu/params        /proc/driver/nvidia/params (with the nvidia driver)
 *   gpu/version       /proc/driver/nvidia/version's text
 *   gpu/connectors    NAME STATUS lines: card1-NAME/status of the NVIDIA GPU
 *   intel-connectors  the same for the Intel GPU's card0
 *   env               NAME=VALUE lines added to the program's environment
 *   daemons           UID PROGRAM ARGS... lines, each started from the
 *                     fakes' bin before the program and ended after it */
#define _GNU_SOURCE
#include "lab_settings.h"

#include <errno.h>
#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* These are string literals, so the compiler joins them with the text beside them: STATE "/env" is
   /run/lab/state/env. */
#define RUN "/run/lab"
#define STATE RUN "/state"
/* The root for both GPUs' device directories, the Intel one included. */
#define NVIDIA_GPU_DIR "/sys/bus/pci/devices"
#define INTEL_ADDRESS "0000:00:02.0"

/* Reports errno, so call it right after the failing call, before anything can change errno. It
   ends the whole process, so callers need no error path after it. */
static void fail(const char* what, const char* path) {
  fprintf(stderr, "lab: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

static int is_dir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Uses lstat, so a dangling symlink counts as existing and hide() removes it too; is_dir() follows
   links instead. */
static int exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

/* Returns the file's bytes with a terminating NUL, for the caller to free. NULL means the file
   could not be opened, while an empty file gives "", so callers fall back to a default only in the
   first case. */
static char* slurp(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  size_t size = 0, cap = 4096;
  char* data = malloc(cap + 1);
  ssize_t got;
  while ((got = read(fd, data + size, cap - size)) > 0) {
    size += (size_t)got;
    /* Growing as soon as the buffer is full (4096, then 8192) keeps the next read from asking for
       0 bytes, which would look like the end of the file. The extra byte is for the NUL. */
    if (size == cap) data = realloc(data, (cap *= 2) + 1);
  }
  close(fd);
  data[size] = '\0';
  return data;
}

static void put(const char* path, const char* text, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write", path);
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t done = write(fd, text, left);
    if (done <= 0) fail("cannot write", path);
    text += done;
    left -= (size_t)done;
  }
  /* open() applies the umask to the mode and ignores it for a file that exists already, so the
     exact mode is set here. */
  if (fchmod(fd, mode) != 0) fail("cannot chmod", path);
  close(fd);
}

/* mkdir -p of the parents of PATH. */
static void make_parents(const char* path) {
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s", path);
  /* Starts after the leading slash and cuts the path at each later one: for /etc/modprobe.d/a.conf
     it makes /etc, then /etc/modprobe.d. The last component is left to the caller. */
  for (char* slash = strchr(dir + 1, '/'); slash != NULL; slash = strchr(slash + 1, '/')) {
    *slash = '\0';
    if (!is_dir(dir) && mkdir(dir, 0755) != 0) fail("cannot make", dir);
    *slash = '/';
  }
}

/* The nftw callback of hide(); a nonzero result stops the walk and makes hide() fail. */
static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  return remove(path);
}

/* rm -rf in /etc's overlay: whiteouts hide the host's files. */
static void hide(const char* path) {
  /* FTW_DEPTH visits a directory after its contents, since remove() takes only empty ones.
     FTW_PHYS removes a symlink itself and doesn't walk into its target. */
  if (exists(path) && nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    fail("cannot hide", path);
}

/* The length of the path of the files directory, set before the walk because nftw has no argument
   to hand to its callback. */
static size_t files_prefix;

static int copy_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)ftw;
  /* Only regular files are copied. Directories appear through make_parents() with mode 0755, so an
     empty one leaves no trace, and symlinks are skipped. */
  if (flag != FTW_F) return 0;
  /* With /run/lab/state/files the prefix is 20, so /run/lab/state/files/etc/environment becomes
     /etc/environment. */
  const char* target = path + files_prefix;
  make_parents(target);
  char* text = slurp(path);
  if (text == NULL) fail("cannot read", path);
  put(target, text, st->st_mode & 07777);
  free(text);
  return 0;
}

/* STATE/NAME's text bound over TARGET, else DEFAULT's, through a file in
 * /run/lab. */
static void bind_text(const char* name, const char* target, const char* fallback) {
  char source[PATH_MAX], copy[PATH_MAX];
  snprintf(source, sizeof source, STATE "/%s", name);
  snprintf(copy, sizeof copy, RUN "/%s", name);
  char* text = slurp(source);
  put(copy, text != NULL ? text : fallback, 0444);
  free(text);
  /* A bind mount needs a target that exists already. It covers the target without writing to the
     file below. */
  if (mount(copy, target, NULL, MS_BIND, NULL) != 0) fail("cannot bind on", target);
}

/* Does nothing without a state file or a card directory. A line "DP-1 connected" for card1 becomes
   card1-DP-1/status holding "connected" and a newline; a line without a space is skipped, and a
   repeated name fails at mkdir. */
static void lay_out_connectors(const char* state_file, const char* card_dir, const char* card) {
  char* text = slurp(state_file);
  if (text == NULL || !is_dir(card_dir)) {
    free(text);
    return;
  }
  char *save = NULL, *line;
  for (line = strtok_r(text, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
    char* status = strchr(line, ' ');
    if (status == NULL) continue;
    *status++ = '\0';
    char dir[PATH_MAX - 16], file[PATH_MAX], value[64];
    snprintf(dir, sizeof dir, "%s/%s-%s", card_dir, card, line);
    if (mkdir(dir, 0755) != 0) fail("cannot make", dir);
    snprintf(file, sizeof file, "%s/status", dir);
    snprintf(value, sizeof value, "%s\n", status);
    put(file, value, 0644);
  }
  free(text);
}

/* The order matters: host settings are hidden or covered first, then the state's files are copied
   in, or the covers would hide them. The GPU's device and driver directories must be there before
   this runs, since without them the connectors and driver files are silently left out. */
void settings_lay_out(void) {
  static const char* hidden[] = {"/etc/modprobe.d", "/etc/profile.d", "/etc/environment",
                                 "/etc/environment.d", "/etc/bumblebee"};
  for (size_t i = 0; i < sizeof hidden / sizeof *hidden; i++) hide(hidden[i]);
  /* /usr is the host's: its directories are covered where they exist. */
  static const char* covered[] = {"/usr/lib/modprobe.d", "/usr/local/lib/modprobe.d",
                                  "/lib/modprobe.d"};
  for (size_t i = 0; i < sizeof covered / sizeof *covered; i++) {
    char real[PATH_MAX];
    if (!is_dir(covered[i]) || realpath(covered[i], real) == NULL) continue;
    if (strcmp(real, covered[i]) != 0) continue; /* /lib -> usr/lib: covered already */
    if (mount("lab-modprobe", covered[i], "tmpfs", 0, "mode=0755") != 0)
      fail("cannot mount on", covered[i]);
  }
  /* Bound before the copy below, so that a state file for this path is written into the bound copy
     and not into the host's file. */
  if (exists("/usr/share/optimus-manager.conf"))
    bind_text("usr-share-optimus-manager-conf", "/usr/share/optimus-manager.conf", "");
  if (is_dir(STATE "/files")) {
    files_prefix = strlen(STATE "/files");
    if (nftw(STATE "/files", copy_entry, 16, FTW_PHYS) != 0) fail("cannot copy", STATE "/files");
  }
  bind_text("cmdline", "/proc/cmdline", "BOOT_IMAGE=/boot/vmlinuz-linux root=UUID=lab rw quiet\n");
  if (is_dir("/sys/power")) {
    /* The tmpfs hides all of the host's /sys/power; mem_sleep is then the only entry. Brackets
       mark the selected mode. */
    if (mount("lab-power", "/sys/power", "tmpfs", 0, "mode=0755") != 0)
      fail("cannot mount on", "/sys/power");
    char* text = slurp(STATE "/mem_sleep");
    put("/sys/power/mem_sleep", text != NULL ? text : "s2idle [deep]\n", 0644);
    free(text);
  }
  if (is_dir("/proc/driver/nvidia")) {
    char* params = slurp(STATE "/gpu/params");
    put("/proc/driver/nvidia/params",
        params != NULL ? params
                       : "ResmanDebugLevel: 4294967295\nDynamicPowerManagement: 3\n"
                         "DynamicPowerManagementVideoMemoryThreshold: 200\n"
                         "PreserveVideoMemoryAllocations: 0\nEnableS0ixPowerManagement: 0\n"
                         "TemporaryFilePath: \"\"\n",
        0444);
    free(params);
    char* version = slurp(STATE "/gpu/version");
    if (version != NULL) put("/proc/driver/nvidia/version", version, 0444);
    free(version);
  }
  char address[64] = "", card_dir[PATH_MAX];
  char* text = slurp(STATE "/gpu/address");
  /* Reads at most 63 characters, leaving room for the NUL, and drops the newline. A missing or
     blank file leaves the address empty, which skips the NVIDIA connectors. */
  if (text != NULL) sscanf(text, "%63s", address);
  free(text);
  if (address[0] != '\0') {
    snprintf(card_dir, sizeof card_dir, NVIDIA_GPU_DIR "/%s/drm/card1", address);
    lay_out_connectors(STATE "/gpu/connectors", card_dir, "card1");
  }
  snprintf(card_dir, sizeof card_dir, NVIDIA_GPU_DIR "/" INTEL_ADDRESS "/drm/card0");
  lay_out_connectors(STATE "/intel-connectors", card_dir, "card0");
}

/* Appends to a NULL-terminated array of `cap` slots without replacing a variable of the same name.
   The last slot is kept for NULL: with 2 entries and a cap of 4, one line is added and the rest
   are dropped. */
void settings_environment(char** environment, size_t cap) {
  size_t n = 0;
  while (environment[n] != NULL) n++;
  char* text = slurp(STATE "/env");
  if (text == NULL) return;
  char *save = NULL, *line;
  for (line = strtok_r(text, "\n", &save); line != NULL && n + 1 < cap;
       line = strtok_r(NULL, "\n", &save))
    environment[n++] = line;
  environment[n] = NULL;
  /* The lines live as long as the program's environment: never freed. */
}

/* Stores the pids for the caller, who has to end the processes, and returns how many were started.
   A program that fails to exec is still counted, as that happens in the child. */
size_t settings_start_daemons(pid_t* pids, size_t cap) {
  char* text = slurp(STATE "/daemons");
  if (text == NULL) return 0;
  size_t n = 0;
  char *save = NULL, *line;
  for (line = strtok_r(text, "\n", &save); line != NULL && n < cap;
       line = strtok_r(NULL, "\n", &save)) {
    char* argv[32];
    size_t argc = 0;
    char *words = NULL, *word;
    /* Stops at 31 words to keep the last slot of argv for NULL. */
    for (word = strtok_r(line, " \t", &words); word != NULL && argc < 31;
         word = strtok_r(NULL, " \t", &words))
      argv[argc++] = word;
    argv[argc] = NULL;
    if (argc < 2) {
      fprintf(stderr, "lab: daemons: not UID PROGRAM ARGS...: %s\n", line);
      exit(1);
    }
    long uid = strtol(argv[0], NULL, 10);
    char program[PATH_MAX];
    snprintf(program, sizeof program, RUN "/bin/%s", argv[1]);
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) fail("cannot start", program);
    if (pid == 0) {
      setsid();
      /* Groups go first, then the gid, then the uid: once the uid is no longer root, the process
         may not change the others. */
      if (setgroups(0, NULL) != 0 || setresgid((gid_t)uid, (gid_t)uid, (gid_t)uid) != 0 ||
          setresuid((uid_t)uid, (uid_t)uid, (uid_t)uid) != 0)
        _exit(1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0), dup2(null, 1), dup2(null, 2);
      char* environment[] = {"PATH=" RUN "/bin:/usr/bin:/bin", NULL};
      /* The UID is dropped from the arguments: "1000 foo -x" runs /run/lab/bin/foo with itself as
         argv[0] and -x as argv[1]. */
      argv[1] = program;
      execve(program, argv + 1, environment);
      /* _exit keeps the child from flushing stdio buffers and running exit handlers inherited from
         the parent. */
      _exit(127);
    }
    pids[n++] = pid;
  }
  free(text);
  return n;
}

/* Reads back what lay_out_connectors() wrote, stopping at the first connected output. A missing
   card directory means 0. */
int settings_display_connected(const char* address) {
  char card_dir[PATH_MAX];
  snprintf(card_dir, sizeof card_dir, NVIDIA_GPU_DIR "/%s/drm/card1", address);
  DIR* card = opendir(card_dir);
  if (card == NULL) return 0;
  int connected = 0;
  struct dirent* entry;
  while (!connected && (entry = readdir(card)) != NULL) {
    if (strncmp(entry->d_name, "card1-", 6) != 0) continue;
    char path[PATH_MAX + 300];
    snprintf(path, sizeof path, "%s/%s/status", card_dir, entry->d_name);
    char* status = slurp(path);
    /* Compares the whole text, newline included, so "disconnected" does not match. */
    connected = status != NULL && strcmp(status, "connected\n") == 0;
    free(status);
  }
  closedir(card);
  return connected;
}
