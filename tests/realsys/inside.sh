#!/bin/bash
# Runs as PID 1 of the fresh namespaces: hides everything of the host that
# systemd or sudo would read or write, then becomes systemd.
# $1: the work directory prepared by realsys.py; $2: the console pty.
set -euo pipefail
work=$1
console=$2

# Nothing below may reach the host's mount table.
mount --make-rprivate /

mount -t tmpfs -o mode=755 tmpfs /run
mkdir -p /run/lock /run/sudo

# Only the units of the test are seen (no SysV script of the host either: the
# bumblebee package installs one), and no generator or preset of the host runs ("disable *" keeps systemd from enabling units on a first boot).
hide_dir() {
  [ -d "$1" ] || return 0
  mount -t tmpfs -o mode=755 tmpfs "$1"
}
units=$(readlink -f /usr/lib/systemd/system)
hide_dir "$units"
[ "$(readlink -f /lib/systemd/system)" = "$units" ] || hide_dir /lib/systemd/system
hide_dir /etc/systemd/system
for dir in /usr/lib/systemd/system-generators /lib/systemd/system-generators \
           /etc/systemd/system-generators /usr/local/lib/systemd/system-generators \
           /usr/lib/systemd/system-environment-generators /usr/local/lib/systemd/system \
           /etc/systemd/system-preset /usr/lib/systemd/system-preset /lib/systemd/system-preset \
           /etc/init.d; do
  hide_dir "$dir"
done
preset=$(readlink -f /usr/lib/systemd/system-preset)
mkdir -p "$preset"
echo 'disable *' > "$preset/99-kelpo-realsys.preset"
cp "$work"/units/* "$units"/

# A fixed machine id, so that systemd does not take this for a first boot.
bind_over() {
  [ -e "$2" ] || return 0
  mount --bind "$1" "$2"
}
bind_over "$work/etc/machine-id" /etc/machine-id
bind_over "$work/etc/machine-id" /var/lib/dbus/machine-id

# The test's accounts and sudo policy; sudo's drop-in directory and its
# state are private tmpfs, so policy changes never need a rename over a bind.
for file in passwd group shadow gshadow sudoers; do
  mount --bind "$work/etc/$file" "/etc/$file"
done
mount -t tmpfs -o mode=755 tmpfs /etc/sudoers.d
mkdir -p /var/lib/sudo
mount -t tmpfs -o mode=700 tmpfs /var/lib/sudo
# The tool's configuration directory, on a tmpfs the tests fill per case.
mount -t tmpfs -o mode=755 tmpfs /etc/default

# systemd makes its cgroups only inside the test's own cgroup.
mount -t cgroup2 -o nsdelegate cgroup2 /sys/fs/cgroup
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount -o remount,bind,ro /sys

# systemd writes its status to a terminal only: the console is a pty whose
# other end the harness reads into a log.
mount --bind "$console" /dev/console
# Units may log to the kernel's buffer (bumblebeed.service does): not the host's.
mount --bind /dev/null /dev/kmsg
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts /dev/pts
mount --bind /dev/pts/ptmx /dev/ptmx

exec env -i container=kelpo-realsys \
  setpriv --bounding-set -sys_module,-sys_time,-sys_rawio,-syslog,-wake_alarm,-mac_admin,-mac_override \
  /lib/systemd/systemd --system --unit=multi-user.target --log-target=console
