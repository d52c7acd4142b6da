"""The archive's index end to end: what every batch run leaves in DIR besides
the scans, read by its real clients.

- index.html opened in Debian's headless chromium: every card there in name
  order, every image loaded, the flagged scans marked and linked, hostile
  names shown as text, nothing fetched from outside the archive. A
  screenshot of the page is kept (SCREENSHOT_DIR/contact-sheet.png).
- micrographs.star read by RELION 3.1's own programs and compared with what
  relion_import --do_micrographs writes for the same micrographs.
- Several runs into one DIR: the files list every scan once; a refused run
  writes nothing.
- The CTF estimates on their cards: figures, diagnostics and plots, the
  astigmatic and the noise-only scan flagged (screenshot
  SCREENSHOT_DIR/contact-sheet-ctf.png).

Run as: python3 contact_sheet_test.py DORVEX_BINARY SCREENSHOT_DIR [TestClass ...]
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

import numpy

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from headless_browser import headless_browser  # noqa: E402
import scan_files  # noqa: E402
from scan_files import run_dorvex  # noqa: E402

DORVEX = None
SCREENSHOT_DIR = None
# A name no page may run or break on.
HOSTILE = "q\"><img src=x onerror=pwned=1>'&amp;"


def write_scan(root, name, pixels, step=25, lines_done=None):
    """root/NAME.HDR and root/NAME.IMG for `pixels` (ny x nx, output order)."""
    scan_files.write_scan(root, pixels, step, 512, name=name, lines_done=lines_done, scanned_by="sheet test")


def film(seed, nx=160, ny=120):
    """A scan with something on it: rings and grain."""
    generator = numpy.random.default_rng(seed)
    y, x = numpy.mgrid[0:ny, 0:nx]
    rings = numpy.cos(numpy.hypot(x - nx / 2, y - ny / 2) / (2 + seed))
    return (30000 + 12000 * rings + generator.normal(0, 2500, (ny, nx))).clip(1, 65534).astype(numpy.uint16)


def dorvex(arguments, cwd):
    completed = run_dorvex(DORVEX, arguments, cwd)
    return completed


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def directory_state(directory):
    """Every file's name and bytes."""
    state = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            state[name] = f.read()
    return state


