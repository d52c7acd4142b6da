"""The batch form, `dorvex [options] --outdir DIR SCAN...`, run end to end.

The single-scan form is the reference: every DIR/NAME.mrc (and
PREVIEWDIR/NAME.png) must be byte for byte what `dorvex SCAN ref.mrc` writes
with the same options, and the batch's own streams are the single-scan
streams with "[i/n] NAME" before each scan, the progress line printed once
per percentage and "N converted, M skipped, K failed" at the end. Both forms
run with SOURCE_DATE_EPOCH=0, which fixes the conversion time in the header.

Besides: a failing scan does not stop the batch; --skip-existing leaves an
existing output alone when its record shows the same options and image; the
refusals of the batch as a whole write nothing; a run that fails or is
killed half-way never leaves a file at DIR/NAME.mrc; batches running side
by side on one directory all end with exact outputs. Every DIR/NAME.mrc has
its record DIR/NAME.json, which says what mrcfile reads in its header.

Run as: python3 batch_e2e_test.py DORVEX_BINARY [TestClass ...]
"""
import fcntl
import os
import json
import random
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import warnings

import mrcfile

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import scan_files  # noqa: E402
from scan_files import header_line  # noqa: E402

DORVEX = None
ENVIRONMENT = {**os.environ, "SOURCE_DATE_EPOCH": "0"}
USAGE = b"Usage: dorvex infile outfile [magnification]\n"
NOBODY = 65534


# --- Scan fixtures ---------------------------------------------------------

def write_scan(root, base, nx, ny, scan_type="R", record_length=512, scan_axis="Y", lines_done=None,
               suffixes=(".HDR", ".IMG"), seed=1, image=None):
    """root/BASE.HDR and root/BASE.IMG (or the given suffixes) of random
    rows of `seed` (or the bytes `image`); returns the image bytes."""
    return scan_files.write_scan(root, name=base, shape=(ny, nx), seed=seed, image=image,
                                 record_length=record_length, scan_type=scan_type, scan_axis=scan_axis,
                                 lines_done=lines_done, suffixes=suffixes, scanned_by="batch test")


def short_name(name, suffix):
    """NAME + suffix as the batch names a file: cut short to 255 bytes with
    "~" and 16 hexadecimal digits of NAME's 64-bit FNV-1a hash."""
    whole = (name + suffix).encode()
    if len(whole) <= 255:
        return name + suffix
    digest = 0xcbf29ce484222325
    for byte in name.encode():
        digest = ((digest ^ byte) * 0x100000001b3) % 2 ** 64
    return name.encode()[:255 - 1 - 16 - len(suffix.encode())].decode() + "~%016x" % digest + suffix


def base_of(word):
    return word[:-4] if word.endswith((".HDR", ".hdr")) else word


def name_of(word):
    return os.path.basename(base_of(word))


# --- Running dorvex --------------------------------------------------------

class result:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr if completed.stderr is not None else b""


def run(arguments, cwd, merged=False, binary=None, timeout=300, **keywords):
    completed = subprocess.run([binary or DORVEX, *arguments], cwd=cwd, env=ENVIRONMENT, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT if merged else subprocess.PIPE,
                               timeout=timeout, **keywords)
    return result(completed)


PROGRESS_REPEATS = re.compile(rb"( % converted: [ \d-]\d+\r)\1+")


def once_per_percentage(stdout):
    """The single-scan form prints the progress line before every row; the
    batch form only when the percentage changes."""
    return PROGRESS_REPEATS.sub(rb"\1", stdout)


def output_until(process, text, seconds=60):
    """What `process` writes to standard output until it ends with `text`,
    the output ends, or `seconds` pass."""
    seen = b""
    deadline = time.monotonic() + seconds
    while not seen.endswith(text) and time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 1)
        if ready:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return seen


def files_under(root):
    """Every file under root (relative path -> bytes); symbolic links as
    their target text."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, root)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            else:
                with open(path, "rb") as f:
                    found[key] = f.read()
    return found


# What every batch run writes besides the scans' own files, made from the
# directory as a whole (checked by contact_sheet_test.py).
INDEX_FILES = ("index.html", ".index.lock", "micrographs.star")


def outputs_under(root):
    """Every file under root but the records (NAME.json) and the index
    files."""
    return {key: value for key, value in files_under(root).items()
            if not key.endswith(".json") and key not in INDEX_FILES}


def read_record(path):
    with open(path, "rb") as f:
        return json.load(f)


def assert_record_matches_header(case, record_path, mrc_path):
    """The record says what the MRC file is: its shape, mode, size and
    densities as mrcfile reads them from its header."""
    record = read_record(record_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the older layout: no map id, no machine stamp
        with mrcfile.open(mrc_path, permissive=True, header_only=True) as mrc:
            header = mrc.header
            output = record["output"]
            # The MRC file, seen from the record's directory.
            case.assertEqual(os.path.normpath(os.path.join(os.path.dirname(record_path), output["file"])),
                             os.path.normpath(mrc_path))
            case.assertEqual((output["nx"], output["ny"], output["mode"]),
                             (int(header.nx), int(header.ny), int(header.mode)))
            case.assertEqual(output["bytes"], os.path.getsize(mrc_path))
            stats = record["stats"]
            # Exactly the header's floats, not merely close to them.
            case.assertEqual((stats["min"], stats["max"], stats["mean"]),
                             (float(header.dmin), float(header.dmax), float(header.dmean)), mrc_path)
            mrc2014 = record["options"]["layout"] == "mrc2014"
            case.assertEqual(stats["rms"], float(header.rms) if mrc2014 else None, mrc_path)
            if mrc2014:
                case.assertAlmostEqual(output["pixel_size_angstrom"], float(mrc.voxel_size.x),
                                       delta=1e-6 * output["pixel_size_angstrom"])
    return record


def xxh3_of(path, skip=0):
    """The XXH3 of the file's bytes after the first `skip`, as the manual
    says to check it: `tail -c +(skip + 1) FILE | xxhsum -H3` (Debian's
    xxhash)."""
    shown = subprocess.run(["sh", "-c", 'tail -c +"$1" "$2" | xxhsum -H3', "sh", str(skip + 1), path],
                           capture_output=True, check=True).stdout
    return shown.split()[-1].decode()


def assert_outputs(case, directory, expected_files):
    """The outputs under directory are expected_files, each NAME.mrc has its
    record NAME.json (NAME cut short, with a hash, where NAME.json would be
    too long a name), and no other record is there."""
    case.assertEqual(outputs_under(directory), expected_files)
    records = {}
    for name in os.listdir(directory):
        if name.endswith(".json"):
            path = os.path.join(directory, name)
            records[read_record(path)["output"]["file"]] = name
    mrc_names = sorted(name for name in expected_files if name.endswith(".mrc"))
    case.assertEqual(sorted(records), mrc_names)
    for name in mrc_names:
        record = records[name]
        if len(name.encode()) < 255:
            case.assertEqual(record, name[:-4] + ".json")
        else:
            case.assertEqual((len(record.encode()), record[-22], record[:200]), (255, "~", name[:200]))
        assert_record_matches_header(case, os.path.join(directory, record), os.path.join(directory, name))


class reference:
    """What the single-scan form gives for each scan of a batch: the files
    it writes and its streams, taken as the batch's expected ones."""

    def __init__(self, case, cwd, words, options=(), magnification=None, preview=False, merged=False):
        self.files = {}       # "NAME.mrc" / "NAME.png" -> bytes, converted scans only
        self.sections = []    # per scan: (stdout, stderr, merged, converted)
        out = tempfile.mkdtemp(prefix="reference.", dir=cwd)
        case.addCleanup(shutil.rmtree, out, True)
        for word in words:
            name = name_of(word)
            mrc = os.path.join(out, name + ".mrc")
            png = os.path.join(out, name + ".png")
            record = os.path.join(out, "record.json")
            # With a record (a short name, whatever NAME's length), as the batch form always writes one: a flagged
            # scan's line follows its progress in both forms.
            arguments = list(options) + ["--record", record]
            if preview:
                arguments += ["--preview", png]
            arguments += [base_of(word), mrc]
            if magnification is not None:
                arguments.append(str(magnification))
            separate = run(arguments, cwd)
            together = run(arguments, cwd, merged=True) if merged else None
            converted = separate.status == 0
            if converted:
                with open(mrc, "rb") as f:
                    self.files[name + ".mrc"] = f.read()
                if preview:
                    with open(png, "rb") as f:
                        self.files[name + ".png"] = f.read()
            self.sections.append((once_per_percentage(separate.stdout), separate.stderr,
                                  once_per_percentage(together.stdout) if merged else None, converted))
            for path in (mrc, png, record):
                if os.path.exists(path):
                    os.remove(path)

    def streams(self, words):
        """The batch's standard output, standard error, both on one stream,
        and its exit status."""
        stdout, stderr, merged = b"", b"", b""
        count = len(words)
        failed = 0
        for index, (word, section) in enumerate(zip(words, self.sections)):
            announcement = b"[%d/%d] %s\n" % (index + 1, count, name_of(word).encode())
            stdout += announcement + section[0]
            stderr += section[1]
            merged += announcement + (section[2] or b"")
            failed += not section[3]
        end = b"%d converted, 0 skipped, %d failed\n" % (count - failed, failed)
        return stdout + end, stderr, merged + end, 1 if failed else 0


def mount_tmpfs(case, directory, options):
    """A small tmpfs with `options` at the new `directory`, unmounted after
    the test; the test is skipped where mounting is not allowed."""
    os.mkdir(directory)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", directory], capture_output=True)
    if mounted.returncode != 0:
        case.skipTest("cannot mount a tmpfs (%s) here: %s" % (options, mounted.stderr.decode().strip()))
    case.addCleanup(subprocess.run, ["umount", directory])


def no_temporary_files(case, directory):
    leftovers = [name for name in os.listdir(directory) if name.endswith(".part")]
    case.assertEqual(leftovers, [], "temporary files left in " + directory)


