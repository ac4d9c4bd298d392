/* The simulated laptop's set-up and run, in one process: `lab run` ends here.
 * As a chain of mount, cp, install and sed processes the set-up cost ten
 * times what it costs as system calls.
 *
 *   lab_enter FAKES KELPO BECOME_ROOT STATE root|user LINK UMASK PROGRAM ARGS...
 *
 * LINK and UMASK may be empty. Starts the laptop's first process in a PID
 * namespace of its own (so the laptop's /proc shows its own processes
 * alone, as a real laptop's does), which enters a private mount namespace,
 * lays the laptop out (see README.md), starts the processes of STATE/holders
 * and STATE/pollers, runs PROGRAM with a clean environment, writes
 * STATE/tmp-left and reports
 * PROGRAM's wait status; lab_enter then exits with PROGRAM's status (128+N
 * for signal N). Each step of the set-up does what the shell command named
 * beside it does; errors end it with status 1. Needs root. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "lab_gpu.h"
#include "lab_settings.h"

#define RUN "/run/lab"
#define USER_ID 1000
#define USER_ID_TEXT "1000"

extern char** environ;

static void die(const char* what, const char* path) {
  fprintf(stderr, "lab: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

static void do_mount(const char* source, const char* target, const char* type, unsigned long flags,
                     const char* data) {
  if (mount(source, target, type, flags, data) != 0) die("cannot mount on", target);
}

static void bind_mount(const char* source, const char* target) { /* mount --bind */
  do_mount(source, target, NULL, MS_BIND, NULL);
}

static char* join(const char* a, const char* b) {
  size_t na = strlen(a), nb = strlen(b);
  char* path = malloc(na + 1 + nb + 1);
  if (path == NULL) die("out of memory for", b);
  memcpy(path, a, na);
  path[na] = '/';
  memcpy(path + na + 1, b, nb + 1);
  return path;
}

static int is_dir(const char* path) { /* [[ -d ]] */
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

static int exists(const char* path) { /* [[ -e ]] */
  struct stat st;
  return stat(path, &st) == 0;
}

static void make_dir(const char* path, mode_t mode) {
  if (mkdir(path, mode) != 0) die("cannot make directory", path);
}

static void whiteout(const char* path) { /* mknod PATH c 0 0 */
  if (mknod(path, S_IFCHR | 0666, makedev(0, 0)) != 0) die("cannot make whiteout", path);
}

static void copy_data(int from, int to, const char* path) {
  for (;;) {
    ssize_t n = sendfile(to, from, NULL, 1 << 30);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      die("cannot copy to", path);
    }
  }
}

/* cp SOURCE DEST: DEST gets SOURCE's permission bits less the umask. With
 * `exact`, install -m: DEST gets exactly those bits, set-user-ID included. */
static void copy_file(const char* source, const char* dest, int exact, mode_t exact_mode) {
  int from = open(source, O_RDONLY | O_CLOEXEC);
  if (from < 0) die("cannot read", source);
  struct stat st;
  if (fstat(from, &st) != 0) die("cannot stat", source);
  mode_t mode = exact ? 0600 : (st.st_mode & 0777);
  int to = open(dest, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (to < 0) die("cannot write", dest);
  copy_data(from, to, dest);
  if (exact && fchmod(to, exact_mode) != 0) die("cannot chmod", dest);
  if (close(to) != 0) die("cannot write", dest);
  close(from);
}

/* cp -r SOURCE/. DEST */
static void copy_tree(const char* source, const char* dest) {
  DIR* dir = opendir(source);
  if (dir == NULL) die("cannot read", source);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    char *from = join(source, name), *to = join(dest, name);
    struct stat st;
    if (lstat(from, &st) != 0) die("cannot stat", from);
    if (S_ISDIR(st.st_mode)) {
      if (mkdir(to, st.st_mode & 07777) != 0 && errno != EEXIST) die("cannot make directory", to);
      copy_tree(from, to);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(from, target, sizeof target - 1);
      if (n < 0) die("cannot read link", from);
      target[n] = '\0';
      if (symlink(target, to) != 0) die("cannot make link", to);
    } else {
      copy_file(from, to, 0, 0);
    }
    free(from);
    free(to);
  }
  closedir(dir);
}

