"""The bundled sample and the fuzz seeds are what their generators write
with the project's scan writer (tools/scan_writer.py) today: a change to the
writer that would change them, or a hand edit of a generated file, fails
here. The committed corpus may hold more files than the generator writes
(inputs found while fuzzing); each file the generator writes must be there,
byte for byte.
"""
import filecmp
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# generator, the folder it writes into by default
GENERATORS = [
    ("sample/make_sample.py", "sample"),
    ("fuzz/make_seeds.py", "fuzz/corpus"),
]


class generated_files(unittest.TestCase):
    def test_generators_write_the_committed_bytes(self):
        for generator, committed in GENERATORS:
            with self.subTest(generator), tempfile.TemporaryDirectory() as out:
                subprocess.run([sys.executable, "-B", os.path.join(ROOT, generator), out], check=True)
                written = [os.path.relpath(os.path.join(folder, name), out)
                           for folder, _, names in os.walk(out) for name in names]
                self.assertTrue(written)
                for name in written:
                    self.assertTrue(filecmp.cmp(os.path.join(out, name), os.path.join(ROOT, committed, name),
                                                shallow=False), os.path.join(committed, name))


if __name__ == "__main__":
    unittest.main()
