#!/usr/bin/env python3
"""Synthesises the factory materials into <factory folder>/materials as FLAC files.

Every sound is made here from oscillators, noise and filters with fixed random seeds, so the
files can be rebuilt at will and contain nothing recorded. Needs only Python 3 and the `flac`
command-line encoder.

Usage: scripts/make-factory-materials.py [factory folder]   (default: resources/factory)
"""

import math
import os
import random
import struct
import subprocess
import sys
import tempfile
import wave

RATE = 44100
TWO_PI = 2.0 * math.pi
C4 = 261.6256  # the layers' default root note, so tonal materials play at pitch on MIDI note 60


def note(midi):
    return 440.0 * 2.0 ** ((midi - 69) / 12.0)


def frames(seconds):
    return int(round(seconds * RATE))


class Biquad:
    """RBJ cookbook filter, transposed direct form II."""

    def __init__(self, kind, frequency, q):
        self.z1 = self.z2 = 0.0
        self.kind = kind
        self.set(frequency, q)

    def set(self, frequency, q):
        w = TWO_PI * min(frequency, RATE * 0.45) / RATE
        alpha = math.sin(w) / (2.0 * q)
        cw = math.cos(w)
        if self.kind == "lowpass":
            b0, b1, b2 = (1 - cw) / 2, 1 - cw, (1 - cw) / 2
        elif self.kind == "highpass":
            b0, b1, b2 = (1 + cw) / 2, -(1 + cw), (1 + cw) / 2
        else:  # band pass, 0 dB peak
            b0, b1, b2 = alpha, 0.0, -alpha
        a0, a1, a2 = 1 + alpha, -2 * cw, 1 - alpha
        self.b0, self.b1, self.b2 = b0 / a0, b1 / a0, b2 / a0
        self.a1, self.a2 = a1 / a0, a2 / a0

    def __call__(self, x):
        y = self.b0 * x + self.z1
        self.z1 = self.b1 * x - self.a1 * y + self.z2
        self.z2 = self.b2 * x - self.a2 * y
        return y


def envelope(i, n, attack, release):
    """Linear attack and release in seconds around a held middle."""
    a, r = frames(attack), frames(release)
    if a > 0 and i < a:
        return i / a
    if r > 0 and i > n - r:
        return max(0.0, (n - i) / r)
    return 1.0


def normalise(channels, peak=0.89):
    top = max(max(abs(s) for s in channel) for channel in channels)
    scale = peak / top if top > 0 else 1.0
    return [[s * scale for s in channel] for channel in channels]


def glass_tone():
    n = frames(4.0)
    partials = [(1.0, 1.0), (2.001, 0.45), (3.003, 0.22), (4.01, 0.12), (6.02, 0.05)]
    out = []
    for i in range(n):
        t = i / RATE
        vibrato = 1.0 + 0.003 * math.sin(TWO_PI * 5.1 * t) * min(1.0, t / 1.5)
        s = sum(a * math.sin(TWO_PI * C4 * r * vibrato * t) * math.exp(-t * 0.25 * r) for r, a in partials)
        out.append(s * envelope(i, n, 0.04, 0.6))
    return [out]


def saw_chord():
    n = frames(4.0)
    chord = [note(m) for m in (60, 63, 67, 70, 74)]  # C minor ninth on middle C
    rng = random.Random(2)
    left, right = [], []
    voices = []
    for f in chord:
        for detune in (-0.006, 0.0, 0.007):
            voices.append([f * (1.0 + detune), rng.random(), rng.random() < 0.5])
    filters = [Biquad("lowpass", 1800.0, 0.8), Biquad("lowpass", 1800.0, 0.8)]
    for i in range(n):
        t = i / RATE
        cutoff = 700.0 + 2600.0 * (0.5 - 0.5 * math.cos(TWO_PI * 0.25 * t))
        if i % 64 == 0:
            for flt in filters:
                flt.set(cutoff, 0.9)
        l = r = 0.0
        for v in voices:
            v[1] += v[0] / RATE
            if v[1] >= 1.0:
                v[1] -= 1.0
            s = 2.0 * v[1] - 1.0
            if v[2]:
                l += s
            else:
                r += s
        e = envelope(i, n, 0.3, 0.8)
        left.append(filters[0](l) * e)
        right.append(filters[1](r) * e)
    return [left, right]