class sheet_case(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dorvex-sheet.")
        self.addCleanup(shutil.rmtree, self.root, True)
        for directory in ("scans", "out"):
            os.mkdir(os.path.join(self.root, directory))

    def batch(self, arguments, expect_status=0):
        got = dorvex(arguments, self.root)
        self.assertEqual(got.returncode, expect_status, got.stderr.decode(errors="replace"))
        return got


# What the page shows, read in the browser once every image has come near the
# view (the images load lazily) and loaded or failed.
PAGE_CONTENTS = r"""
(async () => {
  const settled = img => img.complete ? Promise.resolve() : new Promise(done => {
    img.addEventListener('load', done); img.addEventListener('error', done);
    setTimeout(done, 20000);
  });
  for (const img of document.images) { img.scrollIntoView(); await settled(img); }
  window.scrollTo(0, 0);
  // An image's frame, drawn around it whatever it shows: style, width and
  // colour of its outline.
  const frame = img => {
    const style = getComputedStyle(img);
    return [style.outlineStyle, style.outlineWidth, style.outlineColor].join(' ');
  };
  const card = article => ({
    id: article.id,
    name: article.querySelector('h2').textContent,
    flagged: article.classList.contains('flagged'),
    badges: [...article.querySelectorAll('.badge')].map(b => b.textContent),
    figures: [...article.querySelectorAll('dd')].map(d => d.textContent),
    images: [...article.querySelectorAll('img')].map(i => ({url: i.src, width: i.naturalWidth,
                                                           height: i.naturalHeight, alt: i.alt,
                                                           frame: frame(i)})),
    files: [...article.querySelectorAll('.files a')].map(a => a.href),
  });
  return {
    heading: document.querySelector('h1').textContent,
    summary: document.querySelector('.summary').textContent,
    cards: [...document.querySelectorAll('main > article')].map(card),
    flagged_links: [...document.querySelectorAll('.flagged-list a')].map(a => ({
      name: a.textContent, reaches: document.getElementById(a.hash.slice(1))?.querySelector('h2').textContent})),
    images: document.images.length,
    pwned: typeof pwned !== 'undefined',
  };
})()
"""


class page_in_a_browser(sheet_case):
    def test_every_card_and_image_in_chromium(self):
        scans = {
            "alpha": (film(1), None),
            "beta": (film(2), 100),                         # stopped early: incomplete
            "gamma": (numpy.full((120, 160), 65535, numpy.uint16), None),  # saturated (and blank)
            HOSTILE: (film(3), None),
            "delta 2": (film(4), None),
        }
        for name, (pixels, lines_done) in scans.items():
            write_scan(os.path.join(self.root, "scans"), name, pixels, lines_done=lines_done)
        # The previews in a directory inside DIR, where the sheet links them.
        os.makedirs(os.path.join(self.root, "out", "png"))
        self.batch(["--mrc2014", "--preview", "out/png", "--spectrum", "out", "--outdir", "out",
                    *("scans/" + name for name in scans)])
        names = sorted(scans, key=lambda name: name.encode())
        out = os.path.join(self.root, "out")

        url = "file://" + urllib.request.pathname2url(os.path.join(out, "index.html"))
        with headless_browser() as browser:
            session = browser.open_page(url, 1280, 900)
            page = browser.evaluate(session, PAGE_CONTENTS)
            browser.screenshot(session, os.path.join(SCREENSHOT_DIR, "contact-sheet.png"))
            requested = browser.requested_urls(session)

        # The directory as the command line gave it.
        self.assertEqual(page["heading"], "out")
        self.assertEqual(page["summary"], "5 scans, 2 flagged: 1 blank, 1 incomplete, 1 saturated")
        self.assertFalse(page["pwned"])
        self.assertEqual([card["name"] for card in page["cards"]], names)
        flags = {card["name"]: card["badges"] for card in page["cards"]}
        self.assertEqual(flags, {"alpha": [], "beta": ["incomplete"], "gamma": ["saturated", "blank"],
                                 HOSTILE: [], "delta 2": []})
        self.assertEqual({card["name"] for card in page["cards"] if card["flagged"]}, {"beta", "gamma"})
        self.assertEqual(page["flagged_links"], [{"name": "gamma", "reaches": "gamma"},
                                                 {"name": "beta", "reaches": "beta"},
                                                 {"name": "gamma", "reaches": "gamma"}])
        # Two images a card (preview, spectrum), each loaded, each the
        # file the batch made for that scan.
        self.assertEqual(page["images"], 2 * len(names))
        for card in page["cards"]:
            name = card["name"]
            self.assertEqual(card["figures"][0], "160 \u00d7 %d px" % (100 if name == "beta" else 120), name)
            expected = [os.path.join(out, "png", name + ".png"), os.path.join(out, name + "_ps.png")]
            self.assertEqual([urllib.request.url2pathname(urllib.parse.urlparse(image["url"]).path)
                              for image in card["images"]], expected)
            for image, path in zip(card["images"], expected):
                self.assertGreater(image["width"], 0, image)
                # A frame, so that a white (saturated) picture shows on the
                # white card.
                self.assertEqual(image["frame"], "solid 1px rgb(123, 132, 142)", name)
                self.assertEqual((image["width"], image["height"]), png_size(path), path)
            self.assertEqual([urllib.request.url2pathname(urllib.parse.urlparse(link).path)
                              for link in card["files"]],
                             [os.path.join(out, name + ".mrc"), os.path.join(out, name + ".json")])
            for link in card["files"]:
                self.assertTrue(os.path.isfile(urllib.request.url2pathname(urllib.parse.urlparse(link).path)))
        # Nothing but the page and the archive's own files.
        self.assertTrue(requested)
        for address in requested:
            self.assertTrue(address.startswith("file://" + urllib.request.pathname2url(self.root) + "/"), address)
        self.assertTrue(os.path.getsize(os.path.join(SCREENSHOT_DIR, "contact-sheet.png")) > 0)


# --- RELION ------------------------------------------------------------------

def relion(arguments, cwd):
    completed = subprocess.run(arguments, cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
    if completed.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (arguments[0], completed.stdout.decode(errors="replace"),
                                                   completed.stderr.decode(errors="replace")))
    return completed.stdout.decode()


def relion_import(cwd, pattern, angpix, kv, cs, q0, group=1):
    """micrographs.star as relion_import --do_micrographs writes it in
    cwd/import/; a later call adds optics group `group` to it."""
    os.makedirs(os.path.join(cwd, "import"), exist_ok=True)
    arguments = ["relion_import", "--do_micrographs", "--i", pattern, "--odir", "import/",
                 "--ofile", "micrographs.star", "--angpix", str(angpix), "--kV", str(kv), "--Cs", str(cs),
                 "--Q0", str(q0), "--optics_group_name", "opticsGroup%d" % group]
    relion(arguments + (["--continue"] if group > 1 else []), cwd)
    return os.path.join(cwd, "import", "micrographs.star")


def tables(star, cwd):
    """Both tables as RELION's relion_star_printtable prints them."""
    return (relion(["relion_star_printtable", star, "data_optics", "rlnOpticsGroupName", "rlnOpticsGroup",
                    "rlnMicrographPixelSize", "rlnMicrographOriginalPixelSize", "rlnVoltage",
                    "rlnSphericalAberration", "rlnAmplitudeContrast"], cwd),
            relion(["relion_star_printtable", star, "data_micrographs", "rlnMicrographName", "rlnOpticsGroup"], cwd))


class star_read_by_relion(sheet_case):
    def convert(self, steps, options):
        for index, (name, step) in enumerate(steps.items()):
            write_scan(os.path.join(self.root, "scans"), name, film(index, 64, 48), step=step)
        # 25 um at 50000x: 5 A; 14 um: 2.8 A.
        self.batch(["--mrc2014", "--float", "--magnification", "50000", *options, "--outdir", "out",
                    *("scans/" + name for name in steps)])
        return os.path.join(self.root, "out", "micrographs.star")

    def assert_relion_reads_it_whole(self, star):
        """relion_star_handler parses the whole file and writes it back
        unchanged."""
        copy = os.path.join(self.root, "copy.star")
        relion(["relion_star_handler", "--i", star, "--o", copy], self.root)
        with open(star, "rb") as a, open(copy, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_one_pixel_size_is_what_relion_import_writes(self):
        star = self.convert({"c": 25, "a": 25, "b": 25}, ["--voltage", "300", "--cs", "2.7"])
        imported = relion_import(self.root, "out/*.mrc", 5, 300, 2.7, 0.1)
        with open(star, "rb") as ours, open(imported, "rb") as theirs:
            self.assertEqual(ours.read(), theirs.read())
        optics, micrographs = tables(star, self.root)
        self.assertEqual(optics, "opticsGroup1 1 5.000000 5.000000 300.000000 2.700000 0.100000\n")
        self.assertEqual(micrographs, "out/a.mrc 1\nout/b.mrc 1\nout/c.mrc 1\n")
        self.assert_relion_reads_it_whole(star)

    def test_two_scanner_steps_two_optics_groups(self):
        star = self.convert({"a": 25, "b": 25, "c": 14, "d": 25},
                            ["--voltage", "200", "--cs", "0.01", "--amp-contrast", "0.07"])
        relion_import(self.root, "out/[abd].mrc", 5, 200, 0.01, 0.07)
        imported = relion_import(self.root, "out/c.mrc", 2.8, 200, 0.01, 0.07, group=2)
        ours, theirs = tables(star, self.root), tables(imported, self.root)
        self.assertEqual(ours[0], theirs[0])
        self.assertEqual(ours[0], "opticsGroup1 1 5.000000 5.000000 200.000000 0.010000 0.070000\n"
                                  "opticsGroup2 2 2.800000 2.800000 200.000000 0.010000 0.070000\n")
        # relion_import lists them in the order it imported them; the
        # batch in name order.
        self.assertEqual(ours[1], "out/a.mrc 1\nout/b.mrc 1\nout/c.mrc 2\nout/d.mrc 1\n")
        self.assertEqual(sorted(ours[1].splitlines()), sorted(theirs[1].splitlines()))
        self.assert_relion_reads_it_whole(star)

    def autopick(self, star):
        """relion_autopick --LoG run on `star` as it stands; its output."""
        output = "pick%d/" % len(os.listdir(self.root))
        return relion(["relion_autopick", "--i", star, "--odir", output, "--LoG", "--LoG_diam_min", "40",
                       "--LoG_diam_max", "80"], self.root)

    def test_a_file_per_optics_group_that_relion_autopick_takes(self):
        star = self.convert({"a": 25, "b": 25, "c": 14, "d": 25}, ["--voltage", "300", "--cs", "2.7"])
        # The whole, with two pixel sizes, RELION picks in per group only.
        with self.assertRaisesRegex(AssertionError, "separately per optics group"):
            self.autopick(star)
        optics, _ = tables(star, self.root)
        for group, names in ((1, ["a", "b", "d"]), (2, ["c"])):
            part = os.path.join(self.root, "out", "micrographs_opticsGroup%d.star" % group)
            part_optics, part_micrographs = tables(part, self.root)
            # The group's row alone, numbered 1 as RELION writes such a file.
            self.assertEqual(part_optics, optics.splitlines(keepends=True)[group - 1].replace(" %d " % group, " 1 ", 1))
            self.assertEqual(part_micrographs, "".join("out/%s.mrc 1\n" % name for name in names))
            self.assert_relion_reads_it_whole(part)
            self.assertIn("Total number of particles from %d micrographs" % len(names),
                          self.autopick(os.path.relpath(part, self.root)))
        # One pixel size again (c converted at 25 um too): the group files go.
        write_scan(os.path.join(self.root, "scans"), "c", film(2, 64, 48), step=25)
        self.batch(["--mrc2014", "--float", "--magnification", "50000", "--voltage", "300", "--cs", "2.7",
                    "--outdir", "out", "scans/c"])
        self.assertEqual(sorted(name for name in os.listdir(os.path.join(self.root, "out")) if "optics" in name), [])
        self.assertIn("Total number of particles from 4 micrographs", self.autopick(star))

    def test_pixel_sizes_alike_as_printed_are_one_group(self):
        for name in ("a", "b"):
            write_scan(os.path.join(self.root, "scans"), name, film(1, 64, 48))
        for name, angpix in (("a", "2.0000001"), ("b", "2.0000003")):
            self.batch(["--mrc2014", "--float", "--angpix", angpix, "--voltage", "300", "--cs", "2.7",
                        "--outdir", "out", "scans/" + name])
        optics, micrographs = tables(os.path.join(self.root, "out", "micrographs.star"), self.root)
        self.assertEqual(optics, "opticsGroup1 1 2.000000 2.000000 300.000000 2.700000 0.100000\n")
        self.assertEqual(micrographs, "out/a.mrc 1\nout/b.mrc 1\n")


# --- Runs into one directory -----------------------------------------------------

class runs_into_one_directory(sheet_case):
    def listed(self):
        with open(os.path.join(self.root, "out", "index.html"), encoding="utf-8") as f:
            page = f.read()
        _, micrographs = tables(os.path.join(self.root, "out", "micrographs.star"), self.root)
        return page.count("<article"), [line.split()[0] for line in micrographs.splitlines()]

    def test_split_and_side_by_side_runs_list_every_scan_once(self):
        names = ["s%02d" % index for index in range(8)]
        for index, name in enumerate(names):
            write_scan(os.path.join(self.root, "scans"), name, film(index, 48, 32))
        optics = ["--mrc2014", "--voltage", "300", "--cs", "2.7", "--outdir", "out"]
        self.batch([*optics, *("scans/" + name for name in names[:3])])
        self.assertEqual(self.listed(), (3, ["out/%s.mrc" % name for name in names[:3]]))
        # The rest by two runs side by side (each converting what is left),
        # one of them also naming scans already done.
        runs = [subprocess.Popen([DORVEX, "--skip-existing", *optics, *("scans/" + name for name in part)],
                                 cwd=self.root, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL)
                for part in (names[1:6], names[5:])]
        for run in runs:
            _, errors = run.communicate(timeout=300)
            self.assertEqual(run.returncode, 0, errors)
        self.assertEqual(self.listed(), (8, ["out/%s.mrc" % name for name in names]))

        # Nothing left to convert: both files rebuilt as they were.
        before = directory_state(os.path.join(self.root, "out"))
        for name in ("index.html", "micrographs.star"):
            os.remove(os.path.join(self.root, "out", name))
        self.batch(["--skip-existing", *optics, *("scans/" + name for name in names)])
        self.assertEqual(directory_state(os.path.join(self.root, "out")), before)

    def test_refused_optics_write_nothing(self):
        write_scan(os.path.join(self.root, "scans"), "a", film(1, 48, 32))
        self.batch(["--mrc2014", "--outdir", "out", "scans/a"])
        before = directory_state(os.path.join(self.root, "out"))
        for case, options in [("voltage without cs", ["--mrc2014", "--voltage", "300"]),
                              ("cs without voltage", ["--mrc2014", "--cs", "2.7"]),
                              ("without --mrc2014", ["--voltage", "300", "--cs", "2.7"]),
                              ("amplitude contrast alone", ["--mrc2014", "--amp-contrast", "0.1"]),
                              # Values the STAR file would print as inf or 0.
                              ("voltage past single precision", ["--mrc2014", "--voltage", "1e39", "--cs", "2.7"]),
                              ("voltage printed as 0", ["--mrc2014", "--voltage", "1e-46", "--cs", "2.7"]),
                              ("cs past single precision", ["--mrc2014", "--voltage", "300", "--cs", "1e39"])]:
            with self.subTest(case):
                got = self.batch([*options, "--outdir", "out", "scans/a"], expect_status=1)
                self.assertNotEqual(got.stderr, b"")
                self.assertEqual(directory_state(os.path.join(self.root, "out")), before)


# --- CTF estimates on the sheet ----------------------------------------------------

def ctf_filtered(generator, side, angpix, defocus_u, defocus_v, angle, kv, cs, q0, drift_b=0.0, drift_angle=0.0):
    """Grain of side x side pixels filtered by the CTF (as RELION writes it)
    with a B-factor envelope and the drift envelope exp(-B_d (g.d)^2) along
    `drift_angle`."""
    fy, fx = numpy.meshgrid(numpy.fft.fftfreq(side, angpix), numpy.fft.fftfreq(side, angpix), indexing="ij")
    g2 = fx * fx + fy * fy
    volts = kv * 1e3
    wavelength = 12.2642598 / numpy.sqrt(volts * (1 + volts * 0.978466e-6))
    defocus = (defocus_u + defocus_v) / 2 + (defocus_u - defocus_v) / 2 * numpy.cos(
        2 * (numpy.arctan2(fy, fx) - numpy.radians(angle)))
    chi = numpy.pi * wavelength * g2 * (defocus - 0.5 * wavelength ** 2 * g2 * cs * 1e7) + numpy.arcsin(q0)
    along = fx * numpy.cos(numpy.radians(drift_angle)) + fy * numpy.sin(numpy.radians(drift_angle))
    return numpy.fft.ifft2(numpy.fft.fft2(generator.normal(0, 1, (side, side))) * numpy.sin(chi)
                           * numpy.exp(-40 * g2 / 4) * numpy.exp(-drift_b * along * along)).real


def ctf_film(seed, defocus_u, defocus_v, angle, angpix=2.0, kv=300, cs=2.7, q0=0.1, side=1024, snr=1.0,
             drift_b=0.0, drift_angle=0.0, tilt=0.0, tilt_axis=0.0, region=256):
    """Grain filtered by the CTF (as RELION writes it: U along `angle` from
    the MRC column x towards the row y, in Å, underfocus positive) with a
    B-factor envelope, plus white noise, in 16 bits; noise only when
    defocus_u is None. Drift: the envelope exp(-B_d (g.d)^2) along
    `drift_angle`. Tilt: regions of `region` pixels, each filtered with the
    defocus at its centre, tan(tilt) times its distance (Å) from the axis
    through the centre, growing on the side of the axis turned by +90
    degrees."""
    generator = numpy.random.default_rng(seed)
    noise = generator.normal(0, 1, (side, side))
    if defocus_u is None:
        image = noise
    else:
        if tilt == 0.0:
            filtered = ctf_filtered(generator, side, angpix, defocus_u, defocus_v, angle, kv, cs, q0, drift_b,
                                    drift_angle)
        else:
            filtered = numpy.zeros((side, side))
            normal = (-numpy.sin(numpy.radians(tilt_axis)), numpy.cos(numpy.radians(tilt_axis)))
            for y in range(0, side, region):
                for x in range(0, side, region):
                    offset = numpy.tan(numpy.radians(tilt)) * angpix * (
                        (x + region / 2 - side / 2) * normal[0] + (y + region / 2 - side / 2) * normal[1])
                    filtered[y:y + region, x:x + region] = ctf_filtered(
                        generator, region, angpix, defocus_u + offset, defocus_v + offset, angle, kv, cs, q0,
                        drift_b, drift_angle)
        image = filtered / filtered.std() * numpy.sqrt(snr) + noise
    return numpy.rint(30000 + image * (4000 / image.std())).clip(1, 65534).astype(numpy.uint16)


class ctf_cards_in_a_browser(sheet_case):
    """Each card with an estimate shows its figures, its diagnostic and a
    plot of the fit; a noise-only scan no confident number."""

    def test_estimates_diagnostics_and_plots(self):
        # Step 20 um at 100000x: 2 A a pixel.
        scans = {"clean": ctf_film(1, 20500, 20000, 30), "astigmatic": ctf_film(2, 26000, 22500, 120),
                 "noise": ctf_film(3, None, None, 0), "round": ctf_film(6, 20000, 20000, 0),
                 "beyond": ctf_film(7, 56000, 55000, 70)}
        for name, pixels in scans.items():
            write_scan(os.path.join(self.root, "scans"), name, pixels, step=20)
        write_scan(os.path.join(self.root, "scans"), "plain", ctf_film(4, 18000, 18000, 0), step=20)
        self.batch(["--mrc2014", "--magnification", "100000", "--voltage", "300", "--cs", "2.7", "--preview", "out",
                    "--spectrum", "out", "--ctf", "out", "--outdir", "out", *("scans/" + name for name in scans)])
        # A later run without --ctf: its card has no estimate.
        self.batch(["--mrc2014", "--magnification", "100000", "--voltage", "300", "--cs", "2.7", "--preview", "out",
                    "--outdir", "out", "scans/plain"])
        out = os.path.join(self.root, "out")
        records = {}
        for name in list(scans) + ["plain"]:
            with open(os.path.join(out, name + ".json"), encoding="utf-8") as f:
                records[name] = json.load(f)

        url = "file://" + urllib.request.pathname2url(os.path.join(out, "index.html"))
        with headless_browser() as browser:
            session = browser.open_page(url, 1280, 900)
            page = browser.evaluate(session, PAGE_CONTENTS)
            plots = browser.evaluate(session, PLOTS)
            browser.screenshot(session, os.path.join(SCREENSHOT_DIR, "contact-sheet-ctf.png"))
        self.assertFalse(page["pwned"])
        cards = {card["name"]: card for card in page["cards"]}
        self.assertEqual(sorted(cards), ["astigmatic", "beyond", "clean", "noise", "plain", "round"])
        self.assertEqual({name: card["badges"] for name, card in cards.items()},
                         {"astigmatic": ["astigmatic"], "beyond": ["no-fit"], "clean": [], "noise": ["no-fit"],
                          "plain": [], "round": []})
        for name in scans:
            ctf = records[name]["ctf"]
            card = cards[name]
            with self.subTest(name):
                # Preview, spectrum and the diagnostic, each the file the
                # batch made, loaded at its size.
                paths = [urllib.request.url2pathname(urllib.parse.urlparse(image["url"]).path)
                         for image in card["images"]]
                self.assertEqual(paths, [os.path.join(out, name + suffix) for suffix in (".png", "_ps.png",
                                                                                          "_ctf.png")])
                for image, path in zip(card["images"], paths):
                    self.assertEqual((image["width"], image["height"]), png_size(path), path)
                figures = " ".join(card["figures"])
                if name in ("noise", "beyond"):
                    # No number where there is no fit, but why.
                    self.assertIn({"noise": "no fit: no rings in the fit range 30-5 A (--fit-range)",
                                   "beyond": "no fit: best defocus at the edge of 0.5-5 um searched "
                                             "(--defocus-range)"}[name], figures)
                    self.assertNotIn("%.2f" % (ctf["defocus_u_angstrom"] / 1e4), figures)
                else:
                    self.assertIn("%.2f / %.2f \u00b5m at %.0f\u00b0" % (
                        ctf["defocus_u_angstrom"] / 1e4, ctf["defocus_v_angstrom"] / 1e4,
                        ctf["defocus_angle_degrees"]), figures)
                    self.assertIn("%.0f \u00c5" % ctf["astigmatism_angstrom"], figures)
                    self.assertIn("%.1f \u00c5" % ctf["max_resolution_angstrom"], figures)
                # The plot: three curves of one length, the fit resolution
                # marked where it falls, inside the picture.
                plot = plots[name]
                # Without a fit, no fit curve and no resolution.
                self.assertEqual(plot["lines"], 2 if name in ("noise", "beyond") else 3)
                self.assertGreater(plot["points"], 20)
                self.assertEqual(plot["width"] > 200 and plot["height"] > 80, True, plot)
                if name in ("noise", "beyond"):
                    self.assertIsNone(plot["mark"])
                else:
                    self.assertEqual(plot["mark"], "fit to %.1f \u00c5" % ctf["max_resolution_angstrom"])
        self.assertNotIn("plain", plots)
        self.assertEqual(len(cards["plain"]["images"]), 1)
        self.assertNotIn("defocus", " ".join(cards["plain"]["figures"]))


    def test_drift_drawn_on_the_spectrum_and_local_defocus_as_a_map(self):
        # Step 20 um at 100000x: 2 A a pixel.
        scans = {"drifted": ctf_film(5, 20000, 20000, 0, side=2048, drift_b=60, drift_angle=35),
                 "tilted": ctf_film(6, 25000, 25000, 0, side=2048, tilt=40, tilt_axis=75),
                 "round": ctf_film(7, 20000, 20000, 0, side=2048)}
        for name, pixels in scans.items():
            write_scan(os.path.join(self.root, "scans"), name, pixels, step=20)
        self.batch(["--mrc2014", "--magnification", "100000", "--voltage", "300", "--cs", "2.7", "--preview", "out",
                    "--spectrum", "out", "--ctf", "out", "--outdir", "out", *("scans/" + name for name in scans)])
        out = os.path.join(self.root, "out")
        records = {}
        for name in scans:
            with open(os.path.join(out, name + ".json"), encoding="utf-8") as f:
                records[name] = json.load(f)
        url = "file://" + urllib.request.pathname2url(os.path.join(out, "index.html"))
        with headless_browser() as browser:
            session = browser.open_page(url, 1280, 1100)
            page = browser.evaluate(session, PAGE_CONTENTS)
            marks = browser.evaluate(session, DRIFT_AND_TILT)
            browser.screenshot(session, os.path.join(SCREENSHOT_DIR, "contact-sheet-drift-tilt.png"))
        cards = {card["name"]: card for card in page["cards"]}
        self.assertEqual({name: card["badges"] for name, card in cards.items()},
                         {"drifted": ["drift"], "tilted": ["tilted"], "round": []})
        # The drift's direction over the drifted scan's spectrum alone, as
        # the record has it (+y down, as the spectrum shows it).
        self.assertEqual(sorted(name for name, mark in marks.items() if mark["drift"] is not None), ["drifted"])
        drift = records["drifted"]["ctf"]["drift_angle_degrees"]
        self.assertLess(abs((marks["drifted"]["drift"] - drift + 90) % 180 - 90), 1.0)
        self.assertLess(abs((drift - 35 + 90) % 180 - 90), 10.0)
        # Every fitted scan's local defocus as a 4 x 4 map; the axis on the
        # tilted one's only, along its record's axis.
        for name in scans:
            self.assertEqual(marks[name]["cells"], 16, name)
        self.assertEqual(sorted(name for name, mark in marks.items() if mark["axis"] is not None), ["tilted"])
        axis = records["tilted"]["ctf"]["tilt_axis_degrees"]
        self.assertLess(abs((marks["tilted"]["axis"] - axis + 90) % 180 - 90), 1.0)
        self.assertLess(abs(records["tilted"]["ctf"]["tilt_angle_degrees"] - 40), 2.0)
        self.assertIn("%.1f\u00b0, axis %.0f\u00b0" % (records["tilted"]["ctf"]["tilt_angle_degrees"], axis),
                      cards["tilted"]["figures"])


# Each card's drift line over its spectrum (its direction in degrees, +y
# down) and its local defocus map: cells, and the axis's direction.
DRIFT_AND_TILT = r"""
(() => {
  const direction = line => {
    const [x1, y1, x2, y2] = ['x1', 'y1', 'x2', 'y2'].map(a => parseFloat(line.getAttribute(a)));
    return ((Math.atan2(y2 - y1, x2 - x1) * 180 / Math.PI) % 180 + 180) % 180;
  };
  const marks = {};
  for (const article of document.querySelectorAll('main > article')) {
    const over = article.querySelector('.images a svg line');
    const map = article.querySelector('svg.ctf-tilt');
    const axis = map ? map.querySelector('line') : null;
    marks[article.querySelector('h2').textContent] = {
      drift: over ? direction(over) : null, cells: map ? map.querySelectorAll('rect').length : 0,
      axis: axis ? direction(axis) : null};
  }
  return marks;
})()
"""


# The plots on the page, by card name: how many curves, points each, its
# size as laid out and the text marking the fit resolution.
PLOTS = r"""
(() => {
  const plots = {};
  for (const article of document.querySelectorAll('main > article')) {
    const svg = article.querySelector('svg.ctf-plot');
    if (!svg) continue;
    const lines = [...svg.querySelectorAll('polyline')];
    const box = svg.getBoundingClientRect();
    const mark = [...svg.querySelectorAll('text')].map(t => t.textContent).find(t => t.startsWith('fit to'));
    plots[article.querySelector('h2').textContent] = {
      lines: lines.length, points: Math.min(...lines.map(l => l.points.numberOfItems)),
      width: box.width, height: box.height, mark: mark ?? null};
  }
  return plots;
})()
"""


if __name__ == "__main__":
    DORVEX = os.path.abspath(sys.argv[1])
    SCREENSHOT_DIR = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]])
