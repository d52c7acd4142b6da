"""Scan pairs for the Python tests, built from the file formats' rules: a
20-line header with every value at its column, and an image of
little-endian rows padded to whole records. Also the run of the binary
under test with the fixed conversion time.
"""
import os
import struct
import subprocess


def header_line(label, column, value):
    """`label` padded (or cut) to `column` characters, then `value`."""
    return label.ljust(column)[:column] + value + "\n"


def scan_header(nx, ny, step_x=25, step_y=30, record_length=512, scan_type="R",
                scanned_at="13-DEC-2026 09:15", scan_axis="Y", lines_done=None, scanned_by="test"):
    """The 20-line scan header: integers at column 20, characters at 28,
    texts at 19. With scan axis Y a row holds `nx` pixels and there are `ny`
    rows; with X the header's two counts swap. All rows done unless
    `lines_done` says otherwise."""
    return "".join([
        "KELVARINE SCAN\n",
        header_line("lines", 20, str(ny if scan_axis == "Y" else nx)),
        header_line("pixels/line", 20, str(nx if scan_axis == "Y" else ny)),
        "optical density\n", "aperture\n",
        header_line("direction X", 28, "+"),
        header_line("direction Y", 28, "+"),
        header_line("step X", 20, str(step_x)),
        header_line("step Y", 20, str(step_y)),
        header_line("scan axis", 28, scan_axis),
        "filter\n",
        header_line("scan type", 28, scan_type),
        "gain\n", "offset\n",
        header_line("scanned by", 19, scanned_by),
        header_line("record length", 20, str(record_length)),
        header_line("scanned at", 19, scanned_at),
        "film\n", "comment\n",
        header_line("lines done", 20, str(ny if lines_done is None else lines_done))]).encode("ascii")


def scan_image(pixels, record_length, scan_type="R"):
    """Rows little-endian, each padded to whole records; a raster (R) scan
    stores its odd rows reversed."""
    out = bytearray()
    for y, row in enumerate(pixels):
        stored = row[::-1] if scan_type == "R" and y % 2 else row
        data = struct.pack("<%dH" % len(stored), *(int(v) for v in stored))
        out += data + b"\xee" * (-len(data) % record_length)
    return bytes(out)


def write_scan(directory, pixels, step=(25, 30), record_length=64, scan_type="R",
               scanned_at="13-DEC-2026 09:15"):
    """scan.HDR and scan.IMG in `directory` for `pixels` (ny x nx, output
    order)."""
    ny, nx = pixels.shape
    with open(os.path.join(directory, "scan.HDR"), "wb") as f:
        f.write(scan_header(nx, ny, step[0], step[1], record_length, scan_type, scanned_at,
                            scanned_by="reader test"))
    with open(os.path.join(directory, "scan.IMG"), "wb") as f:
        f.write(scan_image(pixels, record_length, scan_type))


def run_dorvex(binary, arguments, directory):
    """The binary run in `directory` with the conversion time fixed at the
    epoch (SOURCE_DATE_EPOCH=0); standard output and error captured."""
    return subprocess.run([binary, *arguments], cwd=directory, capture_output=True,
                          stdin=subprocess.DEVNULL, env={**os.environ, "SOURCE_DATE_EPOCH": "0"})
