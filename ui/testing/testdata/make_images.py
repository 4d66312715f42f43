#!/usr/bin/env python3
"""Writes the toolkit's test images (straight-alpha RGBA PNGs) with the standard library."""
import math
import struct
import zlib


def write_png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def rounded_panel(size, radius, border, fill, edge):
    """A rounded panel with a soft edge: the nine-piece dialog background."""
    def pixel(x, y):
        cx = min(max(x + 0.5, radius), size - radius)
        cy = min(max(y + 0.5, radius), size - radius)
        d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
        outside = d - (radius - 0.5)
        if outside >= 1.0:
            return (0, 0, 0, 0)
        cover = 1.0 if outside <= 0 else 1.0 - outside
        inner = radius - 0.5 - d
        colour = border if inner < 1.5 else fill
        if d < radius - 2.5 and (x < radius or y < radius or x >= size - radius or y >= size - radius):
            colour = fill
        return (colour[0], colour[1], colour[2], int(round(edge * cover)))
    return pixel


# 24 x 24, borders of 10: corners round, edges 1.5 px of border colour then fill.
write_png("panel.png", 24, 24, rounded_panel(24, 10, (72, 110, 160), (244, 248, 252), 255))
# A container background: 12 x 12, borders of 4, a light grey frame and a pale fill.
write_png("frame.png", 12, 12,
          lambda x, y: (150, 160, 175, 255) if x in (0, 11) or y in (0, 11) else (226, 233, 242, 255))
# Nine distinct blocks, 3 x 3 pixels each (for cut tests): block colour = (32*col, 32*row, 200).
write_png("grid.png", 9, 9, lambda x, y: (40 * (x // 3 + 1), 40 * (y // 3 + 1), 200, 255))
# A single-colour 20 x 10 picture for a fit background, half transparent.
write_png("fit.png", 20, 10, lambda x, y: (20, 120, 60, 128))

# Widget state strips: four (or five) equal slices, one plain colour each with a darker
# one-pixel border, in the order normal, hover, pressed, disabled (, switched on).
STATE_COLOURS = [(90, 140, 220), (120, 170, 250), (40, 80, 160), (170, 170, 170), (230, 120, 40)]


def strip(slice_width, height, colours):
    def pixel(x, y):
        r, g, b = colours[x // slice_width]
        inside = x % slice_width
        if inside == 0 or inside == slice_width - 1 or y == 0 or y == height - 1:
            return (r // 2, g // 2, b // 2, 255)
        return (r, g, b, 255)
    return pixel


write_png("states.png", 250, 20, strip(50, 20, STATE_COLOURS))


def check_strip(checked):
    def pixel(x, y):
        base = strip(14, 14, STATE_COLOURS[:4])(x, y)
        inside_x, inside_y = x % 14, y
        if checked and 4 <= inside_x <= 9 and 4 <= inside_y <= 9:
            return (255, 255, 255, 255)
        return base
    return pixel


write_png("check.png", 56, 14, check_strip(False))
write_png("checked.png", 56, 14, check_strip(True))


# An image with a 2x variant: the 1x picture is grid.png's nine blocks; the 2x picture has
# the same blocks, 6 x 6 each, with a one-pixel checker (blue 200 and 120) that no scaling of
# the 1x picture can produce, so a test sees which of the two was drawn.
write_png("twice.png", 9, 9, lambda x, y: (40 * (x // 3 + 1), 40 * (y // 3 + 1), 200, 255))
write_png("twice@2x.png", 18, 18,
          lambda x, y: (40 * (x // 6 + 1), 40 * (y // 6 + 1), 200 if (x + y) % 2 == 0 else 120, 255))

# Edit frames, 12 x 12 with borders of 4: a two-pixel border of the frame's colour around a
# white field, one image per frame (normal, hover, focused, disabled).
EDIT_FRAMES = {"n": (150, 160, 175), "h": (70, 130, 220), "f": (230, 120, 40), "d": (200, 200, 200)}
for letter, colour in EDIT_FRAMES.items():
    write_png("edit-%s.png" % letter, 12, 12,
              lambda x, y, c=colour: c + (255,) if x < 2 or y < 2 or x > 9 or y > 9
              else (255, 255, 255, 255))
