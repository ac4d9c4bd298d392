/* The simulated laptop's graphics: its PCI devices in a private sysfs, the
 * NVIDIA driver's files, the device nodes, and a kernel-like rule for the
 * runtime power of the NVIDIA GPU's functions while a program runs. Part of
 * lab_enter. */
#ifndef LAB_GPU_H
#define LAB_GPU_H

#include <sys/types.h>

/* The functions an NVIDIA GPU may show: 0 graphics, 1 HD audio, 2 USB xHCI,
 * 3 USB Type-C UCSI. */
#define GPU_FUNCTIONS 4

struct lab_gpu {
  int present;                       /* the machine has an NVIDIA GPU */
  char address[64];                  /* its PCI address, e.g. 0000:02:00.0 */
  char driver[64];                   /* the driver bound to it; empty: none */
  char device[128];                  /* /sys/bus/pci/devices/ADDRESS */
  int has[GPU_FUNCTIONS];            /* which functions the chip shows (0 always) */
  char function[GPU_FUNCTIONS][128]; /* the sysfs dir of each one shown */
  int power_state;                   /* the kernel has power_state files */
  int runtime_times;                 /* and power/runtime_{active,suspended}_time */
  long firmware_wake_ms;             /* the firmware wakes function 0 this often; 0: never */
  long resume_ms;                    /* a resume takes this long, `resuming` meanwhile */
  int usb;                           /* a USB device is plugged into function 2 */
  pid_t kernel;                      /* the process playing the kernel's rule; 0: none */
  int relay;                         /* its socket to the relay (gpu_relay) */
};

/* Outside the laptop's PID namespace, started before it: reads the fanotify
 * events of the opens that wake the GPU (the group comes from the kernel
 * rule through socket `relay`), asks the rule to wake the function and
 * answers each open once it has. Exits at once when the laptop closes its
 * end unused (no NVIDIA GPU). Never returns. */
void gpu_relay(int relay);

/* Lays the devices out from the state dir (bound at /run/lab/state):
 * a tmpfs on /sys/bus/pci and on /proc/driver always, so that the host's
 * devices never show; with an NVIDIA GPU also its files and /dev nodes. */
void gpu_lay_out(struct lab_gpu* gpu);

/* With an NVIDIA GPU, starts the kernel's rule in a process of its own and
 * returns once it watches the GPU's files; it talks to the relay through
 * `gpu->relay`, which the caller closes after. */
void gpu_start(struct lab_gpu* gpu);

/* Ends that process, which first brings the functions' time counters up to
 * date, and writes the power state of the GPU's functions back to the state
 * dir. */
void gpu_stop(struct lab_gpu* gpu);

/* Turns, in place, the escapes with which the state dir writes bytes that a
 * line of it cannot hold as they are (a holder's name, a USB product): \xNN
 * (two hex digits, not 00) is that byte, \\ a backslash. */
void lab_unescape(char* text);

#endif
