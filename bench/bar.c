// The floor for `kelpo bar`: the same files read in the same order with the
// same system calls, and the same line of JSON printed. Usage: bar
// Without bbswitch: the PCI devices' vendor and class, the GPU's driver link
// and drm/, each function of its chip (class, power/runtime_status,
// power/control, power_state), the GPU's own runtime_active_time and
// runtime_suspended_time; while the chip is up the audio function's
// sound/, a walk of /proc (readlink of every /proc/PID/fd/*, comm of the
// holders) and the USB controller's devices; the driver's power file; the
// stored udev rule.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// One buffer shared by slurp, value, field, stored_rule and main. Each slurp overwrites it, so
// whatever is still needed must be copied out before the next file is read.
static char text[1 << 16];

// The file into `text`, NUL-terminated; -1 when it cannot be read.
static int slurp(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  size_t used = 0;
  ssize_t got;
  // One read may return less than the file, so it loops until end of file, an error or a full
  // buffer. One byte stays free for the NUL, so at most 65535 bytes are kept.
  while (used < sizeof text - 1 && (got = read(fd, text + used, sizeof text - 1 - used)) > 0)
    used += (size_t)got;
  close(fd);
  // `got` still holds the last read's result, so an error halfway through fails the whole file
  // even though some bytes had already arrived.
  if (got < 0) return -1;
  text[used] = '\0';
  return 0;
}

// The first line of the file into `into`; -1 (and "unknown") when unreadable.
static int value(const char* path, char* into, size_t size) {
  if (slurp(path) != 0) {
    snprintf(into, size, "unknown");
    return -1;
  }
  // strcspn gives the full length when there is no newline, and the NUL then lands on the existing
  // NUL.
  text[strcspn(text, "\n")] = '\0';
  snprintf(into, size, "%s", text);
  return 0;
}

// qsort passes pointers to the array's elements, so each argument is a pointer to a string. Byte
// order makes the result independent of the order readdir happens to give.
static int by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

// The sorted entries of a directory, without . and ..; the count.
static size_t list(const char* path, char** names, size_t most) {
  DIR* dir = opendir(path);
  size_t count = 0;
  // A missing or unreadable directory counts as an empty one, so callers simply loop zero times.
  if (!dir) return 0;
  // Entries are copied because readdir's storage does not outlive closedir. The caller owns the
  // copies; drm_nodes and cards keep pointers into some of them, so those must live as long as the
  // tables.
  for (struct dirent* e; (e = readdir(dir)) && count < most;)
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names[count++] = strdup(e->d_name);
  closedir(dir);
  qsort(names, count, sizeof names[0], by_name);
  return count;
}

static int hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static int digits(const char* s) {
  // An empty string is no number, which is what rejects a bare "card" or "usb" once its prefix is
  // skipped.
  if (!*s) return 0;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return 0;
  return 1;
}

// DDDD:BB:DD.F
static int pci_address(const char* s) {
  const char* colon = strchr(s, ':');
  if (!colon) return 0;
  size_t domain = (size_t)(colon - s);
  if (domain < 4 || domain > 8) return 0;
  for (size_t i = 0; i < domain; ++i)
    if (!hex(s[i])) return 0;
  const char* b = colon + 1;
  // The length is tested first, so the fixed indexes after it stay inside the string. For
  // "0000:01:00.0" the domain is 4 long and b is "01:00.0", 7 characters.
  return strlen(b) == 7 && hex(b[0]) && hex(b[1]) && b[2] == ':' && hex(b[3]) && hex(b[4]) &&
         b[5] == '.' && b[6] >= '0' && b[6] <= '7';
}

static char out[1 << 17];
static size_t out_used;

// Appends the string whole or not at all. No NUL is stored, so out_used alone tells how much of
// `out` is valid.
static void put(const char* s) {
  size_t n = strlen(s);
  if (out_used + n >= sizeof out) return;
  memcpy(out + out_used, s, n);
  out_used += n;
}

