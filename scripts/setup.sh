# The set-up shared by scripts/try and scripts/test (sourced, not run): root
# through sudo, the Debian packages a script needs, and a checkout left to
# its user. Each function's messages start with the script's name.

setup_name=${0##*/}

# A script started with SIGPIPE ignored (as some CI runners and terminals'
# launchers start programs) cannot take the signal back, so each write to a
# reader that has gone (`scripts/try --help | head`) would fail with
# `write error: Broken pipe` and the script go on. This runs the script
# again through env with SIGPIPE at its default, as a shell at a terminal
# starts it: such a reader then ends it quietly. Call it first, before any
# output and before changing directory, with the script's arguments.
default_sigpipe() {
  local key mask=0
  [[ -r /proc/self/status ]] || return 0
  while read -r key mask; do
    if [[ $key == SigIgn: ]]; then break; fi
  done </proc/self/status
  # SIGPIPE is signal 13: bit 12 of the mask.
  (((16#$mask >> 12) & 1)) || return 0
  exec env --default-signal=PIPE -- "$0" "$@"
}

# Re-runs the calling script through sudo unless it runs as root. Call it
# before changing directory, with the script's arguments.
become_root() {
  ((EUID == 0)) && return 0
  if command -v sudo >/dev/null; then
    exec sudo -- "$0" "$@"
  fi
  local again
  printf -v again '%q ' "$0" "$@"
  again=${again% }
  echo "$setup_name: needs root, and sudo is not installed; as root run: su -c ${again@Q}" >&2
  exit 1
}

# The packages of the given sections of scripts/debian-packages that dpkg
# does not list as installed, into the array named by the first argument.
missing_packages() {
  local -n into=$1
  shift
  local -a wanted words
  local line section status name
  while IFS= read -r line; do
    for section; do
      if [[ $line == "$section:"* ]]; then
        read -ra words <<<"${line#*:}"
        wanted+=("${words[@]}")
      fi
    done
  done <scripts/debian-packages
  local -A installed=()
  # A package dpkg never heard of is left out of its answer.
  while IFS='|' read -r status name; do
    if [[ $status == ii* ]]; then installed[$name]=1; fi
  done < <(dpkg-query -W -f='${db:Status-Abbrev}|${Package}\n' "${wanted[@]}" 2>/dev/null || true)
  into=()
  for name in "${wanted[@]}"; do
    [[ -n ${installed[$name]:-} ]] || into+=("$name")
  done
}

# Installs the missing packages of the given sections, saying so in one line
# first; apt's own output goes to a log, shown if it fails. Away from Debian
# (no dpkg-query) it does nothing: the list is Debian's.
install_missing() {
  command -v dpkg-query >/dev/null || return 0
  local -a missing
  missing_packages missing "$@"
  ((${#missing[@]})) || return 0
  echo "$setup_name: installing the missing Debian packages: ${missing[*]}"
  local log
  log=$(mktemp -t kelpo-apt-XXXXXX.log)
  if ! { DEBIAN_FRONTEND=noninteractive apt-get update -q &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
           "${missing[@]}"; } </dev/null >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "$setup_name: apt-get failed; its whole output is in $log" >&2
    exit 1
  fi
  rm -f "$log"
}

# Who should own what the script leaves in the checkout: the user who ran it
# through sudo, else the checkout's owner (root's own checkout stays root's).
checkout_owner() {
  if [[ -n ${SUDO_UID:-} && -n ${SUDO_GID:-} ]]; then
    echo "$SUDO_UID:$SUDO_GID"
  else
    stat -c %u:%g .
  fi
}

# Run from the top of the checkout, as root. git refuses a repository that
# another user owns unless told it is safe; a run through su, unlike one
# through sudo, gives git no hint of that user.
trust_checkout() {
  local owner
  owner=$(checkout_owner)
  [[ $owner == 0:* ]] && return 0
  export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0=$PWD
}

# Hands what root made in the checkout (the build trees above all) to its
# user, so that a later build without sudo can write there.
hand_back_checkout() {
  local owner
  owner=$(checkout_owner)
  [[ $owner == 0:* ]] && return 0
  find . -path ./.git -prune -o -uid 0 -exec chown -h "$owner" {} + || true
}
