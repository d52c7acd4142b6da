#!/usr/bin/env python3
"""The MRC2014 header's rms deviation of binned reals (--float --bin N),
against the exact value rounded once to single precision: random images,
box sides that are not powers of two, every figure computed in fractions.

    exact_statistics_test.py DORVEX_BINARY
"""
import os
import random
import struct
import sys
import tempfile
import unittest
from fractions import Fraction

import numpy as np

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from scan_files import run_dorvex, write_scan  # noqa: E402

BINARY = None


def rounded_once(square):
    """sqrt(square), a non-negative Fraction, rounded to the nearest single
    precision value (ties to even), decided exactly."""
    candidate = np.float32(np.sqrt(float(square)))
    best = candidate
    for neighbour in (np.nextafter(candidate, np.float32(0)), np.nextafter(candidate, np.float32(np.inf))):
        if neighbour < 0:
            continue
        low, high = sorted((best, neighbour))
        middle = (Fraction(float(low)) + Fraction(float(high))) / 2
        # The exact root lies above the midpoint exactly when its square does.
        if middle * middle < square or (middle * middle == square and int(high.view(np.uint32)) % 2 == 0):
            best = high
        else:
            best = low
    return best


def exact_rms(pixels, side):
    """The standard deviation of the box means, each sum / side^2 exactly."""
    ny, nx = pixels.shape
    boxes = pixels[:ny // side * side, :nx // side * side].astype(np.int64)
    sums = boxes.reshape(ny // side, side, nx // side, side).sum(axis=(1, 3)).ravel()
    means = [Fraction(int(s), side * side) for s in sums]
    mean = sum(means) / len(means)
    return sum((m - mean) ** 2 for m in means) / len(means)


class binned_reals(unittest.TestCase):
    def test_rms_is_the_exact_value_rounded_once(self):
        generator = random.Random(20261213)
        wrong = []
        with tempfile.TemporaryDirectory() as directory:
            for case in range(150):
                side = generator.choice((3, 5, 6, 7))
                nx = side * generator.randint(1, 6) + generator.randint(0, side - 1)
                ny = side * generator.randint(1, 6)
                top = generator.choice((3, 300, 65535))
                pixels = np.array([[generator.randint(0, top) for _ in range(nx)] for _ in range(ny)],
                                  dtype=np.uint16)
                write_scan(directory, pixels)
                result = run_dorvex(BINARY, ["--mrc2014", "--float", "--bin", str(side), "scan", "out.mrc"],
                                   directory)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(directory, "out.mrc"), "rb") as f:
                    header = f.read(1024)
                (rms,) = struct.unpack_from("<f", header, 4 * 54)
                expected = rounded_once(exact_rms(pixels, side))
                if np.float32(rms) != expected:
                    wrong.append("case %d (bin %d, %d x %d): %r, exactly %r" % (case, side, nx, ny, rms,
                                                                              float(expected)))
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
