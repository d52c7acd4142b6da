"""Reads an MRC file with the mrcfile library and prints what a client sees.

Usage: read_with_mrcfile.py FILE

Prints the header's nx ny nz mode, the data array's shape and byte order,
dmin and dmax, then each row of pixel values read as unsigned 16-bit
integers. Permissive mode: the header is the older layout, without a map
id or machine stamp.
"""
import sys
import warnings

import mrcfile
import numpy

warnings.simplefilter("ignore")
with mrcfile.open(sys.argv[1], mode="r", permissive=True) as mrc:
    header = mrc.header
    print(int(header.nx), int(header.ny), int(header.nz), int(header.mode))
    data = mrc.data
    print(" ".join(str(n) for n in data.shape), data.dtype.byteorder)
    print(int(header.dmin), int(header.dmax))
    # Mode 1 is signed; the scanner's pixels are unsigned 16-bit values.
    for row in data.astype(numpy.int32) & 0xFFFF:
        print(" ".join(str(int(value)) for value in row))
