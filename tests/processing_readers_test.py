"""The processing options (--bin, --invert, --float, --angpix) read back by
real MRC readers, Debian's mrcfile and gemmi, and checked against an
independent numpy computation: every pixel exactly, the densities, the mode
and the cell. MRC2014 files must open in mrcfile's strict mode without a
warning and pass mrcfile.validate; files of the older layout are read
permissively, big-endian, with their spacing words for the binned pixel.

Run as: python3 processing_readers_test.py DORVEX_BINARY
"""
import io
import itertools
import os
import struct
import sys
import tempfile
import unittest
import warnings

import gemmi
import mrcfile
import numpy as np

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from scan_files import run_dorvex, write_scan  # noqa: E402

DORVEX = None
STEP_X, STEP_Y = 25, 30  # microns
RECORD = 64


def full_range_scan():
    """7 x 9, odd rows reversed in the file; 0 and 65535 present; 2 x 2 and
    3 x 3 boxes leave partial boxes at the right and bottom edges."""
    rng = np.random.default_rng(20261213)
    pixels = rng.integers(0, 65536, size=(9, 7), dtype=np.uint16)
    pixels[0, 0] = 0
    pixels[8, 6] = 65535
    pixels[3, 2] = 65535
    return "R", pixels


def half_means_scan():
    """6 x 4 whose 2 x 2 boxes all sum to 4k + 2: every box mean is exactly
    k + 1/2, to be rounded up."""
    rng = np.random.default_rng(7)
    pixels = rng.integers(0, 65536, size=(4, 6), dtype=np.int64)
    for by in range(2):
        for bx in range(3):
            box = pixels[2 * by:2 * by + 2, 2 * bx:2 * bx + 2]
            box[1, 1] -= (box.sum() - 2) % 4  # never below 0: at most 3 off
            if box[1, 1] < 0:
                box[1, 1] += 4
    pixels[0, 0] = max(pixels[0, 0], 2)  # not the exact range ends
    return "E", pixels.astype(np.uint16)


def low_values_scan():
    """5 x 3 raster scan below 32768: mode 1, and mode 6 once inverted."""
    rng = np.random.default_rng(3)
    pixels = rng.integers(0, 32768, size=(3, 5), dtype=np.uint16)
    pixels[1, 1] = 32767
    pixels[2, 4] = 0
    return "R", pixels


FIXTURES = {"full_range": full_range_scan, "half_means": half_means_scan, "low_values": low_values_scan}


def expected_pixels(pixels, invert=False, bin=1, float_pixels=False):
    """The output image computed from the scan: inversion, then each pixel the
    mean of a bin x bin box (the rows and columns past the last whole box
    left out), rounded half up for integers or the exact mean as a float32."""
    values = pixels.astype(np.int64)
    if invert:
        values = 65535 - values
    ny, nx = values.shape
    oy, ox = ny // bin, nx // bin
    sums = values[:oy * bin, :ox * bin].reshape(oy, bin, ox, bin).sum(axis=(1, 3))
    count = bin * bin
    if float_pixels:
        # Every sum and count is exact in float64; one rounding to float32.
        return (sums.astype(np.float64) / count).astype(np.float32), sums, count
    return (2 * sums + count) // (2 * count), sums, count