class batch_case(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dorvex-batch.")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.out = os.path.join(self.root, "out")
        os.mkdir(self.out)

    def as_nobody(self):
        """The run keywords that make a run as nobody (uid 65534), for a test
        run as root. The binary is copied beside the scans: where it was
        built may be closed to other users (a checkout in a private
        temporary directory)."""
        os.chmod(self.root, 0o755)
        binary = os.path.join(self.root, "dorvex")
        shutil.copy2(DORVEX, binary)
        probe = subprocess.run([binary, "--version"], user=NOBODY, group=NOBODY, extra_groups=[],
                               capture_output=True)
        if probe.returncode != 0:
            self.skipTest("the binary cannot be run as nobody")
        return {"user": NOBODY, "group": NOBODY, "extra_groups": [], "binary": binary}

    def assert_batch(self, words, options=(), magnification=None, preview_dir=None, batch_options=None):
        """Runs the batch and checks streams, status and outputs against the
        single-scan form's."""
        expected = reference(self, self.root, words, options, magnification, preview=preview_dir is not None)
        arguments = list(batch_options if batch_options is not None else options)
        if preview_dir is not None:
            arguments += ["--preview", preview_dir]
        got = run(arguments + ["--outdir", "out", *words], self.root)
        stdout, stderr, _, status = expected.streams(words)
        self.assertEqual(got.stdout, stdout)
        self.assertEqual(got.stderr, stderr)
        self.assertEqual(got.status, status)
        written = outputs_under(self.out)
        if preview_dir is not None:
            written.update(files_under(os.path.join(self.root, preview_dir)))
        self.assertEqual(sorted(written), sorted(expected.files))
        for name, content in expected.files.items():
            self.assertEqual(written[name], content, name + " differs from the single-scan form's")
        assert_outputs(self, self.out, {name: content for name, content in expected.files.items()
                                        if name.endswith(".mrc")})
        return got


# --- The cases -------------------------------------------------------------

# Scans of every shape the batch must treat like the single-scan form: the
# word names the scan as a base name or by its header file, from the current
# directory or a sub-directory.
def write_mixed_scans(root):
    write_scan(root, "sub1/raster", 37, 23, "R", record_length=74, seed=1)        # odd row count
    write_scan(root, "sub1/edge", 64, 40, "E", record_length=128, seed=2)
    write_scan(root, "sub2/filler", 37, 9, "F", record_length=100, seed=3)       # 26 filler bytes a row
    write_scan(root, "sub2/lower", 21, 12, "R", record_length=64, suffixes=(".hdr", ".img"), seed=4)
    write_scan(root, "sub2/run.01", 30, 17, "R", record_length=512, scan_axis="X", lines_done=11, seed=5)
    write_scan(root, "wide", 300, 301, "E", record_length=512, seed=6)           # many rows per percent
    return ["sub1/raster", "sub1/edge.HDR", "sub2/filler", "sub2/lower.hdr", "./sub2/run.01.HDR", "wide.HDR"]


class batch_matches_single_scan_form(batch_case):
    def test_outputs_and_streams_equal_the_single_scan_form(self):
        words = write_mixed_scans(self.root)
        cases = [
            # label, batch options, single-scan options, positional magnification
            ("default layout", [], [], None),
            ("MRC2014, binned and inverted", ["--mrc2014", "--bin", "2", "--invert"],
             ["--mrc2014", "--bin", "2", "--invert"], None),
            ("MRC2014 reals with a pixel size", ["--mrc2014", "--float", "--angpix", "1.5", "--bin", "3"],
             ["--mrc2014", "--float", "--angpix", "1.5", "--bin", "3"], None),
            ("magnification option", ["--magnification", "3"], [], 3),
            ("magnification option, MRC2014", ["--mrc2014", "--magnification", "4"], ["--mrc2014"], 4),
        ]
        for label, batch_options, options, magnification in cases:
            with self.subTest(label):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                self.assert_batch(words, options, magnification, batch_options=batch_options)

    def test_raster_rows_come_out_in_order(self):
        # An anchor independent of the single-scan form: a 3 x 5 raster scan
        # whose odd rows are stored right to left.
        rows = [[y * 10 + x + 1 for x in range(3)] for y in range(5)]
        stored = b"".join(
            b"".join(v.to_bytes(2, "little") for v in (row[::-1] if y % 2 else row)) + b"\0" * 2
            for y, row in enumerate(rows))
        write_scan(self.root, "grid", 3, 5, "R", record_length=8, image=stored)
        got = run(["--outdir", "out", "grid"], self.root)
        self.assertEqual(got.status, 0, got.stderr)
        self.assertEqual(got.stdout[:11], b"[1/1] grid\n")
        self.assertTrue(got.stdout.endswith(
            b" % converted:  0\r % converted: 20\r % converted: 40\r % converted: 60\r % converted: 80\r\n"
            b"flagged: blank\n"  # values 1 to 53: their deviation is far below 328
            b"1 converted, 0 skipped, 0 failed\n"), got.stdout)
        with open(os.path.join(self.out, "grid.mrc"), "rb") as f:
            data = f.read()[1024:]
        self.assertEqual(data, b"".join(v.to_bytes(2, "big") for row in rows for v in row))

    def test_previews_equal_the_single_scan_previews(self):
        words = write_mixed_scans(self.root)
        os.mkdir(os.path.join(self.root, "previews"))
        for label, options in (("default layout", []), ("MRC2014, binned and inverted",
                                                        ["--mrc2014", "--bin", "2", "--invert"])):
            with self.subTest(label):
                for directory in (self.out, os.path.join(self.root, "previews")):
                    shutil.rmtree(directory)
                    os.mkdir(directory)
                self.assert_batch(words, options, preview_dir="previews")

    def test_options_anywhere_and_after_the_scans(self):
        words = write_mixed_scans(self.root)[:3]
        expected = reference(self, self.root, words, ["--mrc2014", "--invert"])
        got = run([words[0], "--mrc2014", "--outdir", "out", words[1], "--invert", "--", words[2]], self.root)
        stdout, stderr, _, status = expected.streams(words)
        self.assertEqual((got.stdout, got.stderr, got.status), (stdout, stderr, status))
        assert_outputs(self, self.out, expected.files)


class failing_scans(batch_case):
    def test_a_failing_scan_reports_and_the_batch_goes_on(self):
        write_scan(self.root, "first", 40, 30, "E", seed=1)
        write_scan(self.root, "noimage", 40, 30, "E", seed=2)
        os.remove(os.path.join(self.root, "noimage.IMG"))
        write_scan(self.root, "badtype", 40, 30, "Q", seed=3)
        image = write_scan(self.root, "truncated", 40, 30, "R", record_length=100, seed=4)
        with open(os.path.join(self.root, "truncated.IMG"), "wb") as f:
            f.write(image[:len(image) * 2 // 3 + 50])        # ends inside row 20
        write_scan(self.root, "zerostep", 40, 30, "E", seed=5)
        with open(os.path.join(self.root, "zerostep.HDR"), "rb+") as f:
            text = f.read().replace(header_line("step X", 20, "25").encode(), header_line("step X", 20, "0 ").encode())
            f.seek(0)
            f.write(text)
        write_scan(self.root, "last", 33, 7, "R", record_length=66, seed=6)
        # A header that is named but gone (a link to nothing): the scan is
        # not refused with the batch, and fails in its turn.
        os.symlink("gone.HDR", os.path.join(self.root, "nohdr.HDR"))
        words = ["first", "nohdr", "noimage.HDR", "badtype", "truncated", "zerostep", "last.HDR"]

        expected = reference(self, self.root, words, merged=True)
        self.assertEqual([s[3] for s in expected.sections], [True, False, False, False, False, False, True])
        got = run(["--outdir", "out", *words], self.root)
        stdout, stderr, merged, status = expected.streams(words)
        self.assertEqual(got.stdout, stdout)
        self.assertEqual(got.stderr, stderr)
        self.assertEqual(got.status, 1)
        self.assertTrue(stdout.endswith(b"\n2 converted, 0 skipped, 5 failed\n"))
        assert_outputs(self, self.out, expected.files)

        # On one stream each message stands right after its scan's
        # announcement and progress.
        shutil.rmtree(self.out)
        os.mkdir(self.out)
        together = run(["--outdir", "out", *words], self.root, merged=True)
        self.assertEqual(together.stdout, merged)
        for message in (b"[2/7] nohdr\nHDR part of input file did not exist !\n[3/7] noimage\n"
                        b"IMG part of input file did not exist !\n[4/7] badtype\n",
                        b"\nEOF on KELVARINE IMG data encountered.\n[6/7] zerostep\n"):
            self.assertIn(message, together.stdout)

    def test_only_failures_end_with_status_1_and_no_output(self):
        write_scan(self.root, "badtype", 4, 3, "Q")
        os.symlink("gone.hdr", os.path.join(self.root, "missing.hdr"))
        got = run(["--outdir", "out", "badtype", "missing"], self.root)
        self.assertEqual(got.stdout, b"[1/2] badtype\nUndefined scan type not possible\n[2/2] missing\n"
                                     b"0 converted, 0 skipped, 2 failed\n")
        self.assertEqual(got.stderr, b"HDR part of input file did not exist !\n")
        self.assertEqual(got.status, 1)
        # Only the directory's (empty) index.
        self.assertEqual(sorted(os.listdir(self.out)), sorted(INDEX_FILES[:2]))


class skip_existing(batch_case):
    def test_existing_outputs_are_left_alone_and_a_rerun_fills_the_gaps(self):
        for index, name in enumerate(("a", "b", "c")):
            write_scan(self.root, "scans/" + name, 50, 20 + index, "R", seed=index)
        words = ["scans/a", "scans/b.HDR", "scans/c"]
        expected = reference(self, self.root, words)
        # b.mrc without its record: no whole set, converted again.
        with open(os.path.join(self.out, "b.mrc"), "wb") as f:
            f.write(b"not a conversion, or one of an older version")

        got = run(["--skip-existing", "--outdir", "out", *words], self.root)
        a_section, b_section, c_section = (section[0] for section in expected.sections)
        self.assertEqual(got.stdout,
                         b"[1/3] a\n" + a_section +
                         b"[2/3] b: converted again, no record\n" + b_section +
                         b"[3/3] c\n" + c_section +
                         b"3 converted, 0 skipped, 0 failed\n")
        self.assertEqual((got.stderr, got.status), (b"", 0))
        assert_outputs(self, self.out, expected.files)

        # Only the missing one is converted again; a temporary file left by
        # a killed run does not count as an output, and none of it stays.
        os.remove(os.path.join(self.out, "a.mrc"))
        with open(os.path.join(self.out, ".a.mrc.part"), "wb") as f:
            f.write(b"left by a killed run" * 10000)
        got = run(["--skip-existing", "--outdir", "out", *words], self.root)
        self.assertEqual(got.stdout,
                         b"[1/3] a: converted again, set incomplete: out/a.json lists a.mrc\n" + a_section +
                         b"[2/3] b: out/b.mrc exists, skipped\n"
                         b"[3/3] c: out/c.mrc exists, skipped\n"
                         b"1 converted, 2 skipped, 0 failed\n")
        self.assertEqual((got.stderr, got.status), (b"", 0))
        assert_outputs(self, self.out, expected.files)
        no_temporary_files(self, self.out)

    def test_a_resume_converts_again_what_other_options_or_another_image_made(self):
        for index, name in enumerate(("a", "b")):
            write_scan(self.root, "scans/" + name, 60, 30 + index, "E", seed=index)
        words = ["scans/a", "scans/b.HDR"]
        self.assertEqual(run(["--mrc2014", "--bin", "2", "--outdir", "out", *words], self.root).status, 0)
        a_json, b_json = (os.path.join(self.out, name) for name in ("a.json", "b.json"))
        a_image = os.path.join(self.root, "scans/a.IMG")

        def touch_image():
            # A second later, as a rescan that kept the size would be.
            status = os.stat(a_image)
            os.utime(a_image, ns=(status.st_atime_ns, status.st_mtime_ns + 1000000000))

        def spoil_record():
            with open(b_json, "wb") as f:
                f.write(b'{"dorvex": "1.0.0", "options": ')

        def edit_header():
            with open(os.path.join(self.root, "scans/a.HDR"), "ab") as f:
                f.write(b"a note after the header's lines\n")

        def rewrite_image():
            # The same bytes written again, its modification time put back:
            # only its change time tells (a copy put in its place: its inode).
            status = os.stat(a_image)
            with open(a_image, "rb") as f:
                image = f.read()
            with open(a_image, "wb") as f:
                f.write(image)
            os.utime(a_image, ns=(status.st_atime_ns, status.st_mtime_ns))

        def cut_mrc():
            os.truncate(os.path.join(self.out, "a.mrc"), 2000)

        def drop_files():
            record = read_record(b_json)
            del record["files"]
            with open(b_json, "w") as f:
                json.dump(record, f)

        bin3 = ["--mrc2014", "--bin", "3"]
        differ = "options differ from out/%s.json"
        steps = [
            # label, set-up, options, per scan: None (skipped) or why it is converted again
            ("same options, in another order", None, ["--bin", "2", "--mrc2014"], [None, None]),
            ("another bin", None, bin3, [differ % "a", differ % "b"]),
            ("the same bin again", None, bin3, [None, None]),
            ("image touched", touch_image, bin3, ["image differs from out/a.json", None]),
            ("record unreadable", spoil_record, bin3, [None, "out/b.json is unreadable"]),
            ("reals", None, bin3 + ["--float"], [differ % "a", differ % "b"]),
            ("an output without its record", lambda: os.remove(a_json), bin3, ["no record", differ % "b"]),
            # The header's bytes, whatever the header says.
            ("header edited", edit_header, bin3, ["header differs from out/a.json", None]),
            ("image rewritten, its size and time kept", rewrite_image, bin3, ["image differs from out/a.json", None]),
            ("MRC file cut short", cut_mrc, bin3, ["a.mrc changed since out/a.json", None]),
            ("MRC file gone", lambda: os.remove(os.path.join(self.out, "b.mrc")), bin3,
             [None, "set incomplete: out/b.json lists b.mrc"]),
            ("record of an older version", drop_files, bin3, [None, "out/b.json lists no files"]),
        ]
        for label, set_up, options, reasons in steps:
            with self.subTest(label):
                if set_up:
                    set_up()
                before = outputs_under(self.out)
                expected = reference(self, self.root, words, options)
                got = run([*options, "--skip-existing", "--outdir", "out", *words], self.root)
                stdout = b""
                for index, (name, reason) in enumerate(zip("ab", reasons)):
                    if reason is None:
                        stdout += b"[%d/2] %s: out/%s.mrc exists, skipped\n" % (index + 1, name.encode(), name.encode())
                    else:
                        stdout += (b"[%d/2] %s: converted again, %s\n" % (index + 1, name.encode(), reason.encode()) +
                                   expected.sections[index][0])
                again = sum(reason is not None for reason in reasons)
                stdout += b"%d converted, %d skipped, 0 failed\n" % (again, 2 - again)
                self.assertEqual((got.stdout, got.stderr, got.status), (stdout, b"", 0))
                for name, reason in zip("ab", reasons):
                    mrc = name + ".mrc"
                    self.assertEqual(outputs_under(self.out)[mrc], expected.files[mrc] if reason else before[mrc])
                    if reason:
                        record = assert_record_matches_header(self, os.path.join(self.out, name + ".json"),
                                                              os.path.join(self.out, mrc))
                        self.assertEqual(record["options"]["bin"], 3)
                no_temporary_files(self, self.out)

    def test_without_the_option_an_existing_output_is_replaced(self):
        write_scan(self.root, "a", 50, 20, "E")
        with open(os.path.join(self.out, "a.mrc"), "wb") as f:
            f.write(b"x" * 100000)                              # longer than the conversion
        self.assert_batch(["a"])


class records(batch_case):
    """DIR/NAME.json beside each DIR/NAME.mrc: what the scan was, how it was
    converted and what came out."""

    def test_every_record_tells_its_scan_options_and_output(self):
        words = write_mixed_scans(self.root)
        os.mkdir(os.path.join(self.root, "previews"))
        version = run(["--version"], self.root).stdout.decode().split()[1]
        cases = [
            # label, options, the options member
            ("default layout", ["--magnification", "3"],
             {"layout": "classic", "float": False, "bin": 1, "invert": False, "angpix": None, "magnification": 3}),
            ("MRC2014 reals, binned, inverted, with a pixel size",
             ["--mrc2014", "--float", "--bin", "2", "--invert", "--angpix", "1.5"],
             {"layout": "mrc2014", "float": True, "bin": 2, "invert": True, "angpix": 1.5, "magnification": 1}),
        ]
        for label, options, options_member in cases:
            with self.subTest(label):
                for directory in (self.out, os.path.join(self.root, "previews")):
                    shutil.rmtree(directory)
                    os.mkdir(directory)
                # Every record is checked against its header on the way.
                self.assert_batch(words, options, preview_dir="previews")
                for word in words:
                    name = name_of(word)
                    record = read_record(os.path.join(self.out, name + ".json"))
                    self.assertEqual(list(record), ["dorvex", "converted_at", "scan", "options", "output", "stats",
                                                    "quality", "spectrum", "preview", "files"])
                    # Every file of the set, as it is once complete: the
                    # very file, and the XXH3 of its bytes (the MRC file's
                    # data area and header apart).
                    listed = []
                    mrc = os.path.join(self.out, name + ".mrc")
                    for path in (mrc, os.path.join(self.root, "previews", name + ".png")):
                        status = os.stat(path)
                        listed.append({"file": os.path.relpath(path, self.out), "bytes": status.st_size,
                                       "mtime_ns": status.st_mtime_ns, "device": status.st_dev,
                                       "inode": status.st_ino, "xxh3": xxh3_of(path, 1024 if path == mrc else 0)})
                    with open(mrc, "rb") as f:
                        listed[0]["header_xxh3"] = subprocess.run(["xxhsum", "-H3", "-"], input=f.read(1024),
                                                                  capture_output=True,
                                                                  check=True).stdout.split()[-1].decode()
                    self.assertEqual(record["files"], listed)
                    # The checksums, as a user checks them.
                    self.assertEqual(record["output"]["data_xxh3"],
                                     xxh3_of(os.path.join(self.out, name + ".mrc"), 1024))
                    self.assertEqual(record["scan"]["header_xxh3"],
                                     xxh3_of(os.path.join(self.root, record["scan"]["header"])))
                    self.assertEqual(record["dorvex"], version)
                    self.assertEqual(record["converted_at"], "1970-01-01T00:00:00Z")  # SOURCE_DATE_EPOCH=0
                    self.assertEqual(record["options"], options_member)
                    self.assertEqual(record["preview"], "../previews/%s.png" % name)
                    scan = record["scan"]
                    lower = name == "lower"
                    self.assertEqual((scan["header"], scan["image"]),
                                     (base_of(word) + (".hdr" if lower else ".HDR"),
                                      base_of(word) + (".img" if lower else ".IMG")))
                    image = os.stat(os.path.join(self.root, scan["image"]))
                    self.assertEqual((scan["image_bytes"], scan["image_mtime"], scan["image_inode"], scan["image_ctime"]),
                                     (image.st_size, image.st_mtime_ns, image.st_ino, image.st_ctime_ns))
                    self.assertEqual(scan["scanned_by"], "batch test")
                    self.assertEqual(scan["scanned_at"], "13-DEC-2026 09:15")
                record = read_record(os.path.join(self.out, "run.01.json"))["scan"]
                # Scanned along X: the header's counts as the header has them.
                self.assertEqual((record["lines"], record["pixels_per_line"], record["lines_done"]), (30, 17, 11))
                self.assertEqual((record["scan_axis"], record["scan_type"], record["record_length"]), ("X", "R", 512))
                self.assertEqual((record["step_x_um"], record["step_y_um"]), (25, 30))

    def test_pixel_size_from_the_step_magnification_and_bin(self):
        write_scan(self.root, "a", 40, 30, "E")  # steps 25 and 30 microns
        for options, expected in ((["--mrc2014", "--magnification", "50000", "--bin", "2"], 10.0),
                                  (["--magnification", "50000", "--bin", "2"], 10.0),
                                  (["--mrc2014", "--angpix", "0.8"], 0.8)):
            with self.subTest(" ".join(options)):
                got = run([*options, "--outdir", "out", "a"], self.root)
                self.assertEqual(got.status, 0, got.stderr)
                record = assert_record_matches_header(self, os.path.join(self.out, "a.json"),
                                                      os.path.join(self.out, "a.mrc"))
                self.assertEqual(record["output"]["pixel_size_angstrom"], expected)

    def test_no_mrc_file_without_its_record(self):
        # A record that cannot take its name (a directory is there) fails
        # the scan before its MRC file takes its name; an older NAME.mrc
        # goes first, so that it never stands beside a record not its own.
        for seed, name in enumerate(("a", "b")):
            write_scan(self.root, name, 40, 30, "E", seed=seed)
        expected = reference(self, self.root, ["b"])
        for label, earlier in (("new output", None), ("output converted again", b"an older conversion")):
            with self.subTest(label):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                if earlier:
                    with open(os.path.join(self.out, "a.mrc"), "wb") as f:
                        f.write(earlier)
                os.mkdir(os.path.join(self.out, "a.json"))
                got = run(["--outdir", "out", "a", "b"], self.root)
                self.assertEqual((got.stderr, got.status), (b"Couldn't write record file !\n", 1))
                self.assertTrue(got.stdout.endswith(b"1 converted, 0 skipped, 1 failed\n"), got.stdout[-200:])
                os.rmdir(os.path.join(self.out, "a.json"))
                assert_outputs(self, self.out, expected.files)
                no_temporary_files(self, self.out)

    def test_record_texts_that_are_not_utf8(self):
        write_scan(self.root, "a", 20, 10, "E")
        path = os.path.join(self.root, "a.HDR")
        with open(path, "rb") as f:
            header = f.read()
        with open(path, "wb") as f:
            f.write(header.replace(b"batch test", b"M\xfcller   "))
        got = run(["--outdir", "out", "a"], self.root)
        self.assertEqual(got.status, 0, got.stderr)
        self.assertEqual(read_record(os.path.join(self.out, "a.json"))["scan"]["scanned_by"], "M\ufffdller")

    def test_names_that_are_not_utf8_survive_the_round_trip(self):
        # Latin-1 names of an older archive: byte 0xB5 is no UTF-8. The
        # record holds each name as text and byte for byte; the index and
        # micrographs.star list the scan by its bytes.
        latin = b"Probe_\xb5m"
        write_scan(self.root, os.fsdecode(b"scans/" + latin), 40, 30, "E", seed=1)
        write_scan(self.root, os.fsdecode(b"scans/Probe \xb5m 2"), 40, 30, "E", seed=2)  # a blank too
        os.mkdir(os.path.join(self.out, "png"))
        got = run(["--mrc2014", "--angpix", "1.5", "--voltage", "300", "--cs", "2.7", "--preview", "out/png",
                   "--spectrum", "out", "--outdir", "out", os.fsdecode(b"scans/" + latin),
                   os.fsdecode(b"scans/Probe \xb5m 2")], self.root)
        self.assertEqual(got.status, 0, got.stderr)
        self.assertEqual(got.stderr, b"Micrograph out/Probe \xb5m 2.mrc has a blank in its name: "
                                     b"left out of micrographs.star !\n")
        out = os.fsencode(self.out)
        self.assertTrue({latin + b".mrc", latin + b".json", latin + b"_ps.png"} <= set(os.listdir(out)))

        record = read_record(os.path.join(out, latin + b".json"))
        text, exact = "Probe_\ufffdm", "Probe_%B5m"
        self.assertEqual((record["scan"]["header"], record["scan"]["header_exact"]),
                         ("scans/%s.HDR" % text, "scans/%s.HDR" % exact))
        self.assertEqual((record["scan"]["image"], record["scan"]["image_exact"]),
                         ("scans/%s.IMG" % text, "scans/%s.IMG" % exact))
        self.assertEqual((record["output"]["file"], record["output"]["file_exact"]), (text + ".mrc", exact + ".mrc"))
        self.assertEqual((record["preview"], record["preview_exact"]), ("png/%s.png" % text, "png/%s.png" % exact))
        self.assertEqual((record["spectrum"]["image"], record["spectrum"]["image_exact"]),
                         (text + "_ps.png", exact + "_ps.png"))
        self.assertEqual([(entry["file"], entry["file_exact"]) for entry in record["files"]],
                         [(text + ".mrc", exact + ".mrc"), ("png/%s.png" % text, "png/%s.png" % exact),
                          (text + "_ps.png", exact + "_ps.png")])
        # Each exact member names the file the run wrote.
        for member in (record["scan"]["header_exact"], record["scan"]["image_exact"]):
            self.assertTrue(os.path.isfile(os.path.join(os.fsencode(self.root), urllib.parse.unquote_to_bytes(member))))
        for member in (record["output"]["file_exact"], record["preview_exact"], record["spectrum"]["image_exact"]):
            self.assertTrue(os.path.isfile(os.path.join(out, urllib.parse.unquote_to_bytes(member))), member)

        with open(os.path.join(out, b"index.html"), "rb") as f:
            page = f.read()
        page.decode("utf-8")  # the page is UTF-8 whatever the names
        self.assertIn(b"2 scans, 0 flagged", page)
        for shown in (b"<h2>Probe_\xef\xbf\xbdm</h2>", b'src="png/Probe_%B5m.png"', b'src="Probe_%B5m_ps.png"',
                      b'<a href="Probe_%B5m.mrc">Probe_\xef\xbf\xbdm.mrc</a><a href="Probe_%B5m.json">record</a>',
                      b'src="png/Probe%20%B5m%202.png"'):
            self.assertIn(shown, page)
        with open(os.path.join(out, b"micrographs.star"), "rb") as f:
            star = f.read()
        self.assertIn(b"\nout/Probe_\xb5m.mrc            1 \n", star)
        self.assertNotIn(b"Probe \xb5m 2", star)


class whole_batch_refusals(batch_case):
    """Refused before the first scan: the message on standard error, exit
    status 1, and not one file written or changed."""

    def refusal_cases(self):
        root = self.root
        write_scan(root, "a/x", 20, 10, "E", seed=1)
        write_scan(root, "b/x", 20, 10, "E", seed=2)
        write_scan(root, "c/y", 20, 10, "E", seed=3)
        write_scan(root, "c/z", 20, 10, "E", seed=4)
        with open(os.path.join(root, "c/lonely.IMG"), "wb") as f:
            f.write(bytes(400))
        with open(os.path.join(root, "plain"), "wb") as f:
            f.write(b"a file, not a directory")
        os.mkdir(os.path.join(root, "previews"))

        def hard_link(source, target):
            return lambda: os.link(os.path.join(root, source), os.path.join(root, target))

        def symbolic_link(source, target):
            return lambda: os.symlink(os.path.join(root, source), os.path.join(root, target))

        # A 251-byte NAME's record is cut short to NAME's first 233 bytes,
        # "~" and a hash; a scan named just so has that record's name.
        long_name = "l" * 251
        short_form = short_name(long_name, ".json")[:-len(".json")]
        write_scan(root, "d/" + long_name, 20, 10, "E", seed=5)
        write_scan(root, "d/" + short_form, 20, 10, "E", seed=6)
        spectrum_form = short_name("s" * 249, "_ps.png")[:-len("_ps.png")]
        write_scan(root, "d/" + "s" * 249, 20, 10, "E", seed=7)
        write_scan(root, "d/" + spectrum_form, 20, 10, "E", seed=8)

        no_directory = b"Output directory does not exist or cannot be written !\n"
        overwrite = b"Output file would overwrite an input file !\n"
        return [
            ("a name and another's short form", None, ["--outdir", "out", "d/" + long_name, "d/" + short_form],
             b"Two scans would be converted to %s.json !\n" % short_form.encode(), b""),
            ("a name and another's short form of the spectrum", None,
             ["--spectrum", "previews", "--outdir", "out", "d/" + "s" * 249, "d/" + spectrum_form],
             b"Two scans would be converted to %s_ps.png !\n" % spectrum_form.encode(), b""),
            # label, set-up, arguments, expected stderr, expected stdout
            ("missing output directory", None, ["--outdir", "nowhere", "c/y"], no_directory, b""),
            ("output directory is a file", None, ["--outdir", "plain", "c/y"], no_directory, b""),
            ("output directory is a missing file's directory", None, ["--outdir", "plain/sub", "c/y"],
             no_directory, b""),
            ("two scans of one name in two directories", None, ["--outdir", "out", "c/y", "a/x", "b/x.HDR"],
             b"Two scans would be converted to x.mrc !\n", b""),
            ("one scan named twice", None, ["--outdir", "out", "c/y", "c/y.HDR"],
             b"Two scans would be converted to y.mrc !\n", b""),
            ("output hard-linked to the scan's image", hard_link("c/z.IMG", "out/z.mrc"),
             ["--outdir", "out", "c/y", "c/z"], overwrite, b""),
            ("output a symbolic link to another scan's header", symbolic_link("c/y.HDR", "out/z.mrc"),
             ["--outdir", "out", "c/y", "c/z"], overwrite, b""),
            ("temporary file hard-linked to a scan's image", hard_link("c/y.IMG", "out/.z.mrc.part"),
             ["--outdir", "out", "c/y", "c/z"], overwrite, b""),
            ("record hard-linked to a scan's header", hard_link("c/y.HDR", "out/z.json"),
             ["--outdir", "out", "c/y", "c/z"], overwrite, b""),
            ("record's temporary file hard-linked to a scan's image", hard_link("c/z.IMG", "out/.y.json.part"),
             ["--outdir", "out", "c/y", "c/z"], overwrite, b""),
            ("output directory is the scans' own and an output is a scan file",
             hard_link("c/y.IMG", "c/z.mrc"), ["--outdir", "c", "c/y", "c/z"], overwrite, b""),
            ("missing preview directory", None, ["--preview", "nopreviews", "--outdir", "out", "c/y"],
             b"Preview directory does not exist or cannot be written !\n", b""),
            ("preview directory is a file", None, ["--preview", "plain", "--outdir", "out", "c/y"],
             b"Preview directory does not exist or cannot be written !\n", b""),
            ("preview a symbolic link to a scan's image", symbolic_link("c/y.IMG", "previews/z.png"),
             ["--preview", "previews", "--outdir", "out", "c/y", "c/z"],
             b"Preview file would overwrite an input or output file !\n", b""),
            # A word with no header file at all: a typo, or a pattern that
            # matched nothing (the shell passes it on as typed).
            ("a word naming nothing", None, ["--outdir", "out", "c/y", "c/nosuch"],
             b"No scan header for c/nosuch !\n", b""),
            ("a pattern that matched nothing", None, ["--outdir", "out", "c/y", "scans/*.HDR"],
             b"No scan header for scans/*.HDR !\n", b""),
            ("an image without its header", None, ["--outdir", "out", "c/y", "c/lonely.HDR"],
             b"No scan header for c/lonely.HDR !\n", b""),
            ("only a header's suffix", None, ["--outdir", "out", "c/y", ".HDR"],
             b"Not the name of a scan: .HDR !\n", b""),
            ("no scan at all", None, ["--outdir", "out"], b"", USAGE),
            ("skip-existing without a directory", None, ["--skip-existing", "c/y", "y.mrc"],
             b"Option --skip-existing needs --outdir\n", USAGE),
            ("directory option without a directory", None, ["c/y", "--outdir"],
             b"Option --outdir needs a directory\n", USAGE),
        ]

    def assert_refused(self, arguments, stderr, stdout=b"", **keywords):
        before = files_under(self.root)
        got = run(arguments, self.root, **keywords)
        self.assertEqual((got.stdout, got.stderr, got.status), (stdout, stderr, 1))
        self.assertEqual(files_under(self.root), before)

    def test_refusals(self):
        for label, set_up, arguments, stderr, stdout in self.refusal_cases():
            with self.subTest(label):
                if set_up:
                    set_up()
                self.assert_refused(arguments, stderr, stdout)
                for directory in ("out", "previews", "c"):
                    for name in os.listdir(os.path.join(self.root, directory)):
                        if name.endswith((".mrc", ".png", ".json", ".part")):
                            os.remove(os.path.join(self.root, directory, name))

    def test_unwritable_output_directory(self):
        write_scan(self.root, "y", 20, 10, "E")
        message = b"Output directory does not exist or cannot be written !\n"
        preview_message = b"Preview directory does not exist or cannot be written !\n"

        with self.subTest("read-only file system"):
            # A read-only mount refuses even root, which may write any
            # directory's entries otherwise.
            readonly = os.path.join(self.root, "readonly")
            mount_tmpfs(self, readonly, "ro,size=64k")
            self.assert_refused(["--outdir", "readonly", "y"], message)
            self.assert_refused(["--preview", "readonly", "--outdir", "out", "y"], preview_message)

        with self.subTest("directory without write permission"):
            locked = os.path.join(self.root, "locked")
            os.mkdir(locked, 0o555)
            keywords = {}
            if os.geteuid() == 0:
                # root writes anywhere, so the run is made as nobody, who
                # can read the scan but not write the directory.
                keywords = self.as_nobody()
                os.chmod(self.out, 0o777)
            self.assert_refused(["--outdir", "locked", "y"], message, **keywords)
            self.assert_refused(["--preview", "locked", "--outdir", "out", "y"], preview_message, **keywords)


class interrupted_runs(batch_case):
    """Whatever stops a scan's conversion half-way, DIR/NAME.mrc is either
    absent or complete."""

    def test_file_size_limit_fails_the_scan_and_removes_its_temporary(self):
        # The 1 MiB write buffer fills for the first scan (its write fails),
        # not for the second (its header write, which flushes, fails); the
        # third fits under the limit.
        write_scan(self.root, "big", 1000, 1000, "E", seed=1)
        write_scan(self.root, "mid", 300, 300, "E", seed=2)
        write_scan(self.root, "small", 20, 20, "R", seed=3)
        expected = reference(self, self.root, ["small"])

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100 * 1024, 100 * 1024))

        got = run(["--outdir", "out", "big", "mid", "small"], self.root, preexec_fn=limit_file_size)
        self.assertEqual(got.stderr, b"\nError writing MRC data.\nError writing MRC header.\n")
        self.assertEqual(got.status, 1)
        self.assertTrue(got.stdout.endswith(b"1 converted, 0 skipped, 2 failed\n"), got.stdout[-200:])
        assert_outputs(self, self.out, expected.files)

    def test_full_file_system_fails_the_scan_and_frees_its_space(self):
        device = os.path.join(self.root, "device")
        mount_tmpfs(self, device, "size=256k")
        write_scan(self.root, "big", 1000, 1000, "E", seed=1)
        # Both fit only once the failed scan's temporary file is gone.
        for seed, name in enumerate(("small1", "small2")):
            write_scan(self.root, name, 200, 200, "R", seed=seed)
        expected = reference(self, self.root, ["small1", "small2"])
        got = run(["--outdir", "device", "big", "small1", "small2"], self.root)
        self.assertEqual((got.stderr, got.status), (b"\nError writing MRC data: No space left on device.\n", 1))
        self.assertTrue(got.stdout.endswith(b"2 converted, 0 skipped, 1 failed\n"), got.stdout[-200:])
        assert_outputs(self, device, expected.files)

    def test_a_full_file_system_is_named_as_the_cause(self):
        # Each write that fails for want of space says so: the header's
        # (the rows fit in the write buffer, whose flush fails at the
        # header), a picture's, and the index's on a disk filled up.
        write_scan(self.root, "mid", 400, 300, "R", seed=3)
        write_scan(self.root, "small", 60, 40, "R", seed=4)
        full = b": No space left on device"
        cases = [
            # label, the tmpfs's size, the arguments (DEVICE: the tmpfs), whether it is filled up first
            ("the header", "size=128k", ["--outdir", "DEVICE", "mid"], False,
             b"Error writing MRC header%s.\n" % full),
            ("a picture", "size=4k", ["--preview", "DEVICE", "--outdir", "out", "mid"], False,
             b"Couldn't write preview file%s !\n" % full),
            ("the index", "size=64k", ["--outdir", "DEVICE", "small"], True,
             b"Error writing MRC header%s.\nCouldn't write index.html%s !\n" % (full, full)),
        ]
        for number, (label, size, arguments, fill, stderr) in enumerate(cases):
            with self.subTest(label):
                device = "device%d" % number
                mount_tmpfs(self, os.path.join(self.root, device), size)
                if fill:
                    filler = os.open(os.path.join(self.root, device, "filler"), os.O_WRONLY | os.O_CREAT)
                    try:
                        while os.write(filler, bytes(4096)) > 0:
                            pass
                    except OSError:
                        pass
                    os.close(filler)
                got = run([device if word == "DEVICE" else word for word in arguments], self.root)
                self.assertEqual((got.stderr, got.status), (stderr, 1))
                no_temporary_files(self, os.path.join(self.root, device))

    def kill_when_temporary_appears(self, arguments, temporary, feed=None):
        """Starts the batch, kills it (SIGKILL) once its temporary file is
        there, and returns whether the file was seen before the run ended."""
        process = subprocess.Popen([DORVEX, *arguments], cwd=self.root, env=ENVIRONMENT,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(process.wait)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        if feed:
            feed()
        seen = False
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            if os.path.exists(temporary):
                seen = True
                break
        if process.poll() is None:
            process.kill()
        process.wait()
        return seen

    def test_killed_during_a_large_conversion(self):
        write_scan(self.root, "large", 4000, 4000, "E", record_length=512, seed=7)
        expected = reference(self, self.root, ["large"])
        temporary = os.path.join(self.out, ".large.mrc.part")
        self.assertTrue(self.kill_when_temporary_appears(["--outdir", "out", "large"], temporary),
                        "the conversion ended before its temporary file was seen")
        self.assertFalse(os.path.exists(os.path.join(self.out, "large.mrc")))
        self.assertTrue(os.path.exists(temporary), "a killed run cannot remove its temporary file")

        # The rerun, --skip-existing or not, replaces what was left.
        for options in (["--skip-existing"], []):
            got = run([*options, "--outdir", "out", "large"], self.root)
            self.assertEqual(got.status, 0, got.stderr)
            self.assertTrue(got.stdout.endswith(b"1 converted, 0 skipped, 0 failed\n"))
            assert_outputs(self, self.out, expected.files)

    def test_killed_while_waiting_for_image_data(self):
        # The image is a pipe that delivers half the rows and then stalls, so
        # the run is caught half-way whatever the machine's speed.
        image = write_scan(self.root, "stalled", 500, 400, "R", seed=8)
        expected = reference(self, self.root, ["stalled"])
        pipe = os.path.join(self.root, "stalled.IMG")
        os.remove(pipe)
        os.mkfifo(pipe)
        writer = {}

        def feed():
            def write_half():
                writer["fd"] = os.open(pipe, os.O_WRONLY)
                os.write(writer["fd"], image[:len(image) // 2])
            thread = threading.Thread(target=write_half, daemon=True)
            thread.start()
            thread.join(60)

        temporary = os.path.join(self.out, ".stalled.mrc.part")
        self.assertTrue(self.kill_when_temporary_appears(["--outdir", "out", "stalled"], temporary, feed))
        os.close(writer["fd"])
        self.assertEqual(sorted(os.listdir(self.out)), [".stalled.json.part", ".stalled.mrc.part"])

        os.remove(pipe)
        with open(pipe, "wb") as f:
            f.write(image)
        got = run(["--skip-existing", "--outdir", "out", "stalled"], self.root)
        self.assertEqual(got.status, 0, got.stderr)
        assert_outputs(self, self.out, expected.files)
        no_temporary_files(self, self.out)


class scan_lists(batch_case):
    """--files-from FILE: SCAN words from a file or standard input, one a
    line or NUL-separated, as many as there are, with those of the command
    line and every check of the batch."""

    def run_with_list(self, arguments, listing):
        completed = subprocess.run([DORVEX, *arguments], cwd=self.root, env=ENVIRONMENT, input=listing,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        return result(completed)

    def test_listed_scans_convert_like_scans_on_the_command_line(self):
        words = write_mixed_scans(self.root)
        for name in (" two words ", "tab\tname"):
            write_scan(self.root, "blanks/" + name, 20, 10, "R", record_length=40, seed=len(name))
        write_scan(self.root, "odd/new\nline", 20, 10, "E", suffixes=(".hdr", ".img"), seed=9)
        blanks = ["blanks/ two words .HDR", "blanks/tab\tname"]
        as_lines = "".join(w + "\n" for w in blanks + words[:3]).encode()
        cases = [
            # label, options, standard input, list file's bytes, words in all (command line first)
            ("one a line, from a file", ["--files-from", "list"], b"", as_lines, blanks + words[:3]),
            ("lines ending in CR LF, empty lines, no last newline", ["--files-from", "list"], b"",
             ("\r\n\r\n" + "\r\n".join(blanks + words[:3])).encode(), blanks + words[:3]),
            ("NUL-separated, from standard input, a newline in a name", ["--null", "--files-from", "-"],
             "\0".join(words + blanks + ["odd/new\nline"]).encode() + b"\0", None,
             words + blanks + ["odd/new\nline"]),
            ("command line and list together", [words[4], "--files-from", "list", words[5]], b"", as_lines,
             [words[4], words[5]] + blanks + words[:3]),
            ("two lists, each read, in order", ["--files-from", "list", "--files-from", "-"],
             "".join(w + "\n" for w in words[4:6]).encode(), as_lines, blanks + words[:3] + words[4:6]),
        ]
        for label, options, standard_input, listing, all_words in cases:
            with self.subTest(label):
                shutil.rmtree(self.out)
                os.mkdir(self.out)
                if listing is not None:
                    with open(os.path.join(self.root, "list"), "wb") as f:
                        f.write(listing)
                expected = reference(self, self.root, all_words)
                got = self.run_with_list(["--outdir", "out", *options], standard_input)
                stdout, stderr, _, status = expected.streams(all_words)
                self.assertEqual((got.stdout, got.stderr, got.status), (stdout, stderr, status))
                assert_outputs(self, self.out, expected.files)

    def test_a_list_of_200000_names_is_read_and_checked_whole_before_any_conversion(self):
        # More names than a command line can hold: a scan that would be
        # converted at once if anything were, 199,998 headers (symbolic
        # links to its own), and last a scan that is missing.
        write_scan(self.root, "first", 20, 10, "E")
        os.mkdir(os.path.join(self.root, "many"))
        names = ["first"]
        for index in range(199998):
            name = "many/s%06d" % index
            os.symlink("../first.HDR", os.path.join(self.root, name + ".HDR"))
            names.append(name)
        names.append("missing")
        with open(os.path.join(self.root, "list"), "w") as f:
            f.write("\n".join(names) + "\n")
        got = run(["--outdir", "out", "--files-from", "list"], self.root)
        self.assertEqual((got.stdout, got.stderr, got.status), (b"", b"No scan header for missing !\n", 1))
        self.assertEqual(os.listdir(self.out), [])

    def test_lists_that_cannot_be_read(self):
        with open(os.path.join(self.root, "nul-list"), "wb") as f:
            f.write(b"a\0b\0")
        cases = [
            ("missing list", ["--files-from", "missing"], b"Couldn't read the list of scans in missing !\n"),
            ("a directory", ["--files-from", "out"], b"Couldn't read the list of scans in out !\n"),
            ("NUL-separated list read as lines", ["--files-from", "nul-list"],
             b"The list of scans in nul-list holds NUL bytes: read it with --null !\n"),
        ]
        for label, options, message in cases:
            with self.subTest(label):
                got = run(["--outdir", "out", *options], self.root)
                self.assertEqual((got.stdout, got.stderr, got.status), (b"", message, 1))
                self.assertEqual(os.listdir(self.out), [])


class planted_outputs(batch_case):
    """What no rename of a set should replace at a final name (a directory,
    a symbolic link, a device) fails the scan before its rows are read, with
    the name and what is there, and is left as it is."""

    def test_no_file_at_a_sets_name_fails_the_scan_before_its_rows(self):
        write_scan(self.root, "a", 40, 30, "E", seed=1)
        write_scan(self.root, "b", 40, 30, "E", seed=2)
        expected = reference(self, self.root, ["b"], preview=True)
        png = os.path.join(self.root, "png")
        os.mkdir(png)
        cases = [
            ("a directory at the MRC file's name", "out/a.mrc", os.mkdir, b"a directory"),
            ("a symbolic link at the MRC file's name", "out/a.mrc",
             lambda path: os.symlink("/dev/null", path), b"a symbolic link"),
            ("a directory at the preview's name", "png/a.png", os.mkdir, b"a directory"),
            ("a device at the preview's name", "png/a.png",
             lambda path: os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3)), b"a device"),
        ]
        for label, name, plant, what in cases:
            with self.subTest(label):
                for directory in (self.out, png):
                    shutil.rmtree(directory)
                    os.mkdir(directory)
                path = os.path.join(self.root, name)
                plant(path)
                before = os.lstat(path)
                got = run(["--preview", "png", "--outdir", "out", "a", "b"], self.root)
                self.assertEqual((got.stderr, got.status), (b"Output file %s is %s !\n" % (name.encode(), what), 1))
                self.assertTrue(got.stdout.startswith(b"[1/2] a\n[2/2] b\n"), got.stdout[:100])
                self.assertTrue(got.stdout.endswith(b"1 converted, 0 skipped, 1 failed\n"))
                self.assertEqual((os.lstat(path).st_mode, os.lstat(path).st_ino), (before.st_mode, before.st_ino))
                (os.rmdir if stat.S_ISDIR(before.st_mode) else os.remove)(path)
                written = outputs_under(self.out)
                written.update(files_under(png))
                self.assertEqual(written, expected.files)
                no_temporary_files(self, self.out)
                no_temporary_files(self, png)


class files_not_ours(batch_case):
    """Whatever is left at a temporary name (DIR/.NAME.mrc.part) is never
    written through; a name too long for its temporary name still converts;
    a run that waits for another run's lock says so."""

    def test_hard_linked_leftover_leaves_the_other_file_alone(self):
        write_scan(self.root, "a", 40, 30, "E")
        expected = reference(self, self.root, ["a"])
        keep = os.path.join(self.root, "keep.txt")
        with open(keep, "wb") as f:
            f.write(b"precious\n")
        os.link(keep, os.path.join(self.out, ".a.mrc.part"))
        got = run(["--outdir", "out", "a"], self.root)
        self.assertEqual((got.stderr, got.status), (b"", 0))
        with open(keep, "rb") as f:
            self.assertEqual(f.read(), b"precious\n")
        self.assertEqual(os.stat(keep).st_nlink, 1)
        assert_outputs(self, self.out, expected.files)

    def test_leftover_of_another_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to give a leftover to another user and run as another")
        write_scan(self.root, "a", 40, 30, "E")
        expected = reference(self, self.root, ["a"])
        nobody = self.as_nobody()
        cases = [
            # label, run keywords, leftover's owner, directory mode, whether it is replaced
            ("run as root, left by nobody", {}, NOBODY, 0o755, True),
            ("run as nobody, left by root (umask 022)", nobody, 0, 0o777, True),
            ("run as nobody, left by root in a sticky directory", nobody, 0, 0o1777, False),
        ]
        temporary = os.path.join(self.out, ".a.mrc.part")
        for label, keywords, owner, mode, replaced in cases:
            with self.subTest(label):
                for name in os.listdir(self.out):
                    os.remove(os.path.join(self.out, name))
                os.chmod(self.out, mode)
                with open(temporary, "wb") as f:
                    f.write(b"left by a run that was killed" * 1000)
                os.chown(temporary, owner, owner)
                os.chmod(temporary, 0o644)
                got = run(["--outdir", "out", "a"], self.root, **keywords)
                runner = keywords.get("user", 0)
                if replaced:
                    self.assertEqual((got.stderr, got.status), (b"", 0))
                    assert_outputs(self, self.out, expected.files)
                    self.assertEqual(os.stat(os.path.join(self.out, "a.mrc")).st_uid, runner)
                else:
                    # Not removable: the scan fails, the file is left as it was.
                    self.assertEqual((got.stderr, got.status), (
                        b"Couldn't create output file !\nAnother user's (root) out/.a.mrc.part is left in this "
                        b"sticky directory: only its owner can remove it (rm out/.a.mrc.part)\n", 1))
                    self.assertEqual(got.stdout, b"[1/1] a\n0 converted, 0 skipped, 1 failed\n")
                    self.assertEqual({key: value for key, value in files_under(self.out).items()
                                      if key not in INDEX_FILES},
                                     {".a.mrc.part": b"left by a run that was killed" * 1000})

    def test_names_too_long_for_a_plain_temporary_name(self):
        # NAME.mrc of 250 to 255 bytes: ".NAME.mrc.part" would pass 255.
        words = []
        for length in (245, 246, 250, 251):
            name = ("n%d" % length).ljust(length, "x")
            write_scan(self.root, "long/" + name, 20, 10, "R", record_length=40, seed=length)
            words.append("long/" + name + ".HDR")
        self.assert_batch(words)
        no_temporary_files(self, self.out)

    def test_long_names_with_a_preview_and_a_spectrum(self):
        # NAME_ps.png passes 255 bytes from a NAME of 249 bytes on, NAME.json
        # at 251: each is cut short the same way, and the scan converts.
        names = [("s%d" % length).ljust(length, "x") for length in (248, 249, 250, 251)]
        for k, name in enumerate(names):
            write_scan(self.root, name, 32, 32, "R", record_length=64, seed=k)
        os.mkdir(os.path.join(self.root, "png"))
        got = run(["--outdir", "out", "--preview", "png", "--spectrum", "png", *names], self.root)
        self.assertEqual((got.stderr, got.status), (b"", 0))
        pictures = sorted(os.listdir(os.path.join(self.root, "png")))
        self.assertEqual(len(pictures), 2 * len(names))
        for name in names:
            record = next(read_record(os.path.join(self.out, file)) for file in os.listdir(self.out)
                          if file.startswith(name[:200]) and file.endswith(".json"))
            self.assertEqual(record["output"]["file"], name + ".mrc")
            for picture, suffix in ((record["preview"], ".png"), (record["spectrum"]["image"], "_ps.png")):
                file = os.path.basename(picture)
                self.assertIn(file, pictures)
                self.assertTrue(file.startswith(name[:200]) and file.endswith(suffix), file)
                self.assertLessEqual(len(file.encode()), 255)
        no_temporary_files(self, self.out)
        no_temporary_files(self, os.path.join(self.root, "png"))

    def test_waiting_for_the_lock_of_another_run(self):
        write_scan(self.root, "a", 40, 30, "E")
        expected = reference(self, self.root, ["a"])
        stdout, stderr, _, status = expected.streams(["a"])
        waiting = b"waiting for another run converting a\n"
        # Another run's lock: held here, on the temporary file.
        holder = open(os.path.join(self.out, ".a.mrc.part"), "wb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        process = subprocess.Popen([DORVEX, "--outdir", "out", "a"], cwd=self.root, env=ENVIRONMENT,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(process.wait)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        seen = output_until(process, waiting)
        # The announcement shows while it waits, then what it waits for.
        self.assertEqual(seen, b"[1/1] a\n" + waiting)
        self.assertIsNone(process.poll())
        self.assertEqual(files_under(self.out), {".a.mrc.part": b""})
        holder.close()
        rest, errors = process.communicate(timeout=60)
        self.assertEqual(seen + rest, stdout.replace(b"[1/1] a\n", b"[1/1] a\n" + waiting))
        self.assertEqual((errors, process.returncode), (stderr, status))
        assert_outputs(self, self.out, expected.files)


def set_problem(directory, name):
    """None when DIR/NAME.json reads and every file it lists is a regular
    file of the listed size and modification time (the set is whole), else
    what is wrong."""
    try:
        record = read_record(os.path.join(directory, name + ".json"))
    except (OSError, ValueError) as error:
        return "no record: %s" % error
    if not isinstance(record.get("files"), list):
        return "no list of files"
    for listed in record["files"]:
        path = os.path.join(directory, listed["file"])
        try:
            status = os.stat(path)
        except OSError:
            return "%s missing" % listed["file"]
        if not stat.S_ISREG(status.st_mode) or (status.st_size, status.st_mtime_ns) != (listed["bytes"],
                                                                                       listed["mtime_ns"]):
            return "%s changed" % listed["file"]
    return None


class whole_sets(batch_case):
    """A scan's files (NAME.mrc, its preview and spectrum) are one set, whole
    once its record, published last, lists them as they are. --skip-existing
    skips only a whole set of this scan made with these options, and looks
    again after waiting for another run's lock."""

    products = ["--preview", "png", "--spectrum", "png"]

    def setUp(self):
        super().setUp()
        self.png = os.path.join(self.root, "png")
        os.mkdir(self.png)

    def fresh(self, name, options):
        """What the single-scan form writes of scan NAME with `options` and
        both pictures: file name in the batch's directories -> bytes."""
        out = tempfile.mkdtemp(prefix="fresh.", dir=self.root)
        self.addCleanup(shutil.rmtree, out, True)
        paths = {name + ".mrc": os.path.join(out, "r.mrc"), name + ".png": os.path.join(out, "r.png"),
                 name + "_ps.png": os.path.join(out, "r_ps.png")}
        got = run([*options, "--preview", paths[name + ".png"], "--spectrum", paths[name + "_ps.png"],
                   "--record", os.path.join(out, "r.json"), name, paths[name + ".mrc"]], self.root)
        self.assertEqual(got.status, 0, got.stderr)
        files = {}
        for key, path in paths.items():
            with open(path, "rb") as f:
                files[key] = f.read()
        return files

    def written(self, name):
        files = {}
        for key, directory in ((name + ".mrc", self.out), (name + ".png", self.png), (name + "_ps.png", self.png)):
            path = os.path.join(directory, key)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    files[key] = f.read()
        return files

    def in_index(self, name):
        with open(os.path.join(self.out, "index.html"), encoding="utf-8") as f:
            return ('href="%s.mrc"' % name) in f.read()

    def test_a_run_that_waited_looks_at_the_set_again(self):
        # Another run converts the scan while this one waits for its lock:
        # with other options this run converts it again, with the same it
        # skips it.
        write_scan(self.root, "a", 60, 40, "E")
        section = reference(self, self.root, ["a"]).sections[0][0]
        waiting = b"waiting for another run converting a\n"
        for label, others, expected in (
                ("other options", ["--invert"], section + b"1 converted, 0 skipped, 0 failed\n"),
                ("the same options", [], b"out/a.mrc exists, skipped\n0 converted, 1 skipped, 0 failed\n")):
            with self.subTest(label):
                for name in os.listdir(self.out):
                    os.remove(os.path.join(self.out, name))
                holder = open(os.path.join(self.out, ".a.mrc.part"), "wb")
                fcntl.flock(holder, fcntl.LOCK_EX)
                process = subprocess.Popen([DORVEX, "--skip-existing", "--outdir", "out", "a"], cwd=self.root,
                                           env=ENVIRONMENT, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                self.addCleanup(lambda p=process: p.poll() is None and p.kill())
                seen = output_until(process, waiting)
                self.assertEqual(seen, b"[1/1] a\n" + waiting)
                # The other run's set, made elsewhere and put in place whole
                # (a rename keeps each file's size and time).
                other = os.path.join(self.root, "other")
                shutil.rmtree(other, True)
                os.mkdir(other)
                self.assertEqual(run([*others, "--outdir", "other", "a"], self.root).status, 0)
                for name in ("a.mrc", "a.json"):
                    os.rename(os.path.join(other, name), os.path.join(self.out, name))
                holder.close()
                rest, errors = process.communicate(timeout=60)
                self.assertEqual((seen + rest, errors, process.returncode), (seen + expected, b"", 0))
                self.assertIsNone(set_problem(self.out, "a"))
                self.assertEqual(read_record(os.path.join(self.out, "a.json"))["options"]["invert"], False)

    def test_a_failed_conversion_leaves_no_whole_set_and_the_resume_converts_again(self):
        write_scan(self.root, "a", 120, 100, "E")
        self.assertEqual(run([*self.products, "--outdir", "out", "a"], self.root).status, 0)
        # Converted again with other options; its preview cannot take its
        # name (a directory at its temporary name) after the spectrum took
        # its own.
        blocker = os.path.join(self.png, ".a.png.part")
        os.mkdir(blocker)
        got = run(["--invert", *self.products, "--skip-existing", "--outdir", "out", "a"], self.root)
        self.assertEqual((got.stderr, got.status), (b"Couldn't write preview file !\n", 1))
        self.assertFalse(self.in_index("a"), "a set of two conversions in the index")
        self.assertEqual(set_problem(self.out, "a")[:9], "no record")
        os.rmdir(blocker)

        got = run(["--invert", *self.products, "--skip-existing", "--outdir", "out", "a"], self.root)
        self.assertEqual(got.status, 0, got.stderr)
        self.assertTrue(got.stdout.startswith(b"[1/1] a: converted again, no record\n"), got.stdout[:200])
        self.assertIsNone(set_problem(self.out, "a"))
        self.assertEqual(self.written("a"), self.fresh("a", ["--invert"]))
        self.assertTrue(self.in_index("a"))

    def test_pictures_asked_for_now_and_leftovers(self):
        write_scan(self.root, "a", 120, 100, "E")
        self.assertEqual(run(["--preview", "png", "--outdir", "out", "a"], self.root).status, 0)
        got = run([*self.products, "--skip-existing", "--outdir", "out", "a"], self.root)
        self.assertTrue(got.stdout.startswith(b"[1/1] a: converted again, products differ from out/a.json\n"))
        self.assertEqual(self.written("a"), self.fresh("a", []))
        # What killed runs left goes when the scan is next looked at, here
        # skipped; a temporary file another run holds the lock of stays.
        leftovers = [os.path.join(self.out, ".a.mrc.part"), os.path.join(self.out, ".a.json.part"),
                     os.path.join(self.png, ".a.png.part")]
        for path in leftovers + [os.path.join(self.png, ".a_ps.png.part")]:
            with open(path, "wb") as f:
                f.write(b"left by a killed run")
        held = open(os.path.join(self.png, ".a_ps.png.part"), "rb")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)
        got = run([*self.products, "--skip-existing", "--outdir", "out", "a"], self.root)
        self.assertEqual((got.stdout, got.stderr, got.status),
                         (b"[1/1] a: out/a.mrc exists, skipped\n0 converted, 1 skipped, 0 failed\n", b"", 0))
        self.assertEqual([path for path in leftovers if os.path.lexists(path)], [])
        self.assertEqual(sorted(os.listdir(self.png)), [".a_ps.png.part", "a.png", "a_ps.png"])
        # Released: gone at the next look, a conversion this time.
        held.close()
        got = run(["--invert", *self.products, "--skip-existing", "--outdir", "out", "a"], self.root)
        self.assertEqual(got.status, 0, got.stderr)
        self.assertEqual(sorted(os.listdir(self.png)), ["a.png", "a_ps.png"])
        no_temporary_files(self, self.out)

    def test_leftovers_of_products_not_asked_for_now(self):
        # Killed runs made other products (a spectrum, a CTF picture, a
        # preview in DIR): whatever this run's products, it removes their
        # leftovers in the directories it writes, converting the scan or
        # skipping it, once it can take their locks.
        write_scan(self.root, "a", 120, 100, "E")
        write_scan(self.root, "b", 120, 100, "E", seed=2)
        leftovers = [os.path.join(self.png, ".a_ps.png.part"), os.path.join(self.png, ".a_ctf.png.part"),
                     os.path.join(self.out, ".a.png.part"), os.path.join(self.out, ".a_ps.png.part")]
        held = os.path.join(self.png, ".b_ps.png.part")
        for label, options in (("converted", []), ("skipped", ["--skip-existing"])):
            with self.subTest(label):
                for path in leftovers + [held]:
                    with open(path, "wb") as f:
                        f.write(b"left by a killed run")
                holder = open(held, "rb")
                fcntl.flock(holder, fcntl.LOCK_EX)
                got = run([*options, "--preview", "png", "--outdir", "out", "a", "b"], self.root)
                holder.close()
                self.assertEqual((got.stderr, got.status), (b"", 0))
                self.assertEqual([path for path in leftovers if os.path.lexists(path)], [])
                self.assertTrue(os.path.exists(held), "another run's temporary file was removed")
                os.remove(held)
                no_temporary_files(self, self.out)
                no_temporary_files(self, self.png)

    def test_killed_anywhere_a_resume_makes_every_set_whole_and_exact(self):
        # A conversion with other options is killed at a random moment, again
        # and again; whatever it left, no whole set mixes two conversions,
        # and a resume with its options makes every set whole and equal to
        # the single-scan form's.
        names = ["a", "b"]
        for seed, name in enumerate(names):
            write_scan(self.root, name, 120, 100, "E", seed=seed)
        choices = [[], ["--invert"]]
        fresh = [{name: self.fresh(name, options) for name in names} for options in choices]
        start = time.monotonic()
        self.assertEqual(run([*self.products, "--outdir", "out", *names], self.root).status, 0)
        whole_run = time.monotonic() - start
        generator = random.Random(20261214)
        current = 0
        for iteration in range(24):
            other = 1 - current
            process = subprocess.Popen([DORVEX, *choices[other], *self.products, "--outdir", "out", *names],
                                       cwd=self.root, env=ENVIRONMENT, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(generator.uniform(0, 1.2 * whole_run))
            process.kill()
            process.wait()
            for name in names:
                # The record, once there, is the last of a whole set, all of
                # it one conversion's.
                if os.path.exists(os.path.join(self.out, name + ".json")):
                    record = read_record(os.path.join(self.out, name + ".json"))
                    made = choices.index(["--invert"] if record["options"]["invert"] else [])
                    self.assertEqual(self.written(name), fresh[made][name], "iteration %d: %s" % (iteration, name))
                    self.assertIsNone(set_problem(self.out, name), "iteration %d: %s" % (iteration, name))
            got = run([*choices[other], *self.products, "--skip-existing", "--outdir", "out", *names], self.root)
            self.assertEqual((got.stderr, got.status), (b"", 0), "iteration %d" % iteration)
            for name in names:
                self.assertIsNone(set_problem(self.out, name), "iteration %d: %s" % (iteration, name))
                self.assertEqual(self.written(name), fresh[other][name], "iteration %d: %s" % (iteration, name))
                self.assertTrue(self.in_index(name))
            no_temporary_files(self, self.out)
            no_temporary_files(self, self.png)
            current = other


class stopped_runs(batch_case):
    """SIGINT, SIGTERM and SIGHUP stop a run cleanly: no new scan is
    finished, the run's own temporary files go (never another run's), the
    index and STAR files show every whole set, one line on standard error
    says so, and the status is 128 + the signal. A second signal while it
    cleans up ends it at once."""

    products = ["--preview", "png", "--spectrum", "png"]
    signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def setUp(self):
        super().setUp()
        self.png = os.path.join(self.root, "png")
        os.mkdir(self.png)

    def start(self, arguments):
        process = subprocess.Popen([DORVEX, *arguments], cwd=self.root, env=ENVIRONMENT, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def hold(self, path):
        """Another run's temporary file at `path`, its lock held until the
        test ends."""
        holder = open(path, "wb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        return holder

    def indexed(self):
        with open(os.path.join(self.out, "index.html"), encoding="utf-8") as f:
            return sorted(re.findall(r'href="([^"/]*)\.mrc"', f.read()))

    def test_stopped_anywhere_only_whole_sets_stay_and_are_indexed(self):
        # Scans a to d, then one another run holds: the batch waits for it
        # after the others, so a signal at any moment finds the run busy,
        # in a scan's rows (the spectrum's and the CTF estimate's threads at
        # work), its publication, between scans, or waiting. Every other
        # run starts afresh; the others resume what the one before left
        # (--skip-existing), and may be stopped while they skip.
        names = ["a", "b", "c", "d"]
        for seed, name in enumerate(names):
            write_scan(self.root, name, 160, 120, "E", seed=seed)
        write_scan(self.root, "held", 40, 30, "E", seed=9)
        options = ["--mrc2014", "--angpix", "1.5"]
        expected = reference(self, self.root, names, options).files
        # With the optics, the STAR files too.
        options += ["--voltage", "300", "--cs", "2.7", *self.products, "--ctf", "png"]
        start = time.monotonic()
        self.assertEqual(run([*options, "--outdir", "out", *names], self.root).status, 0)
        whole_run = time.monotonic() - start
        generator = random.Random(20270105)
        # After the index's notes (noise has no CTF fit, and is left out of
        # micrographs_ctf.star), the one line.
        line = re.compile(rb"(?:[^\n]* left out of micrographs_ctf\.star [^\n]*\n)?"
                          rb"Interrupted by (SIG[A-Z]+): (\d+) converted, (\d+) skipped, 0 failed\n")
        for iteration in range(40):
            resume = iteration % 2 == 1
            if not resume:
                for directory in (self.out, self.png):
                    for name in os.listdir(directory):
                        os.remove(os.path.join(directory, name))
            before = [name for name in names if set_problem(self.out, name) is None]
            held = os.path.join(self.out, ".held.mrc.part")
            holder = self.hold(held)
            chosen = self.signals[iteration % 3]
            process = self.start([*options, *(["--skip-existing"] if resume else []), "--outdir", "out", *names,
                                  "held"])
            time.sleep(generator.uniform(0, 1.1 * whole_run))
            process.send_signal(chosen)
            stdout, stderr = process.communicate(timeout=60)
            holder.close()
            label = "iteration %d, %s" % (iteration, chosen.name)
            whole = [name for name in names if set_problem(self.out, name) is None]
            if process.returncode == -chosen:
                # Signalled before it could take the signal (before main):
                # nothing was begun.
                self.assertEqual((whole, stderr), (before, b""), label)
                self.assertEqual(os.path.exists(held), True)
                continue
            said = line.fullmatch(stderr)
            self.assertIsNotNone(said, label + ": " + repr(stderr))
            converted, skipped = int(said.group(2)), int(said.group(3))
            self.assertEqual((said.group(1), process.returncode), (chosen.name.encode(), 128 + chosen), label)
            self.assertNotIn(b" skipped, 0 failed\n", stdout, label)
            # The sets it skipped were whole before, those it converted are
            # whole now, in order; the one it was converting is as it was.
            self.assertLessEqual(skipped, len(before), label)
            self.assertEqual(whole, names[:max(len(before), skipped + converted)], label)
            self.assertEqual(converted, len(whole) - len(before) if converted else 0, label)
            for name in whole:
                with open(os.path.join(self.out, name + ".mrc"), "rb") as f:
                    self.assertEqual(f.read(), expected[name + ".mrc"], label)
            # Every whole set in the index and micrographs.star; nothing else
            # is there but the other run's temporary file.
            self.assertEqual(self.indexed(), whole, label)
            with open(os.path.join(self.out, "micrographs.star"), "rb") as f:
                self.assertEqual(re.findall(rb"^ *out/(\S+)\.mrc ", f.read(), re.M), [n.encode() for n in whole],
                                 label)
            self.assertEqual(sorted(name for name in os.listdir(self.out) if name != "micrographs_ctf.star"),
                             sorted([".held.mrc.part", ".index.lock", "index.html", "micrographs.star"] +
                                    [name + suffix for name in whole for suffix in (".mrc", ".json")]), label)
            self.assertEqual(sorted(os.listdir(self.png)),
                             sorted(name + suffix for name in whole for suffix in (".png", "_ps.png", "_ctf.png")),
                             label)
        # A resume completes what the stopped runs left.
        got = run([*options, "--skip-existing", "--outdir", "out", *names], self.root)
        self.assertEqual(got.status, 0, got.stderr)
        self.assertEqual(self.indexed(), names)

    def test_a_second_signal_ends_the_clean_up_at_once(self):
        write_scan(self.root, "a", 60, 40, "E")
        write_scan(self.root, "held", 60, 40, "E", seed=2)
        self.hold(os.path.join(self.out, ".held.mrc.part"))
        # The index's lock held too: the stopped run waits for it.
        index_holder = self.hold(os.path.join(self.out, ".index.lock"))
        process = self.start(["--outdir", "out", "a", "held"])
        waiting = b"waiting for another run converting held\n"
        self.assertTrue(output_until(process, waiting).endswith(waiting))
        process.send_signal(signal.SIGINT)
        time.sleep(0.5)
        self.assertIsNone(process.poll(), "the stopped run did not wait for the index's lock")
        process.send_signal(signal.SIGINT)
        _, stderr = process.communicate(timeout=60)
        self.assertEqual((process.returncode, stderr), (-signal.SIGINT, b""))
        index_holder.close()
        # What it left is its finished set, and nothing the next run must
        # clear but the index it did not write.
        self.assertEqual(sorted(os.listdir(self.out)), [".held.mrc.part", ".index.lock", "a.json", "a.mrc"])
        got = run(["--skip-existing", "--outdir", "out", "a"], self.root)
        self.assertEqual((got.stderr, got.status), (b"", 0))
        self.assertEqual(self.indexed(), ["a"])

    def test_the_single_scan_form_keeps_what_it_wrote(self):
        # As after a failed write: the output stays, cut short, with no
        # header, and no preview or record is written. The image is a pipe
        # that delivers half the rows, then the rest once the signal is
        # sent, so that the run is caught half-way whatever the machine's
        # speed (it stops before the next row).
        image = write_scan(self.root, "large", 400, 400, "E", seed=3)
        pipe = os.path.join(self.root, "large.IMG")
        os.remove(pipe)
        os.mkfifo(pipe)
        for chosen in self.signals:
            with self.subTest(chosen.name):
                signalled = threading.Event()

                def feed():
                    with open(pipe, "wb") as f:
                        f.write(image[:len(image) // 2])
                        f.flush()
                        signalled.wait(60)
                        try:
                            f.write(image[len(image) // 2:])
                        except BrokenPipeError:
                            pass

                writer = threading.Thread(target=feed, daemon=True)
                writer.start()
                process = self.start(["--preview", "a.png", "--record", "a.json", "large", "a.mrc"])
                halfway = b" % converted: 49\r"
                seen = b""
                deadline = time.monotonic() + 60
                while halfway not in seen and time.monotonic() < deadline:
                    chunk = os.read(process.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    seen += chunk
                self.assertIn(halfway, seen)
                process.send_signal(chosen)
                time.sleep(0.2)
                signalled.set()
                stdout, stderr = process.communicate(timeout=60)
                writer.join(60)
                stdout = seen + stdout
                self.assertEqual((process.returncode, stderr),
                                 (128 + chosen, b"Interrupted by %s: 0 converted, 0 skipped, 0 failed\n"
                                  % chosen.name.encode()))
                self.assertTrue(stdout.endswith(b"\r\n"), stdout[-40:])
                self.assertNotIn(b" % converted: 99\r", stdout)
                size = os.path.getsize(os.path.join(self.root, "a.mrc"))
                self.assertLess(size, 1024 + len(image))
                self.assertEqual(sorted(name for name in os.listdir(self.root) if name.startswith("a.")), ["a.mrc"])
                os.remove(os.path.join(self.root, "a.mrc"))


class hostile_records(batch_case):
    """Whoever may write DIR may put anything at a record's name: what is no
    record (a pipe, whose open waits for a writer; a device; a directory; a
    sparse terabyte; arrays nested 100,000 deep) is passed over at once, by
    the index and by --skip-existing, never a hang (while holding
    DIR/.index.lock), a crash or an allocation failure."""

    def listed(self):
        with open(os.path.join(self.out, "index.html"), "rb") as f:
            return re.findall(rb'id="scan-([^"]*)"', f.read())

    def test_what_is_no_record_is_passed_over(self):
        for name in ("a", "b"):
            write_scan(self.root, name, 40, 30, "E", seed=len(name))
        self.assertEqual(run(["--outdir", "out", "a", "b"], self.root).status, 0)
        with open(os.path.join(self.out, "b.json"), "rb") as f:
            record = json.loads(f.read())

        def nested(path):
            text = json.dumps({**record, "options": {**record["options"], "bin": [[]]}})
            with open(path, "w") as f:
                f.write(text.replace("[[]]", "[" * 100000 + "]" * 100000))

        def sparse(path):
            with open(path, "wb") as f:
                f.truncate(1 << 40)

        def device(path):
            os.symlink("/dev/zero", path)

        cases = [
            # label, what is put at the name, the name, the note on standard error
            ("a pipe not of a scan", os.mkfifo, "notes.json", False),
            ("a sparse terabyte not of a scan", sparse, "big.json", False),
            ("a directory not of a scan", os.mkdir, "old.json", False),
            ("a pipe as a record", os.mkfifo, "b.json", True),
            ("a sparse terabyte as a record", sparse, "b.json", True),
            ("a record nested 100,000 deep", nested, "b.json", True),
            ("a device as a record", device, "b.json", True),
        ]
        note = b"Record out/b.json cannot be read: left out of the index !\n"
        for label, make, name, noted in cases:
            with self.subTest(label):
                path = os.path.join(self.out, name)
                if os.path.lexists(path):
                    os.remove(path)
                make(path)
                # The index: b is left out when its record is no record.
                got = run(["--outdir", "out", "a"], self.root, timeout=60)
                self.assertEqual((got.stderr, got.status), (note if noted else b"", 0))
                self.assertEqual(self.listed(), [b"a"] if noted else [b"a", b"b"])
                # A resume converts b again, its record replaced; a pipe is
                # no file to write a record to, and b fails.
                got = run(["--skip-existing", "--outdir", "out", "a", "b"], self.root, timeout=60)
                self.assertIn(b"[1/2] a: out/a.mrc exists, skipped\n", got.stdout)
                no_temporary_files(self, self.out)
                if name != "b.json":
                    self.assertEqual((got.stderr, got.status), (b"", 0))
                    self.assertIn(b"[2/2] b: out/b.mrc exists, skipped\n", got.stdout)
                    (os.rmdir if os.path.isdir(path) else os.remove)(path)
                    continue
                self.assertIn(b"[2/2] b: converted again, out/b.json is unreadable\n", got.stdout)
                if make is os.mkfifo:
                    self.assertEqual((got.stderr, got.status), (b"Record file cannot be a pipe !\n" + note, 1))
                    self.assertEqual(self.listed(), [b"a"])
                else:
                    self.assertEqual((got.stderr, got.status), (b"", 0))
                    self.assertEqual(self.listed(), [b"a", b"b"])
                    self.assertEqual(read_record(path)["options"], record["options"])


class concurrent_batches(batch_case):
    """Several batches over the same scans and the same directory at once,
    as `xargs -P` or array jobs start them."""

    count = 24

    def setUp(self):
        super().setUp()
        self.words = []
        for index in range(self.count):
            name = "scan%02d" % index
            write_scan(self.root, "scans/" + name, 256 + index, 200, "RE"[index % 2], seed=index)
            self.words.append("scans/%s.HDR" % name)
        self.expected = reference(self, self.root, self.words)
        self.sections = {name_of(w): s[0] for w, s in zip(self.words, self.expected.sections)}

    def side_by_side(self, commands, **keywords):
        """Starts every command at once and returns each one's standard
        output, standard error and status. The streams go to files, so that
        no run waits for its reader."""
        streams = []
        for _ in commands:
            streams.append((tempfile.TemporaryFile(), tempfile.TemporaryFile()))
            self.addCleanup(streams[-1][0].close)
            self.addCleanup(streams[-1][1].close)
        processes = [subprocess.Popen(command, cwd=self.root, env=keywords.get("env", ENVIRONMENT),
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=err)
                     for command, (out, err) in zip(commands, streams)]
        results = []
        for process, (out, err) in zip(processes, streams):
            status = process.wait(timeout=600)
            out.seek(0)
            err.seek(0)
            results.append((out.read(), err.read(), status))
        return results

    def counts(self, stdout, words):
        """Checks every scan's section of one run's output and returns the
        names it converted and skipped."""
        converted, skipped = [], []
        count = len(words)
        rest = stdout
        for index, word in enumerate(words):
            name = name_of(word).encode()
            early = b"[%d/%d] %s: out/%s.mrc exists, skipped\n" % (index + 1, count, name, name)
            announced = b"[%d/%d] %s\n" % (index + 1, count, name)
            # A run that waits more than a second for another's lock says so.
            waiting = announced + b"waiting for another run converting %s\n" % name
            if rest.startswith(waiting):
                rest = announced + rest[len(waiting):]
            # Found existing only after waiting for the run converting it.
            late = announced + b"out/%s.mrc exists, skipped\n" % name
            full = announced + self.sections[name.decode()]
            for section, into in ((early, skipped), (late, skipped), (full, converted)):
                if rest.startswith(section):
                    into.append(name.decode())
                    rest = rest[len(section):]
                    break
            else:
                self.fail("unexpected output for %s: %r" % (name, rest[:300]))
        self.assertEqual(rest, b"%d converted, %d skipped, 0 failed\n" % (len(converted), len(skipped)))
        return converted, skipped

    def assert_outputs_exact(self):
        assert_outputs(self, self.out, self.expected.files)
        no_temporary_files(self, self.out)

    def test_side_by_side_with_skip_existing_each_scan_converted_once(self):
        orders = [self.words, self.words, self.words[::-1], self.words[self.count // 2:] + self.words[:self.count // 2]]
        results = self.side_by_side([[DORVEX, "--skip-existing", "--outdir", "out", *order] for order in orders])
        converted = []
        for (stdout, stderr, status), order in zip(results, orders):
            self.assertEqual((stderr, status), (b"", 0))
            done, skipped = self.counts(stdout, order)
            self.assertEqual(len(done) + len(skipped), self.count)
            converted += done
        # Whoever takes a scan's lock first converts it; the others find
        # the output once they get the lock.
        self.assertEqual(sorted(converted), sorted(name_of(w) for w in self.words))
        self.assert_outputs_exact()

    def test_side_by_side_without_skip_existing_all_exact(self):
        orders = [self.words, self.words, self.words[::-1]]
        results = self.side_by_side([[DORVEX, "--outdir", "out", *order] for order in orders])
        for (stdout, stderr, status), order in zip(results, orders):
            self.assertEqual((stderr, status), (b"", 0))
            self.assertEqual(self.counts(stdout, order), ([name_of(w) for w in order], []))
        self.assert_outputs_exact()

    def test_xargs_recipe(self):
        # Literally as a user would type it, twice at the same time.
        recipe = "printf '%s\\n' scans/*.HDR | xargs -P 4 -n 20 dorvex --skip-existing --outdir out"
        environment = {**ENVIRONMENT, "PATH": os.path.dirname(DORVEX) + os.pathsep + ENVIRONMENT["PATH"]}
        totals = [0, 0]
        for stdout, stderr, status in self.side_by_side([["bash", "-c", recipe]] * 2, env=environment):
            self.assertEqual((stderr, status), (b"", 0))
            for converted, skipped in re.findall(rb"^(\d+) converted, (\d+) skipped, 0 failed$", stdout, re.M):
                totals[0] += int(converted)
                totals[1] += int(skipped)
        self.assertEqual(totals, [self.count, self.count])
        self.assert_outputs_exact()

        again = subprocess.run(["bash", "-c", recipe], cwd=self.root, env=environment, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=600)
        self.assertEqual((again.stderr, again.returncode), (b"", 0))
        self.assertEqual(sorted(re.findall(rb"^\d+ converted, \d+ skipped, \d+ failed$", again.stdout, re.M)),
                         [b"0 converted, 20 skipped, 0 failed", b"0 converted, 4 skipped, 0 failed"])
        self.assert_outputs_exact()


if __name__ == "__main__":
    DORVEX = os.path.abspath(sys.argv.pop(1))
    unittest.main()