/* The whole of a file, NUL-terminated; NULL when it cannot be opened. */
static char* slurp(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  size_t cap = 4096, len = 0;
  char* data = malloc(cap);
  for (;;) {
    if (data == NULL) die("out of memory for", path);
    if (len + 1 == cap) data = realloc(data, cap *= 2);
    if (data == NULL) die("out of memory for", path);
    ssize_t n = read(fd, data + len, cap - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("cannot read", path);
    if (n == 0) break;
    len += (size_t)n;
  }
  close(fd);
  data[len] = '\0';
  *size = len;
  return data;
}

/* sed -i '/^[^:]*:[^:]*:1000:/d' PATH; echo LINE >>PATH: through a new file
 * renamed over the old one, as sed does, so a symlink is replaced, never
 * followed out of the private /etc. */
static void drop_user_and_append(const char* path, const char* line) {
  size_t size;
  char* data = slurp(path, &size);
  if (data == NULL) die("cannot read", path);
  struct stat st;
  if (stat(path, &st) != 0) die("cannot stat", path);
  char* temp = join("/etc", ".lab-XXXXXX");
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) die("cannot write", temp);
  if (fchown(fd, st.st_uid, st.st_gid) != 0 || fchmod(fd, st.st_mode & 07777) != 0)
    die("cannot set the owner and mode of", temp);
  FILE* out = fdopen(fd, "w");
  if (out == NULL) die("cannot write", temp);
  for (char* start = data; start < data + size;) {
    char* end = memchr(start, '\n', (size_t)(data + size - start));
    size_t len = end ? (size_t)(end - start) + 1 : (size_t)(data + size - start);
    char* first = memchr(start, ':', len);
    char* second = first ? memchr(first + 1, ':', len - (size_t)(first + 1 - start)) : NULL;
    size_t rest = second ? len - (size_t)(second + 1 - start) : 0;
    int uid_1000 = second && rest >= 5 && memcmp(second + 1, USER_ID_TEXT ":", 5) == 0;
    if (!uid_1000) fwrite(start, 1, len, out);
    start += len;
  }
  fputs(line, out);
  if (fclose(out) != 0) die("cannot write", temp);
  if (rename(temp, path) != 0) die("cannot replace", path);
  free(temp);
  free(data);
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  if (remove(path) != 0) die("cannot remove", path);
  return 0;
}

static void remove_tree(const char* path) { /* rm -rf PATH */
  if (nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT)
    die("cannot remove", path);
}

/* mount -o remount,bind,ro: the mount's other flags (nosuid, nodev...) stay. */
static void remount_read_only(const char* path) {
  struct statvfs vfs;
  if (statvfs(path, &vfs) != 0) die("cannot stat", path);
  unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
  if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
  if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
  do_mount("none", path, NULL, flags, NULL);
}

/* Each line of STATE/missing, as `while read -r name` sees it: blanks at
 * either end trimmed, a last line without its newline left out. */
static void hide_missing(const char* state) {
  char* path = join(state, "missing");
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    free(path);
    return;
  }
  size_t size;
  char* data = slurp(path, &size);
  if (data == NULL) die("cannot read", path);
  char** local_hidden = calloc(size + 1, sizeof *local_hidden);
  size_t n_local = 0;
  if (local_hidden == NULL) die("out of memory for", path);
  for (char* line = data; line < data + size;) {
    char* end = memchr(line, '\n', (size_t)(data + size - line));
    if (end == NULL) break;
    *end = '\0';
    char* next = end + 1;
    while (*line == ' ' || *line == '\t') line++;
    while (end > line && (end[-1] == ' ' || end[-1] == '\t')) *--end = '\0';
    if (*line != '\0') {
      char *in_bin = join(RUN "/bin", line), *in_usr_bin = join(RUN "/usr-bin", line);
      char *host_bin = join("/usr/bin", line), *host_local = join("/usr/local/bin", line);
      if (unlink(in_bin) != 0 && errno != ENOENT) die("cannot remove", in_bin);
      if (unlink(in_usr_bin) != 0 && errno != ENOENT) die("cannot remove", in_usr_bin);
      if (exists(host_bin)) whiteout(in_usr_bin);
      if (exists(host_local)) local_hidden[n_local++] = line;
      free(in_bin);
      free(in_usr_bin);
      free(host_bin);
      free(host_local);
    }
    line = next;
  }
  if (n_local > 0) {
    make_dir(RUN "/local-bin", 0777);
    for (size_t i = 0; i < n_local; i++) {
      char* hidden = join(RUN "/local-bin", local_hidden[i]);
      whiteout(hidden);
      free(hidden);
    }
    do_mount("lab-local-bin", "/usr/local/bin", "overlay", 0,
             "lowerdir=" RUN "/local-bin:/usr/local/bin");
  }
  free(local_hidden);
  free(data);
  free(path);
}

static int by_collation(const void* a, const void* b) {
  return strcoll(*(char* const*)a, *(char* const*)b);
}

/* What the run left in /tmp, one name a line in the order of bash's glob. */
static void record_tmp_left(void) {
  const char* path = RUN "/state/tmp-left";
  DIR* dir = opendir("/tmp");
  if (dir == NULL) die("cannot read", "/tmp");
  size_t n = 0, cap = 16;
  char** names = malloc(cap * sizeof *names);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (n == cap) names = realloc(names, (cap *= 2) * sizeof *names);
    if (names == NULL || (names[n++] = strdup(entry->d_name)) == NULL)
      die("out of memory for", path);
  }
  closedir(dir);
  if (n > 1) {
    setlocale(LC_COLLATE, "");
    qsort(names, n, sizeof *names, by_collation);
  }
  FILE* out = fopen(path, "we");
  if (out == NULL) die("cannot write", path);
  for (size_t i = 0; i < n; i++) {
    fprintf(out, "%s\n", names[i]);
    free(names[i]);
  }
  free(names);
  if (fclose(out) != 0) die("cannot write", path);
}

static volatile sig_atomic_t interrupted;

static void on_interrupt(int sig) {
  (void)sig;
  interrupted = 1;
}

