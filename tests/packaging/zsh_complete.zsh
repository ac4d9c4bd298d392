#!/usr/bin/env zsh
# Asks zsh's own completion system for the candidates of a command line:
# an interactive zsh in a pseudo-terminal loads the completion directory,
# the line is typed with a Tab, and every match the completion functions add
# is printed between "<<" and ">>", followed by an end marker. Nothing is
# inserted, so each line is asked about exactly as typed.
# Usage: zsh_complete.zsh COMPLETION_DIR LINE...   (one result block per LINE)
emulate -L zsh
zmodload zsh/zpty || { print -u2 'zsh has no zpty module'; exit 2 }
(( $# >= 2 )) || { print -u2 "usage: $0 COMPLETION_DIR LINE..."; exit 2 }
local dir=$1; shift

zpty kelpo_z zsh -f -i || exit 2
# The setup is sent as one line, so none of it is echoed as a match.
local setup='PROMPT="" RPROMPT="" PS2=""; fpath=('${(q)dir}' $fpath);'\
' autoload -Uz compinit && compinit -u -D;'\
' zstyle ":completion:*" list-grouped false;'\
' compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi;'\
' local -a kelpo_hits; builtin compadd -A kelpo_hits "$@";'\
' (( $#kelpo_hits )) && print -rl -- "<<"${^kelpo_hits}">>"; builtin compadd "$@"; };'\
' kelpo_quiet() { compstate[insert]=""; compstate[list]=""; };'\
' kelpo_complete() { comppostfuncs=(kelpo_quiet); zle complete-word; print -r -- "@@END@@"; };'\
' zle -N kelpo_complete; bindkey "^I" kelpo_complete; print -r -- "@@READY@@"'
zpty -w kelpo_z "$setup"

local out
# Wait for the setup to have run (its echo does not count: it has quotes around it).
while zpty -r kelpo_z out; do
  [[ $out == @@READY@@* ]] && break
done

local line
for line in "$@"; do
  print -r -- "## $line"
  zpty -w -n kelpo_z "$line"$'\t'
  while zpty -r kelpo_z out; do
    # Matches are printed one by one; anything else on the terminal is noise.
    [[ $out =~ '<<(.*)>>' ]] && print -r -- $match[1]
    [[ $out == *@@END@@* ]] && break
  done
  # Wipe the typed line for the next one.
  zpty -w -n kelpo_z $'\C-u'
done
zpty -d kelpo_z
