"""The verdict on each scan, end to end: the quality figures and flags in the
record and on standard output, and the power spectrum (--spectrum).

Each flag is raised on a small scan made for it and on no other (a clean
scan raises none); the counts at 0 and 65535 equal numpy's on the scan's
values whatever --invert and --bin do to the output. The spectrum's peaks
sit where a grating along x or along y puts them, also on a binned and on an
inverted image, and every grey level is within one of numpy's computation of
the same computation (bench/power_spectrum_numpy.py) from the MRC file as mrcfile
reads it, and, for the plain conversion, from the raw scan. Records and
flags in both forms.

Run as: python3 verdict_e2e_test.py DORVEX_BINARY [TestClass ...]
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import warnings
import zlib

import mrcfile
import numpy as np

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
import scan_files  # noqa: E402
import power_spectrum_numpy  # noqa: E402

DORVEX = None
ENVIRONMENT = {**os.environ, "SOURCE_DATE_EPOCH": "0"}
RECORD = 64


# --- Scans -----------------------------------------------------------------

def write_scan(directory, name, pixels, scan_type="R", lines=None):
    """NAME.HDR and NAME.IMG for `pixels` (ny x nx, output order); `lines`
    larger than ny makes the scan one stopped early (lines done = ny)."""
    scan_files.write_scan(directory, pixels, record_length=RECORD, scan_type=scan_type, name=name, lines=lines,
                          lines_done=pixels.shape[0], scanned_by="verdict test")


def clean_pixels(seed=1, shape=(40, 48)):
    return np.random.default_rng(seed).integers(2000, 60000, size=shape, dtype=np.uint16)


def saturated_pixels():
    """1920 pixels, 3 at 0 and 2 at 65535: 5 >= 0.1% of 1920 (1.92)."""
    pixels = clean_pixels(2)
    pixels[0, 0] = pixels[5, 17] = pixels[39, 47] = 0
    pixels[1, 1] = pixels[20, 30] = 65535
    return pixels


def nearly_saturated_pixels():
    """One pixel at each limit: 2 of 2400 is below 0.1%."""
    pixels = clean_pixels(3, (50, 48))
    pixels[7, 8] = 0
    pixels[9, 10] = 65535
    return pixels


def blank_pixels():
    """Fog: 30000 +- 300 (a deviation of about 173 levels)."""
    return np.random.default_rng(4).integers(29700, 30301, size=(40, 48), dtype=np.uint16)


# name: (pixels, lines in the header or None, the flags)
FLAG_SCANS = {
    "clean": (clean_pixels(), None, []),
    "saturated": (saturated_pixels(), None, ["saturated"]),
    "nearly_saturated": (nearly_saturated_pixels(), None, []),
    "blank": (blank_pixels(), None, ["blank"]),
    "incomplete": (clean_pixels(5), 52, ["incomplete"]),
    "all_three": (np.zeros((40, 48), dtype=np.uint16), 41, ["incomplete", "saturated", "blank"]),
}


def scan_rms(pixels):
    values = pixels.astype(np.float64)
    return float(np.sqrt(((values - values.mean()) ** 2).mean()))


def run(arguments, cwd):
    return subprocess.run([DORVEX, *arguments], cwd=cwd, env=ENVIRONMENT, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300)


def run_on_one_processor(arguments, cwd):
    """dorvex confined to one processor, where it does the spectrum's
    transforms on the row thread instead of on a worker thread."""
    one = min(os.sched_getaffinity(0))
    return subprocess.run([DORVEX, *arguments], cwd=cwd, env=ENVIRONMENT, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300, preexec_fn=lambda: os.sched_setaffinity(0, {one}))


def read_record(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def read_grey_png(path):
    """The grey levels of an 8-bit greyscale PNG, its filters undone."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, compressed = 8, b""
    while position < len(data):
        (length,) = struct.unpack(">I", data[position:position + 4])
        kind = data[position + 4:position + 8]
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 0)
        elif kind == b"IDAT":
            compressed += body
        position += 12 + length
    raw = zlib.decompress(compressed)
    rows = np.zeros((height, width), dtype=np.int64)
    previous = np.zeros(width, dtype=np.int64)
    for y in range(height):
        kind = raw[y * (width + 1)]
        line = np.frombuffer(raw, np.uint8, width, y * (width + 1) + 1).astype(np.int64)
        if kind in (0, 2):
            line = (line + (previous if kind == 2 else 0)) % 256
        else:
            out = np.zeros(width, dtype=np.int64)
            for x in range(width):
                a = out[x - 1] if x else 0
                b = previous[x]
                c = previous[x - 1] if x else 0
                if kind == 1:
                    predictor = a
                elif kind == 3:
                    predictor = (a + b) // 2
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                out[x] = (line[x] + predictor) % 256
            line = out
        rows[y] = line
        previous = line
    return rows.astype(np.uint8)