/* mkdir -p, for a directory below /etc or /run, which are the laptop's own. */
static void make_dirs(const char* path) {
  char* copy = strdup(path);
  if (copy == NULL) die("out of memory for", path);
  for (char* slash = strchr(copy + 1, '/');; slash = strchr(slash + 1, '/')) {
    if (slash != NULL) *slash = '\0';
    if (mkdir(copy, 0755) != 0 && errno != EEXIST) die("cannot make directory", copy);
    if (slash == NULL) break;
    *slash = '/';
  }
  free(copy);
}

/* Where NAME.service goes: the directory STATE/unit-dirs/NAME names (an
 * administrator's unit in /etc/systemd/system, a runtime one in
 * /run/systemd/system), else `vendor`. */
static const char* unit_dir(const char* name, const char* vendor, char* into, size_t size) {
  char path[4096];
  snprintf(path, sizeof path, RUN "/state/unit-dirs/%s", name);
  FILE* named = fopen(path, "re");
  if (named == NULL) return vendor;
  if (fgets(into, (int)size, named) == NULL) into[0] = '\0';
  fclose(named);
  into[strcspn(into, "\n")] = '\0';
  if (strcmp(into, "/etc/systemd/system") != 0 && strcmp(into, "/run/systemd/system") != 0) {
    fprintf(stderr, "lab: unit-dirs/%s: /etc/systemd/system or /run/systemd/system, not %s\n", name,
            into);
    exit(1);
  }
  make_dirs(into);
  return into;
}

/* systemd's unit directories hold the machine's units alone: the host's are
 * covered (the host may have bumblebeed installed), and each unit with a
 * STATE/units/NAME file gets NAME.service in /usr/lib/systemd/system (or the
 * directory of unit-dirs/NAME), so a program can tell an installed unit by
 * its file, as on a real machine. */