def air_noise():
    n = frames(4.0)
    rng = random.Random(3)
    bands = [Biquad("bandpass", 600.0, 2.5), Biquad("bandpass", 2400.0, 4.0)]
    rumble = Biquad("lowpass", 250.0, 0.7)
    out = []
    for i in range(n):
        t = i / RATE
        if i % 32 == 0:
            bands[0].set(450.0 + 500.0 * (0.5 + 0.5 * math.sin(TWO_PI * 0.31 * t)), 2.5)
            bands[1].set(1800.0 + 1700.0 * (0.5 + 0.5 * math.sin(TWO_PI * 0.17 * t + 1.0)), 4.0)
        x = rng.uniform(-1.0, 1.0)
        gust = 0.6 + 0.4 * math.sin(TWO_PI * 0.45 * t) * math.sin(TWO_PI * 0.13 * t)
        out.append((bands[0](x) * 1.2 + bands[1](x) * 0.8 + rumble(x) * 0.5) * gust * envelope(i, n, 0.5, 0.5))
    return [out]


def rain_grit():
    n = frames(3.0)
    rng = random.Random(4)
    out = [0.0] * n
    for _ in range(420):
        start = rng.randrange(n)
        f = rng.uniform(1500.0, 7000.0)
        decay = rng.uniform(0.002, 0.012)
        amp = rng.uniform(0.1, 1.0) ** 2
        for k in range(min(frames(decay * 6), n - start)):
            t = k / RATE
            out[start + k] += amp * math.sin(TWO_PI * f * t) * math.exp(-t / decay)
    hiss = Biquad("highpass", 5000.0, 0.7)
    for i in range(n):
        out[i] += hiss(rng.uniform(-0.08, 0.08))
    return [out]


def pluck_run():
    n = frames(4.0)
    rng = random.Random(5)
    out = [0.0] * n
    melody = [60, 64, 67, 71, 72, 71, 67, 64, 60, 67, 72, 76, 79, 76, 72, 67]
    for index, midi in enumerate(melody):
        start = frames(index * 0.25)
        period = RATE / note(midi)
        line = [rng.uniform(-1.0, 1.0) for _ in range(int(round(period)))]
        for k in range(min(frames(1.2), n - start)):
            j = k % len(line)
            current = line[j]
            # Karplus-Strong: a two-point average with a slight loss per pass.
            line[j] = 0.996 * 0.5 * (current + line[(j + 1) % len(line)])
            out[start + k] += current * min(1.0, k / 20.0)
    return [out]


# First three formant frequencies, bandwidth-like Q and gains of five vowels.
VOWELS = {
    "a": ((730, 1090, 2440), (0, -5, -15)),
    "e": ((530, 1840, 2480), (0, -8, -12)),
    "i": ((270, 2290, 3010), (0, -12, -16)),
    "o": ((570, 840, 2410), (0, -6, -20)),
    "u": ((300, 870, 2240), (0, -10, -24)),
}


def vowel_choir():
    n = frames(5.0)
    rng = random.Random(6)
    order = ["a", "e", "i", "o", "u"]
    filters = [Biquad("bandpass", 500.0, 8.0) for _ in range(3)]
    voices = [[C4 * (1.0 + d), rng.random()] for d in (-0.004, 0.0, 0.005)]
    out = []
    for i in range(n):
        t = i / RATE
        position = min(len(order) - 1.001, t / 5.0 * (len(order) - 1))
        first = int(position)
        blend = position - first
        (fa, ga), (fb, gb) = VOWELS[order[first]], VOWELS[order[first + 1]]
        if i % 32 == 0:
            for k in range(3):
                filters[k].set(fa[k] + (fb[k] - fa[k]) * blend, 9.0)
        vibrato = 1.0 + 0.006 * math.sin(TWO_PI * 5.4 * t)
        source = 0.0
        for v in voices:
            v[1] += v[0] * vibrato / RATE
            if v[1] >= 1.0:
                v[1] -= 1.0
            source += 1.0 - 2.0 * v[1] + 0.3 * rng.uniform(-1.0, 1.0) * (v[1] < 0.1)
        s = 0.0
        for k in range(3):
            gain = 10.0 ** ((ga[k] + (gb[k] - ga[k]) * blend) / 20.0)
            s += filters[k](source) * gain
        out.append(s * envelope(i, n, 0.25, 0.5))
    return [out]


