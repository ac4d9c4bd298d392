"""The README: every command with its values, the pictures it shows, and the
two commands for a newcomer, which must exist."""

import re
import unittest

from packaging_common import SOURCE_DIR, help_commands, hidden_commands

README = (SOURCE_DIR / "README.md").read_text()


class Readme(unittest.TestCase):
    def test_commands_table(self):
        # The first cell of each row of the table names the command(s).
        first_cells = re.findall(r"^\| (`kelpo.*?) \|", README, re.M)
        shown = {word: rest for cell in first_cells
                 for word, rest in re.findall(r"`kelpo ([a-z]+)([^`]*)`", cell)}
        words = [command.word for command in help_commands()] + sorted(hidden_commands())
        self.assertEqual(sorted(shown), sorted(words))
        for command in help_commands():
            if command.values:
                with self.subTest(command=command.word):
                    self.assertEqual(re.findall(r"[a-z]+", shown[command.word]), command.values)

    def test_pictures_exist(self):
        pictures = re.findall(r"!\[[^\]]*\]\(([^)]+)\)", README)
        self.assertTrue(pictures)
        for picture in pictures:
            with self.subTest(picture=picture):
                self.assertEqual((SOURCE_DIR / picture).read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_first_contact_right_after_the_status_picture(self):
        # The way to try kelpo comes first, and is the two scripts alone.
        found = re.search(r"!\[kelpo status[^\]]*\]\([^)]+\)\n\n## ([^\n]+)\n(.*?)\n## ",
                          README, re.S)
        self.assertIsNotNone(found)
        self.assertEqual(found.group(1), "Try it without an Optimus laptop")
        self.assertEqual(re.findall(r"```sh\n(.*?)```", found.group(2), re.S),
                         ["scripts/try status\nscripts/test\n"])

    def test_scripts_named_exist(self):
        for script in sorted(set(re.findall(r"\bscripts/[a-z][a-z-]*", README))):
            with self.subTest(script=script):
                self.assertTrue((SOURCE_DIR / script).is_file())


if __name__ == "__main__":
    unittest.main()