static void lay_out_units(void) {
  const char* vendor = "/usr/lib/systemd/system";
  struct stat usr_lib, lib;
  int vendor_dir = stat(vendor, &usr_lib) == 0 && S_ISDIR(usr_lib.st_mode);
  /* Without the usr merge, /lib/systemd/system is a directory of its own. */
  int lib_apart = stat("/lib/systemd/system", &lib) == 0 && S_ISDIR(lib.st_mode) &&
                  !(vendor_dir && lib.st_dev == usr_lib.st_dev && lib.st_ino == usr_lib.st_ino);
  const char* hidden[] = {"/etc/systemd/system", "/usr/local/lib/systemd/system",
                          lib_apart ? "/lib/systemd/system" : NULL};
  for (size_t i = 0; i < sizeof hidden / sizeof *hidden; i++) {
    if (hidden[i] != NULL && is_dir(hidden[i]))
      do_mount("lab-units", hidden[i], "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  }
  /* A host without systemd has no such directory: it comes from an
   * overlay on /usr/lib instead. */
  const char* into = vendor_dir ? vendor : RUN "/usr-lib/systemd/system";
  if (vendor_dir) {
    do_mount("lab-units", vendor, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  } else {
    make_dir(RUN "/usr-lib", 0755);
    make_dir(RUN "/usr-lib/systemd", 0755);
    make_dir(into, 0755);
  }
  DIR* units = opendir(RUN "/state/units");
  struct dirent* entry;
  while (units != NULL && (entry = readdir(units)) != NULL) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;
    const char* description = name;
    if (strcmp(name, "optimus-manager") == 0) description = "Optimus Manager Commands Daemon";
    if (strcmp(name, "bumblebeed") == 0) description = "Bumblebee C Daemon";
    if (strcmp(name, "gdm") == 0) description = "GNOME Display Manager";
    if (strcmp(name, "kelpo") == 0) description = "Enable the default GPU service at boot";
    char path[4096], dir[4096];
    snprintf(path, sizeof path, "%s/%s.service", unit_dir(name, into, dir, sizeof dir), name);
    FILE* unit = fopen(path, "we");
    if (unit == NULL) die("cannot write", path);
    fprintf(unit,
            "[Unit]\nDescription=%s\n\n[Service]\nExecStart=/usr/bin/%s\n\n"
            "[Install]\nWantedBy=multi-user.target\n",
            description, name);
    if (fclose(unit) != 0) die("cannot write", path);
  }
  if (units != NULL) closedir(units);
  if (!vendor_dir)
    do_mount("lab-usr-lib", "/usr/lib", "overlay", 0, "lowerdir=" RUN "/usr-lib:/usr/lib");
}

/* udev's rules: the distribution's are covered, and /etc/udev/rules.d is
 * STATE/etc-udev-rules.d, so that a rule written there outlives the run and
 * `lab reboot` can apply it; read-only with STATE/etc-udev-rules-ro. */
static void lay_out_udev_rules(void) {
  if (is_dir("/usr/lib/udev/rules.d"))
    do_mount("lab-udev-rules", "/usr/lib/udev/rules.d", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  if (!is_dir(RUN "/state/etc-udev-rules.d")) return;
  if (!is_dir("/etc/udev")) make_dir("/etc/udev", 0755);
  if (!is_dir("/etc/udev/rules.d")) make_dir("/etc/udev/rules.d", 0755);
  bind_mount(RUN "/state/etc-udev-rules.d", "/etc/udev/rules.d");
  if (exists(RUN "/state/etc-udev-rules-ro")) remount_read_only("/etc/udev/rules.d");
}

/* A process the lab starts for a program of the machine, just forked: it
 * keeps of the lab's descriptors `keep` alone (and 0, 1, 2), and runs as UID
 * (its gid the same number) in a session of its own, named NAME (its comm). */
static void become_program(const char* name, long uid, int keep) {
  if (keep > 3) close_range(3, (unsigned)keep - 1, 0);
  close_range((unsigned)keep + 1, ~0u, 0);
  setsid();
  prctl(PR_SET_NAME, name);
  if (setgroups(0, NULL) != 0 || setresgid((gid_t)uid, (gid_t)uid, (gid_t)uid) != 0 ||
      setresuid((uid_t)uid, (uid_t)uid, (uid_t)uid) != 0)
    die("cannot become the user of", name);
  /* As a program its user starts: its /proc/PID/fd readable by that user
   * (and root) alone. A change of uid without an exec leaves them root's. */
  if (prctl(PR_SET_DUMPABLE, 1) != 0) die("cannot make dumpable", name);
}

static void quiet(void) {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
}

/* Waits for the byte with which a process the lab started says it is ready. */
static void await_ready(int ready, const char* what, const char* name) {
  char byte;
  ssize_t got;
  while ((got = read(ready, &byte, 1)) < 0 && errno == EINTR) {
  }
  close(ready);
  if (got != 1) {
    fprintf(stderr, "lab: the %s %s did not start\n", what, name);
    exit(1);
  }
}

/* The processes of STATE/holders, one a line: `UID NAME PATH...`. Each runs
 * as UID (its gid the same number) in a session of its own, named NAME (its
 * comm; \xNN and \\ stand for a byte and a backslash, see lab_unescape),
 * with each PATH open, until the lab ends it; the lab goes on once they all
 * hold their files. Returns how many it started into `pids`. */
static size_t start_holders(pid_t* pids, size_t cap) {
  size_t size, n = 0;
  char* data = slurp(RUN "/state/holders", &size);
  if (data == NULL) return 0;
  char *save = NULL, *line;
  for (line = strtok_r(data, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
    char *words = NULL, *uid_text = strtok_r(line, " \t", &words);
    char* name = strtok_r(NULL, " \t", &words);
    if (uid_text == NULL) continue;
    char* end;
    long uid = strtol(uid_text, &end, 10);
    if (name == NULL || *end != '\0' || uid < 0 || n == cap) {
      fprintf(stderr, "lab: holders: not UID NAME PATH...: %s\n", line);
      exit(1);
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) die("cannot make a pipe for", name);
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) die("cannot start", name);
    if (pid == 0) {
      lab_unescape(name);
      become_program(name, uid, ready[1]);
      for (char* file = strtok_r(NULL, " \t", &words); file != NULL;
           file = strtok_r(NULL, " \t", &words)) {
        if (open(file, O_RDWR) < 0 && open(file, O_RDONLY) < 0) {
          fprintf(stderr, "lab: holder %s: cannot open %s: %s\n", name, file, strerror(errno));
          _exit(1);
        }
      }
      quiet();
      if (write(ready[1], "", 1) != 1) _exit(1);
      close(ready[1]);
      for (;;) pause();
    }
    close(ready[1]);
    await_ready(ready[0], "holder", name);
    pids[n++] = pid;
  }
  free(data);
  return n;
}

static void add_ms(struct timespec* t, long ms) {
  t->tv_sec += ms / 1000;
  t->tv_nsec += (ms % 1000) * 1000000;
  if (t->tv_nsec >= 1000000000) {
    t->tv_sec++;
    t->tv_nsec -= 1000000000;
  }
}

/* One poll: each PATH opened (read-write when it may), held for OPEN_MS,
 * closed. Each open waits, as the lab's kernel rule has it, until the GPU's
 * function is awake. */
static void poll_once(char** paths, size_t n, long open_ms) {
  int fds[16];
  for (size_t i = 0; i < n; i++) {
    fds[i] = open(paths[i], O_RDWR | O_CLOEXEC);
    if (fds[i] < 0) fds[i] = open(paths[i], O_RDONLY | O_CLOEXEC);
  }
  struct timespec held = {0, 0};
  add_ms(&held, open_ms);
  while (nanosleep(&held, &held) != 0 && errno == EINTR) {
  }
  for (size_t i = 0; i < n; i++) {
    if (fds[i] >= 0) close(fds[i]);
  }
}

/* Waits until PATH exists: the moment a test's program is ready for the
 * polls (STATE/pollers-start). Looked for after the watch on its directory
 * is set, so that its creation in between is not missed. */
static void await_path(const char* path) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  char* slash = strrchr(dir, '/');
  if (slash == NULL) _exit(1);
  slash[slash == dir ? 1 : 0] = '\0';
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, dir, IN_CREATE | IN_MOVED_TO) < 0) _exit(1);
  char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  while (access(path, F_OK) != 0) {
    if (read(watch, events, sizeof events) < 0 && errno != EINTR) _exit(1);
  }
  close(watch);
}

