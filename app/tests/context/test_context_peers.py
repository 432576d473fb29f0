"""Cross-checks of the generated application context: the icon against python's own PNG
decode, the permission table against a resolution of app/config/ written here, and the
updater key against minisign."""

import base64
import json
import os
import pathlib
import struct
import subprocess
import tempfile
import unittest
import zlib

BUILD = pathlib.Path(os.environ["LUMAREL_BUILD_DIR"])
SOURCE = pathlib.Path(os.environ["LUMAREL_SOURCE_DIR"])
CONFIG = SOURCE / "app" / "config"
DUMP = BUILD / "app" / "lumarel_context_dump"
GEN_CONTEXT = BUILD / "tools" / "lumarel_gen_context"
DRAW_ICON = BUILD / "tools" / "lumarel_draw_icon"


def decode_png_rgba(data):
    """8-bit RGBA PNG -> (width, height, bytes), decoded with zlib and the PNG filters."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        assert zlib.crc32(kind + body) == crc, kind
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert (depth, colour, interlace) == (8, 6, 0)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if f == 1:
                line[x] = (line[x] + a) & 0xFF
            elif f == 2:
                line[x] = (line[x] + b) & 0xFF
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
        out += line
        prev = line
    return width, height, bytes(out)


def context():
    return json.loads(subprocess.run([str(DUMP), "context"], check=True, capture_output=True, text=True).stdout)


class Icon(unittest.TestCase):
    def test_icon_is_the_first_bundle_icon_decoded(self):
        conf = json.loads((CONFIG / "lumarel.conf.json").read_text())
        width, height, rgba = decode_png_rgba((CONFIG / conf["bundle"]["icon"][0]).read_bytes())
        with tempfile.TemporaryDirectory() as tmp:
            out = pathlib.Path(tmp) / "icon.rgba"
            size = json.loads(subprocess.run([str(DUMP), "icon", str(out)], check=True,
                                             capture_output=True, text=True).stdout)
            self.assertEqual((size["width"], size["height"]), (width, height))
            self.assertEqual(out.read_bytes(), rgba)
        self.assertEqual((width, height, len(rgba)), (32, 32, 4096))
        for x, y in [(0, 0), (31, 0), (0, 31), (31, 31)]:
            self.assertEqual(rgba[(y * 32 + x) * 4 + 3], 0)

    def test_committed_icons_are_what_the_drawing_tool_makes(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([str(DRAW_ICON), tmp], check=True)
            for name in ["32x32.png", "128x128.png", "128x128@2x.png", "icon.icns", "icon.ico"]:
                with self.subTest(name):
                    self.assertEqual((pathlib.Path(tmp) / name).read_bytes(), (CONFIG / "icons" / name).read_bytes())
        for name, size in [("128x128.png", 128), ("128x128@2x.png", 256)]:
            w, h, _ = decode_png_rgba((CONFIG / "icons" / name).read_bytes())
            self.assertEqual((w, h), (size, size))


def resolve(manifests, ref, allowed, denied):
    manifest, _, ident = ref.rpartition(":")
    m = manifests[manifest]
    if ident == "default":
        for entry in m["default"]:
            resolve(manifests, entry if ":" in entry else manifest + ":" + entry, allowed, denied)
        return
    family = manifest[5:] if manifest.startswith("core:") else manifest
    for cmd in m["commands"]:
        if ident == "allow-" + cmd.replace("_", "-"):
            allowed.add(family + "|" + cmd)
            return
        if ident == "deny-" + cmd.replace("_", "-"):
            denied.add(family + "|" + cmd)
            return
    raise KeyError(ref)


class Permissions(unittest.TestCase):
    def test_table_is_the_capability_resolved_against_the_manifests(self):
        manifests = {m["name"]: m for m in json.loads((CONFIG / "shell-permissions.json").read_text())["manifests"]}
        capability = json.loads((CONFIG / "capabilities" / "default.json").read_text())
        allowed, denied = set(), set()
        for ref in capability["permissions"]:
            resolve(manifests, ref, allowed, denied)
        ctx = context()
        self.assertEqual(set(ctx["table"]), allowed - denied)
        for rule in ctx["table"].values():
            self.assertEqual(rule, {"local": True, "windows": capability["windows"]})
        # Every command of the nine core default sets, plus window dragging and a page's word
        # that it is ready, and nothing of the updater or the launch-at-login facility.
        core_defaults = sum(len(manifests[n]["default"]) for n in manifests if n.startswith("core:"))
        self.assertEqual(len(ctx["table"]), core_defaults + 2)
        self.assertIn("window|ready", ctx["table"])
        self.assertFalse([c for c in ctx["table"] if c.startswith(("updater|", "autostart|"))])
        # The manifests carry an allow and a deny permission per command.
        self.assertEqual(sum(len(m["permissions"]) for m in ctx["manifests"]),
                         sum(2 * len(m["commands"]) for m in manifests.values()))


class Updater(unittest.TestCase):
    def test_public_key_is_the_configured_minisign_key(self):
        ctx = context()
        cache = (BUILD / "CMakeCache.txt").read_text().splitlines()
        setting = [l.split("=", 1)[1] for l in cache if l.startswith("LUMAREL_UPDATER_PUBKEY_FILE:")]
        pub = pathlib.Path(setting[0]).read_bytes()
        self.assertEqual(base64.b64decode(ctx["updater"]["pubkey"]), pub)
        self.assertEqual(len(ctx["updater"]["pubkey"]), 152)

    def run_generator(self, pubkey_file, out):
        return subprocess.run([str(GEN_CONTEXT), str(CONFIG), str(pubkey_file), "cdn.test", "code.test",
                               "someone", str(out)], capture_output=True, text=True)

    def test_key_and_hosts_are_build_settings(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            # A throwaway key: its signature must verify with exactly the text the build embeds.
            subprocess.run(["minisign", "-G", "-W", "-p", str(tmp / "k.pub"), "-s", str(tmp / "k.key")],
                           check=True, capture_output=True)
            r = self.run_generator(tmp / "k.pub", tmp / "ctx.cpp")
            self.assertEqual(r.returncode, 0, r.stderr)
            cpp = (tmp / "ctx.cpp").read_text()
            embedded = base64.b64encode((tmp / "k.pub").read_bytes()).decode()
            self.assertIn(f'UPDATER_PUBKEY = "{embedded}"', cpp)
            self.assertIn('"https://cdn.test/lumarel/latest.json"', cpp)
            self.assertIn('"https://code.test/someone/lumarel/releases/download/updater/latest.json"', cpp)

            (tmp / "update.tar.gz").write_bytes(b"release")
            subprocess.run(["minisign", "-S", "-s", str(tmp / "k.key"), "-m", str(tmp / "update.tar.gz")],
                           check=True, capture_output=True)
            key_line = base64.b64decode(embedded).decode().splitlines()[1]
            verify = subprocess.run(["minisign", "-V", "-P", key_line, "-m", str(tmp / "update.tar.gz")],
                                    capture_output=True, text=True)
            self.assertEqual(verify.returncode, 0, verify.stderr)

    def test_a_file_that_is_not_a_minisign_key_fails_the_build(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = pathlib.Path(tmp)
            for name, text in {"empty": "", "no comment": "RWQ\n",
                               "short key": "untrusted comment: x\nRWQe5vBg\n"}.items():
                with self.subTest(name):
                    (tmp / "bad.pub").write_text(text)
                    r = self.run_generator(tmp / "bad.pub", tmp / "ctx.cpp")
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("public key", r.stderr)
                    self.assertFalse((tmp / "ctx.cpp").exists())


if __name__ == "__main__":
    unittest.main()
