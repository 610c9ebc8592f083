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


def code_lines(markdown):
    """The non-empty lines of the fenced code blocks of a Markdown text."""
    found, fenced = [], False
    for line in markdown.splitlines():
        if line.lstrip().startswith("```"):
            fenced = not fenced
        elif fenced and line.strip():
            found.append(line)
    return found


def pdf_pages(path):
    """The text of each page as pdftotext reads it, line by line as the page shows it (its
    reading order would take the comment after the spaces of a code line for a column)."""
    pdftotext = shutil.which("pdftotext")
    if not pdftotext:
        raise AssertionError("pdftotext not found: install poppler-utils (scripts/deps.sh)")
    result = subprocess.run([pdftotext, "-layout", "-enc", "UTF-8", path, "-"], capture_output=True,
                            timeout=TIMEOUT)
    if result.returncode != 0:
        raise AssertionError("pdftotext %s failed: %s" % (path, result.stderr.decode(errors="replace")))
    # The PDF's fonts join "fi" and the like into one glyph, which reads back as a ligature.
    pages = unicodedata.normalize("NFKC", result.stdout.decode("utf-8")).split("\f")
    return pages[:-1] if pages and not pages[-1].strip() else pages


def normalised(text):
    return " ".join(text.split())


def pdf_text(path):
    return normalised(" ".join(pdf_pages(path)))


def lost_code_lines(text, lines):
    """The code lines not found whole in text (both whitespace-normalised)."""
    return [line for line in lines if normalised(line) not in text]


def pages_ending_in_a_title(pages, wanted):
    """The pages (from 1) whose last line of text is a title: a title left alone at the bottom."""
    wanted = {normalised(t) for t in wanted}
    ends = []
    for number, page in enumerate(pages, 1):
        lines = [line for line in page.splitlines() if line.strip()]
        if lines and normalised(lines[-1]) in wanted and number < len(pages):
            ends.append((number, lines[-1]))
    return ends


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

    def test_keeps_every_code_line_whole(self):
        # A line wider than the page goes on on the next one, and no text is cut off at the edge.
        with open(SOURCE, encoding="utf-8") as f:
            lines = code_lines(f.read())
        self.assertTrue(any(len(line) > 90 for line in lines), "no code line of the manual is wider than a page")
        self.assertEqual(lost_code_lines(pdf_text(PDF), lines), [])

    def test_no_page_ends_with_a_title(self):
        with open(SOURCE, encoding="utf-8") as f:
            wanted = titles(f.read())
        self.assertEqual(pages_ending_in_a_title(pdf_pages(PDF), wanted), [])

    def test_a_title_left_out_is_found_missing(self):
        # The comparison itself: a text without one of the titles is caught.
        self.assertEqual(missing_titles("A B C", ["A", "X", "C"]), ["X"])
        self.assertEqual(missing_titles("B A", ["A", "B"]), ["B"])
        self.assertEqual(titles("# One\n```\n# not a title\n```\n## `Two` *x*\n"), ["One", "Two x"])
        self.assertEqual(code_lines("a\n```sh\ncc x.c\n\n  -o y\n```\nb\n"), ["cc x.c", "  -o y"])
        self.assertEqual(lost_code_lines("run cc a.c -o b now", ["cc  a.c", "cc a.c -o c"]), ["cc a.c -o c"])
        self.assertEqual(pages_ending_in_a_title(["Text\nFiles\n", "Files\nmore\n", "end\nFiles"], ["Files"]),
                         [(1, "Files")])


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

    def test_long_code_lines_wrap_at_spaces_and_titles_stay_with_their_text(self):
        # A command far wider than the page, with options that must not be split at their "-",
        # and a word wider than the page; then chapters whose two titles in a row come at every
        # height of a page in turn, so that some pair meets a page's end.
        command = "cc " + " ".join("-Wl,-rpath,/a/very/long/folder/number%d" % i for i in range(6)) + " -o build/out"
        word = "x" * 200
        chapters = "".join("# Chapter %d\n\n## Section %d\n\n%s\n\n" % (i, i, "\n\n".join(
            "Text %d.%d of the chapter." % (i, j) for j in range(i % 7 + 1))) for i in range(60))
        self.write("# Code\n\n```sh\n%s\n%s\n```\n\n%s" % (command, word, chapters))
        result = render(self.source, self.target)
        self.assertEqual(result.returncode, 0, result.stderr)
        pages = pdf_pages(self.target)
        text = normalised(" ".join(pages))
        self.assertEqual(lost_code_lines(text, [command]), [])
        self.assertIn(word, text.replace(" ", ""))
        wanted = ["Code"] + ["Chapter %d" % i for i in range(60)] + ["Section %d" % i for i in range(60)]
        self.assertEqual(pages_ending_in_a_title(pages, wanted), [])
        self.assertGreater(len(pages), 2)
        for i in range(60):
            with self.subTest(chapter=i):
                page = next(p for p in pages if "Chapter %d\n" % i in p)
                self.assertIn("Section %d\n" % i, page)
                self.assertIn("Text %d.0 " % i, page)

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
