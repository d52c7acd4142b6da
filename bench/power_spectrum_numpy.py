#!/usr/bin/env python3
"""The power spectrum that `dorvex --spectrum` writes, computed with numpy from
the raw scan: read the image file, put the rows in order, cut the image into
tiles, numpy.fft.rfft2 each band of tiles, average the powers, and write the
same 8-bit greyscale PNG (described in the man page and in
src/products/power_spectrum.hpp). bench/power_spectrum_compare.sh times it beside dorvex;
the tests import it to check dorvex's spectrum against it.

Run as: power_spectrum_numpy.py SCAN OUT.png   (SCAN: the base name, SCAN.HDR and
SCAN.IMG; no --bin or --invert: the scan's own image)
"""
import struct
import sys
import zlib

import numpy as np

TILE_MAX, TILE_MIN = 512, 16
LOW_PERCENTILE, HIGH_PERCENTILE = 1, 99
CENTRE_FRACTION = 32  # the stretch leaves out the frequencies within T/32 of 0


def header_values(path):
    """The header's values the image's shape needs: integers from column 20,
    characters at column 28 (counted from 0)."""
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").split("\n")
    number = lambda k: int(lines[k][20:].split()[0])  # noqa: E731
    char = lambda k: lines[k][28]  # noqa: E731
    return {"lines": number(1), "pixels_per_line": number(2), "scan_axis": char(9), "scan_type": char(11),
            "record_length": number(15), "lines_done": number(19)}


def read_scan(base):
    """The scan's image in output order: ny rows of nx uint16 values."""
    h = header_values(base + ".HDR")
    nx = h["lines"] if h["scan_axis"] == "X" else h["pixels_per_line"]
    ny = h["lines_done"]
    record = h["record_length"]
    read_bytes = -(-2 * nx // record) * record
    stored = np.fromfile(base + ".IMG", dtype="<u2", count=ny * read_bytes // 2).reshape(ny, read_bytes // 2)
    image = stored[:, :nx]
    if h["scan_type"] == "R":
        image = image.copy()
        image[1::2] = image[1::2, ::-1]
    return image


def tile_side(image):
    shorter = min(image.shape)
    if shorter < TILE_MIN:
        return 0
    return min(TILE_MAX, 1 << (shorter.bit_length() - 1))


def average_power(image):
    """(T, tiles, P): P[y, x] the average power at frequency (x - T/2, y - T/2)
    cycles per tile over the whole T x T tiles, each less its mean."""
    t = tile_side(image)
    down, across = image.shape[0] // t, image.shape[1] // t
    sums = np.zeros((t, t // 2 + 1))
    for band in range(down):
        tiles = image[band * t:(band + 1) * t, :across * t].astype(np.float64)
        tiles = tiles.reshape(t, across, t).transpose(1, 0, 2)
        tiles -= tiles.mean(axis=(1, 2), keepdims=True)
        sums += (np.abs(np.fft.rfft2(tiles)) ** 2).sum(axis=0)
    half = sums / (down * across)
    # The frequencies u > T/2 mirror those of -u: P(u, v) = P(-u, -v).
    full = np.empty((t, t))
    full[:, :t // 2 + 1] = half
    u = np.arange(t // 2 + 1, t)
    v = np.arange(t)
    full[:, t // 2 + 1:] = half[(-v[:, None]) % t, t - u[None, :]]
    full[0, 0] = 0.0  # the mean removed
    return t, down * across, np.fft.fftshift(full)


def grey_levels(power):
    """The logarithmic stretch between the 1st and 99th percentile of the log
    powers outside the centre (lower values, index floor(p (n - 1) / 100))."""
    t = power.shape[0]
    with np.errstate(divide="ignore"):
        logs = np.where(power > 0, np.log(np.where(power > 0, power, 1.0)), -np.inf)
    y, x = np.mgrid[0:t, 0:t] - t // 2
    outside = np.sort(logs[(power > 0) & (x * x + y * y >= (t / CENTRE_FRACTION) ** 2)])
    grey = np.full((t, t), 128, dtype=np.uint8)
    if outside.size == 0:
        return grey
    low = outside[LOW_PERCENTILE * (outside.size - 1) // 100]
    high = outside[HIGH_PERCENTILE * (outside.size - 1) // 100]
    if not high > low:
        return grey
    scale = 255.0 / (high - low)
    with np.errstate(invalid="ignore"):
        levels = np.floor((logs - low) * scale + 0.5)
    return np.clip(levels, 0, 255).astype(np.uint8)


def write_png(path, grey):
    """An 8-bit greyscale PNG, every row unfiltered."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    height, width = grey.shape
    raw = b"".join(b"\x00" + grey[y].tobytes() for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: power_spectrum_numpy.py SCAN OUT.png")
    image = read_scan(argv[1])
    if tile_side(image) == 0:
        sys.exit("image too small for a spectrum")
    _, _, power = average_power(image)
    write_png(argv[2], grey_levels(power))


if __name__ == "__main__":
    main(sys.argv)
