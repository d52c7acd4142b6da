#!/usr/bin/env python3
"""Writes the seed corpus of the four fuzz targets: fuzz/corpus/scan_header/
(scan header files), fuzz/corpus/conversion/ (a header, "#IMG#", then the
image), fuzz/corpus/command_line/ (argument words, each ended by a zero
byte) and fuzz/corpus/record/ (a record's text, and lists of scans). Seeds found while fuzzing are added next to these by hand, named
after what they show.
"""
import json
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(here.parent / "tools"))
from scan_writer import header_text, pack_row, pad_rows  # noqa: E402

SEPARATOR = b"#IMG#"


def header(lines=4, pixels=3, step_x="10", step_y="20", axis="Y", scan_type="E", record="512",
           scanned_at="13-DEC-2026 09:15", lines_done=None, scanned_by="A. Tester", end="\n"):
    """The header's own values, as written (no swap for scan axis X)."""
    return header_text(lines, pixels, step_x=step_x, step_y=step_y, scan_axis=axis, scan_type=scan_type,
                       record_length=record, scanned_by=scanned_by, scanned_at=scanned_at, lines_done=lines_done,
                       direction_y="-", line_end=end)


def image(nx, ny, record, seed=1, cut=None):
    """ny rows of nx pseudo-random pixels (a linear congruential sequence, so
    the seeds never change), each padded with 0xEE to whole records."""
    state = seed

    def row():
        nonlocal state
        values = []
        for _ in range(nx):
            state = (state * 1103515245 + 12345) & 0xFFFFFFFF
            values.append(state >> 16)
        return pack_row(values)

    out = pad_rows((row() for _ in range(ny)), record)
    return out if cut is None else out[:cut]


scan_headers = {
    "valid_axis_y_type_e": header(),
    "valid_axis_x_type_r": header(axis="X", scan_type="R"),
    "hex_octal_counts": header(lines="0x10", pixels="010"),
    "crlf_line_ends": header(end="\r\n"),
    "long_scanned_by_shifts_lines": header(scanned_by="x" * 100),
    "sixteen_lines": b"".join(header().splitlines(keepends=True)[:16]),
    "short_lines": b"KELVARINE\n1\n2\n\n\n+\n-\n3\n4\nX\n\nR\n\n\n\n5\n",
    "check1_zero_lines": header(lines=0),
    "check2_zero_step": header(step_x="0"),
    "check3_lower_case_axis": header(axis="x"),
    "check4_bad_type": header(scan_type="Q"),
    "check5_zero_record": header(record="0"),
    "saturating_numbers": header(lines="99999999999", pixels="-99999999999"),
    "zero_byte_in_line": header().replace(b"scanned by", b"scanned\0by"),
}

conversions = {
    "raster_axis_x_filler": header(lines=5, pixels=4, axis="X", scan_type="R", record="4")
    + SEPARATOR + image(5, 4, 4),
    "edge_axis_y_no_filler": header(lines=3, pixels=6, scan_type="E", record="1") + SEPARATOR + image(6, 3, 1),
    "flip_record_7": header(lines=4, pixels=5, scan_type="F", record="7") + SEPARATOR + image(5, 4, 7),
    "record_512": header(lines=2, pixels=9, scan_type="R", record="512") + SEPARATOR + image(9, 2, 512),
    "incomplete_fewer_lines": header(lines=6, pixels=3, scan_type="R", record="2", lines_done=2)
    + SEPARATOR + image(3, 6, 2),
    "incomplete_more_lines": header(lines=2, pixels=3, scan_type="R", record="2", lines_done=5)
    + SEPARATOR + image(3, 5, 2),
    "no_rows": header(lines=2, pixels=3, lines_done=0) + SEPARATOR,
    "negative_rows": header(lines=2, pixels=3, lines_done=-3) + SEPARATOR,
    "ends_inside_row": header(lines=3, pixels=4, record="2") + SEPARATOR + image(4, 3, 2, cut=13),
    "ends_inside_filler": header(lines=2, pixels=3, record="8") + SEPARATOR + image(3, 2, 8, cut=13),
    "negative_row_length": header(lines=-3, pixels=2, axis="X", record="2") + SEPARATOR + image(2, 2, 2),
    "negative_record_length": header(lines=2, pixels=3, record="-4") + SEPARATOR + image(3, 2, 4),
    "row_out_of_range": header(lines=2, pixels=1073741824, record="512") + SEPARATOR,
    "no_image_separator": header(lines=2, pixels=3, record="2"),
}



def words(*line):
    """A command line's words after the program name, each ended by a zero byte."""
    return b"".join(word.encode() + b"\0" for word in line)


