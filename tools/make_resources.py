#!/usr/bin/env python3
"""Draws the updaters' binary resources: the two main icons and the retry
form's button glyphs. Run by the build (standard library only), so that the
pictures are made from this file rather than kept as opaque binaries.

    make_resources.py OUT_DIR

writes into OUT_DIR:
  qzyenile.ico   one 48x48 image: a light-blue badge with NEW in red
  updater.ico    48/32/16 images: the badge with concentric diamonds (the
                 other four updaters)
  bb1_glyph.bmp  "Ok": green check mark, enabled and disabled halves
  bb2_glyph.bmp  "Cik": red cross, enabled and disabled halves
"""
import math
import os
import struct
import sys

# The 16-colour VGA palette in the order Windows uses for 4-bit bitmaps.
VGA = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, MAROON, GREEN, OLIVE, NAVY, PURPLE, TEAL, SILVER, GREY, RED, LIME, \
    YELLOW, BLUE, FUCHSIA, AQUA, WHITE = range(16)

# Icon colours (RGB).
LIGHT_BLUE = (150, 200, 245)
DARK_BLUE = (0, 40, 140)
ICON_RED = (220, 20, 20)

# --- glyphs -------------------------------------------------------------------

GLYPH_SIZE = 18  # each half is 18 x 18; the file holds two halves side by side


