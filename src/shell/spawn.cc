// The signal state every child of the tool starts with. The tool ignores
// SIGPIPE always, and SIGINT and SIGQUIT while a program of the user's runs;
// ignored dispositions survive exec, so each child gets them back at default.
#include "shell/spawn.h"

#include <csignal>

int init_child_spawnattr(posix_spawnattr_t* attributes) {
  if (int error = posix_spawnattr_init(attributes)) return error;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  int error = posix_spawnattr_setsigdefault(attributes, &defaults);
  if (!error) error = posix_spawnattr_setsigmask(attributes, &empty_mask);
  if (!error)
    error = posix_spawnattr_setflags(
        attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (error) posix_spawnattr_destroy(attributes);
  return error;
}