static void put_json(const char* s) {
  put("\"");
  char one[8];
  for (; *s; ++s) {
    unsigned char c = (unsigned char)*s;
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\n': put("\\n"); break;
      case '\t': put("\\t"); break;
      case '\r': put("\\r"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      default:
        if (c < 0x20) {
          snprintf(one, sizeof one, "\\u%04x", c);
        } else {
          one[0] = (char)c;
          one[1] = '\0';
        }
        put(one);
    }
  }
  put("\"");
}

// Builds the line in `out` and writes it with a single call. The result is the exit status main
// returns: 0 when every byte went out, 101 on a failed or short write.
static int say(const char* state, const char* tooltip) {
  char label[32];
  snprintf(label, sizeof label, "NVIDIA %s", state);
  put("{\"text\": ");
  put_json(label);
  put(", \"alt\": ");
  put_json(state);
  put(", \"class\": ");
  put_json(state);
  put(", \"tooltip\": ");
  put_json(tooltip);
  put("}\n");
  return write(1, out, out_used) == (ssize_t)out_used ? 0 : 101;
}

// "Runtime D3 status:   X" -> X, from `text`.
static void field(const char* key, char* into, size_t size) {
  // The fallback is set first, so a key that is never found leaves "unknown".
  snprintf(into, size, "unknown");
  // Steps from line to line without changing `text`, so several keys can be looked up after one
  // slurp. The last line ends the loop through the null pointer.
  for (char* line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : 0) {
    const char* at = line + strspn(line, " \t");
    size_t n = strlen(key);
    if (strncmp(at, key, n) != 0) continue;
    at += n;
    at += strspn(at, " \t");
    // Requires the colon right after the key and its blanks, so looking for "Video Memory" passes
    // over a line such as "Video Memory Size: X".
    if (*at != ':') continue;
    at += 1 + strspn(at + 1, " \t");
    size_t len = strcspn(at, "\n");
    while (len > 0 && (at[len - 1] == ' ' || at[len - 1] == '\t' || at[len - 1] == '\r')) --len;
    snprintf(into, size, "%.*s", (int)len, at);
    return;
  }
}

static char tooltip[1 << 15];

// strncat's limit leaves out the NUL, hence the extra 1. Text beyond the buffer is cut silently.
static void add(const char* s) { strncat(tooltip, s, sizeof tooltip - strlen(tooltip) - 1); }

// The values index kind_names, so both lists must keep the same order and length.
enum kind { VGA, THREE_D, AUDIO, USB, USB_C, OTHER };
static const char* const kind_names[] = {"VGA controller", "3D controller",    "audio function",
                                         "USB controller", "USB-C controller", "PCI function"};

// The has_ flags tell a file that could not be read from one that was, since an unreadable file
// also leaves the text "unknown" in its field.
struct function {
  char address[64], dir[512], class[64], status[64], control[64], power_state[64];
  int has_status, has_control, has_power_state;
  enum kind kind;
};

static enum kind kind_of(const char* c) {
  // Six characters cover base class and subclass and ignore the programming interface, so
  // "0x030000" is VGA. The two USB kinds compare the whole value, so "0x0c0320" ends up as OTHER.
  if (strncmp(c, "0x0300", 6) == 0) return VGA;
  if (strncmp(c, "0x0302", 6) == 0) return THREE_D;
  if (strncmp(c, "0x0403", 6) == 0) return AUDIO;
  if (strcmp(c, "0x0c0330") == 0) return USB;
  if (strcmp(c, "0x0c8000") == 0) return USB_C;
  return OTHER;
}

static void read_function(struct function* f, const char* address) {
  char path[600];
  snprintf(f->address, sizeof f->address, "%s", address);
  snprintf(f->dir, sizeof f->dir, "/sys/bus/pci/devices/%s", address);
  snprintf(path, sizeof path, "%s/class", f->dir);
  // An unreadable class becomes empty rather than "unknown", so it matches no kind here.
  if (value(path, f->class, sizeof f->class) != 0) f->class[0] = '\0';
  f->kind = kind_of(f->class);
  snprintf(path, sizeof path, "%s/power/runtime_status", f->dir);
  f->has_status = value(path, f->status, sizeof f->status) == 0;
  snprintf(path, sizeof path, "%s/power/control", f->dir);
  f->has_control = value(path, f->control, sizeof f->control) == 0;
  snprintf(path, sizeof path, "%s/power_state", f->dir);
  f->has_power_state = value(path, f->power_state, sizeof f->power_state) == 0;
}

