#!/usr/bin/env python3
"""Draws the two backdrops of the interface's screens.

plugins/vanilla/client_assets/base/textures/ui/splash.png: behind the loading screen (also read
straight from disk before the asset store is ready); a dusk gradient with a
stack of isometric blocks above the loading bar's place.
plugins/vanilla/client_assets/base/textures/ui/menu.png: behind the welcome and menu screens; a sky
over terraced voxel hills. Deterministic, standard library only.

    python3 tools/draw_backdrops.py
"""

import math
import os
import struct
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
OUT = os.path.join(ROOT, "plugins", "vanilla", "client_assets", "base", "textures", "ui")
W, H = 480, 270


def write_png(path, rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def hash01(x, seed):
    v = math.sin(x * 127.1 + seed * 311.7) * 43758.5453
    return v - math.floor(v)


def canvas(top, bottom):
    return [[c for _ in range(W) for c in mix(top, bottom, y / (H - 1))] for y in range(H)]


def put(rows, x, y, colour):
    if 0 <= x < W and 0 <= y < H:
        rows[y][3 * x:3 * x + 3] = colour


def cube(rows, cx, cy, s, top, left, right):
    """An isometric cube whose top face is centred on (cx, cy), edge s."""
    for dy in range(-s // 2, s // 2 + 1):
        half = s - abs(dy) * 2
        for dx in range(-half, half + 1):
            put(rows, cx + dx, cy + dy, top)
    for x in range(-s, s + 1):
        edge = cy + (s // 2) - abs(x) // 2
        for y in range(edge, edge + s):
            put(rows, cx + x, y, left if x < 0 else right)


def splash():
    rows = canvas((12, 16, 34), (40, 28, 52))
    # Faint stars.
    for i in range(140):
        x, y = int(hash01(i, 1) * W), int(hash01(i, 2) * H * 0.7)
        put(rows, x, y, mix((60, 70, 110), (200, 210, 255), hash01(i, 3)))
    # A small stack of blocks: stone, grass, sand.
    s = 18
    cx, cy = W // 2, int(H * 0.42)
    cube(rows, cx, cy + s, s, (120, 124, 132), (84, 86, 94), (100, 103, 112))
    cube(rows, cx - s, cy + s + s // 2, s, (96, 170, 80), (96, 70, 48), (116, 86, 58))
    cube(rows, cx + s, cy + s + s // 2, s, (216, 200, 140), (170, 150, 98), (190, 172, 116))
    cube(rows, cx, cy, s, (96, 170, 80), (96, 70, 48), (116, 86, 58))
    return rows


def menu():
    rows = canvas((70, 120, 190), (200, 190, 170))
    # Terraced hills in three layers, nearer ones darker, in 6-pixel steps.
    layers = [(0.55, (90, 120, 140), 11), (0.68, (70, 110, 70), 23), (0.82, (46, 80, 44), 37)]
    for base, colour, seed in layers:
        for x in range(0, W, 6):
            h = base - 0.08 * math.sin(x / 53.0 + seed) - 0.05 * hash01(x // 6, seed)
            top = int(h * H) // 6 * 6
            for y in range(top, H):
                shade = colour if y - top > 3 else mix(colour, (255, 255, 255), 0.25)
                for dx in range(6):
                    put(rows, x + dx, y, shade)
    return rows


def main():
    os.makedirs(OUT, exist_ok=True)
    write_png(os.path.join(OUT, "splash.png"), splash())
    write_png(os.path.join(OUT, "menu.png"), menu())


if __name__ == "__main__":
    main()
