#!/usr/bin/env python3
# Makes the small Ogg Vorbis files the sound decoder's tests and bench read:
# tones made here, encoded by oggenc (vorbis-tools) with a fixed serial so the
# same files come out every run. Writes tests/audio/ogg/.
import math
import os
import struct
import subprocess
import sys
import tempfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "audio", "ogg")


def wav(path, rate, channels, frames):
    data = b"".join(struct.pack("<h", max(-32767, min(32767, int(s * 32767)))) for f in frames for s in f)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 1, channels, rate,
                         rate * channels * 2, channels * 2, 16, b"data", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def make(name, rate, channels, seconds, freqs, quality):
    n = int(rate * seconds)
    frames = []
    for i in range(n):
        fade = min(1.0, i / (0.01 * rate), (n - i) / (0.01 * rate))
        frames.append([0.5 * fade * math.sin(2 * math.pi * freqs[c] * i / rate) for c in range(channels)])
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, name + ".wav")
        wav(src, rate, channels, frames)
        dst = os.path.join(OUT, name + ".ogg")
        subprocess.run(["oggenc", "-Q", "-q", str(quality), "-s", "1", "-o", dst, src], check=True)


def main():
    os.makedirs(OUT, exist_ok=True)
    # One second: 440 Hz left, 660 Hz right.
    make("tone_48000_stereo", 48000, 2, 1.0, [440.0, 660.0], 0)
    # One second of 440 Hz, to be resampled and spread to both sides.
    make("tone_44100_mono", 44100, 1, 1.0, [440.0], 0)
    # Five seconds for the decode bench.
    make("long_48000_stereo", 48000, 2, 5.0, [330.0, 495.0], 0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
