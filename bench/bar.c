// The floor for `kelpo bar`: the same files read in the same order with the
// same system calls, and the same line of JSON printed. Usage: bar
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char text[1 << 16];

// The file into `text`, NUL-terminated; -1 when it cannot be read.
static int slurp(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  size_t used = 0;
  ssize_t got;
  while (used < sizeof text - 1 && (got = read(fd, text + used, sizeof text - 1 - used)) > 0)
    used += (size_t)got;
  close(fd);
  if (got < 0) return -1;
  text[used] = '\0';
  return 0;
}

// The first line of the file into `into`, or "unknown".
static void value(const char* path, char* into, size_t size) {
  if (slurp(path) != 0) {
    snprintf(into, size, "unknown");
    return;
  }
  text[strcspn(text, "\n")] = '\0';
  snprintf(into, size, "%s", text);
}

static int by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

static char out[1 << 17];
static size_t out_used;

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
  snprintf(into, size, "unknown");
  for (char* line = text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : 0) {
    const char* at = line + strspn(line, " \t");
    size_t n = strlen(key);
    if (strncmp(at, key, n) != 0) continue;
    at += n;
    at += strspn(at, " \t");
    if (*at != ':') continue;
    at += 1 + strspn(at + 1, " \t");
    size_t len = strcspn(at, "\n");
    while (len > 0 && (at[len - 1] == ' ' || at[len - 1] == '\t' || at[len - 1] == '\r')) --len;
    snprintf(into, size, "%.*s", (int)len, at);
    return;
  }
}

int main(void) {
  struct stat info;
  if (stat("/proc/acpi/bbswitch", &info) == 0) {
    if (slurp("/proc/acpi/bbswitch") != 0) return say("unknown", "Cannot read /proc/acpi/bbswitch");
    char tooltip[512];
    size_t len = strlen(text);
    while (len > 0 && strchr(" \t\n", text[len - 1])) text[--len] = '\0';
    snprintf(tooltip, sizeof tooltip, "bbswitch: %s", text + strspn(text, " \t\n"));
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
               tooltip);
  }
  DIR* dir = opendir("/sys/bus/pci/devices");
  char* names[1024];
  size_t count = 0;
  for (struct dirent* e; dir && (e = readdir(dir)) && count < 1024;)
    if (e->d_name[0] != '.') names[count++] = strdup(e->d_name);
  if (dir) closedir(dir);
  qsort(names, count, sizeof names[0], by_name);
  char path[512];
  char vendor[64];
  char class[64];
  for (size_t i = 0; i < count; ++i) {
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/vendor", names[i]);
    value(path, vendor, sizeof vendor);
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/class", names[i]);
    value(path, class, sizeof class);
    if (strcmp(vendor, "0x10de") != 0 ||
        (strncmp(class, "0x0300", 6) != 0 && strncmp(class, "0x0302", 6) != 0))
      continue;
    const char* address = names[i];
    char driver[256] = "none";
    char link[512];
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/driver", address);
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n > 0) {
      link[n] = '\0';
      snprintf(driver, sizeof driver, "%s", strrchr(link, '/') ? strrchr(link, '/') + 1 : link);
    }
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/drm", address);
    if ((dir = opendir(path))) {
      while (readdir(dir)) {
      }
      closedir(dir);
    }
    char status[64];
    char control[64];
    char d3[128];
    char memory[128];
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/power/runtime_status", address);
    value(path, status, sizeof status);
    snprintf(path, sizeof path, "/sys/bus/pci/devices/%s/power/control", address);
    value(path, control, sizeof control);
    snprintf(path, sizeof path, "/proc/driver/nvidia/gpus/%s/power", address);
    if (slurp(path) == 0) {
      field("Runtime D3 status", d3, sizeof d3);
      field("Video Memory", memory, sizeof memory);
    } else {
      snprintf(d3, sizeof d3, "unknown");
      snprintf(memory, sizeof memory, "unknown");
    }
    char tooltip[1024];
    snprintf(tooltip, sizeof tooltip,
             "NVIDIA GPU %s\nruntime_status: %s\npower/control: %s\nRuntime D3 status: %s\n"
             "Video Memory: %s\nDriver: %s",
             address, status, control, d3, memory, driver);
    const char* state = strcmp(status, "active") == 0 || strcmp(status, "resuming") == 0 ? "on"
                        : strcmp(status, "suspended") == 0 || strcmp(status, "suspending") == 0
                            ? "off"
                            : "unknown";
    return say(state, tooltip);
  }
  return say("unknown", "No NVIDIA GPU found");
}