def seg_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / float(dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def stroke(segments, x, y):
    """Distance from the pixel centre to the nearest stroke segment."""
    return min(seg_distance(x + 0.5, y + 0.5, *s) for s in segments)


CHECK = [(3.5, 9.5, 7.5, 13.5), (7.5, 13.5, 14.5, 4.5)]
CROSS = [(4.5, 4.5, 13.5, 13.5), (13.5, 4.5, 4.5, 13.5)]


def glyph_half(segments, core, shade, edge):
    """Enabled image: a filled stroke with a darker lower-right side and an edge."""
    img = [[OLIVE] * GLYPH_SIZE for _ in range(GLYPH_SIZE)]
    for y in range(GLYPH_SIZE):
        for x in range(GLYPH_SIZE):
            d = stroke(segments, x, y)
            if d <= 1.1:
                img[y][x] = core
            elif d <= 1.9:
                # light from the upper left: the far side of the stroke is shaded
                near = stroke(segments, x - 1, y - 1)
                img[y][x] = shade if near < d else edge
            elif d <= 2.5:
                img[y][x] = edge
    return img


def disabled_half(segments):
    """Disabled image: the same shape as a grey outline with a white shadow."""
    inside = [[stroke(segments, x, y) <= 2.5 for x in range(GLYPH_SIZE)]
              for y in range(GLYPH_SIZE)]

    def at(x, y):
        return 0 <= x < GLYPH_SIZE and 0 <= y < GLYPH_SIZE and inside[y][x]

    img = [[OLIVE] * GLYPH_SIZE for _ in range(GLYPH_SIZE)]
    for y in range(GLYPH_SIZE):
        for x in range(GLYPH_SIZE):
            if at(x - 1, y - 1) and not at(x, y):
                img[y][x] = WHITE
    for y in range(GLYPH_SIZE):
        for x in range(GLYPH_SIZE):
            if at(x, y) and not all(at(x + dx, y + dy) for dx, dy in
                                    ((1, 0), (-1, 0), (0, 1), (0, -1))):
                img[y][x] = GREY
    return img


def bmp4(rows):
    """A 4-bit uncompressed bitmap file with the VGA palette; rows top-down."""
    height, width = len(rows), len(rows[0])
    stride = ((width * 4 + 31) // 32) * 4
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        line = bytearray()
        for x in range(0, width, 2):
            hi = row[x]
            lo = row[x + 1] if x + 1 < width else 0
            line.append((hi << 4) | lo)
        pixels += line + bytes(stride - len(line))
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in VGA)
    off = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, len(pixels), 0, 0, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", off + len(pixels), 0, 0, off)
    return header + info + palette + bytes(pixels)


def glyph(segments, core, shade, edge):
    left = glyph_half(segments, core, shade, edge)
    right = disabled_half(segments)
    return bmp4([left[y] + right[y] for y in range(GLYPH_SIZE)])


# --- icons --------------------------------------------------------------------

# A 5 x 7 pixel font, just the letters of NEW.
FONT = {
    "N": ["X...X", "XX..X", "XX..X", "X.X.X", "X..XX", "X..XX", "X...X"],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    "W": ["X...X", "X...X", "X...X", "X.X.X", "X.X.X", "XX.XX", "X...X"],
}
FONT_W, FONT_H = 5, 7


def badge(size):
    """RGB rows (None = transparent) of the round badge without its picture."""
    c = size / 2.0
    r = c - 0.5
    rim = max(1.0, size / 14.0)
    img = []
    for y in range(size):
        row = []
        for x in range(size):
            d = math.hypot(x + 0.5 - c, y + 0.5 - c)
            if d > r:
                row.append(None)
            elif d > r - rim:
                row.append(DARK_BLUE)
            else:
                row.append(LIGHT_BLUE)
        img.append(row)
    return img


def new_badge(size):
    img = badge(size)
    scale = max(1, size // 24)
    word = "NEW"
    w = (len(word) * (FONT_W + 1) - 1) * scale
    h = FONT_H * scale
    x0, y0 = (size - w) // 2, (size - h) // 2
    for i, ch in enumerate(word):
        for gy, line in enumerate(FONT[ch]):
            for gx, bit in enumerate(line):
                if bit != "X":
                    continue
                for sy in range(scale):
                    for sx in range(scale):
                        img[y0 + gy * scale + sy][x0 + (i * (FONT_W + 1) + gx) * scale + sx] = ICON_RED
    return img


def diamond_badge(size):
    img = badge(size)
    c = (size - 1) / 2.0
    inner = size / 2.0 - max(1.0, size / 14.0) - 1.5  # stay inside the rim
    step = 3 if size <= 16 else 4
    for y in range(size):
        for x in range(size):
            if img[y][x] != LIGHT_BLUE:
                continue
            d = abs(x - c) + abs(y - c)
            if math.hypot(x - c, y - c) > inner:
                continue
            if d <= 1.0 or (round(d) % step == 0 and abs(d - round(d)) <= 0.5):
                img[y][x] = DARK_BLUE
    return img


def ico(images):
    """An .ico file of 24-bit images, each with its 1-bit transparency mask."""
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for img in images:
        size = len(img)
        xor_stride = ((size * 24 + 31) // 32) * 4
        and_stride = ((size + 31) // 32) * 4
        xor, mask = bytearray(), bytearray()
        for row in reversed(img):
            line = bytearray()
            bits = bytearray(and_stride)
            for x, px in enumerate(row):
                r, g, b = px if px is not None else (0, 0, 0)
                line += bytes((b, g, r))
                if px is None:
                    bits[x // 8] |= 0x80 >> (x % 8)
            xor += line + bytes(xor_stride - len(line))
            mask += bits
        info = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 24, 0,
                           len(xor) + len(mask), 0, 0, 0, 0)
        blob = info + bytes(xor) + bytes(mask)
        entries.append(struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 24,
                                   len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def write(path, data):
    # Leave an unchanged file alone so that the build does not relink for nothing.
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "qzyenile.ico"), ico([new_badge(48)]))
    write(os.path.join(out, "updater.ico"), ico([diamond_badge(s) for s in (48, 32, 16)]))
    write(os.path.join(out, "bb1_glyph.bmp"), glyph(CHECK, LIME, GREEN, NAVY))
    write(os.path.join(out, "bb2_glyph.bmp"), glyph(CROSS, RED, MAROON, GREY))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
