"""The shell completions, asked for real in each shell.

bash: the completion file is sourced and its function called with COMP_WORDS
and COMP_CWORD, as bash's programmable completion calls it.
zsh: an interactive zsh in a pseudo-terminal (zpty) loads the file through
compinit and completes each line with a Tab; zsh_complete.zsh prints the
matches.
fish: the file is autoloaded from fish_complete_path and asked with
`complete -C LINE`.
The expected words come from the tool's own help table and dispatch.
"""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from packaging_common import SOURCE_DIR, help_commands, hidden_commands, require_program

DIST = SOURCE_DIR / "dist/completions"
HERE = Path(__file__).resolve().parent

# A program that only the test's PATH has, and files only its directory has.
PROGRAM = "kelpotestprog"
FILES = {"alpha.txt", "alps"}


EXACT, AMONG, NONE_OF = "exact", "among", "none of"


def expected_cases() -> list[tuple[str, set[str], str]]:
    """(line typed, words, how): exactly these words, these among others, or none of them."""
    commands = help_commands()
    visible = [command.word for command in commands]
    every = set(visible) | hidden_commands()
    cases = [
        # The help's commands, and only those, on an empty word.
        ("kelpo ", set(visible), EXACT),
        ("kelpo st", {word for word in every if word.startswith("st")}, EXACT),
        ("kelpo zz", set(), EXACT),
        # After run: commands, never files, for the program ...
        ("kelpo run " + PROGRAM[:-2], {PROGRAM}, AMONG),
        # (fish offers directories there too, as a way to a program.)
        ("kelpo run al", {"alpha.txt"}, NONE_OF),
        # ... and files, never commands, for its arguments.
        (f"kelpo run {PROGRAM} al", FILES, EXACT),
        (f"kelpo run {PROGRAM} alpha.txt al", FILES, EXACT),
        (f"kelpo run {PROGRAM} {PROGRAM[:-2]}", set(), EXACT),
    ]
    # A hidden command completes once its first letters are typed.
    for word in sorted(hidden_commands()):
        cases.append((f"kelpo {word[:2]}", {w for w in every if w.startswith(word[:2])}, EXACT))
        cases.append((f"kelpo {word} ", set(), EXACT))
    for command in commands:
        if command.values:
            cases.append((f"kelpo {command.word} ", set(command.values), EXACT))
            first = command.values[0]
            cases.append((f"kelpo {command.word} {first[0]}",
                          {value for value in command.values if value.startswith(first[0])},
                          EXACT))
            # One value, nothing after it.
            cases.append((f"kelpo {command.word} {first} ", set(), EXACT))
        elif command.word != "run":
            cases.append((f"kelpo {command.word} ", set(), EXACT))
    return cases


class Completions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        root = Path(cls.temp.name)
        (root / "bin").mkdir()
        program = root / "bin" / PROGRAM
        program.write_text("#!/bin/sh\n")
        # fish loads the completions of a command only when the command is on
        # PATH; this stand-in is never run.
        kelpo = root / "bin" / "kelpo"
        kelpo.write_text("#!/bin/sh\nexit 1\n")
        for executable in [program, kelpo]:
            executable.chmod(0o755)
        cls.work = root / "work"
        cls.work.mkdir()
        (cls.work / "alpha.txt").write_text("")
        (cls.work / "alps").mkdir()
        cls.env = {**os.environ, "PATH": f"{root / 'bin'}:{os.environ['PATH']}",
                   "HOME": str(root), "XDG_CONFIG_HOME": str(root / "config"),
                   "XDG_DATA_HOME": str(root / "data")}
        cls.cases = expected_cases()

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def run_shell(self, argv: list[str]) -> str:
        done = subprocess.run(argv, cwd=self.work, env=self.env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def check(self, shell: str, answers: dict[str, set[str]]):
        for line, words, how in self.cases:
            with self.subTest(shell=shell, line=line, how=how):
                got = answers[line]
                if how == EXACT:
                    self.assertEqual(got, words)
                elif how == AMONG:
                    self.assertLessEqual(words, got)
                else:
                    self.assertFalse(words & got)

    def test_bash(self):
        bash = require_program("bash", "bash")
        script = r'''
            source "$1"; shift
            complete -p kelpo
            for line in "$@"; do
                read -ra COMP_WORDS <<<"$line"
                [[ $line == *" " ]] && COMP_WORDS+=("")
                COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
                COMP_LINE=$line COMP_POINT=${#line}
                _kelpo kelpo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
                printf '## %s\n' "$line"
                ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}"
            done
        '''
        output = self.run_shell([bash, "--norc", "--noprofile", "-c", script, "bash",
                                 str(DIST / "bash/kelpo"), *[line for line, _, _ in self.cases]])
        registration, _, _ = output.partition("\n")
        self.assertEqual(registration, "complete -F _kelpo kelpo")
        self.check("bash", parse_blocks(output))

    def test_zsh(self):
        zsh = require_program("zsh", "zsh")
        output = self.run_shell([zsh, "-f", str(HERE / "zsh_complete.zsh"), str(DIST / "zsh"),
                                 *[line for line, _, _ in self.cases]])
        self.check("zsh", parse_blocks(output))

    def test_fish(self):
        fish = require_program("fish", "fish")
        script = ('set -p fish_complete_path $argv[1]; for line in $argv[2..-1]; '
                  'echo "## $line"; complete -C "$line"; end')
        # No --no-config: it would also leave out fish's own functions, which
        # the completion uses; HOME and XDG_CONFIG_HOME point at the test's
        # empty directory instead.
        output = self.run_shell([fish, "-c", script, "--", str(DIST / "fish"),
                                 *[line for line, _, _ in self.cases]])
        self.check("fish", parse_blocks(output))
        # fish shows each command with the help's own description.
        shown = dict(line.split("\t", 1) for line in output.splitlines()
                     if "\t" in line and not line.startswith("## "))
        for command in help_commands():
            with self.subTest(shell="fish", description=command.word):
                self.assertEqual(shown.get(command.word), command.description)


def parse_blocks(output: str) -> dict[str, set[str]]:
    """"## LINE" headers, each followed by its matches, one a line."""
    answers: dict[str, set[str]] = {}
    current = None
    for line in output.splitlines():
        if line.startswith("## "):
            current = answers.setdefault(line[3:], set())
        elif current is not None and line:
            # fish adds a description after a tab, and a slash to directories.
            current.add(line.split("\t", 1)[0].rstrip("/"))
    return answers


if __name__ == "__main__":
    unittest.main()
