"""An archive that proves itself, end to end.

Each file of a set is recorded as the run wrote it (its identity and its
XXH3), so that no whole set ever holds another run's file: two batches
sharing one picture directory, and runs on a file system without locks
(flock failing with ENOLCK through the LD_PRELOAD shim NO_FLOCK), give no
mixed whole set, round after round. `dorvex --check` reads every byte of
every set against its record and finds each damage of a table of
corruptions, the files no set claims, and a whole archive whole, changing
nothing. A resume notices pictures asked for in another directory.

Run as: python3 fixity_e2e_test.py DORVEX_BINARY NO_FLOCK [TestClass ...]
"""
import fcntl
import json
import os
import pty
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import scan_files  # noqa: E402

DORVEX = None
NO_FLOCK = None
ENVIRONMENT = {**os.environ, "SOURCE_DATE_EPOCH": "0"}
PICTURES = ["--preview", "png", "--spectrum", "png"]
UNLOCKED = (b"No file locks on this file system: running unlocked (two runs converting one scan at once both "
            b"convert it)\n")


def run(arguments, cwd, environment=None):
    return subprocess.run([DORVEX, *arguments], cwd=cwd, env=environment or ENVIRONMENT, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=300)


def unlocked_environment():
    """flock fails with ENOLCK, as on a file system without locks."""
    return {**ENVIRONMENT, "LD_PRELOAD": NO_FLOCK,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}


def read_record(path):
    with open(path, "rb") as f:
        return json.load(f)


def whole_by_record(directory, name):
    """The record of DIR/NAME, when its set is whole as a resume sees it:
    every listed file there, of the listed size and time and, where the
    record gives them, device and inode. None otherwise."""
    try:
        record = read_record(os.path.join(directory, name + ".json"))
    except (OSError, ValueError):
        return None
    for listed in record.get("files", []):
        try:
            status = os.stat(os.path.join(directory, listed["file"]))
        except OSError:
            return None
        if (status.st_size, status.st_mtime_ns) != (listed["bytes"], listed["mtime_ns"]):
            return None
        if ("inode" in listed and listed["inode"] != status.st_ino) or \
                ("device" in listed and listed["device"] != status.st_dev):
            return None
    return record if "files" in record else None


def temporaries_under(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root) for n in names
                  if ".part" in n)


class archive_case(unittest.TestCase):
    names = ["n0", "n1", "n2", "n3"]

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dorvex-fixity.")
        self.addCleanup(shutil.rmtree, self.root, True)
        for seed, name in enumerate(self.names):
            scan_files.write_scan(self.root, name=name, shape=(160, 200), seed=seed, record_length=512)

    def reference(self, options):
        """The single-scan form's files of every scan with `options`:
        NAME -> {"mrc": bytes, "png": bytes, "ps": bytes}."""
        out = tempfile.mkdtemp(prefix="ref.", dir=self.root)
        files = {}
        for name in self.names:
            paths = {kind: os.path.join(out, name + suffix)
                     for kind, suffix in (("mrc", ".mrc"), ("png", ".png"), ("ps", "_ps.png"))}
            got = run([*options, "--preview", paths["png"], "--spectrum", paths["ps"], name, paths["mrc"]],
                      self.root)
            self.assertEqual(got.returncode, 0, got.stderr)
            files[name] = {}
            for kind, path in paths.items():
                with open(path, "rb") as f:
                    files[name][kind] = f.read()
        return files

    def assert_no_mixed_whole_set(self, outdir, references, label):
        """Every whole set of DIR is one conversion's, byte for byte: the
        one its record's --bin says."""
        for name in self.names:
            record = whole_by_record(os.path.join(self.root, outdir), name)
            if record is None:
                continue
            expected = references[record["options"]["bin"]][name]
            written = {}
            for kind, path in (("mrc", os.path.join(outdir, name + ".mrc")),
                               ("png", os.path.join("png", name + ".png")),
                               ("ps", os.path.join("png", name + "_ps.png"))):
                with open(os.path.join(self.root, path), "rb") as f:
                    written[kind] = f.read()
            self.assertEqual({kind: written[kind] == expected[kind] for kind in written},
                             {kind: True for kind in written},
                             "%s: %s/%s is a whole set of two conversions" % (label, outdir, name))


