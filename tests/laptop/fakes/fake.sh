# Shared by every fake program of the simulated laptop (sourced, not run).
# LAB_STATE is the machine's state directory, set by tests/laptop/lab.

# Appends one journal line: the real uid, then the argv, each word that is
# not plain shown in bash's quoted form so that spaces and quotes stay visible.
journal() {
  local LC_ALL=C
  local plain='^[A-Za-z0-9_./:=@%+,-]+$'
  local line=$UID word
  for word in "$@"; do
    if [[ $word =~ $plain ]]; then
      line+=" $word"
    else
      line+=" ${word@Q}"
    fi
  done
  printf '%s\n' "$line" >>"$LAB_STATE/journal"
}

# Reads the first line of a state file into the variable named $1, empty
# when the file is absent. Fakes avoid forks: every process costs here.
read_state() {
  local -n into=$1
  into=
  if [[ -f $LAB_STATE/$2 ]]; then
    IFS= read -r into <"$LAB_STATE/$2" || true
  fi
}

# The sysfs dir of the laptop's NVIDIA GPU (vendor 0x10de, a display class)
# into the variable named $1; empty when it has none.
find_nvidia_gpu() {
  local -n found=$1
  local dir vendor class
  found=
  for dir in /sys/bus/pci/devices/*; do
    [[ -f $dir/vendor && -f $dir/class ]] || continue
    IFS= read -r vendor <"$dir/vendor" || true
    IFS= read -r class <"$dir/class" || true
    if [[ $vendor == 0x10de && ($class == 0x0300* || $class == 0x0302*) ]]; then
      found=$dir
      return 0
    fi
  done
}
