#!/usr/bin/env python3
# Makes the built-in interface, interaction, block, ambience and weather
# sounds: short tones, chirps and filtered noise as 16-bit mono WAV files
# under plugins/vanilla/client_assets/base/sounds (22050 Hz, loops at 11025 Hz to stay small).
# Deterministic: the same files every run.
import math
import os
import random
import struct
import sys

RATE = 22050


def wav(path, samples, rate=RATE):
    # Peaks at 0.7, leaving room for the resampler's overshoot and for mixing.
    peak = max(abs(s) for s in samples) or 1.0
    samples = [s * 0.7 / peak for s in samples]
    data = b"".join(struct.pack("<h", max(-32767, min(32767, int(s * 32767)))) for s in samples)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 1, 1, rate,
                         rate * 2, 2, 16, b"data", len(data))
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


def impact(seconds, smooth, low, seed, gain=0.6):
    # A knock: filtered noise over a falling low tone.
    return mix(noise(seconds, smooth, gain, seed), tone(seconds * 0.8, low, low * 0.6, gain * 0.6))


def step(smooth, seed):
    return noise(0.08, smooth, 0.45, seed, 3.0)


def ring(seconds, freqs, gain=0.3):
    return mix(*[tone(seconds, f, f * 0.98, gain / len(freqs), 1.5) for f in freqs])


# Loops: steady noise or a hum, the last 50 ms faded into the start so the
# loop has no click.
LOOP_RATE = 11025


def loop(seconds, make):
    n = int(seconds * LOOP_RATE)
    fade = int(0.05 * LOOP_RATE)
    raw = make(n + fade)
    out = raw[:n]
    for i in range(fade):
        k = i / fade
        out[i] = out[i] * k + raw[n + i] * (1 - k)
    return out


def steady_noise(smooth, seed, wobble=0.0, wobble_hz=0.5):
    def make(n):
        rnd = random.Random(seed)
        y, out = 0.0, []
        for i in range(n):
            y += (rnd.uniform(-1, 1) - y) * smooth
            w = 1.0 + wobble * math.sin(2 * math.pi * wobble_hz * i / LOOP_RATE)
            out.append(w * y)
        return out
    return make


def hum(f, seed, noise_gain=0.1):
    def make(n):
        rnd = random.Random(seed)
        return [math.sin(2 * math.pi * f * i / LOOP_RATE) * 0.6 + math.sin(4 * math.pi * f * i / LOOP_RATE) * 0.2
                + rnd.uniform(-1, 1) * noise_gain for i in range(n)]
    return make


def crackle(seed):
    def make(n):
        rnd = random.Random(seed)
        y, out = 0.0, []
        for i in range(n):
            y += (rnd.uniform(-1, 1) - y) * 0.1
            pop = rnd.uniform(-1, 1) if rnd.random() < 0.002 else 0.0
            out.append(y * 0.5 + pop)
        return out
    return make


def chirp(seed):
    rnd = random.Random(seed)
    out = []
    for _ in range(3):
        f = rnd.uniform(2500, 4200)
        out += tone(0.06, f, f * 1.3, 0.3, 1.0) + [0.0] * int(0.04 * RATE)
    return out


BLOCKS = {
    "blocks/stone_place": impact(0.12, 0.3, 120, 11),
    "blocks/stone_break": impact(0.20, 0.5, 100, 12),
    "blocks/stone_land": impact(0.14, 0.2, 80, 13),
    "blocks/stone_step1": step(0.35, 14),
    "blocks/stone_step2": step(0.32, 15),
    "blocks/wood_place": impact(0.12, 0.15, 180, 16),
    "blocks/wood_break": impact(0.22, 0.25, 160, 17),
    "blocks/wood_step1": step(0.15, 18),
    "blocks/wood_step2": step(0.13, 19),
    "blocks/metal_place": mix(impact(0.10, 0.4, 220, 20, 0.4), ring(0.30, [880, 1320, 1870])),
    "blocks/metal_break": mix(impact(0.16, 0.6, 200, 21, 0.5), ring(0.40, [760, 1140, 1710])),
    "blocks/metal_step1": mix(step(0.4, 22), ring(0.10, [1200], 0.1)),
    "blocks/metal_step2": mix(step(0.4, 23), ring(0.10, [1100], 0.1)),
    "blocks/glass_place": mix(impact(0.06, 0.6, 400, 24, 0.3), ring(0.20, [2200, 3300])),
    "blocks/glass_break": mix(noise(0.35, 0.9, 0.6, 25, 1.0), ring(0.30, [2600, 3900, 5200])),
    "blocks/dirt_place": noise(0.12, 0.08, 0.6, 26),
    "blocks/dirt_break": noise(0.18, 0.1, 0.6, 27),
    "blocks/dirt_step1": step(0.08, 28),
    "blocks/dirt_step2": step(0.07, 29),
    "blocks/grass_break": noise(0.18, 0.3, 0.5, 30),
    "blocks/grass_step1": step(0.25, 31),
    "blocks/grass_step2": step(0.22, 32),
    "blocks/sand_break": noise(0.20, 0.6, 0.5, 33, 1.0),
    "blocks/sand_step1": step(0.6, 34),
    "blocks/sand_step2": step(0.55, 35),
    "blocks/water_enter": mix(noise(0.30, 0.3, 0.6, 36, 1.5), tone(0.25, 300, 120, 0.3)),
    "blocks/water_exit": mix(noise(0.20, 0.4, 0.4, 37, 2.0), tone(0.15, 200, 400, 0.2)),
    "ambience/bird1": chirp(38),
    "ambience/bird2": chirp(39),
    "ambience/drip": tone(0.08, 1400, 700, 0.4, 3.0),
}

LOOPS = {
    "ambience/wind": loop(2.0, steady_noise(0.02, 40, 0.4, 0.5)),
    "ambience/high_wind": loop(2.0, steady_noise(0.06, 41, 0.5, 1.0)),
    "ambience/cave": loop(2.0, steady_noise(0.01, 42, 0.2, 0.25)),
    "ambience/deep_cave": loop(2.0, hum(55, 43, 0.3)),
    "ambience/night": loop(1.0, hum(4200, 44, 0.05)),
    "ambience/crickets": loop(1.0, lambda n: [math.sin(2 * math.pi * 4600 * i / LOOP_RATE)
                                              * (1.0 if (i // 600) % 3 == 0 else 0.0) for i in range(n)]),
    "ambience/underwater": loop(2.0, steady_noise(0.005, 45, 0.3, 0.3)),
    "ambience/fire": loop(1.0, crackle(46)),
    "blocks/underwater": loop(2.0, steady_noise(0.006, 47, 0.3, 0.4)),
    "blocks/water_flow": loop(1.0, steady_noise(0.3, 48, 0.2, 2.0)),
    "machines/lamp_hum": loop(1.0, hum(100, 49, 0.02)),
    "status/burning": loop(1.0, crackle(50)),
    "weather/rain": loop(1.0, steady_noise(0.7, 51)),
}

if __name__ == "__main__":
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "plugins", "vanilla", "client_assets", "base", "sounds")
    for name, samples in list(SOUNDS.items()) + list(BLOCKS.items()):
        wav(os.path.join(root, name + ".wav"), samples)
    for name, samples in LOOPS.items():
        wav(os.path.join(root, name + ".wav"), samples, LOOP_RATE)
