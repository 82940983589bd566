#!/usr/bin/env python3
"""Draws the eight 31 x 31 image-button icons of the main window.

IA_* are the enabled looks (coloured), II_* the disabled looks (the same shapes
in flat grey). Output: 32-bit RGBA PNG files in data/icons/. Only the Python
standard library is used, so the icons can be redrawn on any machine:

    python3 scripts/make-icons.py [output-dir]
"""
import math
import os
import struct
import sys
import zlib

SIZE = 31
SS = 4  # supersampling per axis, for smooth edges


def png(path, pixels):
    """pixels: list of rows of (r, g, b, a)."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter: none
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


class Canvas:
    """A supersampled RGBA canvas; shapes are painted with 'over' compositing."""

    def __init__(self):
        n = SIZE * SS
        self.n = n
        self.px = [[(0.0, 0.0, 0.0, 0.0) for _ in range(n)] for _ in range(n)]

    def fill(self, inside, colour):
        """inside(x, y) in icon pixel units (0..31) -> bool; colour (r,g,b[,a])."""
        r, g, b = colour[:3]
        a = colour[3] / 255.0 if len(colour) > 3 else 1.0
        for j in range(self.n):
            y = (j + 0.5) / SS
            row = self.px[j]
            for i in range(self.n):
                x = (i + 0.5) / SS
                if inside(x, y):
                    pr, pg, pb, pa = row[i]
                    na = a + pa * (1 - a)
                    if na <= 0:
                        continue
                    row[i] = ((r * a + pr * pa * (1 - a)) / na,
                              (g * a + pg * pa * (1 - a)) / na,
                              (b * a + pb * pa * (1 - a)) / na, na)

    def pixels(self, grey=False):
        out = []
        for y in range(SIZE):
            row = []
            for x in range(SIZE):
                sr = sg = sb = sa = 0.0
                for j in range(SS):
                    for i in range(SS):
                        r, g, b, a = self.px[y * SS + j][x * SS + i]
                        sr += r * a
                        sg += g * a
                        sb += b * a
                        sa += a
                if sa > 0:
                    r, g, b = sr / sa, sg / sa, sb / sa
                else:
                    r = g = b = 0.0
                a = sa / (SS * SS)
                if grey:
                    # Disabled look: flat, light grey, a little transparent.
                    lum = 0.30 * r + 0.59 * g + 0.11 * b
                    v = 120 + lum * 0.45
                    r = g = b = v
                    a *= 0.85
                row.append((int(round(r)), int(round(g)), int(round(b)), int(round(a * 255))))
            out.append(row)
        return out


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def rounded(x0, y0, x1, y1, rad):
    def inside(x, y):
        if not (x0 <= x < x1 and y0 <= y < y1):
            return False
        cx = min(max(x, x0 + rad), x1 - rad)
        cy = min(max(y, y0 + rad), y1 - rad)
        return (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad
    return inside


def circle(cx, cy, rad):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= rad * rad


def polygon(points):
    def inside(x, y):
        c = False
        n = len(points)
        for k in range(n):
            x1, y1 = points[k]
            x2, y2 = points[(k + 1) % n]
            if (y1 > y) != (y2 > y) and x < (x2 - x1) * (y - y1) / (y2 - y1) + x1:
                c = not c
        return c
    return inside


def draw_open():
    """A folder, half open."""
    c = Canvas()
    c.fill(rounded(3, 6, 14, 11, 1.5), (150, 100, 20))            # tab
    c.fill(rounded(3, 8, 27, 26, 1.5), (175, 120, 25))            # back
    c.fill(rect(5, 11, 25, 20), (250, 250, 245))                  # paper
    c.fill(polygon([(7, 14), (30, 14), (26, 26), (3, 26)]), (70, 50, 10))    # front outline
    c.fill(polygon([(8, 15), (28.5, 15), (25.2, 25), (4.5, 25)]), (245, 190, 60))
    return c


def draw_prog():
    """A chip with a download arrow: write firmware into the device."""
    c = Canvas()
    for k in range(5):
        x = 8 + k * 3.5
        c.fill(rect(x, 14, x + 1.6, 28), (150, 150, 150))         # legs
    c.fill(rounded(6, 16, 25, 26, 1.5), (40, 40, 45))             # package
    c.fill(circle(9, 19, 1.1), (110, 110, 120))                   # pin-1 mark
    c.fill(rect(13, 2, 18, 10), (20, 120, 30))                    # arrow shaft
    c.fill(polygon([(8.5, 9), (22.5, 9), (15.5, 16)]), (20, 120, 30))
    c.fill(rect(14, 3, 17, 10), (60, 200, 70))
    c.fill(polygon([(10.8, 10), (20.2, 10), (15.5, 14.6)]), (60, 200, 70))
    return c


def draw_stop():
    """A red octagon with a white bar."""
    c = Canvas()
    pts = []
    for k in range(8):
        a = math.pi / 8 + k * math.pi / 4
        pts.append((15.5 + 14 * math.cos(a), 15.5 + 14 * math.sin(a)))
    c.fill(polygon(pts), (120, 10, 10))
    pts = [(15.5 + (x - 15.5) * 0.88, 15.5 + (y - 15.5) * 0.88) for x, y in pts]
    c.fill(polygon(pts), (220, 30, 30))
    c.fill(rounded(7, 13, 24, 18, 1), (255, 255, 255))
    return c


def draw_info():
    """A blue disc with a white 'i'."""
    c = Canvas()
    c.fill(circle(15.5, 15.5, 14), (15, 60, 140))
    c.fill(circle(15.5, 15.5, 12.6), (40, 110, 215))
    c.fill(circle(15.5, 8.5, 2.2), (255, 255, 255))
    c.fill(rounded(13.5, 12.5, 17.5, 25, 0.8), (255, 255, 255))
    c.fill(rect(11.5, 12.5, 17.5, 14.5), (255, 255, 255))
    c.fill(rect(11.5, 23, 19.5, 25), (255, 255, 255))
    return c


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "data", "icons")
    os.makedirs(out, exist_ok=True)
    for name, draw in (("OPEN", draw_open), ("PROG", draw_prog), ("STOP", draw_stop), ("INFO", draw_info)):
        c = draw()
        png(os.path.join(out, "IA_%s.png" % name), c.pixels())
        png(os.path.join(out, "II_%s.png" % name), c.pixels(grey=True))


if __name__ == "__main__":
    main()
