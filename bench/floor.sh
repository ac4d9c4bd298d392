#!/bin/bash
# The wall-time floor for `kelpo status`: the same command lines in the same
# order, each through `bash -c` with stdin on /dev/null and its output
# captured, and the same report printed.
run() { out=$(bash -c "$1" 2>/dev/null </dev/null); }
esc=$'\e'
line() { printf '%s[1;37m%-16s :%s[0m %s\n' "$esc" "$1" "$esc" "$2"; }
service() {
  local a e
  run "/usr/bin/systemctl status $1"
  if [[ $out == *inactive* ]]; then a="$esc[31minactive$esc[0m"; else a="$esc[32mactive  $esc[0m"; fi
  run "/usr/bin/systemctl status $1"
  if [[ $out == *'enabled;'* ]]; then e="$esc[1;33m(enabled) $esc[0m"; else e="$esc[33m(disabled)$esc[0m"; fi
  line "$2" "$a $e"
}

run "/usr/bin/systemctl status kelpo"
[[ $out == *'enabled;'* ]] || printf '%s\n' "$esc[1;33mWarning:$esc[0m Potential risk, kelpo service is not enabled!"
run "cat /etc/default/kelpo"
stored=optimus
if [[ $out =~ default[[:space:]]*=[[:space:]]*([^[:space:]=]*) ]]; then stored=${BASH_REMATCH[1]}; fi
service optimus-manager Optimus
service bumblebeed Bumblebee
run "/usr/bin/cat /proc/acpi/bbswitch | awk '{ printf \$2 }'"
case $out in ON) power=on ;; OFF) power=off ;; *) power=unknown ;; esac
line "NVIDIA GPU" "$power"
line "Default service" "$stored"
run "optimus-manager --print-mode"
if [[ $out == *nvidia* ]]; then line "Optimus mode" nvidia; else line "Optimus mode" intel; fi
run "optimus-manager --print-startup"
if [[ $out == *nvidia* ]]; then line "Optimus startup" nvidia; else line "Optimus startup" intel; fi
