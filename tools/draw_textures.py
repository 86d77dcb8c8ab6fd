#!/usr/bin/env python3
"""Draws the 16 x 16 block, item, crack and icon textures of the base content.

Every texture key that the shipped content names (blocks, items, statuses,
models, shapes, multiblocks, actions, slots) gets a PNG under
plugins/vanilla/client_assets/base/textures/, drawn here from a recipe: terrain from value noise and
a few strokes, machines and logic parts from panels, pipes, gears and glyphs,
tools from their outlines. The drawing is deterministic, so running it again
rewrites the same bytes. Standard library only.

    python3 tools/draw_textures.py [--check]

--check draws nothing and exits 1 when a named key has no recipe or no PNG.
"""

import json
import math
import os
import re
import struct
import sys
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CONTENT = [os.path.join(ROOT, "plugins", "vanilla", "client_assets", "base"),
           os.path.join(ROOT, "plugins", "vanilla", "assets", "base")]
OUT = os.path.join(CONTENT[0], "textures")
N = 16

# ---- content scan ----

KEY = re.compile(r"^[a-z0-9_]+:[a-z0-9_/]+$")
TEXTURE_FIELDS = {"texture", "textures", "icon", "overlay", "overlays"}


def _collect(node, field, out):
    if isinstance(node, dict):
        for k, v in node.items():
            _collect(v, k, out)
    elif isinstance(node, list):
        for v in node:
            _collect(v, field, out)
    elif isinstance(node, str) and field in TEXTURE_FIELDS and KEY.match(node):
        out.add(node)


def content_texture_keys():
    """Texture keys ("ns:path", without the textures/ folder) the content names."""
    keys = set()
    for root in CONTENT:
        for folder, _, files in os.walk(root):
            rel = os.path.relpath(folder, root).split(os.sep)[0]
            if rel in ("lang", "worldgen", "world", "ui", "tags", "sounds", "textures", "shaders"):
                continue
            for name in files:
                if name.endswith(".json"):
                    with open(os.path.join(folder, name), encoding="utf-8") as f:
                        _collect(json.load(f), None, keys)
    out = set()
    for k in keys:
        ns, path = k.split(":", 1)
        if path.startswith("textures/"):
            path = path[len("textures/"):]
        if path.startswith(("models/", "sounds/", "shaders/")):
            continue
        out.add(ns + ":" + path)
    return sorted(out)


# ---- PNG ----

def write_png(path, pixels):
    raw = bytearray()
    for y in range(N):
        raw.append(0)
        for x in range(N):
            raw.extend(pixels[y * N + x])
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(png)
    os.replace(tmp, path)


# ---- canvas ----

def hash01(x, y, seed):
    h = (x * 374761393 + y * 668265263 + seed * 2147483647) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
    return ((h ^ (h >> 16)) & 0xFFFFFF) / float(0x1000000)


def seed_of(name):
    return zlib.crc32(name.encode()) & 0x7FFFFFFF


