#!/usr/bin/env bash
# kelpo under valgrind memcheck on the paths that start no outside program:
# as root every command but inspector and default is refused before any
# check runs. Usage: memcheck_kelpo.sh VALGRIND KELPO
set -uo pipefail
valgrind=$1
kelpo=$2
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
    --trace-children=no "$kelpo" "$@" 2>/tmp/memcheck_kelpo.$$)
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
only_two="${esc}[1;31mError:${esc}[0m Only \`inspector\` and \`default\` commands can be run as root!"
run 1 "${esc}[1;31mError:${esc}[0m Don't run this script as root!"
run 1 "$only_two" status
run 1 "$only_two" help extra words
run 1 "$only_two" ''
run 1 "$only_two" $'\xff\xfe' $'caf\xc3'
run 1 "$only_two" "$(head -c 102400 /dev/zero | tr '\0' 'x')"
exit "$failed"