/* A poller's life: a poll every INTERVAL_MS, the first one INTERVAL_MS
 * after its start, or after START exists when given; with `each`, each poll
 * in a new process named NAME (a script running nvidia-smi), else in this
 * one (a monitor such as nvtop). */
static void run_poller(const char* name, int each, long interval_ms, long open_ms, char** paths,
                       size_t n, const char* start) {
  pid_t self = getpid();
  struct timespec next, now;
  if (start != NULL) await_path(start);
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    add_ms(&next, interval_ms);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0) {
    }
    if (!each) {
      poll_once(paths, n, open_ms);
    } else {
      pid_t child = fork();
      if (child == 0) {
        /* It ends with the script that started it. */
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) _exit(1);
        prctl(PR_SET_NAME, name);
        poll_once(paths, n, open_ms);
        _exit(0);
      }
      /* Reaped at once: an ended poller must not linger as a zombie. */
      while (child > 0 && waitpid(child, NULL, 0) < 0 && errno == EINTR) {
      }
    }
    /* A poll that ran late skips the times it missed, as a timer does. */
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > next.tv_sec || (now.tv_sec == next.tv_sec && now.tv_nsec > next.tv_nsec))
      next = now;
  }
}

/* The processes of STATE/pollers, one a line: `UID NAME new|same
 * INTERVAL_MS OPEN_MS PATH...`; see run_poller. Each runs as UID in a session of its
 * own until the lab ends it (a poll under way ends with it). With
 * STATE/pollers-start (a path in the laptop), they count their first
 * interval from when that path exists. Returns how many it started into
 * `pids`. */
static size_t start_pollers(pid_t* pids, size_t cap) {
  size_t size, n = 0;
  char* data = slurp(RUN "/state/pollers", &size);
  if (data == NULL) return 0;
  char* start = slurp(RUN "/state/pollers-start", &size);
  if (start != NULL) start[strcspn(start, "\n")] = '\0';
  if (start != NULL && start[0] != '/') {
    fprintf(stderr, "lab: pollers-start: not a path: %s\n", start);
    exit(1);
  }
  char *save = NULL, *line;
  for (line = strtok_r(data, "\n", &save); line != NULL; line = strtok_r(NULL, "\n", &save)) {
    char whole[1024];
    snprintf(whole, sizeof whole, "%s", line);
    /* Five words, then up to 16 paths (poll_once's limit). */
    char* words[5 + 16 + 1];
    size_t count = 0;
    char* at = NULL;
    for (char* word = strtok_r(line, " \t", &at); word != NULL && count < 5 + 16 + 1;
         word = strtok_r(NULL, " \t", &at))
      words[count++] = word;
    if (count == 0) continue;
    long uid = -1, interval_ms = 0, open_ms = -1;
    if (count >= 6) {
      char *end_uid, *end_interval, *end_open;
      uid = strtol(words[0], &end_uid, 10);
      interval_ms = strtol(words[3], &end_interval, 10);
      open_ms = strtol(words[4], &end_open, 10);
      if (*end_uid != '\0' || *end_interval != '\0' || *end_open != '\0') uid = -1;
    }
    if (count < 6 || count > 5 + 16 || uid < 0 || interval_ms <= 0 || open_ms < 0 ||
        (strcmp(words[2], "new") != 0 && strcmp(words[2], "same") != 0) || n == cap) {
      fprintf(stderr, "lab: pollers: not UID NAME new|same INTERVAL_MS OPEN_MS PATH...: %s\n",
              whole);
      exit(1);
    }
    const char* name = words[1];
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) die("cannot make a pipe for", name);
    fflush(NULL);
    pid_t pid = fork();
    if (pid < 0) die("cannot start", name);
    if (pid == 0) {
      int each = strcmp(words[2], "new") == 0;
      /* The script that starts a new poller each time has a name of its own. */
      become_program(each ? "lab-poller" : name, uid, ready[1]);
      for (size_t i = 5; i < count; i++) {
        if (access(words[i], R_OK) != 0) {
          fprintf(stderr, "lab: poller %s: cannot open %s: %s\n", name, words[i], strerror(errno));
          _exit(1);
        }
      }
      quiet();
      if (write(ready[1], "", 1) != 1) _exit(1);
      close(ready[1]);
      run_poller(name, each, interval_ms, open_ms, words + 5, count - 5, start);
    }
    close(ready[1]);
    await_ready(ready[0], "poller", name);
    pids[n++] = pid;
  }
  free(data);
  free(start);
  return n;
}

/* A desktop's process table, from STATE/crowd (`COUNT FDS`): COUNT ordinary
 * processes, a quarter of them root's and the rest the user's, each in a
 * session of its own named desktop-N and holding FDS descriptors (/dev/null,
 * socket pairs, pipes), none of the GPU's. They end with the lab (a parent
 * death signal; they are children of this process). Returns their number,
 * their PIDs into *pids (malloc'd). */
