"""The CTF estimate against RELION 3.1, end to end.

- RELION's own CTF comes back: relion_project --ctf modulates noise by
  RELION's CTF for particles of known rlnDefocusU/V/Angle; the images, tiled
  into a scan, converted with --ctf, give back RELION's U, V and angle.
- micrographs_ctf.star is read by RELION's own programs as it stands: every
  estimate as the record holds it, the optics as in micrographs.star, one
  file per optics group beside it when there are several.
- Into processing: relion_preprocess extracts particles from
  micrographs_ctf.star (each particle carrying its micrograph's CTF; none
  from a film without a fit, which it does not list), and one iteration of
  relion_refine --ctf classifies them in 2D.

Run as: python3 ctf_relion_test.py DORVEX_BINARY [TestClass ...]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import mrcfile
import numpy

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from scan_files import run_dorvex, write_scan  # noqa: E402

DORVEX = None
# The particles' side: that of the spectrum's tiles, so that each tile of a
# scan made of them is one particle image.
SIDE = 512


def relion(arguments, cwd):
    completed = subprocess.run(arguments, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
    if completed.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (arguments[0], completed.stdout.decode(errors="replace"),
                                                   completed.stderr.decode(errors="replace")))
    return completed.stdout.decode()


def star_table(star, cwd, table, *labels):
    """The rows of `table`, as relion_star_printtable prints those columns."""
    text = relion(["relion_star_printtable", star, table, *labels], cwd)
    return [line.split() for line in text.splitlines()]


PARTICLES_STAR = """
# version 30001

data_optics

loop_
_rlnOpticsGroup #1
_rlnOpticsGroupName #2
_rlnImagePixelSize #3
_rlnImageSize #4
_rlnImageDimensionality #5
_rlnVoltage #6
_rlnSphericalAberration #7
_rlnAmplitudeContrast #8
1 opticsGroup1 {angpix} {side} 2 {kv} {cs} {q0}

# version 30001

data_particles

