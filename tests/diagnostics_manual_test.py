"""Every message text the program has is in the manual's DIAGNOSTICS.

The texts are taken from where they are defined, so that a new one is
checked without an edit here: every string literal in the program's message
namespaces (dorvex::messages, in src/base/messages.hpp, the archive's
archive_messages.hpp and any product's header), and every text built from a
product's noun (its file's refusals, its batch directory's, its failed
write), as product_declarations_tool prints them for each product the
product list holds. A text defined whole must stand whole in DIAGNOSTICS
(without its line ends); a text built around words of the run (a file
name, an option) must have each of its fixed pieces there.

Run as: python3 diagnostics_manual_test.py PRODUCT_DECLARATIONS_TOOL
"""
import glob
import os
import re
import subprocess
import sys
import unittest

DECLARATIONS = None
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# Texts of the messages namespaces that are not diagnostics: the help and
# the version (checked against the help by the man page's own tests), the
# scan's summary and the progress of a batch, which DESCRIPTION shows.
NOT_DIAGNOSTICS = {"scan_summary", "help_usage", "help_intro", "help_conversion_heading", "help_batch_heading",
                   "help_end", "version", "batch_announcement", "batch_counts", "sentence_noun"}

LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
DEFINITION = re.compile(r"^(?:inline |template <[^>]*>\s*)?(?:constexpr )?[\w:<>]+(?: [\w:<>]+)* (\w+)\s*[=(]",
                        re.MULTILINE)


def unescape(text):
    return bytes(text, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")


def message_blocks():
    """The bodies of the program's `messages` namespaces."""
    for path in sorted(glob.glob(os.path.join(ROOT, "src", "*", "*.hpp"))):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for opening in re.finditer(r"^namespace (?:dorvex::)?messages \{\n", text, re.MULTILINE):
            end = text.index("}  // namespace", opening.end())
            yield os.path.relpath(path, ROOT), text[opening.end():end]


def defined_texts():
    """(where, name, whole, pieces) for every message definition."""
    for where, block in message_blocks():
        starts = [m for m in DEFINITION.finditer(block)]
        for at, start in enumerate(starts):
            body = block[start.start():starts[at + 1].start() if at + 1 < len(starts) else len(block)]
            name = start.group(1)
            if name in NOT_DIAGNOSTICS:
                continue
            # Comments are no texts.
            body = re.sub(r"//[^\n]*", "", body)
            literals = [unescape(m) for m in LITERAL.findall(body)]
            if not literals:
                continue
            whole = "constexpr std::string_view" in body.split("=")[0]
            yield where, name, whole, literals


def diagnostics():
    """The DIAGNOSTICS section as the reader sees its words: macros' words
    joined as their fonts join them, escapes resolved."""
    with open(os.path.join(ROOT, "man", "dorvex.1"), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n.SH DIAGNOSTICS\n")
    section = text[start:text.index("\n.SH ", start + 1)]
    lines = []
    for line in section.split("\n"):
        macro = re.match(r"^\.(B|I|BI|IB|BR|RB|IR|RI)\s(.*)$", line)
        if macro:
            words = re.findall(r'"([^"]*)"|(\S+)', macro.group(2))
            lines.append("".join(quoted or bare for quoted, bare in words))
        elif line.startswith("."):
            lines.append("")
        else:
            lines.append(line)
    joined = "\n".join(lines)
    for escape, plain in (("\\(rsn", ""), ("\\-", "-"), ("\\(rs", "\\"), ("\\(aq", "'"), ("\\(dq", '"'),
                          ("\\fR", ""), ("\\fB", ""), ("\\fI", ""), ("\\fP", ""), ("\\&", ""), ("\\e", "\\")):
        joined = joined.replace(escape, plain)
    return joined


class diagnostics_in_the_manual(unittest.TestCase):
    def setUp(self):
        self.manual = diagnostics()

    def missing(self, text):
        return text.strip("\n") not in self.manual

    def test_every_text_defined_whole_is_there(self):
        missing = [f"{where}: {name}: {''.join(pieces)!r}" for where, name, whole, pieces in defined_texts()
                   if whole and self.missing("".join(pieces))]
        self.assertEqual(missing, [], "texts the manual's DIAGNOSTICS lacks")

    def test_every_piece_of_a_built_text_is_there(self):
        missing = []
        for where, name, whole, pieces in defined_texts():
            if whole:
                continue
            for piece in pieces:
                # A printf format's conversions are the run's words too.
                for part in re.split(r"\n|%[-+ #0]*[0-9]*(?:\.[0-9]+)?[diouxXeEfgGcs]", piece):
                    # A piece with words of its own, not punctuation between
                    # the run's words.
                    if len(re.findall(r"[A-Za-z]", part)) >= 4 and self.missing(part.strip()):
                        missing.append(f"{where}: {name}: {part.strip()!r}")
        self.maxDiff = None
        self.assertEqual(missing, [], "pieces of texts the manual's DIAGNOSTICS lacks")

    def test_every_product_text_is_there(self):
        listed = subprocess.run([DECLARATIONS, "messages"], capture_output=True, check=True, text=True).stdout
        texts = listed.splitlines()
        self.assertTrue(texts)
        self.assertEqual([text for text in texts if self.missing(text)], [],
                         "texts of the products the manual's DIAGNOSTICS lacks")


if __name__ == "__main__":
    DECLARATIONS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
