"""Both outputs of dorvex read back by real MRC readers: Debian's mrcfile and
gemmi. An --mrc2014 file must open in mrcfile's strict mode without a
warning, pass mrcfile.validate and give the exact pixel values in both
readers; the default file opens in mrcfile's permissive mode and gives the
same values once read as unsigned.

Run as: python3 mrc_readers_test.py DORVEX_BINARY
"""
import io
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import warnings

import gemmi
import mrcfile
import numpy as np

DORVEX = None


def header_line(label, column, value):
    return label.ljust(column)[:column] + value + "\n"


def scan_header(nx, ny, step_x, step_y, record_length):
    """The 20-line scan header: integers at column 20, characters at 28,
    texts at 19; scan axis Y, so rows of nx pixels, ny rows; type R."""
    lines = ["KELVARINE SCAN\n",
             header_line("lines", 20, str(ny)),
             header_line("pixels/line", 20, str(nx)),
             "optical density\n", "aperture\n",
             header_line("direction X", 28, "+"),
             header_line("direction Y", 28, "+"),
             header_line("step X", 20, str(step_x)),
             header_line("step Y", 20, str(step_y)),
             header_line("scan axis", 28, "Y"),
             "filter\n",
             header_line("scan type", 28, "R"),
             "gain\n", "offset\n",
             header_line("scanned by", 19, "reader test"),
             header_line("record length", 20, str(record_length)),
             header_line("scanned at", 19, "13-DEC-2026 09:15"),
             "film\n", "comment\n",
             header_line("lines done", 20, str(ny))]
    return "".join(lines).encode("ascii")


def scan_image(pixels, record_length):
    """Rows little-endian, odd rows reversed (raster scan), each row padded
    to whole records."""
    out = bytearray()
    for y, row in enumerate(pixels):
        stored = row[::-1] if y % 2 else row
        data = struct.pack("<%dH" % len(stored), *(int(v) for v in stored))
        padding = -len(data) % record_length
        out += data + b"\xee" * padding
    return bytes(out)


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
        ny, nx = pixels.shape
        record_length = 100
        with open(os.path.join(directory.name, "scan.HDR"), "wb") as f:
            f.write(scan_header(nx, ny, step[0], step[1], record_length))
        with open(os.path.join(directory.name, "scan.IMG"), "wb") as f:
            f.write(scan_image(pixels, record_length))
        output = os.path.join(directory.name, "out.mrc")
        arguments = [DORVEX, *options, "scan", output]
        if magnification is not None:
            arguments.append(str(magnification))
        result = subprocess.run(arguments, cwd=directory.name, capture_output=True,
                                stdin=subprocess.DEVNULL, env={**os.environ, "SOURCE_DATE_EPOCH": "0"})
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