command_lines = {
    "plain": words("scan", "scan.mrc"),
    "magnification": words("scan", "scan.mrc", "50000"),
    "every_conversion_option": words("--mrc2014", "--float", "--bin", "3", "--invert", "--angpix", "2.74",
                                     "--preview", "scan.png", "--record", "scan.json", "--spectrum", "scan_ps.png",
                                     "scan", "scan.mrc"),
    "options_ended": words("--invert", "--", "--scan", "-h"),
    "batch": words("--outdir", "out", "--skip-existing", "--magnification", "2", "a", "b.HDR"),
    "batch_every_option": words("--outdir", "out", "--mrc2014", "--voltage", "300", "--cs", "2.7",
                                "--amp-contrast", "0.07", "--files-from", "-", "--null", "--preview", "png",
                                "--spectrum", "ps", "--bin", "2"),
    "help": words("scan", "-h"),
    "version": words("--version"),
    "unknown_option": words("--frobnicate", "scan", "scan.mrc"),
    "missing_value": words("scan", "scan.mrc", "--angpix"),
    "out_of_range": words("--mrc2014", "--angpix", "1e39", "--bin", "257", "scan", "scan.mrc"),
    "needs_another": words("--float", "scan", "scan.mrc"),
    "magnification_twice": words("--magnification", "2", "scan", "scan.mrc", "3"),
}


# A record as a batch writes it, with a CTF estimate; and what a directory may
# hold at a record's name instead.
record = {
    "dorvex": "1.0.0",
    "converted_at": "2026-12-13T09:15:00Z",
    "scan": {"header": "scans/a.HDR", "image": "scans/a.IMG", "image_bytes": 640, "image_mtime": 1797245283942324588,
             "lines": 10, "pixels_per_line": 12, "lines_done": 10, "step_x_um": 25, "step_y_um": 30,
             "scan_axis": "Y", "scan_type": "R", "record_length": 64, "scanned_by": "test",
             "scanned_at": "13-DEC-2026 09:15"},
    "options": {"layout": "mrc2014", "float": False, "bin": 1, "invert": False, "angpix": 2.0, "magnification": 1},
    "output": {"file": "a.mrc", "nx": 12, "ny": 10, "mode": 1, "pixel_size_angstrom": 2.0, "bytes": 1264},
    "stats": {"min": 0.0, "max": 119.0, "mean": 59.5, "rms": 34.63981246948242},
    "quality": {"at_zero": 1, "at_full": 0, "rms": 34.63981246948242, "flags": ["saturated", "blank"]},
    "spectrum": {"tile": 256, "tiles": 4, "image": "ps/a_ps.png"},
    "preview": "png/a.png",
    "ctf": {"defocus_u_angstrom": 15000.5, "defocus_v_angstrom": 14000.25, "defocus_angle_degrees": 30.0,
            "astigmatism_angstrom": 1000.25, "figure_of_merit": 0.5, "max_resolution_angstrom": 6.5,
            "voltage_kv": 300.0, "cs_mm": 2.7, "amp_contrast": 0.1, "image": "ps/a_ctf.png",
            "curves": {"frequency_per_angstrom": [0.01, 0.02], "spectrum": [1.0, 0.5], "fit": [0.9, 0.4],
                       "correlation": [0.8, 0.7]}},
}


def nested(depth):
    """`depth` arrays within one another, in a record's options.bin."""
    return json.dumps({"options": {"bin": [[]]}}).replace("[[]]", "[" * depth + "]" * depth).encode()


records = {
    "record_with_ctf": json.dumps(record, indent=2).encode() + b"\n",
    "nested_to_the_limit": nested(30),
    "nested_past_the_limit": nested(31),
    "latin1_name": json.dumps({"output": {"file": "Probe_\xb5m.mrc"}}).encode().replace(b"\\u00b5", b"\xb5"),
    # A Latin-1 name as a batch records it: the text and the exact bytes.
    "latin1_name_exact": json.dumps({**record, "output": {**record["output"], "file": "Probe_\ufffdm.mrc",
                                                          "file_exact": "Probe_%B5m.mrc"},
                                     "preview": "png/Probe_\ufffdm.png", "preview_exact": "png/Probe_%B5m.png"},
                                    indent=2, ensure_ascii=False).encode() + b"\n",
    "not_an_object": b"[1, 2]\n",
    "list_one_a_line": b"scans/a\r\nscans/b.HDR\n\nscans/c d\n",
    "list_null_separated": b"scans/a\0scans/b\nc\0\0",
}


# Into fuzz/corpus/, or the folder given (the tests compare the two).
corpus = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here / "corpus"


def write(directory, seeds):
    target = corpus / directory
    target.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (target / name).write_bytes(data)


write("scan_header", scan_headers)
write("conversion", conversions)
write("command_line", command_lines)
write("record", records)