static size_t start_crowd(pid_t** pids) {
  size_t size;
  *pids = NULL;
  char* data = slurp(RUN "/state/crowd", &size);
  if (data == NULL) return 0;
  long count = -1, fds = -1;
  char extra;
  if (sscanf(data, "%ld %ld %c", &count, &fds, &extra) != 2 || count < 0 || count > 4000 ||
      fds < 0 || fds > 1000) {
    fprintf(stderr, "lab: crowd: not COUNT FDS: %s", data);
    exit(1);
  }
  free(data);
  *pids = calloc((size_t)count + 1, sizeof **pids);
  int ready[2];
  if (*pids == NULL || pipe2(ready, O_CLOEXEC) != 0) die("cannot start", "the crowd");
  pid_t lab = getpid();
  fflush(NULL);
  for (long i = 0; i < count; i++) {
    pid_t pid = fork();
    if (pid < 0) die("cannot start", "the crowd");
    if (pid == 0) {
      char name[32];
      snprintf(name, sizeof name, "desktop-%ld", i);
      become_program(name, i % 4 == 0 ? 0 : USER_ID, ready[1]);
      /* A change of user clears the parent death signal: set after it. */
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != lab) _exit(1);
      for (long held = 0; held < fds;) {
        int pair[2];
        if (held % 3 == 0 || held + 1 == fds) {
          if (open("/dev/null", O_RDONLY) < 0) _exit(1);
          held++;
        } else if ((held % 3 == 1 ? socketpair(AF_UNIX, SOCK_STREAM, 0, pair)
                                  : pipe(pair)) == 0) {
          held += 2;
        } else {
          _exit(1);
        }
      }
      quiet();
      if (write(ready[1], "", 1) != 1) _exit(1);
      close(ready[1]);
      for (;;) pause();
    }
    (*pids)[i] = pid;
  }
  close(ready[1]);
  /* A byte from each once it holds its descriptors. */
  char bytes[256];
  for (long got = 0; got < count;) {
    ssize_t n = read(ready[0], bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fprintf(stderr, "lab: the crowd did not start\n");
      exit(1);
    }
    got += n;
  }
  close(ready[0]);
  return (size_t)count;
}

/* The laptop itself, in the first process of its PID namespace: returns the
 * program's wait status. */
