/* The laptop's settings that decide whether its NVIDIA GPU may sleep and
 * whether a system sleep works: configuration files anywhere (state
 * files/), the kernel command line, /sys/power/mem_sleep, the driver's
 * params and version, the DRM connectors of both GPUs, the program's extra
 * environment and the daemons started beside it (lab_settings.c). */
#pragma once

#include <sys/types.h>

/* After the GPU's layout: hides the host's modprobe.d, profile.d,
 * environment and Bumblebee files, lays out the state's own, binds the
 * command line and mem_sleep, writes the driver's params and the
 * connectors. */
void settings_lay_out(void);

/* Appends the state's env lines (NAME=VALUE) to the environment, which has
 * room for `cap` entries in all, the NULL included. */
void settings_environment(char** environment, size_t cap);

/* Starts the state's daemons (`UID PROGRAM ARGS...`, PROGRAM from the
 * fakes' bin), returns how many into pids. */
size_t settings_start_daemons(pid_t* pids, size_t cap);

/* Whether a display is connected to a connector of the NVIDIA GPU at
 * `address` (a card1-NAME/status reading `connected`), which keeps the GPU
 * on as a program holding it does. */
int settings_display_connected(const char* address);