static int is_on(const struct function* f) {
  // A function on its way up already counts as on.
  return f->has_status && (strcmp(f->status, "active") == 0 || strcmp(f->status, "resuming") == 0);
}

// 1 on, 0 off, -1 unknown, as kelpo reads the chip.
static int chip_state(const struct function* f, size_t n) {
  // f[0] must be the GPU itself, which runtime_power reads first. Without its status nothing can
  // be said about the chip.
  if (!f[0].has_status) return -1;
  if (is_on(&f[0])) return 1;
  // A GPU on its way down already counts as off, whatever its other functions do.
  if (strcmp(f[0].status, "suspending") == 0) return 0;
  if (strcmp(f[0].status, "suspended") != 0) return -1;
  const char* p = f[0].power_state;
  // For a suspended GPU a recognised power_state decides alone: only D3cold means the power is
  // cut. "suspended" with "D3hot" therefore gives 1, and with "D3cold" gives 0.
  if (f[0].has_power_state &&
      (strcmp(p, "D0") == 0 || strcmp(p, "D1") == 0 || strcmp(p, "D2") == 0 ||
       strcmp(p, "D3hot") == 0 || strcmp(p, "D3cold") == 0))
    return strcmp(p, "D3cold") == 0 ? 0 : 1;
  // Without a usable power_state, every function must be suspended or suspending for the chip to
  // be off. A GPU that is suspended beside an "active" audio function gives 1, and so does a
  // function with no readable status.
  for (size_t i = 0; i < n; ++i)
    if (!f[i].has_status ||
        (strcmp(f[i].status, "suspended") != 0 && strcmp(f[i].status, "suspending") != 0))
      return 1;
  return 0;
}

// The GPU's own nodes: drm_nodes holds names such as "renderD128", cards only the sound card
// numbers as text. runtime_power fills both before scan_proc, because gpu_node matches against
// them.
static char* drm_nodes[16];
static size_t drm_count;
static char* cards[16];
static size_t card_count;

static int gpu_node(const char* path) {
  // A prefix match, so /dev/nvidia0 and /dev/nvidiactl both count.
  if (strncmp(path, "/dev/nvidia", 11) == 0) return 1;
  if (strncmp(path, "/dev/dri/", 9) == 0) {
    // /dev/dri may also hold other GPUs' nodes, so only names listed under this GPU count. The
    // whole name is compared, which keeps card1 apart from card10.
    for (size_t i = 0; i < drm_count; ++i)
      if (strcmp(path + 9, drm_nodes[i]) == 0) return 1;
    return 0;
  }
  if (strncmp(path, "/dev/snd/", 9) != 0) return 0;
  const char* name = path + 9;
  for (size_t i = 0; i < card_count; ++i) {
    size_t n = strlen(cards[i]);
    if (strncmp(name, "controlC", 8) == 0 && strcmp(name + 8, cards[i]) == 0) return 1;
    // The 'D' must follow the number directly, so card "1" matches "pcmC1D0p" but not "pcmC10D0p".
    if (strncmp(name, "pcmC", 4) == 0 && strncmp(name + 4, cards[i], n) == 0 && name[4 + n] == 'D')
      return 1;
    if (strncmp(name, "hwC", 3) == 0 && strncmp(name + 3, cards[i], n) == 0 && name[3 + n] == 'D')
      return 1;
  }
  return 0;
}

// One row per process and node, so a process with two GPU nodes open has two rows with the same
// pid and name.
struct holder {
  long pid;
  char name[64];
  char node[256];
};
static struct holder holders[256];
static size_t holder_count;

