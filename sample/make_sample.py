#!/usr/bin/env python3
"""Writes the bundled sample scan pair: sample/smiley.HDR and sample/smiley.IMG
(or smiley.HDR and smiley.IMG in the folder given as the argument).

A 256 x 192 raster (type R) scan of a smiling face on a soft gradient, with
densities from 2000 to 60000. As a raster scanner stores them, every odd row
is reversed; record length 500 pads each 512-byte row with 488 zero bytes.
A conversion that got the orientation or byte order wrong shows a torn face.
"""
import math
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(here.parent / "tools"))
from scan_writer import scan_header, scan_image  # noqa: E402

NX, NY, RECORD = 256, 192, 500


def density(x, y):
    cx, cy = NX / 2, NY / 2
    r = math.hypot(x - cx, y - cy)
    value = 8000 + int(6000 * x / NX)  # background gradient
    if r < 80:
        value = 40000  # face
        if r > 74:
            value = 60000  # outline
        for ex in (cx - 28, cx + 28):  # eyes
            if math.hypot(x - ex, y - (cy - 22)) < 10:
                value = 2000
        mouth = math.hypot(x - cx, y - (cy - 5))
        if 40 < mouth < 48 and y > cy + 10:  # smile
            value = 2000
    return value


header = scan_header(NX, NY, step_x=25, step_y=25, record_length=RECORD, scan_type="R",
                     scanned_by="sample generator")
pixels = [[density(x, y) for x in range(NX)] for y in range(NY)]

# Into sample/, or the folder given (the tests compare the two).
out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here
(out / "smiley.HDR").write_bytes(header)
(out / "smiley.IMG").write_bytes(scan_image(pixels, RECORD, "R", filler=0))
