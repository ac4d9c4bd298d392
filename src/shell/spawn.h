// What every child of the tool gets: default signal dispositions and an
// empty signal mask, whatever the tool itself ignores.
#pragma once

#include <spawn.h>

// Fills attributes that reset SIGPIPE, SIGINT and SIGQUIT to their default
// and clear the signal mask. Returns 0 or an errno value.
int init_child_spawnattr(posix_spawnattr_t* attributes);
