#!/usr/bin/env python3
"""Writes the bundled sample scan pair: sample/smiley.HDR and sample/smiley.IMG.

A 256 x 192 raster (type R) scan of a smiling face on a soft gradient, with
densities from 2000 to 60000. As a raster scanner stores them, every odd row
is reversed; record length 500 pads each 512-byte row with 488 filler bytes.
A conversion that got the orientation or byte order wrong shows a torn face.
"""
import math
import pathlib
import struct

NX, NY, RECORD = 256, 192, 500
here = pathlib.Path(__file__).resolve().parent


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


def line(label, column, value=""):
    return label.ljust(column)[:column] + value + "\n"


header = "".join([
    "KELVARINE SCAN\n",
    line("lines", 20, str(NY)),
    line("pixels/line", 20, str(NX)),
    "optical density\n",
    "aperture\n",
    line("direction X", 28, "+"),
    line("direction Y", 28, "+"),
    line("step X", 20, "25"),
    line("step Y", 20, "25"),
    line("scan axis", 28, "Y"),
    "filter\n",
    line("scan type", 28, "R"),
    "gain\n",
    "offset\n",
    line("scanned by", 19, "sample generator"),
    line("record length", 20, str(RECORD)),
    line("scanned at", 19, "13-DEC-2026 09:15"),
    "film\n",
    "comment\n",
    line("lines done", 20, str(NY)),
])

rows = bytearray()
for y in range(NY):
    xs = range(NX) if y % 2 == 0 else reversed(range(NX))
    row = b"".join(struct.pack("<H", density(x, y)) for x in xs)
    records = -(-len(row) // RECORD)
    rows += row + b"\0" * (records * RECORD - len(row))

(here / "smiley.HDR").write_text(header)
(here / "smiley.IMG").write_bytes(bytes(rows))
