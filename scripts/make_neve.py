#!/usr/bin/env python3
"""Draws the snow picture served at /pluto and writes it as assets/neve.png.

A night-blue sky fading to a pale horizon, a low moon, far mountains, two
rows of snowy hills with a few pines, and falling snowflakes. Everything is
drawn from a fixed seed, so every run writes the same bytes. Only the
standard library is used: the PNG is 8-bit truecolour (colour type 2),
rows filtered with Paeth and compressed with zlib.

Usage: scripts/make_neve.py [output path]   (default: assets/neve.png)
"""

import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 800, 600
SEED = 20240117


class Lcg:
    """A 64-bit linear congruential generator (Knuth's MMIX constants)."""

    def __init__(self, seed):
        self.state = seed & (2**64 - 1)

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        return self.state >> 11

    def uniform(self, lo, hi):
        return lo + (hi - lo) * (self.next() / float(2**53))


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else int(v + 0.5)


def ridge(x, waves, base):
    """A hill line: base height plus a sum of sine waves (amplitude, period, phase)."""
    return base + sum(a * math.sin(2 * math.pi * x / p + ph) for a, p, ph in waves)


def draw():
    rng = Lcg(SEED)
    sky_top, sky_low = (18, 32, 78), (196, 214, 236)
    moon_x, moon_y, moon_r = 610.0, 120.0, 34.0

    far = [(rng.uniform(18, 30), rng.uniform(180, 260), rng.uniform(0, 6)) for _ in range(3)]
    mid = [(rng.uniform(10, 22), rng.uniform(240, 420), rng.uniform(0, 6)) for _ in range(3)]
    near = [(rng.uniform(8, 16), rng.uniform(300, 520), rng.uniform(0, 6)) for _ in range(3)]
    far_line = [ridge(x, far, 300) for x in range(WIDTH)]
    mid_line = [ridge(x, mid, 390) for x in range(WIDTH)]
    near_line = [ridge(x, near, 470) for x in range(WIDTH)]

    pix = [[(0.0, 0.0, 0.0)] * WIDTH for _ in range(HEIGHT)]
    for y in range(HEIGHT):
        t = min(1.0, y / 330.0) ** 1.3
        sky = mix(sky_top, sky_low, t)
        row = pix[y]
        for x in range(WIDTH):
            c = sky
            d = math.hypot(x - moon_x, y - moon_y)
            if d < moon_r:
                c = mix((250, 250, 240), (226, 230, 232), d / moon_r)
            else:
                glow = math.exp(-(d - moon_r) / 60.0) * 0.35
                c = mix(c, (235, 240, 250), glow)
            if y >= far_line[x]:
                # Far mountains: blue-grey, lit from the moon's side.
                depth = (y - far_line[x]) / 120.0
                c = mix((150, 168, 204), (120, 138, 182), min(1.0, depth))
            if y >= mid_line[x]:
                slope = mid_line[min(x + 1, WIDTH - 1)] - mid_line[x]
                shade = 0.5 + 0.5 * max(-1.0, min(1.0, -slope * 1.5))
                base = mix((200, 212, 236), (244, 247, 252), shade)
                c = mix(base, (186, 200, 228), min(1.0, (y - mid_line[x]) / 160.0))
            if y >= near_line[x]:
                slope = near_line[min(x + 1, WIDTH - 1)] - near_line[x]
                shade = 0.5 + 0.5 * max(-1.0, min(1.0, -slope * 2.0))
                base = mix((218, 228, 246), (252, 253, 255), shade)
                c = mix(base, (226, 234, 250), min(1.0, (y - near_line[x]) / 130.0))
            row[x] = c

    # Pines on the middle hills: stacked triangles, dark green with snow on top.
    for _ in range(14):
        px = rng.uniform(20, WIDTH - 20)
        ground = mid_line[int(px)]
        if ground > near_line[int(px)] - 10:
            continue
        h = rng.uniform(40, 75)
        for layer in range(3):
            top = ground - h + layer * h * 0.25
            bottom = top + h * 0.45
            half = h * (0.22 + 0.08 * layer)
            for y in range(int(top), int(bottom) + 1):
                if not 0 <= y < HEIGHT:
                    continue
                w = half * (y - top) / (bottom - top)
                for x in range(int(px - w), int(px + w) + 1):
                    if 0 <= x < WIDTH and y < near_line[x]:
                        snow = (y - top) < (bottom - top) * 0.35
                        pix[y][x] = (236, 242, 250) if snow else (28, 62, 52)
        for y in range(int(ground - 6), int(ground + 2)):
            for x in range(int(px - 2), int(px + 3)):
                if 0 <= y < HEIGHT and 0 <= x < WIDTH and y < near_line[x]:
                    pix[y][x] = (70, 48, 36)

    # Snowflakes: soft white discs, larger and brighter nearer the viewer.
    for _ in range(900):
        fx, fy = rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT)
        r = rng.uniform(0.8, 3.2)
        strength = rng.uniform(0.55, 0.95)
        for y in range(int(fy - r - 1), int(fy + r + 2)):
            for x in range(int(fx - r - 1), int(fx + r + 2)):
                if not (0 <= x < WIDTH and 0 <= y < HEIGHT):
                    continue
                d = math.hypot(x - fx, y - fy)
                if d < r + 1:
                    a = strength * max(0.0, min(1.0, r + 0.5 - d))
                    pix[y][x] = mix(pix[y][x], (255, 255, 255), a)

    return [bytes(clamp(v) for c in row for v in c) for row in pix]


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(rows):
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        out.append(4)
        for i, x in enumerate(row):
            a = row[i - 3] if i >= 3 else 0
            c = prev[i - 3] if i >= 3 else 0
            out.append((x - paeth(a, prev[i], c)) & 0xFF)
        prev = row
    return bytes(out)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "assets", "neve.png")
    rows = draw()
    ihdr = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(filtered(rows), 9)) + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{path}: {WIDTH}x{HEIGHT}, {len(data)} bytes")


if __name__ == "__main__":
    main()