loop_
_rlnAnglePsi #1
_rlnOriginXAngst #2
_rlnOriginYAngst #3
_rlnDefocusU #4
_rlnDefocusV #5
_rlnDefocusAngle #6
_rlnOpticsGroup #7
"""


def relion_ctf_images(cwd, count, defocus_u, defocus_v, angle, angpix, kv, cs, q0, seed):
    """`count` images of SIDE x SIDE: a white-noise image turned by random
    angles, each multiplied by RELION's CTF for (U, V, angle) by
    relion_project --ctf."""
    generator = numpy.random.default_rng(seed)
    noise = os.path.join(cwd, "noise.mrc")
    with mrcfile.new(noise, overwrite=True) as f:
        f.set_data(generator.normal(0, 1, (SIDE, SIDE)).astype(numpy.float32))
        f.voxel_size = angpix
    with open(os.path.join(cwd, "angles.star"), "w") as f:
        f.write(PARTICLES_STAR.format(angpix=angpix, side=SIDE, kv=kv, cs=cs, q0=q0))
        for _ in range(count):
            f.write("%.3f 0 0 %.1f %.1f %.2f 1\n" % (generator.uniform(0, 360), defocus_u, defocus_v, angle))
    relion(["relion_project", "--i", "noise.mrc", "--o", "projected", "--ctf", "--ang", "angles.star"], cwd)
    with mrcfile.open(os.path.join(cwd, "projected.mrcs")) as f:
        return numpy.array(f.data, dtype=numpy.float64)


def write_tiled_scan(directory, name, images, columns, step):
    """directory/NAME.HDR and .IMG: the images side by side, `columns` a row
    (MRC column x is the images' x, MRC row y their y, in file order), scaled
    into 16 bits."""
    rows = [numpy.hstack(images[i:i + columns]) for i in range(0, len(images), columns)]
    pixels = numpy.vstack(rows)
    scaled = 32768 + pixels * (5000 / pixels.std())
    pixels = numpy.rint(scaled).clip(1, 65534).astype(numpy.uint16)
    write_scan(directory, pixels, step, 512, name=name, scanned_by="ctf test")


def angle_apart(a, b):
    """Degrees between two axes (an axis at a is the one at a + 180)."""
    d = abs(a - b) % 180
    return min(d, 180 - d)


class relion_case(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dorvex-ctf-relion.")
        self.addCleanup(shutil.rmtree, self.root, True)
        for directory in ("scans", "out", "relion"):
            os.mkdir(os.path.join(self.root, directory))

    def dorvex(self, arguments):
        got = run_dorvex(DORVEX, arguments, self.root)
        self.assertEqual(got.returncode, 0, got.stderr.decode(errors="replace"))
        return got

    def record(self, name):
        with open(os.path.join(self.root, "out", name + ".json"), encoding="utf-8") as f:
            return json.load(f)

    def micrograph(self, name, defocus_u, defocus_v, angle, angpix, kv=300, cs=2.7, q0=0.1, count=4, seed=1):
        """scans/NAME, made of relion_project's images; its scanner step
        gives `angpix` at magnification 100000."""
        work = os.path.join(self.root, "relion", name)
        os.mkdir(work)
        images = relion_ctf_images(work, count, defocus_u, defocus_v, angle, angpix, kv, cs, q0, seed)
        write_tiled_scan(os.path.join(self.root, "scans"), name, list(images), 2, angpix * 10)


# --- RELION's own CTF comes back ------------------------------------------------

class relion_ctf_comes_back(relion_case):
    # U, V (Å), angle (degrees), pixel size (Å), kV, Cs (mm). 30 and 150
    # degrees are each other's mirror image: an axis flipped in the
    # conversion or the estimate shows as the other one.
    CASES = [
        (22000, 18000, 30, 2.0, 300, 2.7),
        (16000, 14000, 150, 1.5, 300, 2.7),
        (31000, 28500, 100, 2.5, 200, 2.0),
        (12000, 10500, 62, 1.2, 300, 0.01),
    ]

    def test_relion_projections_give_back_their_defocus(self):
        for index, (u, v, angle, angpix, kv, cs) in enumerate(self.CASES):
            self.micrograph("m%d" % index, u, v, angle, angpix, kv, cs, seed=index)
        for index, (u, v, angle, angpix, kv, cs) in enumerate(self.CASES):
            name = "m%d" % index
            with self.subTest(u=u, v=v, angle=angle, angpix=angpix, kv=kv):
                self.dorvex(["--mrc2014", "--magnification", "100000", "--voltage", str(kv), "--cs", str(cs),
                             "--ctf", "out", "--outdir", "out", "scans/" + name])
                record = self.record(name)
                ctf = record["ctf"]
                self.assertAlmostEqual(record["output"]["pixel_size_angstrom"], angpix, places=4)
                self.assertLessEqual(abs(ctf["defocus_u_angstrom"] - u), max(0.01 * u, 100), ctf)
                self.assertLessEqual(abs(ctf["defocus_v_angstrom"] - v), max(0.01 * v, 100), ctf)
                self.assertLessEqual(abs(ctf["astigmatism_angstrom"] - (u - v)), max(0.1 * (u - v), 100), ctf)
                self.assertLessEqual(angle_apart(ctf["defocus_angle_degrees"], angle), 5, ctf)
                self.assertEqual(ctf["tiles_used"], 4)
                self.assertNotIn("no-fit", record["quality"]["flags"])
                self.assertLess(ctf["max_resolution_angstrom"], 10)


# --- micrographs_ctf.star ---------------------------------------------------------

OPTICS_COLUMNS = ("rlnOpticsGroupName", "rlnOpticsGroup", "rlnMicrographPixelSize",
                  "rlnMicrographOriginalPixelSize", "rlnVoltage", "rlnSphericalAberration",
                  "rlnAmplitudeContrast")
CTF_COLUMNS = ("rlnMicrographName", "rlnOpticsGroup", "rlnDefocusU", "rlnDefocusV", "rlnCtfAstigmatism",
               "rlnDefocusAngle", "rlnCtfFigureOfMerit", "rlnCtfMaxResolution")


class ctf_star_read_by_relion(relion_case):
    def assert_relion_writes_it_back_unchanged(self, star):
        copy = os.path.join(self.root, "copy.star")
        relion(["relion_star_handler", "--i", star, "--o", copy], self.root)
        with open(star, "rb") as a, open(copy, "rb") as b:
            self.assertEqual(a.read(), b.read(), star)

    def expected_row(self, name, group):
        ctf = self.record(name)["ctf"]
        return ["out/%s.mrc" % name, str(group)] + ["%.6f" % float(numpy.float32(value)) for value in (
            ctf["defocus_u_angstrom"], ctf["defocus_v_angstrom"], ctf["astigmatism_angstrom"],
            ctf["defocus_angle_degrees"], ctf["figure_of_merit"], ctf["max_resolution_angstrom"])]

    def test_every_estimate_with_the_optics_of_micrographs_star(self):
        # Two pixel sizes: two optics groups, a file for each beside the
        # whole; c is converted by a later run without --ctf and so has no
        # estimate.
        self.micrograph("a", 20000, 17000, 40, 2.0, seed=1)
        self.micrograph("b", 25000, 24000, 130, 1.5, seed=2)
        self.micrograph("d", 15000, 15000, 0, 2.0, seed=3)
        self.micrograph("c", 18000, 16000, 10, 2.0, seed=4)
        optics = ["--mrc2014", "--magnification", "100000", "--voltage", "300", "--cs", "2.7"]
        self.dorvex([*optics, "--ctf", "out", "--outdir", "out", "scans/a", "scans/b", "scans/d"])
        self.dorvex([*optics, "--outdir", "out", "scans/c"])

        out = os.path.join(self.root, "out")
        star = os.path.join(out, "micrographs_ctf.star")
        self.assertEqual(star_table(star, self.root, "data_optics", *OPTICS_COLUMNS),
                         star_table(os.path.join(out, "micrographs.star"), self.root, "data_optics",
                                    *OPTICS_COLUMNS))
        self.assertEqual(star_table(star, self.root, "data_micrographs", *CTF_COLUMNS),
                         [self.expected_row("a", 1), self.expected_row("b", 2), self.expected_row("d", 1)])
        self.assert_relion_writes_it_back_unchanged(star)
        # One file for each optics group, with that group's row and
        # micrographs only, as RELION's programs that take one group want:
        # the group named as in the whole, numbered 1 as RELION writes it.
        for group, names in ((1, ["a", "d"]), (2, ["b"])):
            part = os.path.join(out, "micrographs_ctf_opticsGroup%d.star" % group)
            optics_rows = star_table(part, self.root, "data_optics", *OPTICS_COLUMNS)
            self.assertEqual([row[:2] for row in optics_rows], [["opticsGroup%d" % group, "1"]])
            self.assertEqual(star_table(part, self.root, "data_micrographs", *CTF_COLUMNS),
                             [self.expected_row(name, 1) for name in names])
            self.assert_relion_writes_it_back_unchanged(part)


# --- Into processing -----------------------------------------------------------------

class extract_and_classify(relion_case):
    def test_relion_extracts_and_classifies_with_the_estimates(self):
        truths = {"a": (21000, 18000, 35), "b": (26000, 23500, 120)}
        for index, (name, (u, v, angle)) in enumerate(truths.items()):
            self.micrograph(name, u, v, angle, 2.0, seed=10 + index)
        # A film of noise alone, with no rings: no fit, so not in
        # micrographs_ctf.star, and no particle is extracted from it.
        noise = numpy.random.default_rng(12).normal(0, 1, (2 * SIDE, 2 * SIDE))
        write_tiled_scan(os.path.join(self.root, "scans"), "n", [noise], 1, 20)
        got = self.dorvex(["--mrc2014", "--magnification", "100000", "--voltage", "300", "--cs", "2.7", "--ctf",
                           "out", "--outdir", "out", "scans/a", "scans/b", "scans/n"])
        self.assertEqual(self.record("n")["ctf"]["verdict"], "no-rings")
        self.assertIn(b"1 micrograph without a CTF fit left out of micrographs_ctf.star (1 no-rings) !\n", got.stderr)
        self.assertEqual([row[0] for row in star_table("out/micrographs.star", self.root, "data_micrographs",
                                                       "rlnMicrographName")], ["out/a.mrc", "out/b.mrc", "out/n.mrc"])
        # 36 particles a micrograph, on a grid (the noise film's too).
        for name in [*truths, "n"]:
            os.makedirs(os.path.join(self.root, "coords", "out"), exist_ok=True)
            with open(os.path.join(self.root, "coords", "out", name + "_pick.star"), "w") as f:
                f.write("\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n")
                for y in range(6):
                    for x in range(6):
                        f.write("%d %d\n" % (150 + 140 * x, 150 + 140 * y))

        relion(["relion_preprocess", "--i", "out/micrographs_ctf.star", "--coord_dir", "coords/",
                "--coord_suffix", "_pick.star", "--part_star", "Extract/particles.star", "--part_dir", "Extract/",
                "--extract", "--extract_size", "64", "--norm", "--bg_radius", "24"], self.root)
        particles = star_table("Extract/particles.star", self.root, "data_particles", "rlnMicrographName",
                               "rlnDefocusU", "rlnDefocusV", "rlnDefocusAngle")
        micrographs = {row[0]: row[1:4] for row in star_table(
            "out/micrographs_ctf.star", self.root, "data_micrographs", "rlnMicrographName", "rlnDefocusU",
            "rlnDefocusV", "rlnDefocusAngle")}
        self.assertEqual(len(particles), 72)
        for row in particles:
            self.assertEqual(row[1:4], micrographs[row[0]], row)
        for name, (u, v, angle) in truths.items():
            got = [float(value) for value in micrographs["out/%s.mrc" % name]]
            self.assertLessEqual(abs(got[0] - u), max(0.01 * u, 100), got)
            self.assertLessEqual(abs(got[1] - v), max(0.01 * v, 100), got)
            self.assertLessEqual(angle_apart(got[2], angle), 5, got)

        os.mkdir(os.path.join(self.root, "Class2D"))
        relion(["relion_refine", "--i", "Extract/particles.star", "--o", "Class2D/run", "--iter", "1", "--K", "2",
                "--ctf", "--tau2_fudge", "2", "--particle_diameter", "100", "--zero_mask", "--flatten_solvent",
                "--oversampling", "1", "--psi_step", "12", "--offset_range", "3", "--offset_step", "2", "--norm",
                "--scale", "--j", "1", "--pool", "10", "--dont_combine_weights_via_disc"], self.root)
        classified = star_table("Class2D/run_it001_data.star", self.root, "data_particles", "rlnMicrographName",
                                "rlnDefocusU", "rlnClassNumber")
        self.assertEqual(len(classified), 72)
        self.assertEqual({row[2] for row in classified} <= {"1", "2"}, True)
        # The optimiser's settings are a list, not a loop: read as text.
        with open(os.path.join(self.root, "Class2D", "run_it001_optimiser.star")) as f:
            settings = dict(line.split()[:2] for line in f if line.startswith("_rln") and len(line.split()) > 1)
        self.assertEqual(settings["_rlnDoCorrectCtf"], "1")
        with mrcfile.open(os.path.join(self.root, "Class2D", "run_it001_classes.mrcs")) as f:
            self.assertEqual(f.data.shape, (2, 64, 64))
            self.assertTrue(numpy.isfinite(f.data).all())


if __name__ == "__main__":
    DORVEX = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]])
