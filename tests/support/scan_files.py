"""Scan pairs for the Python tests, written by the project's scan writer
(tools/scan_writer.py), and the run of the binary under test with the fixed
conversion time. Every Python test writes its scans with write_scan.
"""
import os
import random
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from scan_writer import header_line, pad_rows, scan_header, scan_image  # noqa: E402,F401


def random_rows(nx, ny, record_length, seed):
    """`ny` rows of `nx` random little-endian pixels (the same for the same
    seed), each filled up to whole records."""
    generator = random.Random(seed)
    return pad_rows((generator.randbytes(2 * nx) for _ in range(ny)), record_length)


def write_scan(directory, pixels=None, step=(25, 30), record_length=64, scan_type="R",
               scanned_at="13-DEC-2026 09:15", *, name="scan", shape=None, seed=None, image=None, lines=None,
               lines_done=None, scan_axis="Y", suffixes=(".HDR", ".IMG"), scanned_by="reader test"):
    """NAME.HDR and NAME.IMG (or the given suffixes) in `directory`, made
    if need be; NAME may hold directories. The image is `pixels` (ny x nx,
    output order), or of `shape` (ny, nx): random rows of `seed`, or the
    bytes `image` as they are. `step` is one step or (x, y); the header says
    `lines` lines (ny unless given), `lines_done` of them done (all unless
    given). Returns the image file's bytes."""
    ny, nx = pixels.shape if pixels is not None else shape
    step_x, step_y = step if isinstance(step, (tuple, list)) else (step, step)
    path = os.path.join(directory, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + suffixes[0], "wb") as f:
        f.write(scan_header(nx, ny if lines is None else lines, step_x, step_y, record_length, scan_type, scanned_at,
                            scan_axis=scan_axis, lines_done=lines_done, scanned_by=scanned_by))
    if image is None:
        image = (scan_image(pixels, record_length, scan_type) if pixels is not None
                 else random_rows(nx, ny, record_length, seed))
    with open(path + suffixes[1], "wb") as f:
        f.write(image)
    return image


def run_dorvex(binary, arguments, directory):
    """The binary run in `directory` with the conversion time fixed at the
    epoch (SOURCE_DATE_EPOCH=0); standard output and error captured."""
    return subprocess.run([binary, *arguments], cwd=directory, capture_output=True,
                          stdin=subprocess.DEVNULL, env={**os.environ, "SOURCE_DATE_EPOCH": "0"})