static int laptop(const char* fakes, const char* kelpo, const char* become_root, const char* state,
                  int as_root, const char* link, const char* umask_text, char** program,
                  mode_t mask, const struct sigaction* int_given,
                  const struct sigaction* quit_given, int relay) {
  /* unshare -m --propagation private; mount -t proc: the namespace's own. */
  if (unshare(CLONE_NEWNS) != 0) die("cannot unshare", "the mount namespace");
  do_mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL);
  do_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL);

  do_mount("lab-run", "/run", "tmpfs", 0, "mode=0755");
  /* mkdir -p: a parent it makes is writable and searchable by its owner. */
  make_dir(RUN, 0777);
  if ((mask & 0300) != 0 && chmod(RUN, (0777 & ~mask) | 0300) != 0) die("cannot chmod", RUN);
  make_dir(RUN "/state", 0777);
  make_dir(RUN "/realbin", 0777);
  make_dir(RUN "/libexec", 0777);
  make_dir(RUN "/etc-upper", 0777);
  make_dir(RUN "/etc-work", 0777);
  bind_mount(state, RUN "/state");
  /* Copy everything in before /tmp is covered: the sources may live there.
   * The fakes' tree is laid out as the run dir: fake.sh, usr-bin/, bin/. */
  copy_tree(fakes, RUN);
  copy_file(kelpo, RUN "/bin/kelpo", 0, 0);
  copy_file(become_root, RUN "/libexec/become_root", 1, 04755);
  /* install -d -o 1000 -g 1000 */
  make_dir(RUN "/home", 0700);
  if (chown(RUN "/home", USER_ID, USER_ID) != 0 || chmod(RUN "/home", 0755) != 0)
    die("cannot hand over", RUN "/home");
  /* A missing program must not be found elsewhere on PATH either (the host
   * may have the real one): whiteouts hide it in the overlays. */
  hide_missing(state);

  /* The real /usr/bin stays reachable for the fake tee. */
  bind_mount("/usr/bin", RUN "/realbin");
  do_mount("lab-usr-bin", "/usr/bin", "overlay", 0, "lowerdir=" RUN "/usr-bin:/usr/bin");

  do_mount("lab-etc", "/etc", "overlay", 0,
           "lowerdir=/etc,upperdir=" RUN "/etc-upper,workdir=" RUN "/etc-work");
  /* A known name for uid 1000: sudo's prompt shows it. */
  drop_user_and_append("/etc/passwd",
                       "lab:x:" USER_ID_TEXT ":" USER_ID_TEXT ":Lab user:" RUN "/home:/bin/bash\n");
  drop_user_and_append("/etc/group", "lab:x:" USER_ID_TEXT ":\n");
  /* Without its state dir a directory is absent from the machine; removing
   * it here only whites it out in the private overlay. */
  char *state_default = join(state, "etc-default"), *state_gdm = join(state, "etc-gdm");
  char* state_default_ro = join(state, "etc-default-ro");
  int has_default = is_dir(state_default), has_gdm = is_dir(state_gdm);
  if (has_default && !is_dir("/etc/default")) make_dir("/etc/default", 0777);
  if (has_gdm && !is_dir("/etc/gdm")) make_dir("/etc/gdm", 0777);
  if (has_default) {
    bind_mount(RUN "/state/etc-default", "/etc/default");
    if (exists(state_default_ro)) remount_read_only("/etc/default");
  } else {
    remove_tree("/etc/default");
  }
  if (has_gdm) {
    bind_mount(RUN "/state/etc-gdm", "/etc/gdm");
  } else if (exists("/etc/gdm")) {
    remove_tree("/etc/gdm");
  }
  free(state_default);
  free(state_gdm);
  free(state_default_ro);
  /* /etc/optimus-manager likewise; its optimus-manager.conf is optional. */
  char* state_optimus = join(state, "etc-optimus-manager");
  if (is_dir(state_optimus)) {
    if (!is_dir("/etc/optimus-manager")) make_dir("/etc/optimus-manager", 0777);
    bind_mount(RUN "/state/etc-optimus-manager", "/etc/optimus-manager");
  } else if (exists("/etc/optimus-manager")) {
    remove_tree("/etc/optimus-manager");
  }
  free(state_optimus);
  lay_out_udev_rules();
  lay_out_units();
  bind_mount(RUN "/state/acpi", "/proc/acpi");
  /* The PCI devices, the NVIDIA driver's files and nodes: lab_gpu.c. */
  struct lab_gpu gpu;
  gpu_lay_out(&gpu);
  /* What `kelpo doctor` reads: lab_settings.c. */
  settings_lay_out();
  gpu.relay = relay;
  do_mount("lab-tmp", "/tmp", "tmpfs", 0, "mode=1777");

  if (link[0] != '\0') {
    char* at = join(RUN "/home", link);
    if (symlink(RUN "/bin/kelpo", at) != 0) die("cannot make link", at);
    free(at);
  }
  if (chdir(RUN "/home") != 0) die("cannot enter", RUN "/home");

  const char* term = getenv("TERM");
  char term_var[4096];
  snprintf(term_var, sizeof term_var, "TERM=%s", term != NULL && term[0] != '\0' ? term : "dumb");
  char* environment[32] = {
      "PATH=" RUN "/bin:/usr/local/bin:/usr/bin:/bin",
      "LAB_STATE=" RUN "/state",
      "LAB_RUN=" RUN,
      term_var,
      "LANG=C.UTF-8",
      "PS1=[lab \\W]\\$ ",
      as_root ? "HOME=/root" : "HOME=" RUN "/home",
      as_root ? "USER=root" : "USER=lab",
      as_root ? "LOGNAME=root" : "LOGNAME=lab",
      NULL,
  };
  settings_environment(environment, sizeof environment / sizeof *environment);
  /* LAB_UMASK: the program's umask; the lab's own files keep the caller's. */
  if (umask_text[0] != '\0') {
    char* end;
    long value = strtol(umask_text, &end, 8);
    if (*end != '\0' || value < 0 || value > 0777) {
      fprintf(stderr, "lab: LAB_UMASK: %s: not an octal umask\n", umask_text);
      exit(1);
    }
    umask((mode_t)value);
  }

  /* A laptop's session may raise its core size (hard limit unlimited, as
   * systemd gives it), while sudo hands its command a hard limit of 0 that
   * no program of the laptop could lift. The soft limit stays the caller's.
   * A host that denies its root CAP_SYS_RESOURCE (some containers and VMs)
   * keeps the caller's limit: nothing here can lift it. */
  struct rlimit core;
  if (getrlimit(RLIMIT_CORE, &core) != 0) die("cannot read the core size limit of", "the laptop");
  if (core.rlim_max != RLIM_INFINITY) {
    core.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_CORE, &core) != 0 && errno != EPERM)
      die("cannot raise the core size limit of", "the laptop");
  }

  gpu_start(&gpu);
  if (relay >= 0) close(relay);
  pid_t holders[64];
  size_t n_holders = start_holders(holders, sizeof holders / sizeof *holders);
  pid_t pollers[16];
  size_t n_pollers = start_pollers(pollers, sizeof pollers / sizeof *pollers);
  pid_t* crowd;
  size_t n_crowd = start_crowd(&crowd);
  pid_t daemons[8];
  size_t n_daemons = settings_start_daemons(daemons, sizeof daemons / sizeof *daemons);
  fflush(NULL);
  pid_t child = fork();
  if (child < 0) die("cannot start", program[0]);
  if (child == 0) {
    sigaction(SIGINT, int_given, NULL);
    sigaction(SIGQUIT, quit_given, NULL);
    /* setpriv --reuid=1000 --regid=1000 --clear-groups */
    if (!as_root && (setgroups(0, NULL) != 0 || setresgid(USER_ID, USER_ID, USER_ID) != 0 ||
                     setresuid(USER_ID, USER_ID, USER_ID) != 0)) {
      perror("setpriv");
      _exit(127);
    }
    /* env -i ...: the program is looked up on the new PATH. */
    environ = environment;
    execvp(program[0], program);
    int error = errno, code = error == ENOENT ? 127 : 126;
    if (as_root) {
      /* env quotes the name as the caller's locale does. */
      setlocale(LC_CTYPE, "");
      int utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
      fprintf(stderr, utf8 ? "env: \u2018%s\u2019: %s\n" : "env: '%s': %s\n", program[0],
              strerror(error));
    } else
      fprintf(stderr, "setpriv: failed to execute %s: %s\n", program[0], strerror(error));
    _exit(code);
  }
  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) die("cannot wait for", program[0]);
  }
  /* The GPU's state is the one the program left, whatever the holders'
   * end would bring. */
  gpu_stop(&gpu);
  for (size_t i = 0; i < n_holders; i++) {
    kill(holders[i], SIGKILL);
    while (waitpid(holders[i], NULL, 0) < 0 && errno == EINTR) {
    }
  }
  for (size_t i = 0; i < n_daemons; i++) {
    kill(daemons[i], SIGKILL);
    while (waitpid(daemons[i], NULL, 0) < 0 && errno == EINTR) {
    }
  }
  for (size_t i = 0; i < n_pollers; i++) {
    kill(pollers[i], SIGKILL);
    while (waitpid(pollers[i], NULL, 0) < 0 && errno == EINTR) {
    }
  }
  for (size_t i = 0; i < n_crowd; i++) {
    kill(crowd[i], SIGKILL);
    while (waitpid(crowd[i], NULL, 0) < 0 && errno == EINTR) {
    }
  }
  free(crowd);

  /* What a run leaves in /tmp is part of the machine after, so that a test
   * can see a command that was never meant to run. */
  record_tmp_left();
  return status;
}