def smooth_noise(x, y, scale, seed):
    """Value noise that tiles over the 16-texel square."""
    cells = max(1, N // scale)
    fx, fy = x / scale, y / scale
    ix, iy = int(math.floor(fx)), int(math.floor(fy))
    tx, ty = fx - ix, fy - iy
    tx, ty = tx * tx * (3 - 2 * tx), ty * ty * (3 - 2 * ty)
    def v(i, j):
        return hash01(i % cells, j % cells, seed)
    a = v(ix, iy) + (v(ix + 1, iy) - v(ix, iy)) * tx
    b = v(ix, iy + 1) + (v(ix + 1, iy + 1) - v(ix, iy + 1)) * tx
    return a + (b - a) * ty


def hexrgb(h):
    h = h.lstrip("#")
    return tuple(int(h[i:i + 2], 16) / 255.0 for i in (0, 2, 4))


def shade(c, k):
    return tuple(max(0.0, min(1.0, v * k)) for v in c)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


class Canvas:
    def __init__(self, fill=(0, 0, 0), alpha=1.0):
        self.c = [[tuple(fill) for _ in range(N)] for _ in range(N)]
        self.a = [[alpha] * N for _ in range(N)]

    def set(self, x, y, col, a=1.0):
        if 0 <= x < N and 0 <= y < N:
            self.c[y][x] = tuple(col)
            self.a[y][x] = a

    def blend(self, x, y, col, t):
        if 0 <= x < N and 0 <= y < N:
            self.c[y][x] = mix(self.c[y][x], col, t)

    def rect(self, x0, y0, x1, y1, col, a=1.0):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.set(x, y, col, a)

    def frame(self, x0, y0, x1, y1, col):
        for x in range(x0, x1 + 1):
            self.set(x, y0, col)
            self.set(x, y1, col)
        for y in range(y0, y1 + 1):
            self.set(x0, y, col)
            self.set(x1, y, col)

    def line(self, x0, y0, x1, y1, col, a=1.0):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for i in range(steps + 1):
            self.set(round(x0 + (x1 - x0) * i / steps), round(y0 + (y1 - y0) * i / steps), col, a)

    def disc(self, cx, cy, r, col, a=1.0):
        for y in range(N):
            for x in range(N):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    self.set(x, y, col, a)

    def ring(self, cx, cy, r0, r1, col, a=1.0):
        for y in range(N):
            for x in range(N):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                if r0 <= d <= r1:
                    self.set(x, y, col, a)

    def glyph(self, rows, x0, y0, col):
        for j, row in enumerate(rows):
            for i, ch in enumerate(row):
                if ch != ".":
                    self.set(x0 + i, y0 + j, col)

    def bevel(self, light=1.18, dark=0.7):
        for i in range(N):
            self.c[0][i] = shade(self.c[0][i], light)
            self.c[i][0] = shade(self.c[i][0], light)
            self.c[N - 1][i] = shade(self.c[N - 1][i], dark)
            self.c[i][N - 1] = shade(self.c[i][N - 1], dark)

    def pixels(self):
        out = []
        for y in range(N):
            for x in range(N):
                r, g, b = self.c[y][x]
                a = self.a[y][x]
                out.append(bytes((round(r * 255), round(g * 255), round(b * 255), round(max(0.0, min(1.0, a)) * 255))))
        return out


def speckle(base, spread, seed, scale=1, fine=0.5):
    """Base colour varied by coarse and per-texel noise."""
    cv = Canvas()
    for y in range(N):
        for x in range(N):
            n = smooth_noise(x, y, 4, seed) * (1 - fine) + hash01(x, y, seed + 1) * fine if scale else hash01(x, y, seed)
            cv.set(x, y, shade(base, 1 + (n - 0.5) * 2 * spread))
    return cv


# ---- terrain ----

def stone(name, s):
    cv = speckle((0.5, 0.5, 0.51), 0.22, s)
    for _ in range(4):  # darker flecks and short seams
        x, y = int(hash01(_, 1, s) * N), int(hash01(_, 2, s) * N)
        cv.blend(x, y, (0.3, 0.3, 0.32), 0.8)
        cv.blend((x + 1) % N, y, (0.36, 0.36, 0.38), 0.6)
    for x in range(3, 9):
        cv.blend(x, (5 + x // 3) % N, (0.34, 0.34, 0.35), 0.5)
    return cv


def dirt(name, s):
    cv = speckle((0.47, 0.33, 0.2), 0.25, s)
    for i in range(7):  # pebbles
        x, y = int(hash01(i, 3, s) * N), int(hash01(i, 4, s) * N)
        cv.set(x, y, (0.58, 0.48, 0.36) if i % 2 else (0.33, 0.22, 0.13))
    return cv


def grass(name, s):
    # Drawn light and neutral: the climate's foliage colour tints it.
    cv = speckle((0.78, 0.8, 0.76), 0.14, s)
    for i in range(14):
        x, y = int(hash01(i, 5, s) * N), int(hash01(i, 6, s) * N)
        h = 2 + int(hash01(i, 7, s) * 3)
        for k in range(h):
            cv.set(x, (y - k) % N, shade((0.95, 0.97, 0.9), 1 - k * 0.06))
        cv.set(x, (y + 1) % N, (0.55, 0.58, 0.52))
    return cv


def sand(name, s):
    cv = speckle((0.86, 0.78, 0.55), 0.08, s, fine=0.8)
    for y in range(N):  # faint wind ripples
        for x in range(N):
            if (x + 2 * y + int(smooth_noise(x, y, 8, s) * 3)) % 7 == 0:
                cv.blend(x, y, (0.74, 0.65, 0.44), 0.45)
    return cv


def clay(name, s):
    cv = speckle((0.62, 0.6, 0.64), 0.08, s, fine=0.3)
    for y in (4, 10):
        for x in range(N):
            cv.blend(x, (y + int(smooth_noise(x, 0, 8, s) * 2)) % N, (0.54, 0.52, 0.57), 0.6)
    return cv


def snow(name, s):
    cv = speckle((0.94, 0.96, 1.0), 0.04, s, fine=0.7)
    for i in range(6):
        cv.set(int(hash01(i, 8, s) * N), int(hash01(i, 9, s) * N), (0.82, 0.87, 0.96))
    return cv


def ice(name, s):
    cv = speckle((0.66, 0.82, 0.96), 0.07, s, fine=0.2)
    for i in range(N):  # streaks and cracks
        cv.blend(i, (i * 3 // 4 + 2) % N, (0.9, 0.96, 1.0), 0.6)
        cv.blend((i + 9) % N, (N - 1 - i // 2) % N, (0.55, 0.72, 0.9), 0.5)
    for x in range(N):
        for y in range(N):
            cv.a[y][x] = 0.85
    return cv


def brick(name, s):
    mortar = (0.72, 0.7, 0.66)
    cv = Canvas(mortar)
    for row in range(4):
        y0 = row * 4
        off = 0 if row % 2 == 0 else 4
        for b in range(-1, 3):
            x0 = b * 8 + off
            tone = 0.85 + hash01(row, b, s) * 0.3
            for y in range(y0, y0 + 3):
                for x in range(x0, x0 + 7):
                    if 0 <= x < N:
                        n = hash01(x, y, s) * 0.12
                        cv.set(x, y, shade((0.62, 0.27, 0.2), tone + n))
    return cv


def planks(name, s):
    cv = Canvas()
    for y in range(N):
        board = y // 4
        for x in range(N):
            grain = math.sin((x + board * 5) * 0.9 + smooth_noise(x, y, 4, s + board) * 4) * 0.06
            base = shade((0.66, 0.5, 0.3), 0.92 + hash01(board, 0, s) * 0.16 + grain)
            cv.set(x, y, base)
        if y % 4 == 3:
            for x in range(N):
                cv.set(x, y, (0.38, 0.27, 0.15))
    for board in range(4):  # nail heads at the board ends
        x = 2 if board % 2 == 0 else 13
        cv.set(x, board * 4 + 1, (0.3, 0.26, 0.22))
    return cv


def log(name, s):
    # Bark rings seen from the end: drawn neutral, the wood's tint colours it.
    cv = Canvas()
    for y in range(N):
        for x in range(N):
            d = math.hypot(x - 7.5, y - 7.5) + smooth_noise(x, y, 4, s) * 0.8
            ring = 0.5 + 0.5 * math.cos(d * 2.2)
            cv.set(x, y, shade((0.92, 0.88, 0.8), 0.78 + 0.22 * ring))
    cv.ring(8, 8, 6.6, 9.5, (0.55, 0.5, 0.45))
    for y in range(N):
        for x in range(N):
            d = math.hypot(x + 0.5 - 8, y + 0.5 - 8)
            if d >= 6.6 and hash01(x, y, s) < 0.35:
                cv.set(x, y, (0.42, 0.38, 0.34))
    return cv


def leaves(name, s):
    # Neutral light leaves with holes; the climate's foliage colour tints them.
    cv = Canvas((0.8, 0.84, 0.78))
    for y in range(N):
        for x in range(N):
            n = smooth_noise(x, y, 4, s) * 0.6 + hash01(x, y, s) * 0.4
            cv.set(x, y, shade((0.82, 0.86, 0.78), 0.7 + n * 0.45), 1.0 if n > 0.3 else 0.0)
    return cv


def glass(name, s):
    cv = Canvas((0.8, 0.9, 0.95), 0.25)
    cv.frame(0, 0, N - 1, N - 1, (0.86, 0.93, 0.97))
    for x in range(N):
        cv.a[0][x] = cv.a[N - 1][x] = cv.a[x][0] = cv.a[x][N - 1] = 1.0
    for i in range(3, 8):  # glints
        cv.set(i, 10 - i, (1, 1, 1), 0.8)
        cv.set(i + 5, 13 - i, (1, 1, 1), 0.6)
    return cv


def ore(name, s):
    # Light stone with brighter nuggets; each ore's tint gives its colour.
    cv = speckle((0.72, 0.72, 0.72), 0.12, s)
    for i in range(6):
        x, y = 2 + int(hash01(i, 10, s) * 11), 2 + int(hash01(i, 11, s) * 11)
        for dx, dy in ((0, 0), (1, 0), (0, 1), (1, 1), (-1, 0)):
            if hash01(x + dx, y + dy, s) < 0.8:
                cv.set(x + dx, y + dy, (1.0, 1.0, 1.0) if (dx + dy) % 2 == 0 else (0.9, 0.9, 0.9))
        cv.set(x + 1, y + 2, (0.45, 0.45, 0.45))
    return cv


def metal(name, s):
    # Brushed plates with rivets, neutral for the metal's tint.
    cv = Canvas()
    for y in range(N):
        for x in range(N):
            cv.set(x, y, shade((0.86, 0.86, 0.88), 0.92 + hash01(0, y, s) * 0.08 + hash01(x, y, s) * 0.04))
    cv.line(0, 7, N - 1, 7, (0.62, 0.62, 0.64))
    cv.line(7, 0, 7, N - 1, (0.62, 0.62, 0.64))
    for x, y in ((2, 2), (12, 2), (2, 12), (12, 12)):
        cv.set(x, y, (1, 1, 1))
        cv.set(x + 1, y + 1, (0.55, 0.55, 0.57))
    cv.bevel()
    return cv


def liquid(base, light, seed_add=0, alpha=0.8):
    def draw(name, s):
        cv = Canvas()
        for y in range(N):
            for x in range(N):
                w = math.sin((x + y * 0.5) * 0.8 + smooth_noise(x, y, 4, s) * 3) * 0.5 + 0.5
                cv.set(x, y, mix(base, light, w * 0.45 + hash01(x, y, s) * 0.08), alpha)
        return cv
    return draw


def crate(name, s):
    cv = planks(name, s)
    cv.frame(0, 0, N - 1, N - 1, (0.36, 0.25, 0.14))
    cv.frame(1, 1, N - 2, N - 2, (0.48, 0.34, 0.19))
    cv.line(2, 2, 13, 13, (0.45, 0.32, 0.18))
    cv.line(2, 3, 12, 13, (0.52, 0.38, 0.22))
    return cv


def chest(name, s):
    cv = planks(name, s)
    cv.frame(0, 0, N - 1, N - 1, (0.32, 0.22, 0.12))
    cv.rect(0, 5, N - 1, 6, (0.35, 0.33, 0.32))
    cv.rect(6, 5, 9, 9, (0.78, 0.68, 0.3))
    cv.set(7, 7, (0.2, 0.16, 0.1))
    cv.set(8, 7, (0.2, 0.16, 0.1))
    return cv


def cracks(stage):
    def draw(name, s):
        cv = Canvas((0.1, 0.1, 0.1), 0.0)
        paths = [((8, 8), (2, 3)), ((8, 8), (14, 5)), ((8, 8), (11, 14)), ((8, 8), (3, 12)),
                 ((2, 3), (0, 6)), ((14, 5), (15, 1)), ((11, 14), (15, 12)), ((3, 12), (6, 15))]
        for (x0, y0), (x1, y1) in paths[:stage * 2]:
            cv.line(x0, y0, x1, y1, (0.08, 0.07, 0.07), 0.85)
            cv.line(x0 + 1, y0, x1 + 1, y1, (0.25, 0.24, 0.23), 0.35)
        return cv
    return draw


# ---- machines ----

PANEL = (0.55, 0.57, 0.6)
DARK = (0.22, 0.23, 0.25)


def panel(s, base=PANEL):
    cv = Canvas()
    for y in range(N):
        for x in range(N):
            cv.set(x, y, shade(base, 0.94 + hash01(x, y, s) * 0.1))
    cv.frame(0, 0, N - 1, N - 1, shade(base, 0.6))
    for x, y in ((1, 1), (14, 1), (1, 14), (14, 14)):
        cv.set(x, y, shade(base, 1.35))
    return cv


def furnace_like(body, glow, grate=True):
    def draw(name, s):
        cv = Canvas()
        for y in range(N):
            for x in range(N):
                cv.set(x, y, shade(body, 0.85 + hash01(x, y, s) * 0.25))
        for y in range(0, N, 4):  # stone courses
            for x in range(N):
                cv.blend(x, y, shade(body, 0.6), 0.6)
        cv.rect(4, 7, 11, 13, (0.12, 0.1, 0.09))
        cv.rect(5, 10, 10, 12, glow)
        cv.rect(6, 11, 9, 12, mix(glow, (1, 0.95, 0.6), 0.6))
        if grate:
            for x in (5, 7, 9):
                cv.line(x, 8, x, 9, (0.3, 0.28, 0.27))
        return cv
    return draw


def campfire(name, s):
    cv = Canvas((0, 0, 0), 0.0)
    cv.line(2, 13, 13, 10, (0.45, 0.3, 0.16))
    cv.line(2, 10, 13, 13, (0.4, 0.27, 0.14))
    cv.line(2, 14, 13, 14, (0.36, 0.24, 0.12))
    for y in range(3, 12):
        w = (12 - y) * 0.45
        for x in range(N):
            d = abs(x + 0.5 - 8 - math.sin(y * 0.9) * 0.8)
            if d < w:
                cv.set(x, y, mix((1.0, 0.85, 0.3), (0.95, 0.3, 0.05), (12 - y) / 9 * 0.7 + d / max(w, 0.1) * 0.3))
    return cv


def pipe(base):
    def draw(name, s):
        cv = Canvas()
        for y in range(N):
            for x in range(N):
                d = abs(x + 0.5 - 8) / 8
                cv.set(x, y, shade(base, 1.15 - d * d * 0.6 + hash01(x, y, s) * 0.05))
        for y in (2, 13):
            cv.line(0, y, N - 1, y, shade(base, 0.6))
            cv.line(0, y + 1, N - 1, y + 1, shade(base, 1.25))
        return cv
    return draw


def axle(base):
    def draw(name, s):
        cv = Canvas()
        for y in range(N):
            for x in range(N):
                d = abs(y + 0.5 - 8) / 8
                stripe = 0.08 if (x + y) % 4 == 0 else 0.0
                cv.set(x, y, shade(base, 1.1 - d * 0.5 + stripe))
        return cv
    return draw


def gear(teeth, base, hub=(0.3, 0.3, 0.32)):
    def draw(name, s):
        cv = Canvas((0, 0, 0), 0.0)
        for y in range(N):
            for x in range(N):
                dx, dy = x + 0.5 - 8, y + 0.5 - 8
                r = math.hypot(dx, dy)
                ang = math.atan2(dy, dx)
                outer = 6.0 + (1.6 if math.cos(ang * teeth) > 0.2 else 0.0)
                if r <= outer:
                    cv.set(x, y, shade(base, 1.05 - r * 0.03 + hash01(x, y, s) * 0.06))
        cv.ring(8, 8, 3.0, 3.8, shade(base, 0.7))
        cv.disc(8, 8, 1.6, hub)
        return cv
    return draw


def gearbox(name, s):
    cv = panel(s, (0.5, 0.46, 0.4))
    g = gear(8, (0.7, 0.62, 0.38))(name, s)
    for y in range(N):
        for x in range(N):
            if g.a[y][x] > 0 and 2 <= x <= 13 and 2 <= y <= 13:
                cv.set(x, y, g.c[y][x])
    return cv


def flywheel(name, s):
    cv = Canvas((0, 0, 0), 0.0)
    cv.ring(8, 8, 5.5, 7.9, (0.4, 0.41, 0.44))
    cv.ring(8, 8, 6.4, 7.0, (0.55, 0.56, 0.6))
    for k in range(4):
        a = k * math.pi / 2 + 0.4
        cv.line(8, 8, round(8 + math.cos(a) * 6), round(8 + math.sin(a) * 6), (0.45, 0.46, 0.5))
    cv.disc(8, 8, 2.0, (0.3, 0.3, 0.33))
    return cv


def hand_crank(name, s):
    cv = panel(s, (0.55, 0.42, 0.27))
    cv.line(8, 8, 13, 3, (0.35, 0.35, 0.38))
    cv.line(8, 9, 13, 4, (0.55, 0.55, 0.6))
    cv.disc(8, 8, 2.2, (0.3, 0.3, 0.32))
    cv.rect(12, 2, 14, 4, (0.6, 0.4, 0.22))
    return cv


def motor(name, s):
    cv = panel(s, (0.3, 0.42, 0.6))
    for y in range(3, 13, 2):  # cooling fins
        cv.line(2, y, 13, y, (0.2, 0.28, 0.42))
    cv.disc(8, 8, 2.5, (0.7, 0.45, 0.2))
    cv.disc(8, 8, 1.0, (0.25, 0.25, 0.27))
    return cv


def generator(name, s):
    cv = panel(s, (0.42, 0.45, 0.3))
    cv.ring(8, 8, 3.5, 5.5, (0.75, 0.5, 0.25))
    cv.disc(8, 8, 2.0, (0.3, 0.3, 0.32))
    cv.glyph(["..#", ".#.", "###", ".#.", "#.."], 12, 1, (1.0, 0.85, 0.2))
    return cv


def pump(name, s):
    cv = panel(s, (0.35, 0.5, 0.55))
    cv.disc(8, 8, 5, (0.25, 0.35, 0.4))
    for k in range(3):
        a = k * 2 * math.pi / 3
        cv.line(8, 8, round(8 + math.cos(a) * 4), round(8 + math.sin(a) * 4), (0.7, 0.8, 0.85))
    cv.disc(8, 8, 1.2, (0.85, 0.85, 0.9))
    return cv


def tank(name, s):
    cv = panel(s, (0.5, 0.52, 0.55))
    cv.rect(5, 2, 10, 13, (0.15, 0.2, 0.25))
    cv.rect(6, 7, 9, 12, (0.25, 0.45, 0.75))
    for y in (4, 7, 10):
        cv.set(11, y, (0.9, 0.9, 0.9))
    return cv


def valve(name, s):
    cv = pipe((0.72, 0.48, 0.3))(name, s)
    cv.ring(8, 8, 3.5, 5.0, (0.75, 0.15, 0.12))
    cv.line(3, 8, 12, 8, (0.75, 0.15, 0.12))
    cv.line(8, 3, 8, 12, (0.75, 0.15, 0.12))
    cv.disc(8, 8, 1.2, (0.4, 0.1, 0.08))
    return cv


def heater(name, s):
    cv = panel(s, (0.45, 0.45, 0.47))
    for x in range(3, 13, 3):  # glowing coil
        cv.line(x, 3, x, 12, (0.95, 0.45, 0.12))
        cv.set(x + 1, 3 if (x // 3) % 2 else 12, (0.95, 0.45, 0.12))
        cv.set(x + 2, 3 if (x // 3) % 2 else 12, (0.95, 0.45, 0.12))
    return cv


def lamp(name, s):
    cv = Canvas()
    for y in range(N):
        for x in range(N):
            d = math.hypot(x + 0.5 - 8, y + 0.5 - 8) / 8
            cv.set(x, y, mix((1.0, 0.96, 0.78), (0.9, 0.7, 0.35), min(1, d)))
    cv.frame(0, 0, N - 1, N - 1, (0.35, 0.33, 0.3))
    cv.line(0, 8, N - 1, 8, (0.45, 0.42, 0.38))
    cv.line(8, 0, 8, N - 1, (0.45, 0.42, 0.38))
    return cv


def accumulator(name, s):
    cv = panel(s, (0.3, 0.32, 0.36))
    for i, x in enumerate((3, 7, 11)):
        cv.rect(x, 3, x + 2, 12, (0.12, 0.13, 0.15))
        cv.rect(x, 12 - (3 + i * 2), x + 2, 12, (0.35, 0.85, 0.35))
    return cv


def capacitor(name, s):
    cv = panel(s, (0.22, 0.35, 0.55))
    cv.line(3, 8, 6, 8, (0.85, 0.85, 0.85))
    cv.line(10, 8, 13, 8, (0.85, 0.85, 0.85))
    cv.line(7, 4, 7, 12, (0.95, 0.95, 0.95))
    cv.line(9, 4, 9, 12, (0.95, 0.95, 0.95))
    return cv


def display(name, s):
    cv = panel(s, (0.25, 0.26, 0.28))
    cv.rect(2, 2, 13, 13, (0.05, 0.12, 0.08))
    for y in range(3, 13, 2):
        for x in range(3, 13):
            if hash01(x, y, s) < 0.35:
                cv.set(x, y, (0.3, 0.95, 0.45))
    return cv


def seven_segment(name, s):
    cv = panel(s, (0.2, 0.2, 0.22))
    on = (1.0, 0.25, 0.15)
    off = (0.3, 0.12, 0.1)
    segs = {"a": ((5, 2), (10, 2)), "b": ((11, 3), (11, 7)), "c": ((11, 9), (11, 13)), "d": ((5, 14), (10, 14)),
            "e": ((4, 9), (4, 13)), "f": ((4, 3), (4, 7)), "g": ((5, 8), (10, 8))}
    for k, ((x0, y0), (x1, y1)) in segs.items():
        cv.line(x0, y0, x1, y1, on if k in "abcdg" else off)
    return cv


def chip(accent, glyph=None):
    """Logic parts: a dark board with pins and a glyph of the part."""
    def draw(name, s):
        cv = Canvas()
        for y in range(N):
            for x in range(N):
                cv.set(x, y, shade((0.16, 0.3, 0.2), 0.9 + hash01(x, y, s) * 0.2))
        for x in range(2, 14, 3):  # traces
            cv.line(x, 0, x, 2, (0.75, 0.62, 0.25))
            cv.line(x, 13, x, 15, (0.75, 0.62, 0.25))
        cv.rect(3, 3, 12, 12, (0.1, 0.1, 0.11))
        cv.frame(3, 3, 12, 12, (0.25, 0.25, 0.27))
        if glyph:
            cv.glyph(glyph, 5, 5, accent)
        else:
            cv.rect(6, 6, 9, 9, accent)
        return cv
    return draw


GLYPHS = {
    "and": ["##..", "#.#.", "#..#", "#.#.", "##.."],
    "nand": ["##...", "#.#..", "#..##", "#.#..", "##..."],
    "or": ["##..", ".#..", "..##", ".#..", "##.."],
    "nor": ["##...", ".#...", "..###", ".#...", "##..."],
    "xor": ["#.#..", ".#.#.", "...##", ".#.#.", "#.#.."],
    "not": ["#...", "##..", "#.##", "##..", "#..."],
    "latch": ["###.", "#..#", "###.", "#.#.", "#..#"],
    "flip": ["###", "#..", "##.", "#..", "#.."],
    "memory": ["#.#.#", "#####", "#.#.#", "#####", "#.#.#"],
    "mux": ["#...", "##..", "###.", "##..", "#..."],
    "clock": [".###.", "#.#.#", "#.##.", "#...#", ".###."],
    "count": ["#.#.#", "#.#.#", "#.#.#", "#.#.#", "#.#.#"],
    "cpu": ["#####", "#...#", "#.#.#", "#...#", "#####"],
    "delay": ["#####", "..#..", "..#..", "..#..", "..#.."],
    "edge": ["..###", "..#..", "..#..", "..#..", "###.."],
    "diode": ["#...#", "##..#", "#####", "##..#", "#...#"],
    "relay": ["#...#", ".#.#.", "..#..", ".#.#.", "#...#"],
    "switch": ["....#", "...#.", "..#..", "##.##", "....."],
    "port": ["#####", "#...#", "#.#.#", "#...#", "#####"],
    "shift": ["..#..", "...#.", "#####", "...#.", "..#.."],
    "decode": ["#....", "#.#..", "#..#.", "#.#..", "#...."],
    "tap": ["..#..", "..#..", "#####", "..#..", "..#.."],
    "reg": ["####", "#..#", "####", "#..#", "####"],
}


# ---- items ----

WOOD = (0.55, 0.38, 0.2)
FLINT = (0.3, 0.3, 0.34)
IRON = (0.78, 0.78, 0.8)
STONE = (0.55, 0.55, 0.56)
COPPER = (0.85, 0.5, 0.3)


def handle(cv, x0=3, y0=14, x1=12, y1=5):
    cv.line(x0, y0, x1, y1, WOOD)
    cv.line(x0 + 1, y0, x1 + 1, y1, shade(WOOD, 0.7))


def pick(head):
    def draw(name, s):
        cv = Canvas((0, 0, 0), 0.0)
        handle(cv, 3, 14, 10, 5)
        for x in range(3, 14):
            y = 4 - round(2 * math.sin((x - 3) / 10 * math.pi)) + 2
            cv.set(x, y - 2, head)
            cv.set(x, y - 1, shade(head, 0.75))
        return cv
    return draw


def axe(head):
    def draw(name, s):
        cv = Canvas((0, 0, 0), 0.0)
        handle(cv, 3, 14, 11, 3)
        cv.rect(8, 2, 13, 6, head)
        cv.line(13, 1, 13, 7, shade(head, 1.25))
        cv.line(8, 6, 12, 7, shade(head, 0.7))
        return cv
    return draw


def shovel(head):
    def draw(name, s):
        cv = Canvas((0, 0, 0), 0.0)
        handle(cv, 3, 14, 9, 6)
        cv.disc(11.5, 4.5, 3.2, head)
        cv.line(10, 3, 13, 6, shade(head, 1.25))
        return cv
    return draw


def stick(name, s):
    cv = Canvas((0, 0, 0), 0.0)
    handle(cv, 3, 13, 12, 2)
    return cv


def flint(name, s):
    cv = Canvas((0, 0, 0), 0.0)
    pts = [(5, 3), (11, 4), (13, 9), (9, 13), (4, 11), (3, 6)]
    for y in range(N):
        for x in range(N):
            inside = True
            for i in range(len(pts)):
                (x0, y0), (x1, y1) = pts[i], pts[(i + 1) % len(pts)]
                if (x1 - x0) * (y + 0.5 - y0) - (y1 - y0) * (x + 0.5 - x0) < 0:
                    inside = False
            if inside:
                cv.set(x, y, shade(FLINT, 0.9 + hash01(x, y, s) * 0.3))
    cv.line(6, 5, 10, 6, (0.5, 0.5, 0.56))
    return cv


def hammer(name, s):
    cv = Canvas((0, 0, 0), 0.0)
    handle(cv, 3, 14, 10, 6)
    cv.rect(7, 2, 14, 5, IRON)
    cv.line(7, 5, 14, 5, shade(IRON, 0.7))
    return cv


def chisel(name, s):
    cv = Canvas((0, 0, 0), 0.0)
    handle(cv, 3, 14, 8, 9)
    cv.line(9, 8, 13, 3, IRON)
    cv.line(10, 8, 14, 3, shade(IRON, 0.75))
    return cv


def brush(name, s):
    cv = Canvas((0, 0, 0), 0.0)
    handle(cv, 3, 14, 9, 8)
    cv.rect(9, 3, 13, 7, (0.85, 0.75, 0.5))
    cv.rect(10, 2, 14, 3, (0.3, 0.5, 0.85))
    return cv


def bucket(name, s):
    cv = Canvas((0, 0, 0), 0.0)
    for y in range(5, 14):
        w = 5 - (y - 5) * 0.25
        for x in range(N):
            if abs(x + 0.5 - 8) <= w:
                cv.set(x, y, shade(IRON, 0.85 + (x / N) * 0.3))
    cv.line(3, 5, 12, 5, shade(IRON, 1.2))
    cv.ring(8, 5, 4.6, 5.4, (0.4, 0.4, 0.42))
    for y in range(5, N):
        for x in range(N):
            if y > 5 and cv.c[y][x] == (0.4, 0.4, 0.42):
                cv.set(x, y, (0, 0, 0), 0.0)
    return cv


def wire(col, thick=1):
    def draw(name, s):
        cv = Canvas((0, 0, 0), 0.0)
        for t in range(40):
            a = t / 40 * 2 * math.pi * 1.5
            x = 8 + math.cos(a) * (5 - t * 0.06)
            y = 8 + math.sin(a) * (5 - t * 0.06)
            for k in range(thick):
                cv.set(int(x) + k, int(y), shade(col, 0.8 + 0.3 * ((t // 3) % 2)))
        return cv
    return draw


def bus_cable(name, s):
    cv = Canvas((0, 0, 0), 0.0)
    for i, col in enumerate(((0.85, 0.2, 0.2), (0.2, 0.7, 0.3), (0.25, 0.4, 0.9), (0.9, 0.8, 0.2))):
        for x in range(1, 15):
            cv.set(x, 5 + i * 2 + round(math.sin(x * 0.6)), col)
    return cv


# ---- icons ----

def icon(rows, col, back=None):
    def draw(name, s):
        cv = Canvas((0, 0, 0), 0.0)
        if back:
            cv.disc(8, 8, 7.5, back, 0.85)
        h = len(rows)
        w = max(len(r) for r in rows)
        cv.glyph(rows, (N - w) // 2, (N - h) // 2, col)
        return cv
    return draw


ICONS = {
    "actions/chop": (["..##..", ".####.", "######", "..##..", "..##..", "..##..", "..##.."], (0.8, 0.8, 0.85)),
    "actions/craft": (["#....#", ".#..#.", "..##..", "..##..", ".#..#.", "#....#"], (0.85, 0.7, 0.45)),
    "actions/dig": (["..##..", ".####.", ".####.", "..##..", "..##..", "..##.."], (0.6, 0.45, 0.3)),
    "actions/dismantle": (["##..##", "#....#", "......", "......", "#....#", "##..##"], (0.85, 0.85, 0.9)),
    "actions/douse": (["..#...", "..#...", ".###..", "#####.", "#####.", ".###.."], (0.3, 0.55, 0.95)),
    "actions/ignite": (["..#...", ".##...", ".###..", "####..", "#####.", ".###.."], (1.0, 0.55, 0.15)),
    "actions/mine": (["######", "#....#", "..##..", "..##..", "..##..", "..##.."], (0.7, 0.7, 0.75)),
    "actions/paint": (["####..", "####..", ".##...", ".##...", ".##...", ".##..."], (0.9, 0.3, 0.6)),
    "actions/pour": (["#####.", ".####.", "..###.", "....#.", "....#.", "....#."], (0.35, 0.6, 0.95)),
    "actions/scoop": (["#....#", "#....#", "#....#", ".####.", "......", "......"], (0.7, 0.7, 0.75)),
    "actions/stoke": (["..#...", "..#...", "..#...", "#####.", ".###..", "#.#.#."], (1.0, 0.45, 0.15)),
    "actions/operate": (["..#...", "..#...", "..#...", "..####", "#.####", ".####."], (0.95, 0.8, 0.65)),
    "actions/turn": ([".####.", "#....#", "#.....", "#...#.", "#..###", ".####."], (0.8, 0.8, 0.85)),
    "open": (["######", "#....#", "######", "#.##.#", "#....#", "######"], (0.85, 0.7, 0.4)),
    "left_hand": (["#.#.#.", "#.#.#.", "#####.", "######", ".####.", ".####."], (0.95, 0.8, 0.65)),
    "right_hand": ([".#.#.#", ".#.#.#", ".#####", "######", ".####.", ".####."], (0.95, 0.8, 0.65)),
    "status/broken": (["#..#..", ".#..#.", "..#..#", ".#..#.", "#..#..", ".#..#."], (0.75, 0.3, 0.25)),
    "status/burning": (["..#...", ".##.#.", ".####.", "######", "######", ".####."], (1.0, 0.5, 0.1)),
    "status/charge": (["...##", "..##.", ".####", "..##.", ".##..", "##..."], (1.0, 0.9, 0.2)),
    "status/cracked": (["#.....", ".#..#.", "..##..", ".#..#.", "#....#", "......"], (0.6, 0.6, 0.62)),
    "status/current": (["#.#.#", ".#.#.", "#.#.#", ".#.#.", "#.#.#"], (0.4, 0.8, 1.0)),
    "status/flame": (["..#..", ".###.", ".###.", "#####", ".###."], (1.0, 0.7, 0.2)),
    "status/frozen": (["#.#.#", ".###.", "#####", ".###.", "#.#.#"], (0.7, 0.9, 1.0)),
    "status/fuel_left": (["####.", "#..##", "####.", "####.", "####."], (0.4, 0.3, 0.25)),
    "status/hot": ([".#.#.", "#.#..", ".#.#.", "#.#..", "#####"], (1.0, 0.35, 0.15)),
    "status/lit": (["..#..", "#.#.#", ".###.", "#####", ".###.", "#.#.#"], (1.0, 0.95, 0.5)),
    "status/rotation": ([".###.", "#...#", "#.#.#", "#...#", ".##.#"], (0.8, 0.8, 0.85)),
    "status/signal": (["#...#", ".#.#.", "..#..", "..#..", "..#.."], (0.4, 1.0, 0.5)),
    "status/smoke": ([".##..", "#..#.", ".##.#", "...#.", ".##.."], (0.55, 0.55, 0.58)),
    "status/strain": (["#...#", ".#.#.", "..#..", ".#.#.", "#...#"], (1.0, 0.6, 0.2)),
    "status/wet": (["..#..", "..#..", ".###.", "#####", ".###."], (0.3, 0.55, 0.95)),
}


def recipes():
    r = {
        "blocks/stone": stone, "blocks/dirt": dirt, "blocks/grass": grass, "blocks/sand": sand,
        "blocks/clay": clay, "blocks/snow": snow, "blocks/ice": ice, "blocks/brick": brick,
        "blocks/planks": planks, "blocks/log": log, "blocks/leaves": leaves, "blocks/glass": glass,
        "blocks/ore": ore, "blocks/metal": metal, "blocks/crate": crate, "blocks/chest": chest,
        "blocks/water": liquid((0.12, 0.32, 0.66), (0.35, 0.6, 0.88)),
        "blocks/oil": liquid((0.06, 0.05, 0.04), (0.22, 0.18, 0.12), alpha=0.95),
        "blocks/molten_metal": liquid((0.95, 0.35, 0.05), (1.0, 0.85, 0.35), alpha=1.0),
        "blocks/furnace": furnace_like((0.5, 0.49, 0.48), (0.95, 0.45, 0.1)),
        "blocks/blast_furnace": furnace_like((0.45, 0.3, 0.25), (1.0, 0.6, 0.15)),
        "blocks/kiln": furnace_like((0.62, 0.38, 0.28), (0.9, 0.4, 0.12), grate=False),
        "blocks/campfire": campfire, "blocks/heater": heater, "blocks/lamp": lamp,
        "blocks/straight_pipe": pipe((0.55, 0.56, 0.6)), "blocks/copper_pipe": pipe(COPPER),
        "blocks/axle": axle((0.6, 0.45, 0.28)), "blocks/iron_axle": axle((0.6, 0.6, 0.63)),
        "blocks/small_gear": gear(8, (0.7, 0.55, 0.3)), "blocks/large_gear": gear(12, (0.62, 0.48, 0.28)),
        "blocks/gearbox": gearbox, "blocks/flywheel": flywheel, "blocks/hand_crank": hand_crank,
        "blocks/electric_motor": motor, "blocks/generator": generator, "blocks/pump": pump,
        "blocks/tank": tank, "blocks/valve": valve, "blocks/accumulator": accumulator,
        "blocks/capacitor": capacitor, "blocks/display": display, "blocks/seven_segment": seven_segment,
        "items/pick": pick(STONE), "items/stone_pick": pick(STONE), "items/flint_pick": pick(FLINT),
        "items/iron_pick": pick(IRON), "items/flint_axe": axe(FLINT), "items/iron_axe": axe(IRON),
        "items/flint_shovel": shovel(FLINT), "items/iron_shovel": shovel(IRON), "items/stick": stick,
        "items/flint": flint, "items/hammer": hammer, "items/chisel": chisel, "items/brush": brush,
        "items/bucket": bucket, "items/copper_wire": wire(COPPER), "items/iron_wire": wire((0.7, 0.7, 0.72)),
        "items/thick_copper_wire": wire(COPPER, 2), "items/bus_cable": bus_cable,
    }
    chips = {
        "and_gate": ("and", (0.95, 0.85, 0.3)), "nand_gate": ("nand", (0.95, 0.6, 0.3)),
        "or_gate": ("or", (0.4, 0.85, 0.95)), "nor_gate": ("nor", (0.4, 0.6, 0.95)),
        "xor_gate": ("xor", (0.85, 0.45, 0.95)), "not_gate": ("not", (0.95, 0.4, 0.4)),
        "sr_latch": ("latch", (0.5, 0.95, 0.5)), "d_latch": ("latch", (0.3, 0.8, 0.7)),
        "d_flipflop": ("flip", (0.3, 0.7, 0.95)), "jk_flipflop": ("flip", (0.95, 0.7, 0.3)),
        "byte_memory": ("memory", (0.75, 0.75, 0.95)), "large_memory": ("memory", (0.95, 0.75, 0.95)),
        "multiplexer": ("mux", (0.6, 0.95, 0.6)), "demultiplexer": ("mux", (0.95, 0.95, 0.6)),
        "clock": ("clock", (0.95, 0.95, 0.95)), "counter": ("count", (0.6, 0.9, 0.95)),
        "processor": ("cpu", (0.95, 0.8, 0.5)), "delay": ("delay", (0.8, 0.8, 0.5)),
        "edge_detector": ("edge", (0.5, 0.95, 0.8)), "diode": ("diode", (0.95, 0.5, 0.5)),
        "relay": ("relay", (0.9, 0.7, 0.5)), "switch": ("switch", (0.95, 0.95, 0.7)), "io_port": ("port", (0.5, 0.8, 0.95)),
        "shift_register": ("shift", (0.8, 0.95, 0.5)), "register": ("reg", (0.95, 0.6, 0.8)),
        "address_decoder": ("decode", (0.7, 0.95, 0.95)), "bus_tap": ("tap", (0.95, 0.85, 0.6)),
    }
    for name, (glyph, col) in chips.items():
        r["blocks/" + name] = chip(col, GLYPHS[glyph])
    for stage in range(1, 5):
        r["blocks/cracks/stage%d" % stage] = cracks(stage)
    for name, (rows, col) in ICONS.items():
        r["icons/" + name] = icon(rows, col, back=(0.12, 0.13, 0.16))
    return r


def main():
    check = "--check" in sys.argv[1:]
    keys = content_texture_keys()
    table = recipes()
    missing = []
    for key in keys:
        ns, path = key.split(":", 1)
        if ns != "base" or path not in table:
            missing.append(key)
            continue
        out = os.path.join(OUT, path + ".png")
        if check:
            if not os.path.exists(out):
                missing.append(key)
            continue
        write_png(out, table[path](path, seed_of(path)).pixels())
    if missing:
        print("No texture for: " + ", ".join(missing), file=sys.stderr)
        return 1
    if not check:
        print("Drew %d texture(s) under %s" % (len(keys), os.path.relpath(OUT, ROOT)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
