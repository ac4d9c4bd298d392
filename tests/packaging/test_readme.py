"""The README: every command with its values, the pictures it shows, the
two commands for a newcomer, which must exist, and the status-bar snippets,
which must work with the tool's real line."""

import json
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from packaging_common import SOURCE_DIR, bar_classes, help_commands, hidden_commands

README = (SOURCE_DIR / "README.md").read_text()
BUILD_DIR = Path(os.environ.get("KELPO_BUILD_DIR", SOURCE_DIR / "build/default"))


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

    def test_waybar_module(self):
        # The block is one member to paste into the user's own configuration
        # (JSON as waybar reads it, once inside its top-level object), which
        # runs `kelpo bar` as a JSON module and leaves the user's module
        # lists alone; the text after it says which list to add it to.
        found = re.findall(r"```jsonc?\n(.*?)```\n(.*?)\n\n", README, re.S)
        named = [(block, after) for block, after in found if '"custom/kelpo"' in block]
        self.assertEqual(len(named), 1, found)
        block, after = named[0]
        member = json.loads("{" + block.strip().rstrip(",") + "}")
        self.assertEqual(list(member), ["custom/kelpo"])
        self.assertEqual(member["custom/kelpo"]["exec"], "kelpo bar")
        self.assertEqual(member["custom/kelpo"]["return-type"], "json")
        # kelpo writes its tooltip as markup text: an `escape` would escape
        # it twice in the waybars that escape tooltips.
        self.assertNotIn("escape", member["custom/kelpo"])
        lists = re.findall(r"`(modules-[a-z]+)`", after)
        self.assertEqual(lists, ["modules-left", "modules-center", "modules-right"], after)
        self.assertIn('add `"custom/kelpo"` to', " ".join(after.split()))
        example = re.search(r'`("modules-right": \[.*?\])`', " ".join(after.split()))
        self.assertIn("custom/kelpo", json.loads("{" + example.group(1) + "}")["modules-right"])

    def test_waybar_style(self):
        # One block of style for the module: the padding that waybar's
        # default style gives its own modules, and a colour for each class
        # `kelpo bar` can print.
        blocks = [block for block in re.findall(r"```css\n(.*?)```", README, re.S)
                  if "#custom-kelpo" in block]
        self.assertEqual(len(blocks), 1, blocks)
        rules = dict(re.findall(r"(#custom-kelpo\S*)\s*\{([^}]*)\}", blocks[0]))
        self.assertIn("padding: 0 10px;", rules.get("#custom-kelpo", ""), rules)
        classes = bar_classes()
        self.assertTrue(classes)
        for word in classes:
            with self.subTest(bar_class=word):
                self.assertRegex(rules.get(f"#custom-kelpo.{word}", ""),
                                 r"^\s*color: #[0-9a-f]{6};\s*$")

    def test_plain_text_bar_line(self):
        # The line for bars that read plain text, run on the built tool's
        # real output (whatever this machine's GPU), gives the label.
        lines = [line for block in re.findall(r"```sh\n(.*?)```", README, re.S)
                 for line in block.splitlines() if line.startswith("kelpo bar |")]
        self.assertEqual(len(lines), 1, lines)
        kelpo = BUILD_DIR / "kelpo"
        bar = subprocess.run([str(kelpo), "bar"], capture_output=True, text=True, check=True)
        expected = json.loads(bar.stdout)["text"] + "\n"
        with tempfile.TemporaryDirectory() as temp:
            (Path(temp) / "kelpo").symlink_to(kelpo)
            done = subprocess.run(["bash", "-c", lines[0]], capture_output=True, text=True,
                                  env={**os.environ, "PATH": f"{temp}:{os.environ['PATH']}"})
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, expected, ""))


if __name__ == "__main__":
    unittest.main()
