"""The man page: no roff warning from groff or mandoc, and every command,
value, status line, exit status and quoted message of the tool in it."""

import re
import subprocess
import unittest

from packaging_common import SOURCE_DIR, help_commands, hidden_commands, require_program

PAGE = SOURCE_DIR / "dist/kelpo.1"

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "STATUS REPORT", "PRIVILEGES",
            "SYSTEMD UNIT", "FILES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"]

# Texts the page shows as the tool prints or writes them, and the part of
# each that the sources hold.
VERBATIM = {"Privilege scalation needed": "Privilege scalation needed",
            "Potential risk, kelpo service is not enabled!":
                "Potential risk, kelpo service is not enabled!",
            "default = optimus": "default = "}


def source_sections(text: str) -> dict[str, list[str]]:
    """Section name -> its roff lines."""
    sections: dict[str, list[str]] = {}
    current: list[str] = []
    for line in text.splitlines():
        if line.startswith(".SH "):
            current = sections.setdefault(line[4:].strip('"'), [])
        else:
            current.append(line)
    return sections


def tags(lines: list[str]) -> list[list[str]]:
    """The words of each .TP entry's tag, fonts and bars left out."""
    found = []
    for before, line in zip(lines, lines[1:]):
        if before.startswith(".TP"):
            words = re.sub(r"\\f[BIRP]|\\ ", " ", line).replace('"', " ").split()
            if words and words[0].startswith("."):
                words = words[1:]
            found.append([word for word in words if word != "|"])
    return found


def rendered(page: str) -> str:
    """The page as text, without the overstrikes of bold and underline."""
    mandoc = require_program("mandoc", "mandoc")
    text = subprocess.run([mandoc, "-T", "utf8"], input=page, capture_output=True, text=True,
                          check=True).stdout
    return re.sub(r".\x08", "", text)


def source_strings() -> str:
    """Every string literal of the tool's sources, joined."""
    literals = []
    for path in sorted((SOURCE_DIR / "src").rglob("*.cc")):
        literals += re.findall(r'"((?:[^"\\\n]|\\.)*)"', path.read_text())
    return "\n".join(literals)


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = PAGE.read_text()
        cls.sections = source_sections(cls.text)

    def test_lint(self):
        groff = require_program("groff", "groff-base")
        mandoc = require_program("mandoc", "mandoc")
        for argv in [[groff, "-man", "-Tutf8", "-ww", "-z", str(PAGE)],
                     [mandoc, "-T", "lint", "-W", "style", str(PAGE)]]:
            with self.subTest(linter=argv[0]):
                done = subprocess.run(argv, capture_output=True, text=True)
                self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_sections(self):
        self.assertEqual(list(self.sections), SECTIONS)

    def test_title_carries_the_version(self):
        version = re.search(r"project\(kelpo VERSION ([0-9.]+)",
                            (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
        self.assertRegex(self.text.splitlines()[0], rf'^\.TH KELPO 1 \S+ "kelpo {re.escape(version)}"')

    def test_commands_and_values(self):
        entries = {words[0]: words for words in tags(self.sections["COMMANDS"])}
        words = [command.word for command in help_commands()] + sorted(hidden_commands())
        self.assertEqual(sorted(entries), sorted(words))
        synopsis = " ".join(self.sections["SYNOPSIS"])
        for command in help_commands():
            with self.subTest(command=command.word):
                self.assertIn(command.word, synopsis)
                for value in command.values:
                    self.assertIn(value, entries[command.word])
                    self.assertIn(value, synopsis)

    def test_status_lines(self):
        labels = re.findall(r'print_line\("([^"]+)"', (SOURCE_DIR / "src/main/status.cc").read_text())
        self.assertTrue(labels, "no print_line labels in src/main/status.cc")
        shown = [" ".join(words) for words in tags(self.sections["STATUS REPORT"])]
        self.assertEqual(shown, labels)

    def test_exit_statuses(self):
        # run passes on its program's status.
        self.assertEqual(tags(self.sections["EXIT STATUS"]), [["0"], ["1"], ["run"], ["101"]])

    def test_quoted_messages_are_the_tools(self):
        text = rendered(self.text)
        strings = source_strings()
        quoted = re.findall(r"“([^”]+)”", " ".join(text.split()))
        self.assertTrue(quoted)
        # A quoted message with the value in it is checked up to the value.
        expected = {message: message.split("`")[0] for message in quoted} | VERBATIM
        for message, in_source in expected.items():
            with self.subTest(message=message):
                self.assertIn(message, " ".join(text.split()))
                self.assertIn(in_source, strings)


if __name__ == "__main__":
    unittest.main()
