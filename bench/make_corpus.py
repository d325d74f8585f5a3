#!/usr/bin/env python3
"""Build the benchmark corpus: python bench/make_corpus.py OUTDIR [--quick]

  music_stereo_128k.opus  20 min, stereo, 48 kHz input, 128 kbit/s: chords of
                          harmonic tones with envelopes, a bass line, panning
                          and noise bursts.
  speech_mono_24k.opus    20 min, mono, 16 kHz input, 24 kbit/s: pulse trains
                          plus noise shaped by vowel-like formant boosts,
                          syllable-rate tremolo and pauses (made with sox).
  clips/clip_NNN.opus     400 clips of 4 s, mono, 48 kHz input, 32 kbit/s, half
                          music-like, half speech-like.

Every random choice comes from a fixed seed and sox runs repeatable (-R), so
the same tools give the same files. Segments and encodes run in parallel.
--quick makes 3-minute long files and 80 clips (for trying the bench out).
Writes OUTDIR/corpus.json describing what was made.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import wave
from concurrent.futures import ProcessPoolExecutor

import numpy as np

RATE = 48000
SEGMENT_SECONDS = 60


def run(cmd):
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL)


def write_wav(path, data, rate):
    """data: float array (frames,) or (frames, channels) in [-1, 1]."""
    if data.ndim == 1:
        data = data[:, None]
    pcm = np.clip(np.round(data * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(data.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def note_freq(midi):
    return 440.0 * 2.0 ** ((midi - 69) / 12.0)


def envelope(n, rate, attack, release):
    env = np.ones(n)
    a = min(n, max(1, int(attack * rate)))
    r = min(n - a, max(1, int(release * rate)))
    env[:a] = np.linspace(0.0, 1.0, a)
    if r > 0:
        env[n - r:] *= np.linspace(1.0, 0.0, r) ** 2
    return env


def tone(freq, n, rate, rng, harmonics):
    t = np.arange(n) / rate
    out = np.zeros(n)
    for h in range(1, harmonics + 1):
        if freq * h > rate / 2.2:
            break
        out += np.sin(2 * np.pi * freq * h * t + rng.uniform(0, 2 * np.pi)) / h**1.3
    return out


def music(seconds, channels, seed, rate=RATE):
    """Chords changing every 0.4-2 s over a bass line, panned, with noise bursts."""
    rng = np.random.default_rng(seed)
    n_total = int(seconds * rate)
    out = np.zeros((n_total, channels))
    pos = 0
    scale = [0, 2, 4, 5, 7, 9, 11]
    root = int(rng.integers(45, 57))
    while pos < n_total:
        dur = float(rng.uniform(0.4, 2.0))
        n = min(n_total - pos, int(dur * rate))
        degree = int(rng.integers(0, 7))
        chord = [root + 12 + scale[(degree + k) % 7] + 12 * ((degree + k) // 7) for k in (0, 2, 4)]
        if rng.random() < 0.5:
            chord.append(chord[0] + 12)
        block = np.zeros((n, channels))
        for i, midi in enumerate(chord):
            sig = tone(note_freq(midi), n, rate, rng, int(rng.integers(3, 9)))
            sig *= envelope(n, rate, rng.uniform(0.005, 0.08), rng.uniform(0.05, 0.4)) * 0.12
            pan = rng.uniform(0.15, 0.85) if channels == 2 else 0.5
            if channels == 2:
                block[:, 0] += sig * np.sqrt(1 - pan)
                block[:, 1] += sig * np.sqrt(pan)
            else:
                block[:, 0] += sig
        bass = tone(note_freq(root - 12 + scale[degree]), n, rate, rng, 4)
        block += (bass * envelope(n, rate, 0.01, 0.2) * 0.2)[:, None]
        # Noise bursts: short decaying hits, like percussion.
        for _ in range(int(rng.integers(0, 5))):
            start = int(rng.integers(0, max(1, n - 1)))
            length = min(n - start, int(rng.uniform(0.02, 0.25) * rate))
            if length <= 0:
                continue
            hit = rng.standard_normal((length, channels)) * 0.15
            hit *= np.exp(-np.arange(length) / (length / 5.0))[:, None]
            block[start:start + length] += hit
        out[pos:pos + n] = block
        pos += n
        if rng.random() < 0.1:
            root = int(rng.integers(45, 57))
    peak = np.max(np.abs(out))
    return out / peak * 0.9 if peak > 0 else out


VOWELS = [  # formant centre frequencies (Hz)
    (730, 1090, 2440), (270, 2290, 3010), (300, 870, 2240), (530, 1840, 2480), (570, 840, 2410),
    (660, 1720, 2410), (440, 1020, 2240), (490, 1350, 1690),
]


def speech_phrase_cmd(path, seconds, rng, rate):
    """One sox command: a voiced pulse train gliding in pitch plus breath noise,
    shaped by the formants of one vowel and chopped at syllable rate."""
    f0 = rng.uniform(85, 220)
    glide = f0 * rng.uniform(0.8, 1.25)
    f1, f2, f3 = (f * rng.uniform(0.9, 1.1) for f in rng.choice(VOWELS))
    noise = rng.choice(["pinknoise", "whitenoise", "brownnoise"])
    return [
        "sox", "-R", "-n", "-r", str(rate), "-c", "1", "-b", "16", path,
        "synth", f"{seconds:.3f}", "sawtooth", f"{f0:.1f}:{glide:.1f}", noise, "mix",
        "highpass", "90", "lowpass", "3800",
        "equalizer", f"{f1:.0f}", "120h", "+18",
        "equalizer", f"{f2:.0f}", "180h", "+14",
        "equalizer", f"{f3:.0f}", "260h", "+10",
        "tremolo", f"{rng.uniform(3.0, 6.5):.2f}", f"{rng.uniform(70, 98):.0f}",
        "fade", "q", "0.03", f"{seconds:.3f}", "0.08",
        "pad", "0", f"{rng.uniform(0.05, 0.6):.3f}",
        "gain", "-n", f"{-rng.uniform(2, 9):.1f}",
    ]


def speech(path, seconds, seed, rate, workdir):
    """Phrases of 0.8-3.5 s made by sox, cut or padded to exactly `seconds`."""
    rng = random.Random(seed)
    parts = []
    total = 0.0
    i = 0
    while total < seconds:
        dur = rng.uniform(0.8, 3.5)
        part = os.path.join(workdir, f"sp_{seed}_{i:04d}.wav")
        run(speech_phrase_cmd(part, dur, rng, rate))
        parts.append(part)
        total += float(subprocess.run(["soxi", "-D", part], check=True, capture_output=True,
                                      text=True).stdout)
        i += 1
    run(["sox", *parts, path, "trim", "0", str(seconds)])
    for p in parts:
        os.remove(p)


def make_music_segment(args):
    path, seconds, seed = args
    write_wav(path, music(seconds, 2, seed), RATE)
    return path


def make_speech_segment(args):
    path, seconds, seed, workdir = args
    speech(path, seconds, seed, 16000, workdir)
    return path


def make_clip(args):
    path, index, workdir = args
    wav = os.path.join(workdir, f"clip_{index:03d}.wav")
    if index % 2 == 0:
        write_wav(wav, music(4.0, 1, 100000 + index), RATE)
    else:
        # Speech-like at 48 kHz: the same recipe, resampled by sox.
        raw = os.path.join(workdir, f"clip_{index:03d}_16k.wav")
        speech(raw, 4.0, 200000 + index, 16000, workdir)
        run(["sox", raw, "-r", str(RATE), wav])
        os.remove(raw)
    encode(wav, path, 32, 3000 + index)
    os.remove(wav)
    return path


def encode(wav, opus, kbps, serial):
    # Constrained VBR keeps each file near its nominal rate (plain VBR spends
    # half as much again on these synthetic signals).
    run(["opusenc", "--quiet", "--cvbr", "--bitrate", str(kbps), "--serial", str(serial), wav, opus])


def long_file(kind, out, minutes, workdir, pool):
    n = max(1, int(round(minutes * 60 / SEGMENT_SECONDS)))
    if kind == "music":
        jobs = [(os.path.join(workdir, f"music_{i:02d}.wav"), SEGMENT_SECONDS, 1000 + i) for i in range(n)]
        segs = list(pool.map(make_music_segment, jobs))
    else:
        jobs = [(os.path.join(workdir, f"speech_{i:02d}.wav"), SEGMENT_SECONDS, 2000 + i, workdir)
                for i in range(n)]
        segs = list(pool.map(make_speech_segment, jobs))
    wav = os.path.join(workdir, f"{kind}.wav")
    run(["sox", *segs, wav])
    for s in segs:
        os.remove(s)
    return wav


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("outdir")
    ap.add_argument("--quick", action="store_true", help="3-minute long files and 80 clips")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    a = ap.parse_args()
    for tool in ("sox", "soxi", "opusenc"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found")
    minutes = 3 if a.quick else 20
    n_clips = 80 if a.quick else 400
    out = os.path.abspath(a.outdir)
    os.makedirs(os.path.join(out, "clips"), exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="tavro-corpus-") as work, \
            ProcessPoolExecutor(max_workers=a.jobs) as pool:
        music_wav = long_file("music", out, minutes, work, pool)
        speech_wav = long_file("speech", out, minutes, work, pool)
        targets = [
            (music_wav, os.path.join(out, "music_stereo_128k.opus"), 128, 1),
            (speech_wav, os.path.join(out, "speech_mono_24k.opus"), 24, 2),
        ]
        futures = [pool.submit(encode, *t) for t in targets]
        clip_jobs = [(os.path.join(out, "clips", f"clip_{i:03d}.opus"), i, work) for i in range(n_clips)]
        clips = list(pool.map(make_clip, clip_jobs))
        for f in futures:
            f.result()
    manifest = {
        "music": {"path": "music_stereo_128k.opus", "minutes": minutes, "channels": 2, "input_rate": 48000,
                  "kbps": 128},
        "speech": {"path": "speech_mono_24k.opus", "minutes": minutes, "channels": 1, "input_rate": 16000,
                   "kbps": 24},
        "clips": {"paths": [os.path.relpath(c, out) for c in clips], "seconds": 4, "channels": 1,
                  "input_rate": 48000, "kbps": 32},
        "quick": a.quick,
    }
    with open(os.path.join(out, "corpus.json"), "w") as f:
        json.dump(manifest, f, indent=1)
    print(f"corpus in {out}: 2 long files of {minutes} min, {n_clips} clips")


if __name__ == "__main__":
    main()
