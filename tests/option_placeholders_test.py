"""Each option's value is named alike in --help, the man page and the README:
the help's `--spectrum FILE.png` is what the man page's synopsis and option
entry and the README's list of options show.

Run as: python3 option_placeholders_test.py DORVEX_BINARY
"""
import os
import re
import shlex
import subprocess
import sys
import unittest

DORVEX = None
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


class option_placeholders(unittest.TestCase):
    def test_help_man_page_and_readme_name_each_value_alike(self):
        help_text = subprocess.run([DORVEX, "--help"], capture_output=True, check=True, text=True).stdout
        options = dict(re.findall(r"^  (?:-h, )?(--[a-z0-9-]+)(?: ([A-Z][^ ]*))?", help_text, re.MULTILINE))
        self.assertIn("--spectrum", options)
        man = read("man/dorvex.1").replace("\\-", "-")
        readme = read("README.md")
        for option, value in options.items():
            with self.subTest(option):
                # A roff line of alternating fonts shows its words joined:
                # ".IR MIN : MAX ]" is "MIN:MAX]". Synopsis: ".RB [ --spectrum"
                # then ".IR FILE.png | SDIR ]" (the batch form's directory
                # after a bar), or ".B --outdir" then ".I DIR".
                synopsis = re.search(r"^\.(?:RB \[|B) %s\n\.IR? (.*)" % re.escape(option), man, re.MULTILINE)
                synopsis = synopsis and re.match(r"[^|\]\s]+", "".join(shlex.split(synopsis.group(1))))
                synopsis = synopsis and re.match(r"(.*)", synopsis.group(0))
                entry = re.search(r"^\.BI %s (.*)" % re.escape(option), man, re.MULTILINE)
                entry = entry and re.match(r" (\S+)", "".join(shlex.split(entry.group(1))))
                # "- `--voltage KV --cs MM` and `--amp-contrast Q`".
                listed = re.search(r"^- .*?`(?:[^`\n]* )?%s ([^`\s]+)" % re.escape(option), readme, re.MULTILINE)
                # Wherever the option is shown with a value, it is the help's.
                for found in (synopsis, entry, listed):
                    if found:
                        self.assertEqual(found.group(1), value)


if __name__ == "__main__":
    DORVEX = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1])
