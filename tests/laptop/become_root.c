/* The lab's stand-in for sudo's own privilege change. The fake sudo decides
 * whether the user may run the command, then ends in this helper, which the
 * lab installs setuid root only on a tmpfs inside its private namespace. */
#define _GNU_SOURCE
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: become_root PROGRAM [ARGS...]\n");
    return 1;
  }
  if (setgroups(0, NULL) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
    perror("become_root");
    return 1;
  }
  execvp(argv[1], argv + 1);
  /* What sudo says about a command it cannot find. */
  fprintf(stderr, "sudo: %s: command not found\n", argv[1]);
  return 1;
}
