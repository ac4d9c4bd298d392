"""What the packaging tests compare against, taken from the tool's own sources.

The commands and their value words are read from the help's table and from
the dispatch, so that a command added to the tool and forgotten in the
completions or the man page makes those tests fail.
"""

import os
import re
import shutil
import stat
from dataclasses import dataclass
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("KELPO_SOURCE_DIR", Path(__file__).resolve().parents[2]))


@dataclass(frozen=True)
class Command:
    word: str
    pattern: str
    description: str

    @property
    def values(self) -> list[str]:
        """The accepted words of a "<a|b|c>" pattern; empty for other patterns."""
        found = re.fullmatch(r"<([a-z]+(?:\|[a-z]+)+)>", self.pattern)
        return found.group(1).split("|") if found else []


def help_commands() -> list[Command]:
    """The rows of the help, in their order."""
    text = (SOURCE_DIR / "src/main/help.cc").read_text()
    table = re.search(r"kCommands\[\]\s*=\s*\{(.*?)\n\};", text, re.S)
    if not table:
        raise AssertionError("no kCommands table in src/main/help.cc")
    rows = re.findall(r'\{"([^"]+)",\s*"([^"]*)",\s*"([^"]*)"\}', table.group(1))
    if not rows:
        raise AssertionError("no rows in the kCommands table of src/main/help.cc")
    return [Command(*row) for row in rows]


def dispatched_words() -> set[str]:
    """Every command word the dispatch accepts."""
    text = (SOURCE_DIR / "src/main/dispatch.cc").read_text()
    words = set(re.findall(r'command == "([a-z]+)"', text))
    if not words:
        raise AssertionError("no command words found in src/main/dispatch.cc")
    return words


def hidden_commands() -> set[str]:
    """Commands the tool accepts but the help does not list."""
    return dispatched_words() - {command.word for command in help_commands()}


def bar_classes() -> list[str]:
    """The words `kelpo bar` prints as its class: those of the GPU's power."""
    text = (SOURCE_DIR / "src/nvidia/power_state.cc").read_text()
    body = re.search(r"std::string_view to_text\(PowerState state\) \{(.*?)\n\}", text, re.S)
    if not body:
        raise AssertionError("no to_text(PowerState) in src/nvidia/power_state.cc")
    return re.findall(r'return "([a-z]+)";', body.group(1))


def require_program(name: str, package: str) -> str:
    """The path of a program the tests need; a clear failure when it is missing."""
    path = shutil.which(name)
    if path is None:
        raise AssertionError(f"{name} is not installed: apt-get install {package} (.ci/run does)")
    return path


# What an install into PREFIX puts there, relative to PREFIX, and its mode.
INSTALLED_FILES = {
    "bin/kelpo": 0o755,
    "lib/systemd/system/kelpo.service": 0o644,
    "share/bash-completion/completions/kelpo": 0o644,
    "share/zsh/site-functions/_kelpo": 0o644,
    "share/fish/vendor_completions.d/kelpo.fish": 0o644,
    "share/man/man1/kelpo.1": 0o644,
    "share/doc/kelpo/LICENSE": 0o644,
    "share/doc/kelpo/README.md": 0o644,
}

# Installed files that are copies of a file in the source tree.
COPIED_FROM_SOURCE = {
    "share/bash-completion/completions/kelpo": "dist/completions/bash/kelpo",
    "share/zsh/site-functions/_kelpo": "dist/completions/zsh/_kelpo",
    "share/fish/vendor_completions.d/kelpo.fish": "dist/completions/fish/kelpo.fish",
    "share/man/man1/kelpo.1": "dist/kelpo.1",
    "share/doc/kelpo/LICENSE": "LICENSE",
    "share/doc/kelpo/README.md": "README.md",
}


def tree(root: Path) -> dict[str, str]:
    """Every entry below root: relative path -> "dir", "link" or the file's mode in octal."""
    entries = {}
    for path in sorted(root.rglob("*")):
        relative = path.relative_to(root).as_posix()
        info = path.lstat()
        if stat.S_ISLNK(info.st_mode):
            entries[relative] = "link"
        elif stat.S_ISDIR(info.st_mode):
            entries[relative] = "dir"
        else:
            entries[relative] = oct(stat.S_IMODE(info.st_mode))
    return entries


def expected_tree(prefix: str, files: dict[str, int]) -> dict[str, str]:
    """The tree that the given files below prefix make, directories included."""
    entries = {}
    for relative, mode in files.items():
        path = Path(prefix.strip("/")) / relative
        entries[path.as_posix()] = oct(mode)
        for parent in path.parents:
            if parent != Path("."):
                entries[parent.as_posix()] = "dir"
    return entries


def unit_settings(text: str) -> dict[tuple[str, str], list[str]]:
    """(section, key) -> values of a systemd unit file, comments left out."""
    settings: dict[tuple[str, str], list[str]] = {}
    section = ""
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings
