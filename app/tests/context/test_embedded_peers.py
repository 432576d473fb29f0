"""Cross-checks of the compiled-in file table with independent tools: the brotli CLI, openssl,
python's HTML parser, and the generator's own build checks on small trees."""

import base64
import html.parser
import json
import os
import pathlib
import subprocess
import tempfile
import unittest

BUILD = pathlib.Path(os.environ["LUMAREL_BUILD_DIR"])
DUMP = BUILD / "app" / "lumarel_context_dump"
GEN = BUILD / "tools" / "lumarel_gen_embedded"


class Tokens(html.parser.HTMLParser):
    """The token stream of a page, with bare boolean attributes read as empty values."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.tokens = []

    def handle_starttag(self, tag, attrs):
        self.tokens.append(("start", tag, [(k, "" if v is None else v) for k, v in attrs]))

    def handle_endtag(self, tag):
        self.tokens.append(("end", tag))

    def handle_data(self, data):
        self.tokens.append(("data", data))

    def handle_comment(self, data):
        self.tokens.append(("comment", data))

    def handle_decl(self, decl):
        self.tokens.append(("decl", decl))


def tokens(text):
    t = Tokens()
    t.feed(text)
    t.close()
    return t.tokens


class Bare(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.bare = []

    def handle_starttag(self, tag, attrs):
        self.bare += [(tag, k) for k, v in attrs if v is None]


class CompiledTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        out = subprocess.run([str(DUMP), "files", cls.tmp.name], check=True, capture_output=True, text=True)
        cls.table = json.loads(out.stdout)
        cls.dist = pathlib.Path(cls.table["dist"])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def source_files(self):
        return sorted("/" + p.relative_to(self.dist).as_posix() for p in self.dist.rglob("*") if p.is_file())

    def test_every_file_of_the_build_output_is_in_the_table(self):
        self.assertEqual([f["key"] for f in self.table["files"]], self.source_files())

    def test_brotli_cli_decompresses_each_body_to_its_source(self):
        for f in self.table["files"]:
            with self.subTest(key=f["key"]):
                plain = subprocess.run(["brotli", "-d", "-c", f["body"]], check=True, capture_output=True).stdout
                source = (self.dist / f["key"][1:]).read_bytes()
                if f["key"].endswith(".html"):
                    # Pages are stored as written back after parsing: the same document, with
                    # explicit empty values on boolean attributes.
                    stored = plain.decode("utf-8")
                    self.assertEqual(tokens(stored), tokens(source.decode("utf-8")))
                    bare = Bare()
                    bare.feed(stored)
                    self.assertEqual(bare.bare, [])
                else:
                    self.assertEqual(plain, source)

    def test_script_hashes_match_openssl(self):
        expected = []
        for key in self.source_files():
            if key.endswith(".js"):
                digest = subprocess.run(
                    ["openssl", "dgst", "-sha256", "-binary", str(self.dist / key[1:])],
                    check=True, capture_output=True).stdout
                expected.append("'sha256-" + base64.b64encode(digest).decode() + "'")
        self.assertTrue(expected)
        self.assertEqual(self.table["script_hashes"], sorted(expected))
        self.assertEqual(sorted(set(expected)), sorted(expected))

    def test_each_page_has_a_hash_list_of_its_inline_scripts(self):
        pages = [k for k in self.source_files() if k.endswith(".html")]
        self.assertEqual(sorted(self.table["page_hashes"]), pages)
        for page in pages:
            self.assertEqual(self.table["page_hashes"][page], [], page)


def generate(tree):
    """Runs the generator on a tree {relative path: bytes}; returns (exit code, stderr, .cpp)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp) / "dist"
        root.mkdir()
        for rel, data in tree.items():
            p = root / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(data)
        out = pathlib.Path(tmp) / "out" / "table.cpp"
        r = subprocess.run([str(GEN), str(root), str(out)], capture_output=True, text=True)
        return r.returncode, r.stderr, out.read_text() if out.exists() else ""


GOOD = {
    "index.html": b'<!doctype html><script type="module" crossorigin src="/assets/main-a.js"></script>'
                  b'<link rel="stylesheet" href="./assets/s-b.css"><a href="https://example.com/">x</a>',
    "assets/main-a.js": b'import{a}from"./util-c.js";import("./lazy-d.js");import(`./lazy-d.js`);'
                        b'const u="not/a/file.js",v=`./${u}.js`;',
    "assets/util-c.js": b"export const a=1;",
    "assets/lazy-d.js": b"export default 2;",
    "assets/s-b.css": b"@font-face{src:url(f-e.woff2) format('woff2'),url(\"/assets/f-e.woff\")}"
                      b"a{background:url(data:image/png;base64,AAAA)}",
    "assets/f-e.woff2": b"wOF2....",
    "assets/f-e.woff": b"wOFF....",
}


class BuildChecks(unittest.TestCase):
    def test_a_consistent_tree_builds(self):
        code, err, cpp = generate(GOOD)
        self.assertEqual(code, 0, err)
        self.assertIn('"/assets/main-a.js"', cpp)
        self.assertIn('"/index.html"', cpp)

    def test_long_data_urls_and_strings_are_scanned(self):
        tree = dict(GOOD)
        tree["assets/s-b.css"] += b"b{background:url(data:image/png;base64," + b"A" * 400_000 + b")}"
        tree["assets/main-a.js"] += b'const big="' + b"x" * 400_000 + b'";import("./gone-late.js")'
        code, err, _ = generate(tree)
        self.assertEqual(code, 1, err)
        self.assertIn("gone-late.js", err)
        self.assertEqual(err.count("refers to"), 1, err)

    def test_broken_references_and_unused_fonts_fail_the_build(self):
        cases = {
            "page to a missing script": (
                {"index.html": GOOD["index.html"].replace(b"main-a.js", b"main-z.js")}, "main-z.js"),
            "page to a missing style": (
                {"index.html": GOOD["index.html"].replace(b"s-b.css", b"s-x.css")}, "s-x.css"),
            "script to a missing module": (
                {"assets/main-a.js": b'import{a}from"./gone.js";'}, "gone.js"),
            "dynamic import of a missing chunk": (
                {"assets/main-a.js": b'import{a}from"./util-c.js";import("./lazy-x.js")'}, "lazy-x.js"),
            "dynamic import in a template literal": (
                {"assets/main-a.js": b'import{a}from"./util-c.js";import(`./lazy-y.js`)'}, "lazy-y.js"),
            "style to a missing font": (
                {"assets/s-b.css": GOOD["assets/s-b.css"].replace(b"f-e.woff2", b"f-q.woff2")}, "f-q.woff2"),
            "unreferenced font": ({"assets/extra-font.woff2": b"wOF2"}, "extra-font.woff2"),
        }
        for name, (change, needle) in cases.items():
            with self.subTest(name):
                tree = dict(GOOD)
                tree.update(change)
                code, err, _ = generate(tree)
                self.assertEqual(code, 1)
                self.assertIn(needle, err)

    def test_inline_scripts_of_a_page_are_hashed_for_that_page(self):
        tree = dict(GOOD)
        tree["welcome.html"] = b"<!doctype html><script>boot()</script><style>a{}</style>"
        code, err, cpp = generate(tree)
        self.assertEqual(code, 0, err)
        digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=b"boot()",
                                check=True, capture_output=True).stdout
        self.assertIn("'sha256-" + base64.b64encode(digest).decode() + "'", cpp)

    def test_an_empty_build_output_is_an_error(self):
        code, err, _ = generate({})
        self.assertEqual(code, 1)
        self.assertIn("empty", err)


if __name__ == "__main__":
    unittest.main()
