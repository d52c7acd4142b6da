#!/usr/bin/env python3
"""Scan pairs as the scanner leaves them, for everything that needs one made
up: the Python tests, the bundled sample, the fuzz seeds, the Slurm test and
the benchmark scripts.

NAME.HDR is 20 text lines; a value stands at a fixed column after its label:
integers at column 20, single characters at 28, texts at 19. NAME.IMG is the
rows one after another, each pixel an unsigned 16-bit integer, least
significant byte first, each row filled up to whole records of the record
length. A raster (type R) scan stores its odd rows reversed.

Run as a program, it writes a scan of random pixels (filler included) for
the benchmarks:

    python3 tools/scan_writer.py [--header-only] NAME NX NY RECORD_LENGTH SCAN_TYPE

writes NAME.HDR (scan axis Y: NX pixels a row, NY rows) and NAME.IMG.
"""
import os
import struct
import sys

INTEGER_COLUMN = 20
CHARACTER_COLUMN = 28
TEXT_COLUMN = 19


def header_line(label, column, value=""):
    """`label` padded (or cut) to `column` characters, then `value`."""
    return label.ljust(column)[:column] + str(value) + "\n"


def header_text(lines, pixels_per_line, *, step_x=25, step_y=30, scan_axis="Y", scan_type="R",
                record_length=512, scanned_by="test", scanned_at="13-DEC-2026 09:15", lines_done=None,
                direction_x="+", direction_y="+", line_end="\n"):
    """The 20 header lines with the header's own values, each written as
    given (a string such as "0x10" stays as it is), in Latin-1. `lines_done`
    is `lines` unless given; `line_end` ends every line."""
    text = "".join([
        "KELVARINE SCAN\n",
        header_line("lines", INTEGER_COLUMN, lines),
        header_line("pixels/line", INTEGER_COLUMN, pixels_per_line),
        "optical density\n",
        "aperture\n",
        header_line("direction X", CHARACTER_COLUMN, direction_x),
        header_line("direction Y", CHARACTER_COLUMN, direction_y),
        header_line("step X", INTEGER_COLUMN, step_x),
        header_line("step Y", INTEGER_COLUMN, step_y),
        header_line("scan axis", CHARACTER_COLUMN, scan_axis),
        "filter\n",
        header_line("scan type", CHARACTER_COLUMN, scan_type),
        "gain\n",
        "offset\n",
        header_line("scanned by", TEXT_COLUMN, scanned_by),
        header_line("record length", INTEGER_COLUMN, record_length),
        header_line("scanned at", TEXT_COLUMN, scanned_at),
        "film\n",
        "comment\n",
        header_line("lines done", INTEGER_COLUMN, lines if lines_done is None else lines_done),
    ])
    return text.replace("\n", line_end).encode("latin-1")


def scan_header(nx, ny, step_x=25, step_y=30, record_length=512, scan_type="R",
                scanned_at="13-DEC-2026 09:15", scan_axis="Y", lines_done=None, scanned_by="test", **fields):
    """The header of an image of `ny` rows of `nx` pixels. With scan axis Y a
    row holds the pixels of a line; with X the header's two counts swap.
    All rows done unless `lines_done` says otherwise; `fields` as
    header_text's."""
    lines, pixels_per_line = (ny, nx) if scan_axis == "Y" else (nx, ny)
    return header_text(lines, pixels_per_line, step_x=step_x, step_y=step_y, scan_axis=scan_axis,
                       scan_type=scan_type, record_length=record_length, scanned_by=scanned_by,
                       scanned_at=scanned_at, lines_done=lines_done, **fields)


def pad_rows(rows, record_length, filler=0xEE):
    """The rows' bytes one after another, each filled up with `filler` bytes
    to whole records."""
    out = bytearray()
    for row in rows:
        out += row + bytes([filler]) * (-len(row) % record_length)
    return bytes(out)


def pack_row(values):
    """Pixel values as little-endian unsigned 16-bit integers."""
    return struct.pack("<%dH" % len(values), *(int(v) for v in values))


def scan_image(pixels, record_length, scan_type="R", filler=0xEE):
    """The image file of `pixels` (rows in output order, row 0 first): a
    raster (R) scan stores its odd rows reversed."""
    return pad_rows((pack_row(row[::-1] if scan_type == "R" and y % 2 else row) for y, row in enumerate(pixels)),
                    record_length, filler)


def write_random_scan(name, nx, ny, record_length, scan_type, header_only=False):
    """NAME.HDR and NAME.IMG of random bytes, filler included, for the
    benchmarks: scan axis Y, steps of 25 microns."""
    with open(name + ".HDR", "wb") as f:
        f.write(scan_header(nx, ny, step_x=25, step_y=25, record_length=record_length, scan_type=scan_type,
                            scanned_by="benchmark"))
    if header_only:
        return
    row_bytes = -(-2 * nx // record_length) * record_length
    left = row_bytes * ny
    with open(name + ".IMG", "wb") as f:
        while left > 0:
            chunk = min(left, 1 << 24)
            f.write(os.urandom(chunk))
            left -= chunk


def main(arguments):
    header_only = arguments[:1] == ["--header-only"]
    if header_only:
        arguments = arguments[1:]
    if len(arguments) != 5:
        print("usage: scan_writer.py [--header-only] NAME NX NY RECORD_LENGTH SCAN_TYPE", file=sys.stderr)
        return 2
    name, nx, ny, record_length, scan_type = arguments
    write_random_scan(name, int(nx), int(ny), int(record_length), scan_type, header_only)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
