# fish completion for kelpo.

# True when the command line holds exactly N words before the one completed.
function __kelpo_words_before -a n
    test (count (commandline -opc)) -eq $n
end

# True when the command word (the second word) is one of the arguments.
function __kelpo_command_is
    set -l tokens (commandline -opc)
    test (count $tokens) -ge 2; and contains -- $tokens[2] $argv
end

complete -c kelpo -f

# The commands, as the help lists them.
set -l first '__kelpo_words_before 1'
complete -c kelpo -n $first -a nvidia -d 'Turn on/off NVIDIA GPU'
complete -c kelpo -n $first -a run -d 'Run command on the NVIDIA GPU'
complete -c kelpo -n $first -a switch -d 'Switch GPU using optimus-manager'
complete -c kelpo -n $first -a startup -d 'Set startup GPU for optimus'
complete -c kelpo -n $first -a default -d 'Set default service started at boot'
complete -c kelpo -n $first -a use -d 'Use the specified service for this session'
complete -c kelpo -n $first -a stop -d 'Stop using the specified service'
complete -c kelpo -n $first -a watch -d 'Watch the NVIDIA GPU and name what wakes it'
complete -c kelpo -n $first -a help -d 'Show this help'
complete -c kelpo -n $first -a status -d 'Show the current status (default)'
complete -c kelpo -n $first -a bar -d "Show the NVIDIA GPU's power as a status-bar line"
complete -c kelpo -n $first -a doctor -d 'Name the settings that keep the NVIDIA GPU awake'
# `inspector` is the job of kelpo's own unit at boot and is left out of the
# help, so an empty word is completed with the help's commands only; a word
# that already starts like it still completes to it, for `sudo kelpo inspector`.
complete -c kelpo -n "$first; and string match -q -- 'i*' (commandline -ct)" \
    -a inspector -d 'Enable the default service and disable the other'

# One value for the commands that take one.
set -l value '__kelpo_words_before 2; and __kelpo_command_is'
complete -c kelpo -n "$value nvidia" -a 'on off auto'
complete -c kelpo -n "$value switch" -a 'nvidia intel hybrid auto'
complete -c kelpo -n "$value startup" -a 'nvidia intel'
complete -c kelpo -n "$value default use stop" -a 'optimus bumblebee'

# After `run`: the program, then its arguments as files.
complete -c kelpo -n '__kelpo_words_before 2; and __kelpo_command_is run' \
    -a '(__fish_complete_command)'
complete -c kelpo -n '__kelpo_command_is run; and not __kelpo_words_before 2' -F
