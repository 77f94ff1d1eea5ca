"""The updaters' resources: the glyph bitmaps and icons drawn by
tools/make_resources.py, the shared manifest and the five .rc files."""
import pathlib
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tools" / "make_resources.py"
PRODUCTS = ROOT / "updater" / "products"
NAMES = ["QZYenile", "morvel2yenile", "BrandelYenile", "CorvikYenile", "LumtaverYenile"]

VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
MAROON, GREEN, OLIVE, NAVY, GREY, RED, LIME, WHITE = 1, 2, 3, 4, 8, 9, 10, 15


@pytest.fixture(scope="module")
def out(tmp_path_factory):
    d = tmp_path_factory.mktemp("resources")
    subprocess.run([sys.executable, str(SCRIPT), str(d)], check=True)
    return d


def glyph_pixels(data):
    """Rows top-down of palette indexes of a 4-bit 36 x 18 bitmap."""
    rows = []
    for r in range(18):
        line = data[118 + r * 20: 118 + r * 20 + 18]
        rows.append([n for b in line for n in (b >> 4, b & 15)])
    return rows[::-1]


@pytest.mark.parametrize("name,colours", [
    ("bb1_glyph.bmp", {LIME, GREEN, NAVY}),
    ("bb2_glyph.bmp", {RED, MAROON, GREY}),
])
def test_glyph_is_a_478_byte_4_bit_vga_bitmap_of_two_halves(out, name, colours):
    data = (out / name).read_bytes()
    assert len(data) == 478
    magic, size, _, _, offset = struct.unpack_from("<2sIHHI", data, 0)
    assert (magic, size, offset) == (b"BM", 478, 118)
    hsize, width, height, planes, bpp, compression, image = struct.unpack_from("<IiiHHII", data, 14)
    assert (hsize, width, height, planes, bpp, compression, image) == (40, 36, 18, 1, 4, 0, 360)
    palette = [struct.unpack_from("<BBBB", data, 54 + 4 * i) for i in range(16)]
    assert [(r, g, b) for b, g, r, _ in palette] == VGA

    rows = glyph_pixels(data)
    assert rows[17][0] == OLIVE  # bottom-left: the transparent colour
    left = {p for row in rows for p in row[:18]}
    right = {p for row in rows for p in row[18:]}
    assert left == colours | {OLIVE}       # the enabled picture
    assert right == {OLIVE, GREY, WHITE}   # the disabled outline


def icon_images(data):
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind) == (0, 1)
    images = []
    for i in range(count):
        w, h, colours, _, planes, bpp, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        hsize, bw, bh, bplanes, bbpp = struct.unpack_from("<IiiHH", data, offset)
        assert (w, h, bpp, colours) == (bw, bh // 2, 24, 0)
        assert (hsize, bplanes, bbpp) == (40, 1, 24)
        stride, mstride = (w * 3 + 3) // 4 * 4, (w + 31) // 32 * 4
        assert size == 40 + stride * w + mstride * w
        xor = data[offset + 40: offset + 40 + stride * w]
        mask = data[offset + 40 + stride * w: offset + size]

        def pixel(x, y, xor=xor, mask=mask, w=w, stride=stride, mstride=mstride):
            row = w - 1 - y  # bottom-up
            transparent = mask[row * mstride + x // 8] & (0x80 >> (x % 8))
            b, g, r = xor[row * stride + 3 * x: row * stride + 3 * x + 3]
            return None if transparent else (r, g, b)
        images.append((w, pixel))
    return images


@pytest.mark.parametrize("name,sizes,red_word", [
    ("qzyenile.ico", [48], True),
    ("updater.ico", [48, 32, 16], False),
])
def test_icon_is_a_round_badge_with_mask(out, name, sizes, red_word):
    images = icon_images((out / name).read_bytes())
    assert [w for w, _ in images] == sizes
    for w, pixel in images:
        assert pixel(0, 0) is None and pixel(w - 1, w - 1) is None  # corners see through
        assert pixel(w // 2, 1) is not None                           # the rim is opaque
        colours = {pixel(x, y) for x in range(w) for y in range(w)} - {None}
        assert any(r > 200 and g < 60 and b < 60 for r, g, b in colours) == red_word


def test_drawing_is_reproducible(out, tmp_path):
    subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], check=True)
    for f in out.iterdir():
        assert (tmp_path / f.name).read_bytes() == f.read_bytes()


def test_manifest_asks_for_common_controls_6_and_as_invoker_only():
    ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3"}
    text = (PRODUCTS / "updater.manifest").read_text(encoding="utf-8")
    root = ET.fromstring(text)
    own = root.find("v1:assemblyIdentity", ns)
    assert own.get("type") == "win32" and own.get("processorArchitecture") == "*"
    dep = root.find("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)
    assert dict(dep.attrib) == {
        "type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
        "publicKeyToken": "6595b64144ccf1df", "language": "*", "processorArchitecture": "*"}
    level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
    assert dict(level.attrib) == {"level": "asInvoker", "uiAccess": "false"}
    assert [child.tag.split("}")[1] for child in root] == ["assemblyIdentity", "dependency", "trustInfo"]
    for absent in ("dpiAware", "dpiAwareness", "supportedOS", "compatibility"):
        assert absent not in text


@pytest.mark.parametrize("name", NAMES)
def test_each_program_carries_manifest_and_icon_and_no_version(name):
    rc = (PRODUCTS / name / f"{name}.rc").read_text(encoding="utf-8")
    lines = [l.split() for l in rc.splitlines() if l.strip() and not l.startswith(("//", "#"))]
    assert ["1", "24", '"updater.manifest"'] in lines
    icon = '"qzyenile.ico"' if name == "QZYenile" else '"updater.ico"'
    assert ["MAINICON", "ICON", icon] in lines
    glyphs = [l for l in lines if l[1:2] == ["BITMAP"]]
    assert len(glyphs) == (2 if name == "QZYenile" else 0)
    assert "VERSIONINFO" not in rc
