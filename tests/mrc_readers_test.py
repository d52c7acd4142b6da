"""Both outputs of dorvex read back by real MRC readers: Debian's mrcfile and
gemmi. An --mrc2014 file must open in mrcfile's strict mode without a
warning, pass mrcfile.validate and give the exact pixel values in both
readers; the default file opens in mrcfile's permissive mode and gives the
same values once read as unsigned.

Run as: python3 mrc_readers_test.py DORVEX_BINARY
"""
import io
import os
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


def pixels_up_to(top, nx=37, ny=23):
    """nx x ny distinct-looking values from 0 to top, both ends present."""
    values = (np.arange(nx * ny, dtype=np.uint64) * 40503 + 17) % (top + 1)
    image = values.astype(np.uint16).reshape(ny, nx)
    image[0, 0] = 0
    image[ny - 1, nx - 1] = top
    return image


class readers(unittest.TestCase):
    def convert(self, pixels, *options, magnification=None, step=(25, 30)):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        # A raster scan, rows padded to records of 100 bytes.
        write_scan(directory.name, pixels, step, record_length=100)
        output = os.path.join(directory.name, "out.mrc")
        arguments = [*options, "scan", output]
        if magnification is not None:
            arguments.append(str(magnification))
        result = run_dorvex(DORVEX, arguments, directory.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        return output

    def test_mrc2014_is_strictly_valid_with_exact_pixels(self):
        for top, mode in ((32767, 1), (65535, 6)):
            with self.subTest(top=top, mode=mode):
                pixels = pixels_up_to(top)
                output = self.convert(pixels, "--mrc2014", magnification=2)

                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with mrcfile.open(output) as mrc:  # strict by default
                        self.assertEqual(int(mrc.header.mode), mode)
                        self.assertEqual(mrc.data.dtype, np.int16 if mode == 1 else np.uint16)
                        np.testing.assert_array_equal(mrc.data.astype(np.int64), pixels.astype(np.int64))
                        # 25 and 30 micron steps at magnification 2.
                        self.assertEqual(mrc.voxel_size.x, 125000.0)
                        self.assertEqual(mrc.voxel_size.y, 150000.0)
                        # A single image: its Z size repeats the X pixel size.
                        self.assertEqual(mrc.voxel_size.z, 125000.0)
                        self.assertEqual(float(mrc.header.dmin), 0.0)
                        self.assertEqual(float(mrc.header.dmax), float(top))
                        self.assertEqual(float(mrc.header.dmean), np.float32(pixels.mean(dtype=np.float64)))
                        self.assertEqual(float(mrc.header.rms), np.float32(pixels.std(dtype=np.float64)))
                        self.assertEqual(mrc.header.label[0].decode(),
                                         "Scanned: 13-DEC-2026 09:15  -- Converted: Thu Jan  1 00:00:00 1970")

                report = io.StringIO()
                self.assertTrue(mrcfile.validate(output, print_file=report), report.getvalue())

                grid = gemmi.read_ccp4_map(output).grid
                # gemmi indexes the grid as (x, y, z).
                values = np.array(grid, copy=False)[:, :, 0].T
                np.testing.assert_array_equal(values, pixels.astype(np.float32))
                self.assertAlmostEqual(grid.spacing[0], 125000.0, places=3)
                self.assertAlmostEqual(grid.spacing[1], 150000.0, places=3)

    def test_default_output_reads_permissively_as_unsigned(self):
        pixels = pixels_up_to(65535)
        output = self.convert(pixels)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # no map id, no machine stamp
            with mrcfile.open(output, permissive=True) as mrc:
                self.assertEqual(int(mrc.header.mode), 1)
                self.assertEqual(mrc.data.dtype, np.dtype(">i2"))
                np.testing.assert_array_equal(mrc.data.astype(np.uint16), pixels)
                np.testing.assert_array_equal(mrc.data.view(">u2"), pixels)
                self.assertEqual(float(mrc.header.dmax), 65535.0)


if __name__ == "__main__":
    DORVEX = os.path.abspath(sys.argv.pop(1))
    unittest.main()