class mixed_sets(archive_case):
    """Runs that write the same names at once never leave a whole set that
    mixes them."""

    rounds = 60

    def side_by_side(self, commands, environment=None):
        processes = [subprocess.Popen([DORVEX, *command], cwd=self.root, env=environment or ENVIRONMENT,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE) for command in commands]
        errors = []
        for process in processes:
            _, stderr = process.communicate(timeout=300)
            errors.append(stderr)
        return errors

    def test_a_file_put_at_a_name_breaks_the_set(self):
        # Another file at the preview's name, of the same bytes, size and
        # time: the set is not the one its record lists, and a resume
        # converts it again, saying why; the index leaves it out until then.
        for directory in ("out", "png"):
            os.mkdir(os.path.join(self.root, directory))
        self.assertEqual(run([*PICTURES, "--outdir", "out", "n0"], self.root).returncode, 0)
        preview = os.path.join(self.root, "png", "n0.png")
        status = os.stat(preview)
        shutil.copyfile(preview, preview + ".copy")
        os.utime(preview + ".copy", ns=(status.st_atime_ns, status.st_mtime_ns))
        os.rename(preview + ".copy", preview)
        got = run([*PICTURES, "--outdir", "out", "n1"], self.root)
        with open(os.path.join(self.root, "out", "index.html"), "rb") as f:
            self.assertNotIn(b'href="n0.mrc"', f.read())
        got = run([*PICTURES, "--skip-existing", "--outdir", "out", "n0"], self.root)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertTrue(got.stdout.startswith(b"[1/1] n0: converted again, ../png/n0.png changed since out/n0.json\n"),
                        got.stdout[:200])
        with open(os.path.join(self.root, "out", "index.html"), "rb") as f:
            self.assertIn(b'href="n0.mrc"', f.read())

    def test_two_batches_sharing_a_picture_directory(self):
        references = {1: self.reference([]), 2: self.reference(["--bin", "2"])}
        for directory in ("o1", "o2", "png"):
            os.mkdir(os.path.join(self.root, directory))
        for round_number in range(self.rounds):
            errors = self.side_by_side([[*PICTURES, "--outdir", "o1", *self.names],
                                        ["--bin", "2", *PICTURES, "--outdir", "o2", *self.names]])
            # A run whose picture the other replaced says so, and fails the
            # scan; nothing else goes wrong.
            for line in b"".join(errors).splitlines():
                self.assertRegex(line, rb"^Another run replaced \.\./png/n\d(_ps)?\.png while this one converted "
                                       rb"the scan: its record is not written$")
            for outdir in ("o1", "o2"):
                self.assert_no_mixed_whole_set(outdir, references, "round %d" % round_number)
            self.assertEqual(temporaries_under(self.root), [])

    def test_without_locks(self):
        references = {1: self.reference([]), 2: self.reference(["--bin", "2"])}
        for directory in ("out", "png"):
            os.mkdir(os.path.join(self.root, directory))
        environment = unlocked_environment()
        # A clean run says once that it runs unlocked, and leaves no
        # temporary file of its own.
        got = run([*PICTURES, "--outdir", "out", *self.names], self.root, environment)
        self.assertEqual((got.stderr, got.returncode), (UNLOCKED, 0))
        self.assertEqual(temporaries_under(self.root), [])
        got = run([*PICTURES, "--skip-existing", "--outdir", "out", *self.names], self.root, environment)
        self.assertEqual((got.stderr, got.returncode), (UNLOCKED, 0))
        self.assertEqual(temporaries_under(self.root), [])
        for round_number in range(self.rounds):
            errors = self.side_by_side([[*PICTURES, "--outdir", "out", *self.names],
                                        ["--bin", "2", *PICTURES, "--outdir", "out", *self.names]], environment)
            for stderr in errors:
                self.assertTrue(stderr.startswith(UNLOCKED), stderr)
                self.assertNotIn(UNLOCKED, stderr[len(UNLOCKED):])
            self.assert_no_mixed_whole_set("out", references, "round %d" % round_number)
            self.assertEqual(temporaries_under(self.root), [])
        # Whatever the rounds left, a resume makes every set whole and one
        # conversion's, and the check finds it so.
        got = run([*PICTURES, "--skip-existing", "--outdir", "out", *self.names], self.root, environment)
        self.assertEqual(got.returncode, 0, got.stderr)
        for name in self.names:
            self.assertIsNotNone(whole_by_record(os.path.join(self.root, "out"), name), name)
        self.assert_no_mixed_whole_set("out", references, "after the resume")
        got = run(["--check", "out"], self.root)
        self.assertEqual(got.returncode, 0, got.stdout)


