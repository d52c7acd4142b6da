"""Makes the README's picture of the contact sheet (doc/contact-sheet.png):
the sample converted as the README's example does, into a relative `out`
directory, and the sheet shown in Debian's headless chromium.

Run from anywhere as: python3 tools/contact_sheet_picture.py DORVEX_BINARY [PICTURE]
(PICTURE: doc/contact-sheet.png of the checkout when not given)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.dont_write_bytecode = True
CHECKOUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(CHECKOUT, "tests", "support"))
from headless_browser import headless_browser  # noqa: E402

# The README's example, word for word but for the program's path.
EXAMPLE = ["--mrc2014", "--float", "--magnification", "50000", "--preview", "out", "--spectrum", "out",
           "--voltage", "300", "--cs", "2.7", "--outdir", "out", "sample/smiley.HDR"]


def main():
    dorvex = os.path.abspath(sys.argv[1])
    picture = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(CHECKOUT, "doc",
                                                                                 "contact-sheet.png"))
    work = tempfile.mkdtemp(prefix="dorvex-picture.")
    try:
        os.mkdir(os.path.join(work, "sample"))
        for suffix in (".HDR", ".IMG"):
            shutil.copy(os.path.join(CHECKOUT, "sample", "smiley" + suffix), os.path.join(work, "sample"))
        os.mkdir(os.path.join(work, "out"))
        subprocess.run([dorvex, *EXAMPLE], cwd=work, check=True, stdout=subprocess.DEVNULL,
                       env={**os.environ, "SOURCE_DATE_EPOCH": "0"})
        url = "file://" + urllib.request.pathname2url(os.path.join(work, "out", "index.html"))
        with headless_browser() as browser:
            session = browser.open_page(url, 720, 540)
            browser.screenshot(session, picture)
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
