#!/usr/bin/env python3
# Makes the built-in interface and interaction sounds: short tones, chirps and
# filtered noise as 16-bit mono WAV files at 22050 Hz under assets/base/sounds.
# Deterministic: the same files every run.
import math
import os
import random
import struct
import sys

RATE = 22050


def wav(path, samples):
    # Peaks at 0.7, leaving room for the resampler's overshoot and for mixing.
    peak = max(abs(s) for s in samples) or 1.0
    samples = [s * 0.7 / peak for s in samples]
    data = b"".join(struct.pack("<h", max(-32767, min(32767, int(s * 32767)))) for s in samples)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 1, 1, RATE,
                         RATE * 2, 2, 16, b"data", len(data))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(header + data)


def envelope(i, n, attack=0.01, power=2.0):
    t = i / n
    a = min(1.0, i / max(1, attack * RATE))
    return a * (1 - t) ** power


def tone(seconds, f0, f1, gain=0.5, power=2.0):
    n = int(seconds * RATE)
    phase, out = 0.0, []
    for i in range(n):
        f = f0 + (f1 - f0) * i / n
        phase += 2 * math.pi * f / RATE
        out.append(gain * envelope(i, n, power=power) * math.sin(phase))
    return out


def noise(seconds, smooth, gain=0.5, seed=1, power=2.0):
    rnd = random.Random(seed)
    n = int(seconds * RATE)
    y, out = 0.0, []
    for i in range(n):
        y += (rnd.uniform(-1, 1) - y) * smooth
        out.append(gain * envelope(i, n, attack=0.002, power=power) * y / max(smooth, 0.2))
    return out


def mix(*parts):
    n = max(len(p) for p in parts)
    return [sum(p[i] for p in parts if i < len(p)) for i in range(n)]


SOUNDS = {
    "place": mix(noise(0.12, 0.25, 0.6, 1), tone(0.08, 140, 90, 0.4)),
    "pickup": tone(0.10, 600, 1200, 0.35),
    "use": mix(noise(0.08, 0.5, 0.4, 2), tone(0.06, 300, 260, 0.2)),
    "walk": noise(0.09, 0.2, 0.45, 3, 3.0),
    "walk2": noise(0.09, 0.18, 0.45, 4, 3.0),
    "walk3": noise(0.09, 0.22, 0.45, 5, 3.0),
    "jump": mix(noise(0.10, 0.3, 0.35, 6), tone(0.10, 180, 260, 0.2)),
    "land": mix(noise(0.14, 0.15, 0.6, 7), tone(0.10, 110, 70, 0.4)),
    "falling": noise(0.30, 0.08, 0.4, 8, 0.5),
    "ui/click": tone(0.04, 1800, 1400, 0.4, 4.0),
    "ui/open": tone(0.12, 500, 900, 0.3),
    "ui/close": tone(0.12, 900, 500, 0.3),
    "ui/drop": mix(tone(0.08, 400, 200, 0.3), noise(0.06, 0.4, 0.2, 9)),
}

if __name__ == "__main__":
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "assets", "base", "sounds")
    for name, samples in SOUNDS.items():
        wav(os.path.join(root, name + ".wav"), samples)
