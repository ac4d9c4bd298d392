#!/usr/bin/env bash
# kelpo under valgrind memcheck: on the host only on the paths that start no
# outside program (as root every command but inspector, default, bar and
# watch is refused before any check runs), and in the simulated laptop on
# commands that do.
# Usage: memcheck_kelpo.sh VALGRIND KELPO BECOME_ROOT
set -uo pipefail
valgrind=$1
kelpo=$2
become_root=$3
lab=$(dirname "$0")/../laptop/lab
suppressions=$(dirname "$0")/static-libstdcxx.supp
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: as a normal user every command starts outside programs"
  exit 77
fi

failed=0
run() {  # EXPECTED_STATUS EXPECTED_STDOUT ARGUMENTS...
  local expected_status=$1 expected_stdout=$2
  shift 2
  local out status
  out=$("$valgrind" -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=all \
    --suppressions="$suppressions" --trace-children=no "$kelpo" "$@" 2>/tmp/memcheck_kelpo.$$)
  status=$?
  if [ "$status" -ne "$expected_status" ] || [ "$out" != "$expected_stdout" ]; then
    echo "FAIL: kelpo $(printf "%q " "$@" | head -c 200): status $status, stdout:"
    printf '%s\n' "$out"
    cat /tmp/memcheck_kelpo.$$
    failed=1
  fi
  rm -f /tmp/memcheck_kelpo.$$
}

esc=$'\e'
only_two="${esc}[1;31mError:${esc}[0m Only \`inspector\`, \`default\`, \`bar\`, \`watch\` and \`doctor\` commands can be run as root!"
run 1 "${esc}[1;31mError:${esc}[0m Don't run this script as root!"
run 1 "$only_two" status
run 1 "$only_two" help extra words
run 1 "$only_two" ''
run 1 "$only_two" $'\xff\xfe' $'caf\xc3'
run 1 "$only_two" "$(head -c 102400 /dev/zero | tr '\0' 'x')"

# In the laptop: valgrind's status is kelpo's unless memcheck found something.
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
"$lab" init "$state/laptop"
echo cached >"$state/laptop/sudo"
# The laptop has a /tmp of its own; the state dir is reachable inside.
cp "$suppressions" "$state/laptop/valgrind.supp"
for command in "status" "use bumblebee" "default bumblebee" "run true"; do
  # shellcheck disable=SC2086 # the command's words split on purpose
  KELPO_BIN=$kelpo LAB_BECOME_ROOT=$become_root "$lab" run "$state/laptop" user -- \
    "$valgrind" -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=all \
    --suppressions=/run/lab/state/valgrind.supp --trace-children=no kelpo $command >/dev/null 2>"$state/stderr"
  status=$?
  if [ "$status" -eq 99 ] || [ -s "$state/stderr" ]; then
    echo "FAIL: kelpo $command in the laptop: status $status"
    cat "$state/stderr"
    failed=1
  fi
done
exit "$failed"
