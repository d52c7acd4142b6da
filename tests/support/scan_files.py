"""Scan pairs for the Python tests, written by the project's scan writer
(tools/scan_writer.py), and the run of the binary under test with the fixed
conversion time.
"""
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from scan_writer import header_line, pad_rows, scan_header, scan_image  # noqa: E402,F401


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
    epoch (SOURCE_DATE_EPOCH=0);
standard output and error captured."""
    return subprocess.run([binary, *arguments], cwd=directory, capture_output=True,
                          stdin=subprocess.DEVNULL, env={**os.environ, "SOURCE_DATE_EPOCH": "0"})