class processing(unittest.TestCase):
    def convert(self, fixture, options):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        scan_type, pixels = FIXTURES[fixture]()
        write_scan(directory.name, pixels, (STEP_X, STEP_Y), RECORD, scan_type, scanned_at="13-DEC-26")
        output = os.path.join(directory.name, "out.mrc")
        result = run_dorvex(DORVEX, [*options, "scan", output], directory.name)
        self.assertEqual(result.returncode, 0, result.stderr + result.stdout)
        return pixels, output

    def check_densities(self, header, values, sums, count, float_pixels):
        """dmin and dmax exact; dmean and rms the exact values to float precision."""
        self.assertEqual(float(header.dmin), float(np.float32(values.min())))
        self.assertEqual(float(header.dmax), float(np.float32(values.max())))
        exact = sums.astype(np.float64) / count if float_pixels else values.astype(np.float64)
        np.testing.assert_allclose(float(header.dmean), exact.mean(), rtol=2.0 ** -23)
        np.testing.assert_allclose(float(header.rms), exact.std(), rtol=2.0 ** -22)

    def test_mrc2014_options_alone_in_pairs_and_together(self):
        single = [("--invert",), ("--float",), ("--bin", "2"), ("--angpix", "1.5")]
        combinations = [c for n in (1, 2, 4) for c in itertools.combinations(single, n)]
        combinations += [(("--bin", "3"),), (("--bin", "3"), ("--invert",), ("--float",))]
        for fixture in FIXTURES:
            for combination in combinations:
                options = [word for option in combination for word in option]
                with self.subTest(fixture=fixture, options=" ".join(options)):
                    self.check_mrc2014(fixture, options)

    def test_mrc2014_bin_equal_to_the_width(self):
        for fixture, width in (("full_range", 7), ("low_values", 3)):
            for float_option in ([], ["--float"]):
                with self.subTest(fixture=fixture, float=bool(float_option)):
                    # The low-values scan has 3 rows: its bin is its height.
                    self.check_mrc2014(fixture, ["--bin", str(width), *float_option])

    def check_mrc2014(self, fixture, options):
        invert = "--invert" in options
        float_pixels = "--float" in options
        bin = int(options[options.index("--bin") + 1]) if "--bin" in options else 1
        angpix = float(options[options.index("--angpix") + 1]) if "--angpix" in options else None
        pixels, output = self.convert(fixture, ["--mrc2014", *options])
        values, sums, count = expected_pixels(pixels, invert, bin, float_pixels)

        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with mrcfile.open(output) as mrc:  # strict by default
                mode = 2 if float_pixels else 6 if values.max() > 32767 else 1
                self.assertEqual(int(mrc.header.mode), mode)
                self.assertEqual(mrc.data.shape, values.shape)
                if float_pixels:
                    self.assertEqual(mrc.data.dtype, np.float32)
                    np.testing.assert_array_equal(mrc.data, values)
                else:
                    np.testing.assert_array_equal(mrc.data.astype(np.int64), values)
                self.check_densities(mrc.header, values, sums, count, float_pixels)
                # Angstrom per output pixel; z repeats x.
                pixel_x = angpix if angpix else STEP_X * 10000.0 * bin
                pixel_y = angpix if angpix else STEP_Y * 10000.0 * bin
                self.assertAlmostEqual(float(mrc.voxel_size.x), pixel_x, places=3)
                self.assertAlmostEqual(float(mrc.voxel_size.y), pixel_y, places=3)
                self.assertAlmostEqual(float(mrc.voxel_size.z), pixel_x, places=3)
                self.assertEqual(float(mrc.header.cella.z), float(mrc.header.cella.x) / int(mrc.header.mx))

        report = io.StringIO()
        self.assertTrue(mrcfile.validate(output, print_file=report), report.getvalue())

        grid = gemmi.read_ccp4_map(output).grid
        read = np.array(grid, copy=False)[:, :, 0].T  # gemmi indexes (x, y, z)
        np.testing.assert_array_equal(read, values.astype(np.float32))

    def test_older_layout_binned_and_inverted(self):
        for fixture in FIXTURES:
            for options in (["--bin", "2"], ["--invert"], ["--bin", "2", "--invert"], ["--bin", "3"]):
                with self.subTest(fixture=fixture, options=" ".join(options)):
                    invert = "--invert" in options
                    bin = int(options[1]) if options[0] == "--bin" else 1
                    pixels, output = self.convert(fixture, options)
                    values, sums, count = expected_pixels(pixels, invert, bin)
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")  # no map id, no machine stamp
                        with mrcfile.open(output, permissive=True) as mrc:
                            self.assertEqual(int(mrc.header.mode), 1)
                            self.assertEqual(mrc.data.dtype, np.dtype(">i2"))
                            np.testing.assert_array_equal(mrc.data.view(">u2"), values)
                            self.assertEqual(float(mrc.header.dmin), float(values.min()))
                            self.assertEqual(float(mrc.header.dmax), float(values.max()))
                            np.testing.assert_allclose(float(mrc.header.dmean), values.mean(), rtol=2.0 ** -23)
                    with open(output, "rb") as f:
                        words = struct.unpack(">2i", f.read(104)[96:104])  # header words 25 and 26
                    self.assertEqual(words, (STEP_X * 1000 * bin, STEP_Y * 1000 * bin))


if __name__ == "__main__":
    DORVEX = os.path.abspath(sys.argv.pop(1))
    unittest.main()