int main(int argc, char** argv) {
  if (argc < 9) {
    fprintf(stderr,
            "usage: lab_enter FAKES KELPO BECOME_ROOT STATE root|user LINK UMASK "
            "PROGRAM [ARGS...]\n");
    return 2;
  }
  mode_t mask = umask(0);
  umask(mask);

  /* Like a shell, the lab outlives a SIGQUIT to its process group, and the
   * program gets the dispositions the lab was given. */
  struct sigaction quit_given, int_given, ignore = {.sa_handler = SIG_IGN};
  sigaction(SIGQUIT, &ignore, &quit_given);
  sigaction(SIGINT, NULL, &int_given);

  /* unshare -p --fork: the child is the namespace's first process, and all
   * of the laptop dies with it. It reports the program's wait status
   * through `report`; `alive` tells it whether this process still is. */
  int report[2], alive[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(alive, O_CLOEXEC) != 0) die("cannot make", "a pipe");
  /* With an NVIDIA GPU, the relay of the opens that wake it (see
   * gpu_relay), started before the PID namespace so that it stays out of
   * the laptop's sight. */
  int relay[2] = {-1, -1};
  char* address = join(argv[4], "gpu/address");
  if (exists(address)) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, relay) != 0)
      die("cannot make", "a socket");
    pid_t lab = getpid();
    fflush(NULL);
    pid_t relay_pid = fork();
    if (relay_pid < 0) die("cannot start", "the relay");
    if (relay_pid == 0) {
      close(relay[0]);
      close(report[0]);
      close(report[1]);
      close(alive[0]);
      close(alive[1]);
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != lab) _exit(1);
      prctl(PR_SET_NAME, "lab-relay");
      /* A Ctrl-C is the program's, as for the kernel rule. */
      signal(SIGINT, SIG_IGN);
      signal(SIGQUIT, SIG_IGN);
      gpu_relay(relay[1]);
    }
    close(relay[1]);
  }
  free(address);
  if (unshare(CLONE_NEWPID) != 0) die("cannot unshare", "the PID namespace");
  fflush(NULL);
  pid_t first = fork();
  if (first < 0) die("cannot start", "the laptop");
  if (first == 0) {
    close(report[0]);
    close(alive[1]);
    /* It lives no longer than the lab, even one that is killed. */
    struct pollfd lab = {.fd = alive[0], .events = POLLIN};
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || poll(&lab, 1, 0) != 0) _exit(1);
    int status = laptop(argv[1], argv[2], argv[3], argv[4], strcmp(argv[5], "root") == 0, argv[6],
                        argv[7], argv + 8, mask, &int_given, &quit_given, relay[0]);
    if (write(report[1], &status, sizeof status) != (ssize_t)sizeof status) _exit(1);
    _exit(0);
  }
  close(report[1]);
  close(alive[0]);
  if (relay[0] >= 0) close(relay[0]);

  /* As a shell waits: a SIGINT that kills the program ends the lab too; one
   * the program survives does not. */
  struct sigaction waiting = {.sa_handler = on_interrupt};
  if (int_given.sa_handler != SIG_IGN) sigaction(SIGINT, &waiting, NULL);
  int first_status, status;
  while (waitpid(first, &first_status, 0) < 0) {
    if (errno != EINTR) die("cannot wait for", "the laptop");
  }
  ssize_t got;
  while ((got = read(report[0], &status, sizeof status)) < 0 && errno == EINTR) {
  }
  /* No report: the set-up failed, and said why. */
  if (got != (ssize_t)sizeof status) status = first_status;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGINT && interrupted) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
  }
  if (int_given.sa_handler != SIG_IGN) sigaction(SIGINT, &int_given, NULL);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