// Sorting by pid puts a process's rows side by side, which lets runtime_power drop repeats by
// looking at the previous row only.
static int by_pid(const void* a, const void* b) {
  const struct holder* x = a;
  const struct holder* y = b;
  if (x->pid != y->pid) return x->pid < y->pid ? -1 : 1;
  return x < y ? -1 : x > y;
}

// Walks /proc as kelpo does: each numeric entry's fd/ links.
static void scan_proc(void) {
  DIR* proc = opendir("/proc");
  if (!proc) return;
  char path[512], target[4096];
  // Matches are gathered during the walk and the processes' names are read only after it.
  struct {
    long pid;
    char node[256];
  } held[256];
  size_t held_count = 0;
  for (struct dirent* e; (e = readdir(proc));) {
    // At most nine digits are accepted, so atol cannot overflow a long.
    if (!digits(e->d_name) || strlen(e->d_name) > 9) continue;
    long pid = atol(e->d_name);
    char fd_dir[64];
    snprintf(fd_dir, sizeof fd_dir, "/proc/%s/fd", e->d_name);
    DIR* fds = opendir(fd_dir);
    // Processes whose fd/ may not be opened, or that have just exited, are passed over.
    if (!fds) continue;
    for (struct dirent* f; (f = readdir(fds));) {
      if (strcmp(f->d_name, ".") == 0 || strcmp(f->d_name, "..") == 0) continue;
      snprintf(path, sizeof path, "%s/%s", fd_dir, f->d_name);
      ssize_t n = readlink(path, target, sizeof target);
      // readlink adds no NUL and cuts long targets silently. A result that fills the buffer may be
      // cut and leaves no room for the NUL, so it is skipped.
      if (n < 0 || (size_t)n == sizeof target) continue;
      target[n] = '\0';
      if (!gpu_node(target)) continue;
      int seen = 0;
      // Several descriptors of one process on the same node count once.
      for (size_t i = 0; i < held_count; ++i)
        if (held[i].pid == pid && strcmp(held[i].node, target) == 0) seen = 1;
      if (!seen && held_count < 256) {
        held[held_count].pid = pid;
        snprintf(held[held_count].node, sizeof held[held_count].node, "%s", target);
        ++held_count;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  long self = (long)getpid();
  for (size_t i = 0; i < held_count; ++i) {
    // This program's own pid is never listed as a user of the GPU.
    if (held[i].pid == self) continue;
    const char* known = NULL;
    // Each name is read from comm once per process. If pid 42 holds /dev/nvidia0 and
    // /dev/nvidiactl, the second row takes its name from the first.
    for (size_t j = 0; j < holder_count; ++j)
      if (holders[j].pid == held[i].pid) known = holders[j].name;
    char name[64];
    if (known) {
      snprintf(name, sizeof name, "%s", known);
    } else {
      snprintf(path, sizeof path, "/proc/%ld/comm", held[i].pid);
      // A process that has exited since the walk has no comm left, so its row is dropped.
      if (value(path, name, sizeof name) != 0) continue;
    }
    // Needs no bound check: there is at most one row per entry of held, which has as many slots as
    // holders, and runtime_power calls this once.
    holders[holder_count].pid = held[i].pid;
    snprintf(holders[holder_count].name, sizeof holders[0].name, "%s", name);
    snprintf(holders[holder_count].node, sizeof holders[0].node, "%s", held[i].node);
    ++holder_count;
  }
}

static char users[8192];

static void add_user(const char* s) {
  // The separator goes in front of every item but the first.
  if (users[0]) strncat(users, ", ", sizeof users - strlen(users) - 1);
  strncat(users, s, sizeof users - strlen(users) - 1);
}

static void usb_devices(const struct function* f) {
  char* hubs[256];
  size_t n = list(f->dir, hubs, 256);
  char path[1024], product[256];
  for (size_t i = 0; i < n; ++i) {
    // Only root hubs, such as "usb1", are entered; the controller's other entries are attributes
    // or unrelated directories.
    if (strncmp(hubs[i], "usb", 3) != 0 || !digits(hubs[i] + 3)) continue;
    char hub_dir[700];
    snprintf(hub_dir, sizeof hub_dir, "%s/%s", f->dir, hubs[i]);
    char* devices[256];
    size_t m = list(hub_dir, devices, 256);
    for (size_t j = 0; j < m; ++j) {
      // Devices have a dash and no colon, as in "1-2". A name such as "1-0:1.0" is an interface of
      // a device and would repeat it.
      if (!strchr(devices[j], '-') || strchr(devices[j], ':')) continue;
      snprintf(path, sizeof path, "%s/%s/product", hub_dir, devices[j]);
      if (value(path, product, sizeof product) == 0) {
        char item[300];
        snprintf(item, sizeof item, "USB device %s", product);
        add_user(item);
      }
    }
  }
}

// The stored rule against the running setting: the tooltip's last line.
static void stored_rule(const struct function* f, size_t n) {
  // From here `text` holds the rule file and strtok cuts it up, so anything wanted from an earlier
  // slurp must already be copied out. With no readable rule file the tooltip gets no line.
  if (slurp("/etc/udev/rules.d/90-kelpo-nvidia-power.rules") != 0) return;
  const char* stored[8];
  static char classes[64][16], controls[64][16];
  size_t entries = 0;
  for (char* line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
    line += strspn(line, " \t\r");
    // 0x10de is NVIDIA's PCI vendor id; rules for other vendors and commented lines do not count.
    if (*line == '#' || !strstr(line, "ATTR{vendor}==\"0x10de\"")) continue;
    char* c = strstr(line, "ATTR{class}==\"");
    char* v = strstr(line, "ATTR{power/control}=\"");
    if (!c || !v) continue;
    // 14 and 21 are the lengths of the two search strings, opening quote included, so c and v now
    // point at the values.
    c += 14;
    v += 21;
    size_t cl = strcspn(c, "\""), vl = strcspn(v, "\"");
    // A value without its closing quote is ignored, and so are rules beyond the 64 the tables
    // hold.
    if (!c[cl] || !v[vl] || entries == 64) continue;
    snprintf(classes[entries], sizeof classes[0], "%.*s", (int)cl, c);
    snprintf(controls[entries], sizeof controls[0], "%.*s", (int)vl, v);
    ++entries;
  }
  int differ = 0, same_stored = 1, same_running = 1;
  for (size_t i = 0; i < n; ++i) {
    // "none" stands for a function no rule covers, and it differs from any real setting. The
    // search does not stop at a match, so the last rule for a class wins.
    stored[i] = "none";
    for (size_t e = 0; e < entries; ++e)
      if (strcmp(classes[e], f[i].class) == 0) stored[i] = controls[e];
    if (strcmp(stored[i], f[i].control) != 0) differ = 1;
    if (strcmp(stored[i], stored[0]) != 0) same_stored = 0;
    if (strcmp(f[i].control, f[0].control) != 0) same_running = 0;
  }
  if (!differ) return;
  add("\nStored rule: ");
  // A setting shared by all functions is printed once, otherwise one per function in the order of
  // f. With "auto" stored for two functions running "on" and "auto" this gives "Stored rule: auto
  // (running: on, auto)".
  for (size_t i = 0; i < (same_stored ? 1 : n); ++i) {
    if (i) add(", ");
    add(stored[i]);
  }
  add(" (running: ");
  for (size_t i = 0; i < (same_running ? 1 : n); ++i) {
    if (i) add(", ");
    add(f[i].control);
  }
  add(")");
}

// The share of time awake since boot, in whole percents as kelpo rounds it.
static void awake_share(const char* dir) {
  char path[600], active[32], suspended[32];
  snprintf(path, sizeof path, "%s/power/runtime_active_time", dir);
  // Fifteen digits at most keep on * 200 + whole below about 2.1e17, well inside a long long.
  if (value(path, active, sizeof active) != 0 || !digits(active) || strlen(active) > 15) return;
  snprintf(path, sizeof path, "%s/power/runtime_suspended_time", dir);
  if (value(path, suspended, sizeof suspended) != 0 || !digits(suspended) || strlen(suspended) > 15)
    return;
  const long long on = atoll(active), whole = on + atoll(suspended);
  // Two zero times would divide by zero below, so the line is left out.
  if (whole == 0) return;
  char share[24];
  // Rounds to the nearest percent with halves up: 1 awake and 7 suspended gives (200 + 8) / 16 =
  // 13, for 12.5%.
  const long long percent = (on * 200 + whole) / (whole * 2);
  // Plain 0% and 100% are kept for exact values. 1 of 1000 rounds to 0 and reads "under 1%"; 999
  // of 1000 rounds to 100 and reads "over 99%".
  if (on == 0)
    strcpy(share, "0%");
  else if (on >= whole)
    strcpy(share, "100%");
  else if (percent == 0)
    strcpy(share, "under 1%");
  else if (percent == 100)
    strcpy(share, "over 99%");
  else
    snprintf(share, sizeof share, "%lld%%", percent);
  char line[64];
  snprintf(line, sizeof line, "\nAwake since boot: %s of the time", share);
  add(line);
}

// Gathers everything about one GPU and prints the report. The tooltip grows strictly by appending,
// so the order of the calls is the order of its lines.
static int runtime_power(const char* address, char** names, size_t count) {
  char path[600], link[512];
  char driver[256] = "none";
  snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/driver", address);
  ssize_t n = readlink(path, link, sizeof link - 1);
  // readlink adds no NUL, hence the byte kept free above. The driver's name is the link's last
  // path component; without a link it stays "none".
  if (n > 0) {
    link[n] = '\0';
    snprintf(driver, sizeof driver, "%s", strrchr(link, '/') ? strrchr(link, '/') + 1 : link);
  }
  snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/drm", address);
  char* drm[64];
  size_t drm_all = list(path, drm, 64);
  // Connector entries such as "card0-HDMI-A-1" fail the digits test, which leaves the names that
  // also exist under /dev/dri.
  for (size_t i = 0; i < drm_all && drm_count < 16; ++i)
    if ((strncmp(drm[i], "card", 4) == 0 && digits(drm[i] + 4)) ||
        (strncmp(drm[i], "renderD", 7) == 0 && digits(drm[i] + 7)))
      drm_nodes[drm_count++] = drm[i];

  static struct function f[8];
  size_t functions = 0;
  read_function(&f[functions++], address);
  // The address without its last digit is what functions of one chip share: "0000:01:00.0" has 12
  // characters, so the first 11, "0000:01:00.", also match "0000:01:00.1".
  size_t slot = strlen(address) - 1;
  for (size_t i = 0; i < count && functions < 8; ++i)
    if (strcmp(names[i], address) != 0 && strncmp(names[i], address, slot) == 0 &&
        pci_address(names[i]))
      read_function(&f[functions++], names[i]);

  const int state = chip_state(f, functions);
  snprintf(tooltip, sizeof tooltip, "NVIDIA GPU %s", address);
  for (size_t i = 0; i < functions; ++i) {
    char line[512];
    char power_state[80] = "";
    if (f[i].has_power_state) snprintf(power_state, sizeof power_state, " (%s)", f[i].power_state);
    snprintf(line, sizeof line, "\n%s %s: %s%s, power/control %s", f[i].address,
             kind_names[f[i].kind], f[i].status, power_state, f[i].control);
    add(line);
  }
  awake_share(f[0].dir);
  if (state == 1) {
    // Names the first function that is on, the GPU before the others. When power_state alone made
    // the chip count as up, no function may be on and the line is left out.
    for (size_t i = 0; i < functions; ++i) {
      if (!is_on(&f[i])) continue;
      char line[256];
      snprintf(line, sizeof line, "\nKept up by the %s at %s", kind_names[f[i].kind], f[i].address);
      add(line);
      break;
    }
    for (size_t i = 0; i < functions; ++i) {
      if (f[i].kind != AUDIO) continue;
      char* entries[64];
      snprintf(path, sizeof path, "%s/sound", f[i].dir);
      size_t m = list(path, entries, 64);
      for (size_t j = 0; j < m && card_count < 16; ++j)
        if (strncmp(entries[j], "card", 4) == 0 && digits(entries[j] + 4))
          cards[card_count++] = entries[j] + 4;
    }
    // Needs drm_nodes and cards complete, since gpu_node tests every link against them.
    scan_proc();
    qsort(holders, holder_count, sizeof holders[0], by_pid);
    for (size_t i = 0; i < holder_count; ++i) {
      if (i > 0 && holders[i].pid == holders[i - 1].pid) continue;
      char item[128];
      snprintf(item, sizeof item, "%s (%ld)", holders[i].name, holders[i].pid);
      add_user(item);
    }
    for (size_t i = 0; i < functions; ++i)
      if (f[i].kind == USB) usb_devices(&f[i]);
    if (users[0]) {
      add("\nUsed by: ");
      add(users);
    }
  }
  char d3[128], memory[128];
  snprintf(path, sizeof path, "/proc/driver/nvidia/gpus/%s/power", address);
  // Both fields come from one read of `text`, so they are taken before stored_rule loads its own
  // file there.
  if (slurp(path) == 0) {
    field("Runtime D3 status", d3, sizeof d3);
    field("Video Memory", memory, sizeof memory);
  } else {
    snprintf(d3, sizeof d3, "unknown");
    snprintf(memory, sizeof memory, "unknown");
  }
  char line[600];
  snprintf(line, sizeof line, "\nRuntime D3 status: %s\nVideo Memory: %s\nDriver: %s", d3, memory,
           driver);
  add(line);
  stored_rule(f, functions);
  return say(state == 1 ? "on" : state == 0 ? "off" : "unknown", tooltip);
}

int main(void) {
  struct stat info;
  // When bbswitch is present it alone decides the answer, and the PCI devices are not looked at.
  if (stat("/proc/acpi/bbswitch", &info) == 0) {
    if (slurp("/proc/acpi/bbswitch") != 0) return say("unknown", "Cannot read /proc/acpi/bbswitch");
    char bbswitch[512];
    size_t len = strlen(text);
    while (len > 0 && strchr(" \t\n", text[len - 1])) text[--len] = '\0';
    // Copied before the loop below, because strtok overwrites the newlines in `text`.
    snprintf(bbswitch, sizeof bbswitch, "bbswitch: %s", text + strspn(text, " \t\n"));
    // Joins the second word of every line, so "0000:01:00.0 ON" gives "ON", while two lines with
    // ON and OFF give "ONOFF", which counts as unknown.
    char fields[256] = "";
    for (char* line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
      char* first = line + strspn(line, " \t");
      char* second = first + strcspn(first, " \t");
      second += strspn(second, " \t");
      size_t n = strcspn(second, " \t");
      if (strlen(fields) + n < sizeof fields) strncat(fields, second, n);
    }
    return say(strcmp(fields, "ON") == 0    ? "on"
               : strcmp(fields, "OFF") == 0 ? "off"
                                            : "unknown",
               bbswitch);
  }
  char* names[1024];
  size_t count = list("/sys/bus/pci/devices", names, 1024);
  char path[512];
  char vendor[64];
  char class[64];
  for (size_t i = 0; i < count; ++i) {
    if (!pci_address(names[i])) continue;
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/vendor", names[i]);
    // The result can be ignored: an unreadable file leaves "unknown", which fails the comparisons
    // below.
    value(path, vendor, sizeof vendor);
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/class", names[i]);
    value(path, class, sizeof class);
    if (strcmp(vendor, "0x10de") != 0 ||
        (strncmp(class, "0x0300", 6) != 0 && strncmp(class, "0x0302", 6) != 0))
      continue;
    // The list is sorted, so with several NVIDIA GPUs the one whose address sorts first is
    // reported.
    return runtime_power(names[i], names, count);
  }
  return say("unknown", "No NVIDIA GPU found");
}
