/* The simulated laptop's graphics (see lab_gpu.h and README.md): the PCI
 * devices in a tmpfs on /sys/bus/pci, the NVIDIA driver's files in a tmpfs on
 * /proc/driver, the device nodes in an overlay on /dev, and a process that
 * plays the kernel's runtime power management of the NVIDIA GPU's functions
 * (0 graphics, 1 HD audio, 2 USB xHCI, 3 USB Type-C UCSI), with a relay
 * outside the laptop that holds the opens that wake them until they are
 * awake.
 *
 * The rule, for each function: with power/control `auto`, a delay of 0 or
 * more and nothing holding the function, runtime_status turns `suspended`
 * after autosuspend_delay_ms of idleness. Function 0 is held by a process
 * with one of its device files open (and sleeps only while the driver's
 * Runtime D3 status starts with `Enabled`), function 1 by one with its sound
 * card's nodes open, function 2 by a USB device plugged into it; nothing
 * holds function 3; a display connected to a connector of the GPU's card1
 * holds function 0 (and so the chip) as a program would, for the whole run.
 * `on` in power/control, an open of a function's device
 * file or a read that wakes it (its `config`, the driver's `information` for
 * function 0) turn it `active` before the opener goes on. `error` and
 * `unsupported` never change; `suspending` and `resuming` stay until
 * something wakes the function, so that a test can see them. The chip is
 * powered off only while every function is `suspended`: then each one's
 * power_state reads D3cold, else an active one reads D0 and a suspended one
 * D3hot. The reads that wake a function go to the journal as `UID wake
 * PATH`, UID being the real uid of the process that opened the file.
 *
 * As the kernel, it counts each function's milliseconds active and
 * suspended (power/runtime_active_time, runtime_suspended_time). The kernel
 * brings them up to date when they are read; plain files cannot, so it
 * rewrites them at every change of state and every REFRESH_MS between. On
 * some laptops the firmware has the driver resume the GPU with nothing
 * opened: with gpu/firmware_wake_interval_ms it wakes function 0 that often,
 * and the function sleeps again after its delay. With gpu/resume_ms each
 * resume takes that long, `resuming` meanwhile. */
#define _GNU_SOURCE
#include "lab_gpu.h"
#include "lab_settings.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#define RUN "/run/lab"
#define STATE RUN "/state"
#define PCI "/sys/bus/pci"
#define DEVICES PCI "/devices"
#define INTEL_ADDRESS "0000:00:02.0"
#define DRIVER_PROC "/proc/driver"
#define NVIDIA_PROC DRIVER_PROC "/nvidia"
/* The GPU's own nodes besides /dev/nvidia*: the Intel GPU has card0 and
 * renderD128, so the NVIDIA one gets the next of each. */
#define GPU_CARD "/dev/dri/card1"
#define GPU_RENDER "/dev/dri/renderD129"
/* The GPU's sound card: the Intel HD audio would be card0. */
#define SOUND_CARD "card1"
/* A device plugged into the USB-C port of function 2: on its USB 3 root hub. */
#define USB_HUB "usb3"
#define USB_PORT USB_HUB "/3-1"
#define TICK_MS 20
/* How stale the time counters may read, at most. */
#define REFRESH_MS 100
/* An open is answered before the opener has its file descriptor: until it
 * shows, ends or this time passes, the opener counts as a holder, as the
 * kernel counts an open at once. */
#define OPENING_MS 1000