def drum_hits():
    n = frames(3.0)
    rng = random.Random(7)
    out = [0.0] * n

    def add(start, length, sample):
        s0 = frames(start)
        for k in range(min(frames(length), n - s0)):
            out[s0 + k] += sample(k / RATE)

    phase = [0.0]

    def kick(t):
        f = 45.0 + 110.0 * math.exp(-t * 30.0)
        phase[0] += TWO_PI * f / RATE
        return math.sin(phase[0]) * math.exp(-t * 7.0)

    hp = Biquad("highpass", 7000.0, 0.7)
    snare_band = Biquad("bandpass", 1800.0, 0.8)

    def snare(t):
        return 0.6 * math.sin(TWO_PI * 190.0 * t) * math.exp(-t * 25.0) + snare_band(rng.uniform(-1.0, 1.0)) * 1.5 * math.exp(-t * 14.0)

    def hat(t):
        metal = sum(math.copysign(1.0, math.sin(TWO_PI * f * t)) for f in (317.0, 421.0, 563.0, 789.0, 1043.0))
        return hp(metal * 0.2 + rng.uniform(-0.5, 0.5)) * math.exp(-t * 40.0)

    clap_band = Biquad("bandpass", 1200.0, 1.2)

    def clap(t):
        bursts = sum(math.exp(-(t - d) * 150.0) for d in (0.0, 0.011, 0.023) if t >= d)
        return clap_band(rng.uniform(-1.0, 1.0)) * 2.0 * (bursts + 0.5 * math.exp(-t * 12.0))

    tom_phase = [0.0]

    def tom(t):
        tom_phase[0] += TWO_PI * (110.0 + 40.0 * math.exp(-t * 20.0)) / RATE
        return math.sin(tom_phase[0]) * math.exp(-t * 9.0)

    for start, length, sound in ((0.0, 0.6, kick), (0.5, 0.45, snare), (1.0, 0.15, hat), (1.25, 0.15, hat),
                                 (1.5, 0.5, clap), (2.0, 0.6, tom), (2.5, 0.5, kick)):
        phase[0] = tom_phase[0] = 0.0
        add(start, length, sound)
    return [out]


def sub_drone():
    n = frames(5.0)
    rng = random.Random(8)
    warm = Biquad("lowpass", 900.0, 0.7)
    out = []
    base = note(36)
    for i in range(n):
        t = i / RATE
        s = (math.sin(TWO_PI * base * t) + 0.6 * math.sin(TWO_PI * base * 1.003 * t)
             + 0.35 * math.sin(TWO_PI * base * 1.5 * t) + 0.2 * math.sin(TWO_PI * base * 2.002 * t)
             + 0.12 * math.sin(TWO_PI * base * 3.0 * t + math.sin(TWO_PI * 0.2 * t)))
        out.append(warm(s + 0.05 * rng.uniform(-1.0, 1.0)) * envelope(i, n, 1.0, 1.0))
    return [out]


def metal_bell():
    n = frames(4.0)
    out = [0.0] * n
    for start, f in ((0.0, C4), (2.0, note(67))):
        s0 = frames(start)
        for k in range(n - s0):
            t = k / RATE
            index = 4.0 * math.exp(-t * 1.5)
            modulator = math.sin(TWO_PI * f * 1.4 * t)
            out[s0 + k] += math.sin(TWO_PI * f * t + index * modulator) * math.exp(-t * 1.1)
    return [out]


MATERIALS = {
    "Glass Tone": glass_tone,
    "Saw Chord": saw_chord,
    "Air Noise": air_noise,
    "Rain Grit": rain_grit,
    "Pluck Run": pluck_run,
    "Vowel Choir": vowel_choir,
    "Drum Hits": drum_hits,
    "Sub Drone": sub_drone,
    "Metal Bell": metal_bell,
}


def write_wav(path, channels):
    with wave.open(path, "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(RATE)
        data = bytearray()
        for frame in zip(*channels):
            for s in frame:
                data += struct.pack("<h", int(round(max(-1.0, min(1.0, s)) * 32767.0)))
        w.writeframes(bytes(data))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    factory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "resources", "factory")
    folder = os.path.join(factory, "materials")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        for name, make in MATERIALS.items():
            wav = os.path.join(scratch, name + ".wav")
            write_wav(wav, normalise(make()))
            target = os.path.join(folder, name + ".flac")
            subprocess.run(["flac", "--silent", "--force", "--best", "--no-padding", "-o", target, wav], check=True)
            print(target)


if __name__ == "__main__":
    main()