def output_image(path):
    """The MRC file's pixels as mrcfile reads them (the older layout only in
    permissive mode), as reals; mode 1 holds the values as signed."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with mrcfile.open(path, permissive=True) as mrc:
            image = np.array(mrc.data, dtype=np.float64)
            return image % 65536 if mrc.data.dtype.kind == "i" else image


# --- Quality ----------------------------------------------------------------

class quality_in_the_single_scan_form(unittest.TestCase):
    def test_each_flag_on_its_own_scan_and_the_counts_against_numpy(self):
        with tempfile.TemporaryDirectory() as directory:
            for name, (pixels, lines, flags) in FLAG_SCANS.items():
                write_scan(directory, name, pixels, lines=lines)
                for options in ([], ["--invert"], ["--bin", "2"], ["--mrc2014", "--float", "--invert", "--bin", "3"]):
                    with self.subTest(scan=name, options=options):
                        completed = run([*options, "--record", name + ".json", name, name + ".mrc"], directory)
                        self.assertEqual(completed.returncode, 0, completed.stderr)
                        quality = read_record(os.path.join(directory, name + ".json"))["quality"]
                        self.assertEqual(quality["at_zero"], int((pixels == 0).sum()))
                        self.assertEqual(quality["at_full"], int((pixels == 65535).sum()))
                        self.assertEqual(quality["flags"], flags)
                        self.assertAlmostEqual(quality["rms"], scan_rms(pixels), delta=1e-5 * scan_rms(pixels))
                        # The flags after the progress line, when there are any.
                        flagged = b"flagged: " + ", ".join(flags).encode() + b"\n"
                        self.assertEqual(completed.stdout.endswith(b"\r\n" + flagged), bool(flags), completed.stdout)
                        self.assertEqual(completed.stdout.count(b"flagged"), 1 if flags else 0)

    def test_without_a_record_nothing_new_is_printed(self):
        with tempfile.TemporaryDirectory() as directory:
            pixels, lines, _ = FLAG_SCANS["all_three"]
            write_scan(directory, "scan", pixels, lines=lines)
            completed = run(["scan", "scan.mrc"], directory)
            self.assertEqual(completed.returncode, 0)
            self.assertNotIn(b"flagged", completed.stdout)
            self.assertTrue(completed.stdout.endswith(b"\r\n"))


class quality_in_the_batch_form(unittest.TestCase):
    def test_a_flagged_scan_gets_its_line_after_its_progress_and_its_record(self):
        with tempfile.TemporaryDirectory() as directory:
            os.mkdir(os.path.join(directory, "out"))
            names = list(FLAG_SCANS)
            for name in names:
                pixels, lines, _ = FLAG_SCANS[name]
                write_scan(directory, name, pixels, lines=lines)
            completed = run(["--outdir", "out", *names], directory)
            self.assertEqual(completed.returncode, 0, completed.stderr)
            stdout = completed.stdout.decode()
            # Each scan's part, from its "[i/n] NAME" line to the next.
            parts = re.split(r"(?m)^(?=\[\d+/\d+\] )", stdout)
            self.assertEqual(parts[0], "")
            self.assertEqual(parts[-1].splitlines()[-1], "%d converted, 0 skipped, 0 failed" % len(names))
            for part, name in zip(parts[1:], names):
                flags = FLAG_SCANS[name][2]
                with self.subTest(scan=name):
                    lines = part.split("\n")
                    self.assertEqual(lines[0], "[%d/%d] %s" % (names.index(name) + 1, len(names), name))
                    progress = next(k for k, line in enumerate(lines) if line.startswith(" % converted"))
                    following = lines[progress + 1]
                    if flags:
                        self.assertEqual(following, "flagged: " + ", ".join(flags))
                    else:
                        self.assertFalse(following.startswith("flagged"))
                    self.assertEqual(part.count("flagged"), 1 if flags else 0)
                    record = read_record(os.path.join(directory, "out", name + ".json"))
                    self.assertEqual(record["quality"]["flags"], flags)
                    self.assertIsNone(record["spectrum"])


# --- Spectrum -----------------------------------------------------------------

def grating(nx, ny, period, along_x, seed=7):
    """30000 + 8000 cos(2 pi x / period) (or y), with noise of +- 400."""
    y, x = np.mgrid[0:ny, 0:nx]
    phase = 2 * np.pi * (x if along_x else y) / period
    noise = np.random.default_rng(seed).integers(-400, 401, size=(ny, nx))
    return np.round(30000 + 8000 * np.cos(phase) + noise).astype(np.uint16)


class spectrum(unittest.TestCase):
    def check_against_numpy(self, png, image, tile):
        found = read_grey_png(png)
        t, _, power = power_spectrum_numpy.average_power(image)
        self.assertEqual(t, tile)
        expected = power_spectrum_numpy.grey_levels(power)
        difference = np.abs(found.astype(np.int64) - expected.astype(np.int64))
        self.assertLessEqual(int(difference.max()), 1)
        self.assertLess(int((difference != 0).sum()), found.size // 100)
        return found

    def test_peaks_where_a_grating_puts_them_and_the_values_of_the_definition(self):
        # (scan nx, ny, period in the scan, along x, options, output period, tile)
        cases = [
            (160, 96, 8, True, [], 8, 64),
            (160, 96, 8, False, [], 8, 64),
            (320, 192, 16, True, ["--bin", "2"], 8, 64),
            (320, 192, 16, False, ["--bin", "2"], 8, 64),
            (160, 96, 4, True, ["--invert"], 4, 64),
            (160, 96, 4, False, ["--invert", "--mrc2014", "--float"], 4, 64),
            (600, 530, 32, True, [], 32, 512),
        ]
        with tempfile.TemporaryDirectory() as directory:
            for nx, ny, period, along_x, options, output_period, tile in cases:
                with self.subTest(shape=(nx, ny), period=period, along_x=along_x, options=options):
                    write_scan(directory, "scan", grating(nx, ny, period, along_x))
                    completed = run([*options, "--spectrum", "ps.png", "--record", "r.json", "scan", "out.mrc"],
                                    directory)
                    self.assertEqual(completed.returncode, 0, completed.stderr)
                    image = output_image(os.path.join(directory, "out.mrc"))
                    grey = self.check_against_numpy(os.path.join(directory, "ps.png"), image, tile)
                    centre, offset = tile // 2, tile // output_period
                    peaks = [(centre - offset, centre), (centre + offset, centre)]
                    across = [(centre, centre - offset), (centre, centre + offset)]
                    if not along_x:
                        peaks, across = across, peaks
                    for x, y in peaks:
                        self.assertEqual(grey[y, x], 255, (x, y))
                    for x, y in across:
                        self.assertLess(grey[y, x], 255, (x, y))
                    record = read_record(os.path.join(directory, "r.json"))
                    tiles = (image.shape[0] // tile) * (image.shape[1] // tile)
                    self.assertEqual(record["spectrum"], {"tile": tile, "tiles": tiles, "image": "ps.png"})
                    # The same bytes with the transforms on the row thread.
                    completed = run_on_one_processor([*options, "--spectrum", "inline.png", "scan", "inline.mrc"],
                                                     directory)
                    self.assertEqual(completed.returncode, 0, completed.stderr)
                    with open(os.path.join(directory, "ps.png"), "rb") as worker, \
                            open(os.path.join(directory, "inline.png"), "rb") as inline:
                        self.assertEqual(worker.read(), inline.read())

    def test_the_numpy_script_reads_the_raw_scan_as_dorvex_does(self):
        with tempfile.TemporaryDirectory() as directory:
            write_scan(directory, "scan", grating(100, 70, 5, True, seed=9), scan_type="R")
            self.assertEqual(run(["--spectrum", "ps.png", "scan", "out.mrc"], directory).returncode, 0)
            subprocess.run([sys.executable, os.path.join(os.path.dirname(HERE), "bench", "power_spectrum_numpy.py"),
                            "scan", "numpy.png"], cwd=directory, check=True)
            found = read_grey_png(os.path.join(directory, "ps.png")).astype(np.int64)
            expected = read_grey_png(os.path.join(directory, "numpy.png")).astype(np.int64)
            self.assertLessEqual(int(np.abs(found - expected).max()), 1)

    def test_batch_writes_name_ps_png_beside_the_previews_and_records_it(self):
        with tempfile.TemporaryDirectory() as directory:
            for k, name in enumerate(["a", "b"]):
                write_scan(directory, name, grating(64 + 16 * k, 40, 8, True, seed=k))
            os.mkdir(os.path.join(directory, "out"))
            os.mkdir(os.path.join(directory, "png"))
            completed = run(["--outdir", "out", "--preview", "png", "--spectrum", "png", "a", "b"], directory)
            self.assertEqual(completed.returncode, 0, completed.stderr)
            self.assertEqual(sorted(os.listdir(os.path.join(directory, "png"))),
                             ["a.png", "a_ps.png", "b.png", "b_ps.png"])
            for name, tiles in (("a", 2), ("b", 2)):
                record = read_record(os.path.join(directory, "out", name + ".json"))
                self.assertEqual(record["spectrum"], {"tile": 32, "tiles": tiles, "image": "../png/%s_ps.png" % name})
                self.assertEqual(record["preview"], "../png/%s.png" % name)
                # The single-scan form writes the same picture.
                run(["--spectrum", "single.png", name, "single.mrc"], directory)
                with open(os.path.join(directory, "single.png"), "rb") as single, \
                        open(os.path.join(directory, "png", name + "_ps.png"), "rb") as batch:
                    self.assertEqual(single.read(), batch.read())


# --- The CTF estimate in the single-scan form ------------------------------------

class ctf_in_the_single_scan_form(unittest.TestCase):
    OPTICS = ["--voltage", "300", "--cs", "2.7"]

    def convert(self, directory, name, pixels, *options):
        write_scan(directory, name, pixels)
        return run(["--mrc2014", "--angpix", "2", *options, name, name + ".mrc"], directory)

    def test_its_line_record_and_picture_and_the_mrc_file_unchanged(self):
        from contact_sheet_test import ctf_film
        with tempfile.TemporaryDirectory() as directory:
            pixels = ctf_film(5, 20500, 20000, 30)
            plain = self.convert(directory, "plain", pixels)
            self.assertEqual(plain.returncode, 0, plain.stderr)
            got = self.convert(directory, "film", pixels, *self.OPTICS, "--ctf", "film_ctf.png", "--record",
                               "film.json")
            self.assertEqual(got.returncode, 0, got.stderr)
            ctf = read_record(os.path.join(directory, "film.json"))["ctf"]
            line = "CTF: defocus %.2f/%.2f um at %.1f deg, fit to %.1f A\n" % (
                ctf["defocus_u_angstrom"] / 1e4, ctf["defocus_v_angstrom"] / 1e4, ctf["defocus_angle_degrees"],
                ctf["max_resolution_angstrom"])
            # After the progress, the last line.
            self.assertTrue(got.stdout.endswith(b"\r\n" + line.encode()), got.stdout[-200:])
            self.assertAlmostEqual((ctf["defocus_u_angstrom"] + ctf["defocus_v_angstrom"]) / 2, 20250, delta=203)
            self.assertEqual((ctf["voltage_kv"], ctf["cs_mm"], ctf["amp_contrast"]), (300, 2.7, 0.1))
            self.assertEqual((ctf["defocus_range_um"], ctf["image"]), ([0.5, 5], "film_ctf.png"))
            self.assertEqual(ctf["tiles_used"], 4)
            self.assertEqual(read_grey_png(os.path.join(directory, "film_ctf.png")).shape, (512, 512))
            # The estimate changes nothing in the MRC file but its label's
            # time, which SOURCE_DATE_EPOCH fixes.
            with open(os.path.join(directory, "plain.mrc"), "rb") as a, \
                    open(os.path.join(directory, "film.mrc"), "rb") as b:
                self.assertEqual(a.read(), b.read())

    def test_noise_gets_no_number(self):
        with tempfile.TemporaryDirectory() as directory:
            pixels = clean_pixels(seed=3, shape=(512, 512))
            # One tile of noise: too few for rings to show.
            line = b"\r\nCTF: no fit: too few usable tiles (1 of 1)\n"
            for options, tail in ((["--record", "n.json"], line + b"flagged: no-fit\n"), ([], line)):
                with self.subTest(options=options):
                    got = self.convert(directory, "n", pixels, *self.OPTICS, "--ctf", "n_ctf.png", *options)
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.assertTrue(got.stdout.endswith(tail), got.stdout[-100:])

    def test_refusals_write_nothing(self):
        with tempfile.TemporaryDirectory() as directory:
            cases = [
                # An image too small for a tile: after the summary.
                ("tiny", clean_pixels(shape=(8, 40)), b"Option --ctf needs an image of 16 x 16 pixels or more !\n"),
            ]
            for name, pixels, message in cases:
                with self.subTest(name):
                    got = self.convert(directory, name, pixels, *self.OPTICS, "--ctf", name + "_ctf.png")
                    self.assertEqual(got.returncode, 1)
                    self.assertTrue(got.stdout.endswith(message), got.stdout)
                    self.assertFalse(os.path.exists(os.path.join(directory, name + "_ctf.png")))


# --- The CTF estimate's verdicts in the batch form --------------------------------

class ctf_in_the_batch_form(unittest.TestCase):
    """Synthetic films, made by the project's scan writer with the estimate's
    documented model (contact_sheet_test.ctf_film): the verdict on each in
    its line, its record and its diagnostic; micrographs_ctf.star lists the
    films with a fit only; --skip-existing converts again when a setting of
    the estimate differs."""

    def batch(self, directory, names, *options, cs="2.7"):
        os.makedirs(os.path.join(directory, "out"), exist_ok=True)
        return run(["--mrc2014", "--magnification", "100000", "--cs", cs, "--ctf", "out", "--outdir", "out",
                    *options, *names], directory)

    def test_verdicts_line_record_diagnostic_and_star(self):
        from contact_sheet_test import ctf_film
        # name: film, step (um at 100000x: 0.1 A a um), voltage, verdict, the line's end
        films = {
            "pixel5": (ctf_film(11, 30500, 29500, 50, angpix=5.0), 50, 300, "fit", None),
            "kv100": (ctf_film(12, 41000, 39000, 10, angpix=0.8, kv=100, side=2048), 8, 100, "fit", None),
            "beyond": (ctf_film(13, 55500, 54500, 70), 20, 300, "edge-of-range",
                       b"CTF: no fit: best defocus at the edge of 0.5-5 um searched (--defocus-range)\n"),
            "noise": (ctf_film(14, None, None, 0), 20, 300, "no-rings",
                      b"CTF: no fit: no rings in the fit range 30-5 A (--fit-range)\n"),
        }
        for voltage in (300, 100):
            with self.subTest(voltage=voltage), tempfile.TemporaryDirectory() as directory:
                names = [name for name, film in films.items() if film[2] == voltage]
                for name in names:
                    pixels, step = films[name][:2]
                    write_scan_with_step(directory, name, pixels, step)
                got = self.batch(directory, names, "--voltage", str(voltage))
                self.assertEqual(got.returncode, 0, got.stderr)
                star = open(os.path.join(directory, "out", "micrographs.star")).read()
                ctf_star_path = os.path.join(directory, "out", "micrographs_ctf.star")
                ctf_star = open(ctf_star_path).read() if os.path.exists(ctf_star_path) else ""
                without = [name for name in names if films[name][3] != "fit"]
                for name in names:
                    verdict, line = films[name][3:]
                    ctf = read_record(os.path.join(directory, "out", name + ".json"))["ctf"]
                    flags = read_record(os.path.join(directory, "out", name + ".json"))["quality"]["flags"]
                    self.assertEqual(ctf["verdict"], verdict, name)
                    self.assertEqual("no-fit" in flags, verdict != "fit", name)
                    self.assertIn("out/%s.mrc " % name, star)
                    self.assertEqual(("out/%s.mrc " % name) in ctf_star, verdict == "fit", name)
                    picture = read_grey_png(os.path.join(directory, "out", name + "_ctf.png"))
                    model_half = picture[:, picture.shape[1] // 2:]
                    if verdict == "fit":
                        self.assertLessEqual(ctf["resolution_limit_angstrom"], ctf["max_resolution_angstrom"] + 0.5)
                        self.assertGreater(len(set(model_half.flatten().tolist())), 50, name)
                    else:
                        self.assertIn(b"\r\n" + line, got.stdout, name)
                        # No model drawn: mid grey, and "no fit" in white.
                        self.assertEqual(set(model_half.flatten().tolist()), {128, 255}, name)
                if without:
                    self.assertIn(("%d micrograph%s without a CTF fit left out of micrographs_ctf.star (" % (
                        len(without), "" if len(without) == 1 else "s")).encode(), got.stderr)
                if not any(films[name][3] == "fit" for name in names):
                    self.assertFalse(os.path.exists(ctf_star_path))

    def test_a_ctf_star_of_no_film_is_removed(self):
        from contact_sheet_test import ctf_film
        with tempfile.TemporaryDirectory() as directory:
            write_scan_with_step(directory, "a", ctf_film(15, 20500, 20000, 30), 20)
            self.assertEqual(self.batch(directory, ["a"], "--voltage", "300").returncode, 0)
            self.assertTrue(os.path.exists(os.path.join(directory, "out", "micrographs_ctf.star")))
            # Converted again without --ctf: no estimate left, no CTF STAR file.
            got = run(["--mrc2014", "--magnification", "100000", "--voltage", "300", "--cs", "2.7", "--outdir", "out",
                       "a"], directory)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertFalse(os.path.exists(os.path.join(directory, "out", "micrographs_ctf.star")))
            self.assertTrue(os.path.exists(os.path.join(directory, "out", "micrographs.star")))
            # The same without the optics (no STAR file written): the CTF STAR
            # of the first run must not outlive the estimates it lists.
            self.assertEqual(self.batch(directory, ["a"], "--voltage", "300").returncode, 0)
            self.assertTrue(os.path.exists(os.path.join(directory, "out", "micrographs_ctf.star")))
            got = run(["--mrc2014", "--magnification", "100000", "--outdir", "out", "a"], directory)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertFalse(os.path.exists(os.path.join(directory, "out", "micrographs_ctf.star")))

    def test_skip_existing_converts_again_when_a_ctf_setting_differs(self):
        from contact_sheet_test import ctf_film
        with tempfile.TemporaryDirectory() as directory:
            write_scan_with_step(directory, "a", ctf_film(16, 20500, 20000, 30, side=512), 20)
            base = ["--voltage", "300"]
            self.assertEqual(self.batch(directory, ["a"], *base).returncode, 0)
            ctf = read_record(os.path.join(directory, "out", "a.json"))["ctf"]
            self.assertEqual(ctf["settings"], {"defocus_range_um": [0.5, 5], "fit_range_angstrom": [30, 5],
                                               "max_astigmatism_angstrom": 1000, "max_drift": 0.5,
                                               "max_tilt_degrees": 5})
            again = b"[1/1] a: converted again, CTF settings differ from out/a.json\n"
            skipped = b"[1/1] a: out/a.mrc exists, skipped\n"
            steps = [
                ("the same", base, skipped),
                ("another defocus range", base + ["--defocus-range", "0.5:8"], again),
                ("the same again", base + ["--defocus-range", "0.5:8"], skipped),
                ("another fit range", base + ["--defocus-range", "0.5:8", "--fit-range", "25:6"], again),
                ("another astigmatism limit", base + ["--defocus-range", "0.5:8", "--fit-range", "25:6",
                                                      "--max-astigmatism", "500"], again),
                ("another drift limit", base + ["--defocus-range", "0.5:8", "--fit-range", "25:6",
                                                "--max-astigmatism", "500", "--max-drift", "0.3"], again),
                ("another tilt limit", base + ["--defocus-range", "0.5:8", "--fit-range", "25:6",
                                               "--max-astigmatism", "500", "--max-tilt", "45"], again),
                ("another voltage", ["--voltage", "200", "--defocus-range", "0.5:8", "--fit-range", "25:6",
                                     "--max-astigmatism", "500"], again),
                ("another amplitude contrast", ["--voltage", "200", "--defocus-range", "0.5:8", "--fit-range", "25:6",
                                                "--max-astigmatism", "500", "--amp-contrast", "0.07"], again),
            ]
            for label, options, start in steps:
                with self.subTest(label):
                    got = self.batch(directory, ["a"], *options, "--skip-existing")
                    self.assertEqual(got.returncode, 0, got.stderr)
                    self.assertTrue(got.stdout.startswith(start), got.stdout[:200])
            ctf = read_record(os.path.join(directory, "out", "a.json"))["ctf"]
            self.assertEqual((ctf["voltage_kv"], ctf["amp_contrast"], ctf["settings"]["max_astigmatism_angstrom"]),
                             (200, 0.07, 500))
            # Another Cs too.
            got = self.batch(directory, ["a"], "--voltage", "200", "--defocus-range", "0.5:8",
                             "--fit-range", "25:6", "--max-astigmatism", "500", "--amp-contrast", "0.07",
                             "--skip-existing", cs="2.0")
            self.assertTrue(got.stdout.startswith(again), got.stdout[:200])


def write_scan_with_step(directory, name, pixels, step_um):
    """A scan of `pixels` with a scanner step of `step_um` (the film's pixel
    at 100000x is step / 10 A)."""
    scan_files.write_scan(directory, pixels, step=step_um, name=name)


if __name__ == "__main__":
    DORVEX = os.path.abspath(sys.argv.pop(1))
    unittest.main()