static void fail(const char* what, const char* path) {
  fprintf(stderr, "lab: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

/* snprintf into a path buffer, which must be large enough. */
static char* format(char* into, size_t size, const char* form, ...)
    __attribute__((format(printf, 3, 4)));
static char* format(char* into, size_t size, const char* form, ...) {
  va_list args;
  va_start(args, form);
  int n = vsnprintf(into, size, form, args);
  va_end(args);
  if (n < 0 || (size_t)n >= size) {
    errno = ENAMETOOLONG;
    fail("path too long:", into);
  }
  return into;
}

static void make_dir(const char* path) {
  if (mkdir(path, 0755) != 0) fail("cannot make directory", path);
}

/* A file with exactly `mode` and `size` bytes of `data`. */
static void put_bytes(const char* path, const void* data, size_t size, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write", path);
  if (size > 0 && write(fd, data, size) != (ssize_t)size) fail("cannot write", path);
  if (fchmod(fd, mode) != 0) fail("cannot chmod", path);
  if (close(fd) != 0) fail("cannot write", path);
}

static void put(const char* path, const char* text, mode_t mode) {
  put_bytes(path, text, strlen(text), mode);
}

static void put_in(const char* dir, const char* name, const char* text, mode_t mode) {
  char path[PATH_MAX];
  put(format(path, sizeof path, "%s/%s", dir, name), text, mode);
}

/* The first line of a file, without its newline; 0 when it cannot be read. */
static int read_line(const char* path, char* into, size_t size) {
  into[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, into, size - 1);
  close(fd);
  if (n < 0) return 0;
  into[n] = '\0';
  into[strcspn(into, "\n")] = '\0';
  return 1;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void lab_unescape(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    if (in[0] == '\\' && in[1] == '\\') {
      *out++ = '\\';
      in += 2;
    } else if (in[0] == '\\' && in[1] == 'x' && hex_digit(in[2]) >= 0 && hex_digit(in[3]) >= 0 &&
               (in[2] != '0' || in[3] != '0')) {
      *out++ = (char)(hex_digit(in[2]) * 16 + hex_digit(in[3]));
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

/* A key of the state dir's gpu/, or `fallback` when it is absent. */
static void read_key(const char* name, char* into, size_t size, const char* fallback) {
  char path[PATH_MAX];
  if (!read_line(format(path, sizeof path, STATE "/gpu/%s", name), into, size))
    format(into, size, "%s", fallback);
}

/* The first 64 bytes of a PCI function's configuration space: its IDs,
 * command and status, revision and class. */
static void put_config(const char* dir, unsigned vendor, unsigned device, unsigned class_code) {
  unsigned char config[256] = {0};
  config[0] = (unsigned char)(vendor & 0xff);
  config[1] = (unsigned char)(vendor >> 8);
  config[2] = (unsigned char)(device & 0xff);
  config[3] = (unsigned char)(device >> 8);
  config[4] = 0x07;
  config[6] = 0x10;
  config[8] = 0xa1;
  config[9] = (unsigned char)(class_code & 0xff);
  config[10] = (unsigned char)((class_code >> 8) & 0xff);
  config[11] = (unsigned char)((class_code >> 16) & 0xff);
  char path[PATH_MAX];
  put_bytes(format(path, sizeof path, "%s/config", dir), config, sizeof config, 0644);
}

/* The nodes of the sound card of function 1, as plain files in /dev. */
static const char* const sound_nodes[] = {"/dev/snd/controlC1", "/dev/snd/pcmC1D3p",
                                          "/dev/snd/pcmC1D7p", "/dev/snd/hwC1D0"};

/* What sets the functions apart; function 0's class and driver are state. */
static const struct {
  const char *device, *class_code, *driver;
} siblings[GPU_FUNCTIONS] = {
    {"0x2191", "", ""},
    {"0x1aeb", "0x040300", "snd_hda_intel"},
    {"0x1aec", "0x0c0330", "xhci_hcd"},
    {"0x1aed", "0x0c8000", "ucsi_ccg"},
};

struct function {
  const char *address, *vendor, *device, *class_code, *driver, *status, *control;
  const char* power_state; /* NULL: a kernel without the file */
  /* power/runtime_active_time and runtime_suspended_time; NULL: none */
  const char *active_time, *suspended_time;
};

/* /sys/bus/pci/devices/ADDRESS, with the files a reader of it looks at. */
static void lay_out_function(const struct function* f, char* dir, size_t size) {
  char path[PATH_MAX], text[64];
  format(dir, size, DEVICES "/%s", f->address);
  make_dir(dir);
  put_in(dir, "vendor", format(text, sizeof text, "%s\n", f->vendor), 0444);
  put_in(dir, "device", format(text, sizeof text, "%s\n", f->device), 0444);
  put_in(dir, "class", format(text, sizeof text, "%s\n", f->class_code), 0444);
  put_config(dir, (unsigned)strtoul(f->vendor, NULL, 16), (unsigned)strtoul(f->device, NULL, 16),
             (unsigned)strtoul(f->class_code, NULL, 16));
  if (f->power_state != NULL)
    put_in(dir, "power_state", format(text, sizeof text, "%s\n", f->power_state), 0444);
  make_dir(format(path, sizeof path, "%s/power", dir));
  put_in(path, "runtime_status", format(text, sizeof text, "%s\n", f->status), 0444);
  put_in(path, "control", format(text, sizeof text, "%s\n", f->control), 0644);
  if (f->active_time != NULL) {
    put_in(path, "runtime_active_time", format(text, sizeof text, "%s\n", f->active_time), 0444);
    put_in(path, "runtime_suspended_time", format(text, sizeof text, "%s\n", f->suspended_time),
           0444);
  }
  if (f->driver[0] != '\0') {
    char target[PATH_MAX], driver_dir[PATH_MAX];
    format(driver_dir, sizeof driver_dir, PCI "/drivers/%s", f->driver);
    if (mkdir(driver_dir, 0755) != 0 && errno != EEXIST) fail("cannot make directory", driver_dir);
    format(target, sizeof target, "../../drivers/%s", f->driver);
    if (symlink(target, format(path, sizeof path, "%s/driver", dir)) != 0)
      fail("cannot make link", path);
  }
}

/* The kernel's power state of a function: the chip is off (D3cold) only
 * while every one of its functions is suspended. */
static const char* power_state_of(const char* status, int chip_off) {
  if (chip_off) return "D3cold";
  return strcmp(status, "suspended") == 0 ? "D3hot" : "D0";
}

/* A key of function N in the state dir's gpu/: function 0's at the top
 * (gpu/control), the others' in gpu/fN/ (gpu/f1/control). */
static char* function_key(int n, const char* name, char* into, size_t size) {
  return n == 0 ? format(into, size, "%s", name) : format(into, size, "f%d/%s", n, name);
}

/* Which functions the chip shows: gpu/functions, one number a line;
 * without the file, the graphics and audio functions. Function 0 always. */
static void read_functions(struct lab_gpu* gpu) {
  char path[PATH_MAX];
  FILE* list = fopen(format(path, sizeof path, STATE "/gpu/functions"), "re");
  gpu->has[0] = 1;
  if (list == NULL) {
    gpu->has[1] = 1;
    return;
  }
  int n;
  while (fscanf(list, "%d", &n) == 1) {
    if (n >= 0 && n < GPU_FUNCTIONS) gpu->has[n] = 1;
  }
  fclose(list);
}

/* An overlay's upper directory that hides the one below it. */
static void opaque(const char* dir) {
  if (setxattr(dir, "trusted.overlay.opaque", "y", 1, 0) != 0) fail("cannot make opaque", dir);
}

static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* /dev/dri/NAME in the sysfs device dir's drm/ (a directory, as in sysfs). */
static void lay_out_drm(const char* dir, const char* card, const char* render) {
  char path[PATH_MAX];
  make_dir(format(path, sizeof path, "%s/drm", dir));
  make_dir(format(path, sizeof path, "%s/drm/%s", dir, card));
  make_dir(format(path, sizeof path, "%s/drm/%s", dir, render));
}

static const char* power_text(const char* d3, const char* status, char* into, size_t size) {
  /* The driver's layout: every value at column 28. */
  return format(into, size,
                "Runtime D3 status:          %s\n"
                "Video Memory:               %s\n\n"
                "GPU Hardware Support:\n"
                " Video Memory Self Refresh: Not Supported\n"
                " Video Memory Off:          Supported\n\n"
                "S0ix Power Management:\n"
                " Platform Support:          Not Supported\n"
                " Status:                    Disabled\n\n"
                "Notebook Dynamic Boost:     Not Supported\n",
                d3, strcmp(status, "suspended") == 0 ? "Off" : "Active");
}

static void lay_out_driver_proc(const char* address, const char* d3, const char* status) {
  char dir[PATH_MAX], text[1024];
  make_dir(NVIDIA_PROC);
  put(NVIDIA_PROC "/version",
      "NVRM version: NVIDIA UNIX x86_64 Kernel Module  535.183.01  Sun May 12 19:39:15 UTC 2024\n"
      "GCC version:  gcc version 13.2.1 20240417 (GCC) \n",
      0444);
  make_dir(NVIDIA_PROC "/gpus");
  make_dir(format(dir, sizeof dir, NVIDIA_PROC "/gpus/%s", address));
  put_in(dir, "power", power_text(d3, status, text, sizeof text), 0444);
  put_in(dir, "information",
         format(text, sizeof text,
                "Model: \t\t NVIDIA GeForce GTX 1660 Ti\n"
                "IRQ:   \t\t 142\n"
                "GPU UUID: \t GPU-5a2b6c1e-9d43-4f0e-8f51-0c7d2e3a9b14\n"
                "Video BIOS: \t 90.16.34.00.5d\n"
                "Bus Type: \t PCIe\n"
                "DMA Size: \t 47 bits\n"
                "DMA Mask: \t 0x7fffffffffff\n"
                "Bus Location: \t %s\n"
                "Device Minor: \t 0\n"
                "GPU Excluded:\t No\n",
                address),
         0444);
}

/* Undoes the \NNN escapes of /proc/self/mountinfo. */
static void unescape(char* text) {
  char* to = text;
  for (const char* from = text; *from != '\0';) {
    if (from[0] == '\\' && from[1] >= '0' && from[1] <= '7' && from[2] >= '0' && from[2] <= '7' &&
        from[3] >= '0' && from[3] <= '7') {
      *to++ = (char)((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
      from += 4;
    } else {
      *to++ = *from++;
    }
  }
  *to = '\0';
}

/* An overlay of /dev with the nodes in UPPER on top. Mounted aside first,
 * with /dev's own mounts (pts, shm, ...) bound into it, then moved onto
 * /dev: /dev/null, /dev/tty and the terminal keep working. */
static void overlay_dev(const char* upper, const char* work, const char* stage) {
  char options[PATH_MAX * 2];
  format(options, sizeof options, "lowerdir=/dev,upperdir=%s,workdir=%s", upper, work);
  if (mount("lab-dev", stage, "overlay", 0, options) != 0) fail("cannot mount on", stage);
  FILE* info = fopen("/proc/self/mountinfo", "re");
  if (info == NULL) fail("cannot read", "/proc/self/mountinfo");
  char *points[64], *line = NULL;
  size_t n = 0, cap = 0;
  while (getline(&line, &cap, info) > 0) {
    char *save = NULL, *field = strtok_r(line, " ", &save);
    for (int i = 0; i < 4 && field != NULL; i++) field = strtok_r(NULL, " ", &save);
    if (field == NULL) continue;
    unescape(field);
    if (strncmp(field, "/dev/", 5) == 0 && n < sizeof points / sizeof *points) {
      points[n] = strdup(field);
      if (points[n] == NULL) fail("out of memory for", field);
      n++;
    }
  }
  free(line);
  fclose(info);
  for (size_t i = 0; i < n; i++) {
    /* A recursive bind of the topmost mount brings what lies within it. */
    int covered = 0;
    for (size_t j = 0; j < n && !covered; j++) {
      size_t len = strlen(points[j]);
      covered = (j < i && strcmp(points[i], points[j]) == 0) ||
                (strncmp(points[i], points[j], len) == 0 && points[i][len] == '/');
    }
    if (!covered) {
      char target[PATH_MAX];
      format(target, sizeof target, "%s%s", stage, points[i] + 4);
      if (mount(points[i], target, NULL, MS_BIND | MS_REC, NULL) != 0) fail("cannot bind", target);
    }
  }
  for (size_t i = 0; i < n; i++) free(points[i]);
  if (mount(stage, "/dev", NULL, MS_MOVE, NULL) != 0) fail("cannot move a mount onto", "/dev");
}

void gpu_lay_out(struct lab_gpu* gpu) {
  memset(gpu, 0, sizeof *gpu);
  read_key("address", gpu->address, sizeof gpu->address, "");
  gpu->present = gpu->address[0] != '\0';
  read_key("driver", gpu->driver, sizeof gpu->driver, "");
  gpu->power_state = !exists(STATE "/gpu/no_power_state");
  gpu->runtime_times = !exists(STATE "/gpu/no_runtime_times");

  /* The host's devices never show: a machine without an NVIDIA GPU has the
   * Intel one alone. */
  if (mount("lab-pci", PCI, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
    fail("cannot mount on", PCI);
  make_dir(DEVICES);
  make_dir(PCI "/drivers");
  char dir[PATH_MAX];
  struct function intel = {INTEL_ADDRESS, "0x8086", "0x3e9b", "0x030000",
                           "i915",        "active", "auto",   gpu->power_state ? "D0" : NULL,
                           NULL,          NULL};
  lay_out_function(&intel, dir, sizeof dir);
  put_in(dir, "boot_vga", "1\n", 0444);
  lay_out_drm(dir, "card0", "renderD128");
  if (mount("lab-proc-driver", DRIVER_PROC, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            "mode=0555") != 0)
    fail("cannot mount on", DRIVER_PROC);
  if (!gpu->present) return;

  read_functions(gpu);
  /* The siblings share the bus and device: ADDRESS with another function
   * number. An address of another form has function 0 alone. */
  char addresses[GPU_FUNCTIONS][64];
  size_t length = strlen(gpu->address);
  int numbered = length > 2 && gpu->address[length - 2] == '.';
  char status[GPU_FUNCTIONS][32], control[GPU_FUNCTIONS][16], delay[GPU_FUNCTIONS][32];
  char active[GPU_FUNCTIONS][32], suspended[GPU_FUNCTIONS][32];
  char key[64], class_code[32], d3[128], usb[256], firmware[32], path[PATH_MAX];
  int chip_off = 1;
  for (int n = 0; n < GPU_FUNCTIONS; n++) {
    if (n > 0 && !numbered) gpu->has[n] = 0;
    if (!gpu->has[n]) continue;
    format(addresses[n], sizeof addresses[n], "%s", gpu->address);
    if (n > 0) addresses[n][length - 1] = (char)('0' + n);
    read_key(function_key(n, "runtime_status", key, sizeof key), status[n], sizeof status[n],
             "suspended");
    read_key(function_key(n, "control", key, sizeof key), control[n], sizeof control[n], "auto");
    read_key(function_key(n, "autosuspend_delay_ms", key, sizeof key), delay[n], sizeof delay[n],
             "300");
    /* A boot ten minutes ago, the GPU awake for 24 s of them. */
    read_key(function_key(n, "runtime_active_time", key, sizeof key), active[n], sizeof active[n],
             "24000");
    read_key(function_key(n, "runtime_suspended_time", key, sizeof key), suspended[n],
             sizeof suspended[n], "576000");
    chip_off = chip_off && strcmp(status[n], "suspended") == 0;
  }
  read_key("class", class_code, sizeof class_code, "0x030000");
  read_key("d3", d3, sizeof d3, "Enabled (fine-grained)");
  format(path, sizeof path, STATE "/gpu/usb");
  gpu->usb = read_line(path, usb, sizeof usb);
  lab_unescape(usb);
  read_key("firmware_wake_interval_ms", firmware, sizeof firmware, "0");
  gpu->firmware_wake_ms = strtol(firmware, NULL, 10);
  if (gpu->firmware_wake_ms < 0) gpu->firmware_wake_ms = 0;
  read_key("resume_ms", firmware, sizeof firmware, "0");
  gpu->resume_ms = strtol(firmware, NULL, 10);
  if (gpu->resume_ms < 0) gpu->resume_ms = 0;
  int nvidia = strcmp(gpu->driver, "nvidia") == 0;

  for (int n = 0; n < GPU_FUNCTIONS; n++) {
    if (!gpu->has[n]) continue;
    struct function f = {addresses[n],
                         "0x10de",
                         siblings[n].device,
                         n == 0 ? class_code : siblings[n].class_code,
                         n == 0 ? gpu->driver : siblings[n].driver,
                         status[n],
                         control[n],
                         gpu->power_state ? power_state_of(status[n], chip_off) : NULL,
                         gpu->runtime_times ? active[n] : NULL,
                         gpu->runtime_times ? suspended[n] : NULL};
    char* into = n == 0 ? gpu->device : gpu->function[n];
    size_t size = n == 0 ? sizeof gpu->device : sizeof gpu->function[n];
    lay_out_function(&f, into, size);
    put_in(format(path, sizeof path, "%s/power", into), "autosuspend_delay_ms",
           format(dir, sizeof dir, "%s\n", delay[n]), 0644);
  }
  memcpy(gpu->function[0], gpu->device, sizeof gpu->function[0]);
  put_in(gpu->device, "boot_vga", "0\n", 0444);
  if (gpu->driver[0] != '\0') lay_out_drm(gpu->device, "card1", "renderD129");
  if (gpu->has[1]) {
    /* sound/card1/NODE, as the drm/ of function 0. */
    make_dir(format(path, sizeof path, "%s/sound", gpu->function[1]));
    make_dir(format(path, sizeof path, "%s/sound/" SOUND_CARD, gpu->function[1]));
    for (size_t i = 0; i < sizeof sound_nodes / sizeof *sound_nodes; i++)
      make_dir(format(path, sizeof path, "%s/sound/" SOUND_CARD "/%s", gpu->function[1],
                      strrchr(sound_nodes[i], '/') + 1));
  }
  if (gpu->has[2]) {
    /* The root hub is there whatever is plugged in, with a product of its
     * own; a device plugged into its first port is 3-1. */
    make_dir(format(path, sizeof path, "%s/" USB_HUB, gpu->function[2]));
    put_in(path, "product", "xHCI Host Controller\n", 0444);
    if (gpu->usb) {
      make_dir(format(path, sizeof path, "%s/" USB_PORT, gpu->function[2]));
      put_in(path, "product", format(dir, sizeof dir, "%s\n", usb), 0444);
    }
  } else {
    gpu->usb = 0;
  }
  if (nvidia) lay_out_driver_proc(gpu->address, d3, status[0]);

  /* The nodes are plain files: a program opens and holds them as it would
   * the real ones. Only the host's /dev lies below them, its own graphics
   * and sound nodes hidden (opaque directories, a whiteout). */
  const char* upper = RUN "/dev-upper";
  make_dir(upper);
  make_dir(RUN "/dev-work");
  make_dir(RUN "/dev");
  make_dir(RUN "/dev-upper/dri");
  opaque(RUN "/dev-upper/dri");
  put(RUN "/dev-upper/dri/card0", "", 0666);
  put(RUN "/dev-upper/dri/renderD128", "", 0666);
  if (gpu->driver[0] != '\0') {
    put(RUN "/dev-upper/dri/card1", "", 0666);
    put(RUN "/dev-upper/dri/renderD129", "", 0666);
  }
  if (nvidia) {
    put(RUN "/dev-upper/nvidia0", "", 0666);
    put(RUN "/dev-upper/nvidiactl", "", 0666);
    put(RUN "/dev-upper/nvidia-modeset", "", 0666);
  }
  if (gpu->has[1]) {
    make_dir(RUN "/dev-upper/snd");
    opaque(RUN "/dev-upper/snd");
    for (size_t i = 0; i < sizeof sound_nodes / sizeof *sound_nodes; i++)
      put(format(path, sizeof path, RUN "/dev-upper%s", sound_nodes[i] + 4), "", 0666);
  } else if (exists("/dev/snd") &&
             mknod(RUN "/dev-upper/snd", S_IFCHR | 0666, makedev(0, 0)) != 0) {
    fail("cannot make whiteout", RUN "/dev-upper/snd");
  }
  overlay_dev(upper, RUN "/dev-work", RUN "/dev");
}

/* ---- The kernel's rule, in a process of its own. ---- */

struct power {
  int number; /* the function, 0-3 */
  const char* dir;
  char status[32], control[16], shown[8];
  long delay;              /* ms; negative: never suspends, as in the kernel */
  long long idle_since;    /* ms; negative: not counting toward a suspend */
  pid_t opener;            /* opened one of its files, not yet seen holding it */
  long long opening_until; /* ms; the opener counts as a holder till then */
  /* The time counters as of `counted_at` (ms), and as their files say. */
  long long active_ms, suspended_ms, counted_at, shown_active, shown_suspended;
};

struct rule {
  const struct lab_gpu* gpu;
  struct power f[GPU_FUNCTIONS];
  size_t n;
  char d3[128];
  /* The USB device on function 2's port now, plugged in or out while the
   * program runs; its product as the state dir writes it. */
  int usb;
  char usb_product[256];
  /* The fanotify group, kept to watch device nodes made anew. */
  int fan;
  /* A display connected to the GPU when the run starts. */
  int display;
};

/* A file that wakes function `function` when opened; `journal`: a read
 * recorded as such. */
struct watched {
  dev_t dev;
  ino_t ino;
  char path[PATH_MAX];
  int journal, function;
};

static struct watched watched[24];
static size_t n_watched;

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Replaced through a new file and a rename, so that a reader never sees it
 * half-written. */
static void replace(const char* path, const char* text) {
  char temp[PATH_MAX];
  const char* slash = strrchr(path, '/');
  format(temp, sizeof temp, "%.*s/.%s.lab", (int)(slash - path), path, slash + 1);
  put(temp, text, 0444);
  if (rename(temp, path) != 0) fail("cannot replace", path);
}

/* Each function's power_state after a change of one: all of them change
 * when the chip goes off or comes back. */
static void show_chip(struct rule* r) {
  int chip_off = 1;
  for (size_t i = 0; i < r->n; i++) chip_off = chip_off && strcmp(r->f[i].status, "suspended") == 0;
  for (size_t i = 0; i < r->n; i++) {
    struct power* f = &r->f[i];
    const char* state = power_state_of(f->status, chip_off);
    if (strcmp(state, f->shown) == 0) continue;
    format(f->shown, sizeof f->shown, "%s", state);
    if (r->gpu->power_state) {
      char path[PATH_MAX], text[16];
      replace(format(path, sizeof path, "%s/power_state", f->dir),
              format(text, sizeof text, "%s\n", state));
    }
  }
}

/* As the kernel's runtime PM accounting: the time since the last count goes
 * to `suspended` while the function is suspended (in D3hot too), to
 * `active` in any other state, and to neither while runtime PM is off for
 * it (`unsupported`). */
static void count_time(struct power* f, long long now) {
  long long spent = now - f->counted_at;
  f->counted_at = now;
  if (strcmp(f->status, "suspended") == 0)
    f->suspended_ms += spent;
  else if (strcmp(f->status, "unsupported") != 0)
    f->active_ms += spent;
}

static void show_counter(const struct power* f, const char* name, long long value,
                         long long* shown) {
  if (value == *shown) return;
  char path[PATH_MAX], text[32];
  replace(format(path, sizeof path, "%s/power/%s", f->dir, name),
          format(text, sizeof text, "%lld\n", value));
  *shown = value;
}

/* The counter files brought up to date; only a changed one is rewritten. */
static void show_times(const struct rule* r, struct power* f, long long now) {
  count_time(f, now);
  if (!r->gpu->runtime_times) return;
  show_counter(f, "runtime_active_time", f->active_ms, &f->shown_active);
  show_counter(f, "runtime_suspended_time", f->suspended_ms, &f->shown_suspended);
}

static void show(struct rule* r, struct power* f, const char* status) {
  char path[PATH_MAX], text[1024];
  /* The counters first: a reader who sees the new state finds them counted
   * up to it, and the one of the state left no longer moves. */
  show_times(r, f, now_ms());
  format(f->status, sizeof f->status, "%s", status);
  /* The power states and the driver's file before runtime_status, as the
   * kernel changes the device's power within the suspend or the resume:
   * a reader who sees the new status finds the chip already as it says. */
  show_chip(r);
  if (f->number == 0 && strcmp(r->gpu->driver, "nvidia") == 0)
    replace(format(path, sizeof path, NVIDIA_PROC "/gpus/%s/power", r->gpu->address),
            power_text(r->d3, status, text, sizeof text));
  replace(format(path, sizeof path, "%s/power/runtime_status", f->dir),
          format(text, sizeof text, "%s\n", status));
}

static int asleep(const struct power* f) {
  return strcmp(f->status, "suspended") == 0 || strcmp(f->status, "suspending") == 0 ||
         strcmp(f->status, "resuming") == 0;
}

/* As pm_runtime_get: resumes a sleeping function, which powers the chip,
 * and the idle time starts anew. A slow resume (gpu/resume_ms) shows
 * `resuming` that long first; the opener waits for it, as the kernel's
 * does, and so does the rule. */
static void wake(struct rule* r, struct power* f) {
  if (asleep(f)) {
    if (r->gpu->resume_ms > 0) {
      show(r, f, "resuming");
      struct timespec resume = {r->gpu->resume_ms / 1000, (r->gpu->resume_ms % 1000) * 1000000};
      while (nanosleep(&resume, &resume) != 0 && errno == EINTR) {
      }
    }
    show(r, f, "active");
  }
  f->idle_since = now_ms();
}

static void read_settings(struct rule* r) {
  char path[PATH_MAX], text[32];
  for (size_t i = 0; i < r->n; i++) {
    struct power* f = &r->f[i];
    read_line(format(path, sizeof path, "%s/power/control", f->dir), f->control, sizeof f->control);
    if (read_line(format(path, sizeof path, "%s/power/autosuspend_delay_ms", f->dir), text,
                  sizeof text))
      f->delay = strtol(text, NULL, 10);
  }
}

/* The function whose device file PATH is, as a bit; 0 for none. */
static unsigned node_function(const char* path) {
  if (strncmp(path, "/dev/nvidia", 11) == 0 || strcmp(path, GPU_CARD) == 0 ||
      strcmp(path, GPU_RENDER) == 0)
    return 1u << 0;
  for (size_t i = 0; i < sizeof sound_nodes / sizeof *sound_nodes; i++) {
    if (strcmp(path, sound_nodes[i]) == 0) return 1u << 1;
  }
  return 0;
}

/* The functions whose device files process PID holds open, as bits. The
 * laptop's /proc is its own: it shows the laptop's processes alone. */
static unsigned holds(const char* pid) {
  char path[64], target[PATH_MAX];
  DIR* fds = opendir(format(path, sizeof path, "/proc/%s/fd", pid));
  if (fds == NULL) return 0;
  unsigned found = 0;
  struct dirent* fd;
  while ((fd = readdir(fds)) != NULL) {
    ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
    if (n < 0) continue;
    target[n] = '\0';
    found |= node_function(target);
  }
  closedir(fds);
  return found;
}

/* The functions any process of the laptop holds, as bits. */
static unsigned held(void) {
  DIR* proc = opendir("/proc");
  if (proc == NULL) return 0;
  char self[32];
  format(self, sizeof self, "%d", (int)getpid());
  unsigned found = 0;
  struct dirent* entry;
  while ((entry = readdir(proc)) != NULL) {
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && strcmp(entry->d_name, self) != 0)
      found |= holds(entry->d_name);
  }
  closedir(proc);
  return found;
}

/* The sooner of two poll timeouts (-1: none). */
static int sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

/* Applies the rule to one function; returns how long poll may wait before
 * it applies again (-1: until something happens). `mask` is the functions
 * held, scanned once per round when a function needs it (`scanned`). */
static int settle_one(struct rule* r, struct power* f, unsigned* mask, int* scanned) {
  if (strcmp(f->status, "error") == 0 || strcmp(f->status, "unsupported") == 0) return -1;
  if (strcmp(f->control, "auto") != 0) {
    wake(r, f);
    return -1;
  }
  if (strcmp(f->status, "active") != 0 || f->delay < 0) return -1;
  if (f->number == 0 && strncmp(r->d3, "Enabled", 7) != 0) return -1;
  long long now = now_ms();
  if ((f->number == 2 && r->usb) || (f->number == 0 && r->display)) {
    f->idle_since = now;
    return -1;
  }
  unsigned bit = 1u << f->number;
  if (f->opener > 0) {
    char pid[32];
    format(pid, sizeof pid, "%d", (int)f->opener);
    if (now >= f->opening_until || kill(f->opener, 0) != 0 || (holds(pid) & bit)) f->opener = 0;
  }
  if (f->opener == 0 && !*scanned && (bit & 3u)) {
    *mask = held();
    *scanned = 1;
  }
  if (f->opener > 0 || (*mask & bit)) {
    f->idle_since = now;
    return TICK_MS;
  }
  if (f->idle_since < 0) f->idle_since = now;
  if (now - f->idle_since >= f->delay) {
    show(r, f, "suspended");
    f->idle_since = -1;
    return -1;
  }
  long long left = f->idle_since + f->delay - now;
  return left < TICK_MS ? (int)left : TICK_MS;
}

static int settle(struct rule* r) {
  unsigned mask = 0;
  int scanned = 0, timeout = -1;
  for (size_t i = 0; i < r->n; i++)
    timeout = sooner(timeout, settle_one(r, &r->f[i], &mask, &scanned));
  return timeout;
}

static void journal_wake(long uid, const char* path) {
  int fd = open(STATE "/journal", O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) fail("cannot write", STATE "/journal");
  if (uid < 0)
    dprintf(fd, "? wake %s\n", path);
  else
    dprintf(fd, "%ld wake %s\n", uid, path);
  close(fd);
}

static void watch(int fan, const char* path, int journal, int function) {
  struct stat st;
  if (stat(path, &st) != 0) return;
  if (fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path) != 0)
    fail("cannot watch", path);
  /* A node made anew takes its old place. */
  struct watched* w = NULL;
  for (size_t i = 0; i < n_watched && w == NULL; i++) {
    if (strcmp(watched[i].path, path) == 0) w = &watched[i];
  }
  if (w == NULL) w = &watched[n_watched++];
  w->dev = st.st_dev;
  w->ino = st.st_ino;
  w->journal = journal;
  w->function = function;
  format(w->path, sizeof w->path, "%s", path);
}

static struct power* power_of(struct rule* r, int function) {
  for (size_t i = 0; i < r->n; i++) {
    if (r->f[i].number == function) return &r->f[i];
  }
  return NULL;
}

/* An open of a watched file, as the relay passes it on: the file, and the
 * opener in the laptop's PID namespace (0 when it is gone) with its uid (-1:
 * unknown). */
struct open_request {
  dev_t dev;
  ino_t ino;
  pid_t pid;
  long uid;
};

/* The relay's open, answered once its function is awake. */
static void answer_open(int relay, struct rule* r) {
  struct open_request request;
  ssize_t n = recv(relay, &request, sizeof request, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n != (ssize_t)sizeof request) fail("cannot read", "the relay's opens");
  for (size_t i = 0; i < n_watched; i++) {
    if (watched[i].dev != request.dev || watched[i].ino != request.ino) continue;
    struct power* f = power_of(r, watched[i].function);
    if (f == NULL) continue;
    if (watched[i].journal) {
      journal_wake(request.uid, watched[i].path);
    } else if (request.pid > 0) {
      f->opener = request.pid;
      f->opening_until = now_ms() + OPENING_MS;
    }
    wake(r, f);
  }
  if (send(relay, "", 1, MSG_NOSIGNAL) != 1) fail("cannot answer", "the relay");
}

/* The pid of host process `pid` in the namespace one level below this
 * process's (the laptop's), from the NSpid line of its status; its uid too.
 * 0 and -1 when it has gone. */
static void opener_in_laptop(pid_t pid, int level, pid_t* inside, long* uid) {
  *inside = 0;
  *uid = -1;
  char path[64], line[256];
  FILE* status = fopen(format(path, sizeof path, "/proc/%d/status", (int)pid), "re");
  if (status == NULL) return;
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "Uid:", 4) == 0) *uid = strtol(line + 4, NULL, 10);
    if (strncmp(line, "NSpid:", 6) != 0) continue;
    char* at = line + 6;
    for (int i = 0; i <= level && *at != '\0'; i++) {
      char* end;
      long value = strtol(at, &end, 10);
      if (end == at) break;
      if (i == level) *inside = (pid_t)value;
      at = end;
    }
  }
  fclose(status);
}

/* How many PID namespaces this process is nested in, and so the index of
 * the laptop's in an NSpid line. */
static int pid_level(void) {
  char line[256];
  int level = 0;
  FILE* status = fopen("/proc/self/status", "re");
  if (status == NULL) return 1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "NSpid:", 6) != 0) continue;
    for (char* at = line + 6;;) {
      char* end;
      strtol(at, &end, 10);
      if (end == at) break;
      level++;
      at = end;
    }
  }
  fclose(status);
  return level;
}

void gpu_relay(int relay) {
  /* The fanotify group, from the kernel rule once it watches the files; none
   * (the laptop closed its end): no NVIDIA GPU. */
  char byte;
  char control[CMSG_SPACE(sizeof(int))];
  struct iovec data = {&byte, 1};
  struct msghdr message = {
      .msg_iov = &data, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  ssize_t got;
  while ((got = recvmsg(relay, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  struct cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : NULL;
  if (header == NULL || header->cmsg_type != SCM_RIGHTS) _exit(0);
  int fan;
  memcpy(&fan, CMSG_DATA(header), sizeof fan);
  int level = pid_level();
  for (;;) {
    struct fanotify_event_metadata events[32];
    ssize_t n = read(fan, events, sizeof events);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      _exit(1);
    }
    const char* end = (const char*)events + n;
    for (const char* at = (const char*)events; at + sizeof *events <= end;) {
      const struct fanotify_event_metadata* event = (const struct fanotify_event_metadata*)at;
      if (event->event_len < sizeof *event) break;
      at += event->event_len;
      if (event->fd < 0) continue;
      struct stat st;
      struct open_request request = {0};
      int known = fstat(event->fd, &st) == 0;
      if (known) {
        request.dev = st.st_dev;
        request.ino = st.st_ino;
        opener_in_laptop(event->pid, level, &request.pid, &request.uid);
      }
      /* The kernel rule gone, the opens go on unanswered by it. */
      if (known && send(relay, &request, sizeof request, MSG_NOSIGNAL) == (ssize_t)sizeof request) {
        while ((got = recv(relay, &byte, 1, 0)) < 0 && errno == EINTR) {
        }
      }
      /* Closed before the answer, so that no process of the lab holds a node
       * once the opener goes on; the answer names the event by number alone. */
      close(event->fd);
      struct fanotify_response response = {.fd = event->fd, .response = FAN_ALLOW};
      if (write(fan, &response, sizeof response) != (ssize_t)sizeof response) _exit(1);
    }
  }
}

/* The driver's device nodes: /dev/nvidia* with the nvidia driver, the DRM
 * nodes with any driver. */
static size_t driver_nodes(const struct lab_gpu* gpu, const char** nodes) {
  size_t n = 0;
  if (strcmp(gpu->driver, "nvidia") == 0) {
    nodes[n++] = "/dev/nvidia0";
    nodes[n++] = "/dev/nvidiactl";
    nodes[n++] = "/dev/nvidia-modeset";
  }
  if (gpu->driver[0] != '\0') {
    nodes[n++] = GPU_CARD;
    nodes[n++] = GPU_RENDER;
  }
  return n;
}

/* gpu/nodes written while the program runs: the driver's device nodes
 * removed (`gone`, as its modules unloaded), made anew where missing
 * (`back`, as they are loaded again) or both (`reload`), each new node a
 * new file watched as the first; then the key removed, which tells the
 * writer it is done. A program holding a node removed keeps the old file.
 * A node is made for root alone and given its mode after, as the kernel
 * and udev do; `back MS` or `reload MS`: MS milliseconds after. */
static void renode(struct rule* r) {
  char line[64], what[32];
  if (!read_line(STATE "/gpu/nodes", line, sizeof line)) return;
  long mode_ms = 0;
  if (sscanf(line, "%31s %ld", what, &mode_ms) < 1) what[0] = '\0';
  const char* nodes[8];
  size_t n = driver_nodes(r->gpu, nodes);
  int gone = strcmp(what, "gone") == 0 || strcmp(what, "reload") == 0;
  int back = strcmp(what, "back") == 0 || strcmp(what, "reload") == 0;
  for (size_t i = 0; i < n && gone; i++) {
    if (unlink(nodes[i]) != 0 && errno != ENOENT) fail("cannot remove", nodes[i]);
  }
  int made[8] = {0};
  for (size_t i = 0; i < n && back; i++) {
    if (exists(nodes[i])) continue;
    put(nodes[i], "", 0600);
    watch(r->fan, nodes[i], 0, 0);
    made[i] = 1;
  }
  struct timespec until_moded = {.tv_sec = mode_ms / 1000, .tv_nsec = mode_ms % 1000 * 1000000};
  while (mode_ms > 0 && nanosleep(&until_moded, &until_moded) != 0 && errno == EINTR) {
  }
  for (size_t i = 0; i < n; i++) {
    if (made[i] && chmod(nodes[i], 0666) != 0) fail("cannot chmod", nodes[i]);
  }
  if (unlink(STATE "/gpu/nodes") != 0) fail("cannot remove", STATE "/gpu/nodes");
}

/* gpu/usb written or removed while the program runs: the device plugged
 * into function 2's port or pulled out. Its sysfs dir comes and goes whole,
 * built and taken apart under a name without a dash, which no reader takes
 * for a device. A plug resumes the controller, as the device's connect
 * does; once pulled out, the function sleeps after its delay. */
static void replug(struct rule* r) {
  struct power* f = power_of(r, 2);
  if (f == NULL) return;
  char product[256], path[PATH_MAX], temp[PATH_MAX], text[300];
  int plugged = read_line(STATE "/gpu/usb", product, sizeof product);
  lab_unescape(product);
  if (plugged == r->usb && (!plugged || strcmp(product, r->usb_product) == 0)) return;
  format(path, sizeof path, "%s/" USB_PORT, f->dir);
  format(temp, sizeof temp, "%s/" USB_HUB "/.port", f->dir);
  if (r->usb) {
    if (rename(path, temp) != 0) fail("cannot unplug", path);
    if (unlink(format(text, sizeof text, "%s/product", temp)) != 0) fail("cannot unplug", text);
    if (rmdir(temp) != 0) fail("cannot unplug", temp);
  }
  r->usb = plugged;
  format(r->usb_product, sizeof r->usb_product, "%s", plugged ? product : "");
  if (!plugged) return;
  make_dir(temp);
  put_in(temp, "product", format(text, sizeof text, "%s\n", product), 0444);
  if (rename(temp, path) != 0) fail("cannot plug", path);
  wake(r, f);
}

static volatile sig_atomic_t stopping;

static void on_stop(int sig) {
  (void)sig;
  stopping = 1;
}

static void run_rule(const struct lab_gpu* gpu, int ready) {
  /* SIGTERM ends it, but only where it waits (ppoll unblocks it), so that
   * it notices at once and counts the time up to then. */
  sigset_t stop, unblocked;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &unblocked);
  sigdelset(&unblocked, SIGTERM);
  struct sigaction on_term = {.sa_handler = on_stop};
  sigaction(SIGTERM, &on_term, NULL);
  struct rule r = {.gpu = gpu};
  char path[PATH_MAX];
  read_key("d3", r.d3, sizeof r.d3, "Enabled (fine-grained)");
  for (int n = 0; n < GPU_FUNCTIONS; n++) {
    if (!gpu->has[n]) continue;
    struct power* f = &r.f[r.n++];
    f->number = n;
    f->dir = gpu->function[n];
    f->idle_since = -1;
    read_line(format(path, sizeof path, "%s/power/runtime_status", f->dir), f->status,
              sizeof f->status);
    char text[32];
    if (read_line(format(path, sizeof path, "%s/power/runtime_active_time", f->dir), text,
                  sizeof text))
      f->active_ms = f->shown_active = strtoll(text, NULL, 10);
    if (read_line(format(path, sizeof path, "%s/power/runtime_suspended_time", f->dir), text,
                  sizeof text))
      f->suspended_ms = f->shown_suspended = strtoll(text, NULL, 10);
    f->counted_at = now_ms();
  }
  int chip_off = 1;
  for (size_t i = 0; i < r.n; i++) chip_off = chip_off && strcmp(r.f[i].status, "suspended") == 0;
  for (size_t i = 0; i < r.n; i++)
    format(r.f[i].shown, sizeof r.f[i].shown, "%s", power_state_of(r.f[i].status, chip_off));
  read_settings(&r);

  int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) fail("cannot start", "fanotify");
  for (size_t i = 0; i < r.n; i++)
    watch(fan, format(path, sizeof path, "%s/config", r.f[i].dir), 1, r.f[i].number);
  watch(fan, format(path, sizeof path, NVIDIA_PROC "/gpus/%s/information", gpu->address), 1, 0);
  const char* nodes[] = {"/dev/nvidia0", "/dev/nvidiactl", "/dev/nvidia-modeset", GPU_CARD,
                         GPU_RENDER};
  for (size_t i = 0; i < sizeof nodes / sizeof *nodes; i++) watch(fan, nodes[i], 0, 0);
  if (gpu->has[1]) {
    for (size_t i = 0; i < sizeof sound_nodes / sizeof *sound_nodes; i++)
      watch(fan, sound_nodes[i], 0, 1);
  }
  /* The relay reads the group's events: the descriptors fanotify opens for
   * them land in its own table, outside the laptop, so that no program that
   * looks for who has a node open ever finds this process. */
  char byte = 0;
  char control[CMSG_SPACE(sizeof(int))] = {0};
  struct iovec data = {&byte, 1};
  struct msghdr message = {
      .msg_iov = &data, .msg_iovlen = 1, .msg_control = control, .msg_controllen = sizeof control};
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fan, sizeof fan);
  if (sendmsg(gpu->relay, &message, MSG_NOSIGNAL) != 1) fail("cannot hand over", "fanotify");
  r.fan = fan;
  int notes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (notes < 0) fail("cannot start", "inotify");
  const char* settings[] = {"control", "autosuspend_delay_ms"};
  for (size_t i = 0; i < r.n; i++) {
    for (size_t j = 0; j < 2; j++) {
      format(path, sizeof path, "%s/power/%s", r.f[i].dir, settings[j]);
      if (inotify_add_watch(notes, path, IN_CLOSE_WRITE) < 0) fail("cannot watch", path);
    }
  }
  /* A USB device plugged in or pulled out while the program runs: gpu/usb
   * written or removed; the driver's nodes removed or made anew: gpu/nodes
   * written. */
  if (gpu->has[2]) {
    r.usb = gpu->usb;
    if (r.usb && read_line(STATE "/gpu/usb", r.usb_product, sizeof r.usb_product))
      lab_unescape(r.usb_product);
  }
  int plugs = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (plugs < 0) fail("cannot start", "inotify");
  if (inotify_add_watch(plugs, STATE "/gpu",
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0)
    fail("cannot watch", STATE "/gpu");
  /* A device file held since before the run, a USB device plugged in or a
   * display connected wakes its function as an open would: before the lab
   * goes on, so that the program never sees it asleep. */
  r.display = settings_display_connected(gpu->address);
  unsigned mask = held();
  for (size_t i = 0; i < r.n; i++) {
    struct power* f = &r.f[i];
    int plugged = (f->number == 2 && r.usb) || (f->number == 0 && r.display);
    if (asleep(f) && ((mask & (1u << f->number)) || plugged)) wake(&r, f);
  }
  if (write(ready, "", 1) != 1) fail("cannot report", "the start");
  close(ready);
  long long now = now_ms(), next_refresh = now + REFRESH_MS;
  long long next_firmware = now + gpu->firmware_wake_ms;
  for (;;) {
    if (stopping) {
      /* The counters as of the end, for the state dir. */
      for (size_t i = 0; i < r.n; i++) show_times(&r, &r.f[i], now_ms());
      _exit(0);
    }
    now = now_ms();
    if (gpu->firmware_wake_ms > 0 && now >= next_firmware) {
      /* Nothing opened: the driver resumes the GPU for the firmware, and
       * lets it sleep again after its delay. */
      wake(&r, power_of(&r, 0));
      next_firmware += gpu->firmware_wake_ms;
      if (next_firmware <= now) next_firmware = now + gpu->firmware_wake_ms;
    }
    int timeout = settle(&r);
    now = now_ms();
    if (gpu->runtime_times) {
      if (now >= next_refresh) {
        for (size_t i = 0; i < r.n; i++) show_times(&r, &r.f[i], now);
        next_refresh = now + REFRESH_MS;
      }
      timeout = sooner(timeout, (int)(next_refresh - now));
    }
    if (gpu->firmware_wake_ms > 0) timeout = sooner(timeout, (int)(next_firmware - now));
    struct pollfd fds[3] = {{.fd = gpu->relay, .events = POLLIN},
                            {.fd = notes, .events = POLLIN},
                            {.fd = plugs, .events = POLLIN}};
    struct timespec wait = {timeout / 1000, (long)(timeout % 1000) * 1000000};
    if (ppoll(fds, 3, timeout < 0 ? NULL : &wait, &unblocked) < 0) {
      if (errno == EINTR) continue;
      fail("cannot wait for", "the GPU's files");
    }
    if (fds[0].revents & POLLIN) answer_open(gpu->relay, &r);
    if (fds[1].revents & POLLIN) {
      char events[4096];
      while (read(notes, events, sizeof events) > 0) {
      }
      read_settings(&r);
    }
    if (fds[2].revents & POLLIN) {
      /* Any change in gpu/ counts: the file is read again whatever it was. */
      char events[4096];
      while (read(plugs, events, sizeof events) > 0) {
      }
      replug(&r);
      renode(&r);
    }
  }
}

void gpu_start(struct lab_gpu* gpu) {
  if (!gpu->present) return;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("cannot make", "a pipe");
  pid_t parent = getpid();
  fflush(NULL);
  pid_t child = fork();
  if (child < 0) fail("cannot start", "the GPU's kernel rule");
  if (child == 0) {
    close(pipe_fds[0]);
    /* It lives no longer than the lab, even one that is killed. */
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(1);
    prctl(PR_SET_NAME, "lab-gpu");
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    run_rule(gpu, pipe_fds[1]);
    _exit(1);
  }
  close(pipe_fds[1]);
  char byte;
  ssize_t n;
  while ((n = read(pipe_fds[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  close(pipe_fds[0]);
  if (n != 1) {
    fprintf(stderr, "lab: the GPU's kernel rule did not start\n");
    exit(1);
  }
  gpu->kernel = child;
}

/* STATE/gpu/KEY from the first line of the function's sysfs power file;
 * left alone when it says so already (a truncating write costs
 * milliseconds on some file systems, and most runs change nothing). */
static void save(const char* dir, int function, const char* name) {
  char path[PATH_MAX], key[64], value[64], saved[64], text[80];
  if (!read_line(format(path, sizeof path, "%s/power/%s", dir, name), value, sizeof value)) return;
  if (function > 0) {
    format(path, sizeof path, STATE "/gpu/f%d", function);
    if (mkdir(path, 0755) != 0 && errno != EEXIST) fail("cannot make directory", path);
  }
  function_key(function, name, key, sizeof key);
  format(path, sizeof path, STATE "/gpu/%s", key);
  if (read_line(path, saved, sizeof saved) && strcmp(saved, value) == 0) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot write", path);
  format(text, sizeof text, "%s\n", value);
  if (write(fd, text, strlen(text)) != (ssize_t)strlen(text) || close(fd) != 0)
    fail("cannot write", path);
}

void gpu_stop(struct lab_gpu* gpu) {
  if (gpu->kernel <= 0) return;
  /* It ends at once, its counters brought up to date. */
  kill(gpu->kernel, SIGTERM);
  while (waitpid(gpu->kernel, NULL, 0) < 0 && errno == EINTR) {
  }
  gpu->kernel = 0;
  for (int n = 0; n < GPU_FUNCTIONS; n++) {
    if (!gpu->has[n]) continue;
    save(gpu->function[n], n, "runtime_status");
    save(gpu->function[n], n, "control");
    save(gpu->function[n], n, "autosuspend_delay_ms");
    if (gpu->runtime_times) {
      save(gpu->function[n], n, "runtime_active_time");
      save(gpu->function[n], n, "runtime_suspended_time");
    }
  }
}
