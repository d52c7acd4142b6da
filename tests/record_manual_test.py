"""The manual's RECORD table against the records the binary writes.

Every member of a record (and every member of its objects) is in the table
of man/dorvex.1, in the table's order, and every member the table lists is
in a record made with every product: a member the record lacks is one the
table says is there only when asked for. "Every product" is what the
program's product list declares: each product's file option as the command
line's table holds it (product_declarations_tool file-options), so that a
product added to the list is in the record here without an edit. The
scan's name is Latin-1, not UTF-8: each path member then has its exact
member beside it (NAME_exact), which the manual names.

Run as: python3 record_manual_test.py DORVEX_BINARY PRODUCT_DECLARATIONS_TOOL
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from scan_files import run_dorvex, write_scan  # noqa: E402

DORVEX = None
DECLARATIONS = None
MANUAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "man", "dorvex.1")
NAME = b"Probe_\xb5m"  # Latin-1


class documented_member:
    def __init__(self, path, kind, description):
        self.path = path  # "scan" or "scan.header"
        self.kind = kind  # "object", "path | null", ...
        self.description = description


def manual_text():
    with open(MANUAL, encoding="utf-8") as f:
        return f.read()


def record_table(text):
    """The table's members in order, objects' members as OBJECT.MEMBER."""
    start = text.index(".SH RECORD")
    start = text.index("\n.EX\n", text.index("The members, in this order", start)) + len("\n.EX\n")
    lines = text[start:text.index("\n.EE\n", start)].replace("\\-", "-").split("\n")
    assert lines[0].split() == ["member", "type", "value"], lines[0]
    members = []
    parent = None
    for line in lines[1:]:
        head = line[:28]
        if not head.strip():
            members[-1].description += " " + line.strip()  # a description's next line
            continue
        nested = head.startswith("  ")
        for name in (word.strip() for word in head.split(",")):
            if not nested:
                parent = name
            members.append(documented_member(parent + "." + name if nested else name, line[28:44].strip(),
                                             line[44:].strip()))
    return members


def record_members(record):
    """The record's members in order, its objects' as OBJECT.MEMBER (one
    level down, as the table has them; an array's objects as one)."""
    members = []
    for name, value in record.items():
        members.append(name)
        objects = [value] if isinstance(value, dict) else [v for v in value if isinstance(v, dict)] \
            if isinstance(value, list) else []
        for inner in (inner for element in objects for inner in element):
            if name + "." + inner not in members:
                members.append(name + "." + inner)
    return members


def member_value(record, path):
    """The member at OBJECT.MEMBER; in an array of objects, the first's."""
    value = record
    for part in path.split("."):
        value = value[0] if isinstance(value, list) else value
        value = value[part]
    return value


def file_options():
    """Each product's file option, in the help's order."""
    listed = subprocess.run([DECLARATIONS, "file-options"], capture_output=True, check=True, text=True).stdout
    options = listed.split()
    assert options and all(option.startswith("--") for option in options), listed
    return options


class record_members_against_the_manual(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dorvex-record-manual.")
        self.addCleanup(shutil.rmtree, self.root, True)
        os.mkdir(os.path.join(self.root, "out"))
        pixels = numpy.random.default_rng(1).integers(1000, 60000, size=(600, 600), dtype=numpy.uint16)
        write_scan(self.root, pixels)
        for suffix in (b".HDR", b".IMG"):
            os.rename(os.path.join(os.fsencode(self.root), b"scan" + suffix),
                      os.path.join(os.fsencode(self.root), NAME + suffix))
        self.table = record_table(manual_text())

    def record_of_run(self, options):
        shutil.rmtree(os.path.join(self.root, "out"))
        os.mkdir(os.path.join(self.root, "out"))
        got = run_dorvex(DORVEX, [*options, "--outdir", "out", os.fsdecode(NAME)], self.root)
        self.assertEqual(got.returncode, 0, got.stderr)
        with open(os.path.join(os.fsencode(self.root), b"out", NAME + b".json"), "rb") as f:
            return json.load(f)

    def test_every_member_documented_and_every_documented_member_written(self):
        # The microscope and a pixel size, which some products need; each
        # product's file option with the batch's directory.
        every_product = ["--mrc2014", "--angpix", "2", "--voltage", "300", "--cs", "2.7"]
        for option in file_options():
            every_product += [option, "out"]
        record = self.record_of_run(every_product)
        written = [member for member in record_members(record) if not member.endswith("_exact")]
        documented = [member.path for member in self.table]
        self.assertEqual([member for member in written if member not in documented], [],
                         "members of the record that the manual's RECORD table lacks")
        self.assertEqual([member for member in documented if member not in written], [],
                         "members of the RECORD table that a record with every product lacks")
        self.assertEqual(written, documented, "the record's order is not the table's")
        # A name that is not UTF-8: each path member with its exact member,
        # and the manual names each of those.
        paths = [member.path for member in self.table if member.kind.startswith("path")]
        self.assertEqual([member for member in record_members(record) if member.endswith("_exact")],
                         [path + "_exact" for path in paths])
        text = manual_text()
        for path in paths:
            # An array's entries by their own member's name.
            parent, _, leaf = path.rpartition(".")
            named = leaf if parent and isinstance(record[parent], list) else path
            self.assertIn(named + "_exact", text.replace("\\-", "-"))
            self.assertIn("\ufffd", member_value(record, path))

    def test_without_products_only_what_the_table_says_may_be_missing_is(self):
        record = self.record_of_run([])
        written = record_members(record)
        for member in self.table:
            parent = member.path.rpartition(".")[0]
            if parent and (parent not in written or record[parent] is None):
                continue  # the members of an object the record has not
            with self.subTest(member.path):
                if member.path not in written:
                    self.assertIn("only with", member.description, "missing from a record without products")
                elif member_value(record, member.path) is None:
                    self.assertIn("null", member.kind, "null in a record without products")


if __name__ == "__main__":
    DORVEX = os.path.abspath(sys.argv.pop(1))
    DECLARATIONS = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
