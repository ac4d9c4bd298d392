#!/bin/sh
# Runs inside the simulated laptop as root, before the program under test:
# puts the case's stand-in programs in place, drops to the normal user when
# asked, and starts the program with standard output as the case wants it.
# POSIX sh on purpose: some cases take bash away.
#   enter.sh root|user keep|closed|full|broken-pipe -- PROGRAM ARGS...
# Stand-ins: $LAB_STATE/hostile-fakes/bin/NAME replaces /run/lab/bin/NAME;
# $LAB_STATE/hostile-fakes/usr-bin/NAME goes over /usr/bin/NAME; each name
# listed in $LAB_STATE/hostile-fakes/hide is taken out of /usr/bin.
set -eu
who=$1
stdout=$2
shift 3

fakes=$LAB_STATE/hostile-fakes
if [ -d "$fakes/bin" ]; then
  for fake in "$fakes"/bin/*; do
    install -m 0755 "$fake" "$LAB_RUN/bin/${fake##*/}"
  done
fi
if [ -d "$fakes/usr-bin" ] || [ -f "$fakes/hide" ]; then
  mkdir "$LAB_RUN/hostile-usr-bin"
  if [ -d "$fakes/usr-bin" ]; then
    for fake in "$fakes"/usr-bin/*; do
      install -m 0755 "$fake" "$LAB_RUN/hostile-usr-bin/${fake##*/}"
    done
  fi
  if [ -f "$fakes/hide" ]; then
    # An overlay whiteout: the name is absent from the merged directory.
    while read -r name; do
      mknod "$LAB_RUN/hostile-usr-bin/$name" c 0 0
    done <"$fakes/hide"
  fi
  mount -t overlay hostile-usr-bin -o "lowerdir=$LAB_RUN/hostile-usr-bin:/usr/bin" /usr/bin
fi

if [ "$who" = user ]; then
  set -- setpriv --reuid=1000 --regid=1000 --clear-groups -- \
    env HOME="$LAB_RUN/home" USER=lab LOGNAME=lab "$@"
fi
case $stdout in
  keep) exec "$@" ;;
  closed) exec "$@" >&- ;;
  full) exec "$@" >/dev/full ;;
  broken-pipe)
    # A pipe whose reader is gone before the first write: a FIFO opened for
    # reading and writing, then for writing, then the first one closed.
    mkfifo "$LAB_RUN/hostile-pipe"
    exec 3<>"$LAB_RUN/hostile-pipe" 4>"$LAB_RUN/hostile-pipe" 3<&-
    rm "$LAB_RUN/hostile-pipe"
    exec "$@" >&4 4>&-
    ;;
esac
echo "enter.sh: stdout is keep, closed, full or broken-pipe, not '$stdout'" >&2
exit 2
