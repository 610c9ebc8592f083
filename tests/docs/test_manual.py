"""The user manual's PDF: made by the build with every title of the Markdown text, in order,
and written by the renderer whole or not at all."""
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import unicodedata
import unittest
import zlib

TOOL = os.environ["ZV_MANUAL_TOOL"]
SOURCE = os.environ["ZV_MANUAL_SOURCE"]
PDF = os.environ["ZV_MANUAL_PDF"]
TIMEOUT = 120


def titles(markdown):
    """The "#" titles of a Markdown text, outside fenced code, as plain text."""
    found, fenced = [], False
    for line in markdown.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        match = re.match(r"^(#{1,6})\s+(.*?)\s*#*\s*$", line)
        if match and not fenced:
            found.append(re.sub(r"[`*_]", "", match.group(2)))
    return found


def pdf_text(path):
    pdftotext = shutil.which("pdftotext")
    if not pdftotext:
        raise AssertionError("pdftotext not found: install poppler-utils (scripts/deps.sh)")
    result = subprocess.run([pdftotext, "-enc", "UTF-8", path, "-"], capture_output=True, timeout=TIMEOUT)
    if result.returncode != 0:
        raise AssertionError("pdftotext %s failed: %s" % (path, result.stderr.decode(errors="replace")))
    # The PDF's fonts join "fi" and the like into one glyph, which reads back as a ligature.
    return " ".join(unicodedata.normalize("NFKC", result.stdout.decode("utf-8")).split())


def missing_titles(text, wanted):
    """The titles not found in text, each searched after the one before."""
    missing, at = [], 0
    for title in wanted:
        found = text.find(" ".join(title.split()), at)
        if found < 0:
            missing.append(title)
        else:
            at = found + len(title)
    return missing


def png(path, width, height):
    """A grey picture of the given size, written without any imaging module."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes([128]) * width for _ in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def render(source, target, preexec=None):
    return subprocess.run([TOOL, source, target], capture_output=True, timeout=TIMEOUT, preexec_fn=preexec)


class BuiltManual(unittest.TestCase):
    def test_holds_every_title_in_order(self):
        with open(SOURCE, encoding="utf-8") as f:
            wanted = titles(f.read())
        self.assertGreater(len(wanted), 5, "no titles read from " + SOURCE)
        with open(PDF, "rb") as f:
            self.assertTrue(f.read(5) == b"%PDF-", PDF + " is no PDF file")
        self.assertEqual(missing_titles(pdf_text(PDF), wanted), [])

    def test_a_title_left_out_is_found_missing(self):
        # The comparison itself: a text without one of the titles is caught.
        self.assertEqual(missing_titles("A B C", ["A", "X", "C"]), ["X"])
        self.assertEqual(missing_titles("B A", ["A", "B"]), ["B"])
        self.assertEqual(titles("# One\n```\n# not a title\n```\n## `Two` *x*\n"), ["One", "Two x"])


class Renderer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zv_manual_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.source = os.path.join(self.dir, "manual.md")
        self.target = os.path.join(self.dir, "out", "help", "ZarvoPro.pdf")
        os.mkdir(os.path.join(self.dir, "img"))
        # Far wider than a page, so that it must be scaled down to fit.
        png(os.path.join(self.dir, "img", "wide.png"), 3000, 200)
        self.write("# First steps\n\nSome text.\n\n![A picture](img/wide.png)\n\n## Files\n\nMore text.\n")

    def write(self, text):
        with open(self.source, "w", encoding="utf-8") as f:
            f.write(text)

    def old_file(self):
        os.makedirs(os.path.dirname(self.target), exist_ok=True)
        with open(self.target, "wb") as f:
            f.write(b"the old manual")

    def assert_old_file_whole(self):
        with open(self.target, "rb") as f:
            self.assertEqual(f.read(), b"the old manual")
        self.assertEqual(os.listdir(os.path.dirname(self.target)), ["ZarvoPro.pdf"])

    def test_renders_titles_and_pictures(self):
        result = render(self.source, self.target)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(missing_titles(pdf_text(self.target), ["First steps", "Files"]), [])
        images = subprocess.run(["pdfimages", "-list", self.target], capture_output=True, timeout=TIMEOUT)
        self.assertEqual(images.returncode, 0, images.stderr)
        self.assertEqual(len(images.stdout.decode().splitlines()), 3, images.stdout)  # a header of two lines
        self.assertEqual(os.listdir(os.path.dirname(self.target)), ["ZarvoPro.pdf"])

    def test_failures_name_the_file_and_keep_the_old_one(self):
        cases = [
            ("missing text", os.path.join(self.dir, "none.md"), None, "none.md"),
            ("missing picture", None, "# T\n\n![x](img/gone.png)\n", "gone.png"),
        ]
        for what, source, text, named in cases:
            with self.subTest(what):
                self.old_file()
                if text:
                    self.write(text)
                result = render(source or self.source, self.target)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(named, result.stderr.decode())
                self.assert_old_file_whole()

    def test_a_folder_in_the_way_is_named(self):
        os.makedirs(self.target)
        result = render(self.source, self.target)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(self.target, result.stderr.decode())
        self.assertEqual(os.listdir(self.target), [])

    @unittest.skipIf(os.geteuid() == 0, "run as root, who writes into a read-only folder")
    def test_read_only_folder_keeps_the_old_file(self):
        self.old_file()
        folder = os.path.dirname(self.target)
        os.chmod(folder, 0o555)
        self.addCleanup(os.chmod, folder, 0o755)
        result = render(self.source, self.target)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(self.target, result.stderr.decode())
        self.assert_old_file_whole()

    def test_full_disk_keeps_the_old_file(self):
        self.old_file()

        def small_disk():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))

        result = render(self.source, self.target, small_disk)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(self.target, result.stderr.decode())
        self.assert_old_file_whole()


if __name__ == "__main__":
    unittest.main()