def flip_byte(path, offset):
    """One byte of the file changed in place, its size and times put back."""
    status = os.stat(path)
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0x40]))
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


class check(archive_case):
    """--check reads every set whole against its record."""

    names = ["n0", "n1"]

    def convert(self):
        for directory in ("out", "png"):
            shutil.rmtree(os.path.join(self.root, directory), True)
            os.mkdir(os.path.join(self.root, directory))
        got = run([*PICTURES, "--outdir", "out", *self.names], self.root)
        self.assertEqual(got.returncode, 0, got.stderr)

    def snapshot(self):
        """Every file under the archive with its bytes and status."""
        found = {}
        for directory in ("out", "png"):
            for name in os.listdir(os.path.join(self.root, directory)):
                path = os.path.join(self.root, directory, name)
                status = os.lstat(path)
                with open(path, "rb") as f:
                    found[os.path.join(directory, name)] = (f.read(), status.st_mtime_ns, status.st_ino,
                                                            stat.S_IMODE(status.st_mode))
        return found

    def test_a_whole_archive_is_whole_and_left_as_it_was(self):
        self.convert()
        before = self.snapshot()
        got = run(["--check", "out"], self.root)
        self.assertEqual((got.stdout, got.stderr, got.returncode),
                         (b"out/n0.json: ok\nout/n1.json: ok\n2 whole, 0 not whole, 0 claimed by no set\n", b"", 0))
        self.assertEqual(self.snapshot(), before)
        # The same over a list of directories or of records, as the batch
        # reads its lists.
        with open(os.path.join(self.root, "list"), "w") as f:
            f.write("out/n1.json\nout/n0.json\n")
        got = run(["--check", "--files-from", "list"], self.root)
        self.assertEqual((got.stdout, got.returncode),
                         (b"out/n1.json: ok\nout/n0.json: ok\n2 whole, 0 not whole, 0 claimed by no set\n", 0))
        got = subprocess.run([DORVEX, "--check", "--null", "--files-from", "-"], cwd=self.root, env=ENVIRONMENT,
                             input=b"out\0", capture_output=True)
        self.assertEqual((got.stdout[-42:], got.returncode), (b"2 whole, 0 not whole, 0 claimed by no set\n", 0))

    def test_takes_no_lock_and_shows_its_progress_on_a_terminal(self):
        # Every lock a converting run takes held by another process: the
        # check neither waits for one nor takes one.
        self.convert()
        held = []
        for path in ("out/.index.lock", "out/.n0.json.part", "out/.n0.mrc.part", "png/.n0.png.part"):
            f = open(os.path.join(self.root, path), "ab")
            self.addCleanup(f.close)
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.append(path)
        got = run(["--check", "out"], self.root)
        self.assertEqual(got.stdout.splitlines(), [
            b"out/n0.json: ok", b"out/n1.json: ok",
            b"out/.n0.json.part: temporary file of a run converting now",
            b"out/.n0.mrc.part: temporary file of a run converting now",
            b"png/.n0.png.part: temporary file of a run converting now",
            b"2 whole, 0 not whole, 3 claimed by no set"])
        # On a terminal, the progress line, each verdict over it.
        primary, secondary = pty.openpty()
        process = subprocess.Popen([DORVEX, "--check", "out"], cwd=self.root, env=ENVIRONMENT,
                                   stdin=subprocess.DEVNULL, stdout=secondary, stderr=subprocess.DEVNULL)
        os.close(secondary)
        shown = b""
        while True:
            try:
                chunk = os.read(primary, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(primary)
        self.assertEqual(process.wait(timeout=60), 1)  # the held locks' files: temporary files
        self.assertIn(b" % checked: 100\r", shown)
        self.assertIn(b"\r               \rout/n0.json: ok\r\n", shown)

    def test_every_damage_found(self):
        mrc = os.path.join("out", "n0.mrc")
        png = os.path.join("png", "n0.png")
        ps = os.path.join("png", "n0_ps.png")

        def swap_for_other_set(path):
            # The other scan's file of the same kind put at the name, its
            # size and time made those listed.
            status = os.stat(path)
            other = path.replace("n0", "n1")
            shutil.copyfile(other, path + ".new")
            with open(path + ".new", "r+b") as f:
                f.truncate(status.st_size)
            os.utime(path + ".new", ns=(status.st_atime_ns, status.st_mtime_ns))
            os.rename(path + ".new", path)

        def truncate(path):
            with open(path, "r+b") as f:
                f.truncate(os.path.getsize(path) - 1)

        ok = b"out/n0.json: ok\n"
        # What is done; the lines about n0 (its own, or what no set
        # claims), and the counts: whole, not whole, claimed by no set.
        cases = [
            ("a byte of the MRC data", lambda: flip_byte(mrc, 5000),
             [b"out/n0.json: damaged: n0.mrc (XXH3 of the data area differs)\n"], (1, 1, 0)),
            ("a byte of the MRC header", lambda: flip_byte(mrc, 100),
             [b"out/n0.json: damaged: n0.mrc (XXH3 of the header differs)\n"], (1, 1, 0)),
            ("a byte of the preview", lambda: flip_byte(png, 60),
             [b"out/n0.json: damaged: ../png/n0.png (XXH3 differs)\n"], (1, 1, 0)),
            ("a byte of the spectrum", lambda: flip_byte(ps, 60),
             [b"out/n0.json: damaged: ../png/n0_ps.png (XXH3 differs)\n"], (1, 1, 0)),
            ("the MRC file cut short", lambda: truncate(mrc),
             [b"out/n0.json: damaged: n0.mrc (size 65023, recorded 65024)\n"], (1, 1, 0)),
            # Another file at the name, of the listed size and time: its
            # bytes tell.
            ("the MRC file another set's", lambda: swap_for_other_set(mrc),
             [b"out/n0.json: damaged: n0.mrc (XXH3 of the data area differs)\n"], (1, 1, 0)),
            ("the preview another set's", lambda: swap_for_other_set(png),
             [b"out/n0.json: damaged: ../png/n0.png (XXH3 differs)\n"], (1, 1, 0)),
            ("a missing picture", lambda: os.remove(ps),
             [b"out/n0.json: incomplete: ../png/n0_ps.png missing\n"], (1, 1, 0)),
            ("a stray MRC file", lambda: shutil.copyfile(mrc, os.path.join("out", "stray.mrc")),
             [ok, b"out/n1.json: ok\n", b"out/stray.mrc: claimed by no set\n"], (2, 0, 1)),
            ("a picture of no set", lambda: shutil.copyfile(png, os.path.join("png", "gone.png")),
             [ok, b"out/n1.json: ok\n", b"png/gone.png: claimed by no set\n"], (2, 0, 1)),
            ("an MRC file without its record", lambda: os.remove(os.path.join("out", "n0.json")),
             [b"out/n1.json: ok\n", b"out/n0.mrc: claimed by no set\n", b"png/n0.png: claimed by no set\n",
              b"png/n0_ps.png: claimed by no set\n"], (1, 0, 3)),
            ("a temporary file", lambda: open(os.path.join("png", ".n0.png.part"), "wb").close(),
             [ok, b"out/n1.json: ok\n",
              b"png/.n0.png.part: temporary file left by a stopped run\n"], (2, 0, 1)),
            # Those of runs without locks, by their process: running (this
            # test's), and one there cannot be (past the largest number).
            ("temporary files of runs without locks",
             lambda: [open(os.path.join("out", ".n0.mrc.part.%d" % pid), "wb").close()
                      for pid in (os.getpid(), 4194305)],
             [ok, b"out/n1.json: ok\n", *sorted([  # in the order of their names
                 b"out/.n0.mrc.part.%d: temporary file of a run converting now\n" % os.getpid(),
                 b"out/.n0.mrc.part.4194305: temporary file left by a stopped run\n"])], (2, 0, 2)),
        ]
        cwd = os.getcwd()
        for label, damage, lines, counts in cases:
            with self.subTest(label):
                self.convert()
                os.chdir(self.root)
                try:
                    damage()
                finally:
                    os.chdir(cwd)
                got = run(["--check", "out"], self.root)
                if len(lines) == 1:
                    lines = [*lines, b"out/n1.json: ok\n"]
                self.assertEqual(got.stdout.splitlines(keepends=True),
                                 [*lines, b"%d whole, %d not whole, %d claimed by no set\n" % counts])
                self.assertEqual((got.stderr, got.returncode), (b"", 1))

    def test_a_copy_is_whole_when_every_byte_is_as_recorded(self):
        # Copied or restored (cp -a: other inodes, the times kept), a set
        # is ok, saying once that it is a copy; the resume still converts
        # it again (test_a_file_put_at_a_name_breaks_the_set).
        copied = b": ok (copied: not the files its run wrote, every byte as recorded)\n"
        counts = b"%d whole, %d not whole, 0 claimed by no set\n"

        def copy_archive(*options):
            os.mkdir("copy")
            subprocess.run(["cp", *options, "out", "png", "copy"], check=True)

        def restore_in_place(path):
            # Copied while the file is there, so that the copy's inode is
            # another, then put at its name.
            subprocess.run(["cp", "-a", path, path + ".saved"], check=True)
            os.rename(path + ".saved", path)

        def copy_of_other_times():
            # As a copy that keeps no times has them: each later than the
            # file's own.
            copy_archive("-a")
            for directory in ("out", "png"):
                for name in os.listdir(directory):
                    status = os.stat(os.path.join(directory, name))
                    later = status.st_mtime_ns + 10**9
                    os.utime(os.path.join("copy", directory, name), ns=(later, later))

        def without_checksum(path):
            record = read_record(path)
            record["files"][1].pop("xxh3")
            with open(path, "w") as f:
                json.dump(record, f)

        # What is done, the directory checked, its lines and exit status.
        cases = [
            ("the archive copied with cp -a", lambda: copy_archive("-a"), "copy/out",
             [b"copy/out/n0.json" + copied, b"copy/out/n1.json" + copied, counts % (2, 0)], 0),
            ("a preview restored in place", lambda: restore_in_place("png/n0.png"), "out",
             [b"out/n0.json" + copied, b"out/n1.json: ok\n", counts % (2, 0)], 0),
            ("a copy with a flipped byte", lambda: (copy_archive("-a"), flip_byte("copy/png/n0.png", 60)),
             "copy/out", [b"copy/out/n0.json: damaged: ../png/n0.png (XXH3 differs)\n", b"copy/out/n1.json" + copied,
                          counts % (1, 1)], 1),
            ("a copy of other times", copy_of_other_times, "copy/out",
             [b"copy/out/n0.json: damaged: %s (modification time differs)\n" % name
              for name in (b"n0.mrc", b"../png/n0.png", b"../png/n0_ps.png")] +
             [b"copy/out/n1.json: damaged: %s (modification time differs)\n" % name
              for name in (b"n1.mrc", b"../png/n1.png", b"../png/n1_ps.png")] + [counts % (0, 2)], 1),
            # A record that holds no checksum of it: nothing vouches for
            # another file.
            ("a preview restored, its checksum not recorded",
             lambda: (without_checksum("out/n0.json"), restore_in_place("png/n0.png")), "out",
             [b"out/n0.json: damaged: ../png/n0.png (another file: not the one its run wrote)\n",
              b"out/n1.json: ok\n", counts % (1, 1)], 1),
        ]
        cwd = os.getcwd()
        for label, change, directory, lines, status in cases:
            with self.subTest(label):
                self.convert()
                shutil.rmtree(os.path.join(self.root, "copy"), True)
                os.chdir(self.root)
                try:
                    change()
                finally:
                    os.chdir(cwd)
                got = run(["--check", directory], self.root)
                self.assertEqual((got.stdout.splitlines(keepends=True), got.stderr, got.returncode),
                                 (lines, b"", status))

    def test_an_older_record_is_unverifiable(self):
        # A record of the version before: files without identities or
        # checksums. It still reads, and resumes as it did.
        self.convert()
        path = os.path.join(self.root, "out", "n0.json")
        record = read_record(path)
        for entry in record["files"]:
            for member in ("device", "inode", "xxh3", "header_xxh3"):
                entry.pop(member, None)
        with open(path, "w") as f:
            json.dump(record, f, indent=2)
        got = run(["--check", "out"], self.root)
        self.assertEqual(got.stdout.splitlines()[:4], [
            b"out/n0.json: unverifiable: n0.mrc (no checksum of its header)",
            b"out/n0.json: unverifiable: ../png/n0.png (no checksum)",
            b"out/n0.json: unverifiable: ../png/n0_ps.png (no checksum)",
            b"out/n1.json: ok"])
        self.assertEqual(got.returncode, 1)
        got = run([*PICTURES, "--skip-existing", "--outdir", "out", *self.names], self.root)
        self.assertEqual(got.stdout.splitlines()[:2], [b"[1/2] n0: out/n0.mrc exists, skipped",
                                                       b"[2/2] n1: out/n1.mrc exists, skipped"])

    def test_refusals(self):
        os.mkdir(os.path.join(self.root, "out"))
        for arguments, stdout, stderr in (
                (["--check", "nothing"], b"0 whole, 0 not whole, 0 claimed by no set\n",
                 b"Cannot check nothing: not a directory or a record\n"),
                (["--check", "--bin", "2", "out"], b"Usage: dorvex infile outfile [magnification]\n",
                 b"Option --bin cannot be used with --check\n"),
                (["--check", "--outdir", "out", "out"], b"Usage: dorvex infile outfile [magnification]\n",
                 b"Option --check cannot be used with --outdir\n"),
                (["--check"], b"Usage: dorvex infile outfile [magnification]\n", b"")):
            with self.subTest(" ".join(arguments)):
                got = run(arguments, self.root)
                self.assertEqual((got.stdout, got.stderr, got.returncode), (stdout, stderr, 1))


class moved_pictures(archive_case):
    """Where a product's files go is part of what its set is."""

    names = ["n0"]

    def test_pictures_asked_for_elsewhere_are_made_there(self):
        for directory in ("out", "pA", "pB"):
            os.mkdir(os.path.join(self.root, directory))
        got = run(["--preview", "pA", "--spectrum", "pA", "--outdir", "out", "n0"], self.root)
        self.assertEqual(got.returncode, 0, got.stderr)
        got = run(["--preview", "pB", "--spectrum", "pB", "--skip-existing", "--outdir", "out", "n0"], self.root)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertTrue(got.stdout.startswith(b"[1/1] n0: converted again, products differ from out/n0.json\n"),
                        got.stdout[:200])
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "pB"))), ["n0.png", "n0_ps.png"])
        # The old pictures stay where they were, no set's now.
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "pA"))), ["n0.png", "n0_ps.png"])
        record = read_record(os.path.join(self.root, "out", "n0.json"))
        self.assertEqual([entry["file"] for entry in record["files"]], ["n0.mrc", "../pB/n0.png", "../pB/n0_ps.png"])
        got = run(["--preview", "pB", "--spectrum", "pB", "--skip-existing", "--outdir", "out", "n0"], self.root)
        self.assertEqual(got.stdout, b"[1/1] n0: out/n0.mrc exists, skipped\n0 converted, 1 skipped, 0 failed\n")
        got = run(["--check", "out"], self.root)
        self.assertEqual((got.stdout, got.returncode), (b"out/n0.json: ok\n1 whole, 0 not whole, 0 claimed by no set\n",
                                                        0))


if __name__ == "__main__":
    DORVEX = os.path.abspath(sys.argv.pop(1))
    NO_FLOCK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
