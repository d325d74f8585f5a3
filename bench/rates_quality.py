"""Quality of decoding at 16 kHz: the native-rate path against the signal
that was encoded, and against opusfile's 48 kHz decode resampled by soxr.

    python bench/rates_quality.py [SECONDS]

Makes a speech-like source at 16 kHz and a music-like one at 48 kHz with the
corpus recipes of bench/make_corpus.py, encodes them as the corpus does
(24 and 128 kbit/s), and prints, for each: the SNR of the direct 16 kHz decode
and of 48 kHz + soxr (HQ, as the package resamples) against the source at
16 kHz, the level of their difference, its delay in 16 kHz frames, and the
difference per band.
"""
import os
import sys
import tempfile

import numpy as np
import soxr

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_corpus  # noqa: E402
import tavro  # noqa: E402


def snr(ref, x):
    n = min(len(ref), len(x))
    return 10 * np.log10(np.sum(ref[:n] ** 2) / np.sum((ref[:n] - x[:n]) ** 2))


def delay(a, b, rate):
    """Fractional delay of b behind a, in frames, from the cross-spectrum phase below 3 kHz."""
    n = min(len(a), len(b))
    fa, fb = np.fft.rfft(a[:n]), np.fft.rfft(b[:n])
    f = np.fft.rfftfreq(n, 1 / rate)
    band = (f > 100) & (f < 3000)
    cross = fb[band] * np.conj(fa[band])
    phase = np.unwrap(np.angle(cross))
    w = np.abs(cross)
    slope = np.sum(w * f[band] * phase) / np.sum(w * f[band] ** 2)
    return -slope / (2 * np.pi) * rate


def bands(a, b, rate, edges):
    n = min(len(a), len(b))
    fa, fd = np.fft.rfft(a[:n]), np.fft.rfft(a[:n] - b[:n])
    f = np.fft.rfftfreq(n, 1 / rate)
    out = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        m = (f >= lo) & (f < hi)
        out.append((lo, hi, 10 * np.log10(np.sum(np.abs(fd[m]) ** 2) / np.sum(np.abs(fa[m]) ** 2))))
    return out


def read_wav(path):
    import wave
    with wave.open(path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float32) / 32768
        return data.reshape(-1, w.getnchannels()).mean(axis=1), w.getframerate()


def report(name, wav, opus):
    source, rate = read_wav(wav)
    src16 = source if rate == 16000 else soxr.resample(source, rate, 16000, "HQ")
    direct = tavro.read(opus, sample_rate=16000, num_channels=1)[0][0]
    full = tavro.read(opus, num_channels=1)[0][0]
    via48 = soxr.resample(full, 48000, 16000, "HQ").astype(np.float32)
    print(f"{name}: {len(direct)} frames direct, {len(via48)} via 48 kHz + soxr")
    print(f"  SNR against the source: direct {snr(src16, direct):.1f} dB, 48 kHz + soxr {snr(src16, via48):.1f} dB")
    print(f"  direct against 48 kHz + soxr: difference {-snr(via48, direct):.1f} dB of the signal, "
          f"48 kHz + soxr lags the direct decode by {delay(direct, via48, 16000):.2f} frames")
    for lo, hi, db in bands(via48, direct, 16000, [0, 1000, 4000, 6000, 6800, 8000]):
        print(f"    {lo:>5}-{hi:<5} Hz: difference {db:7.1f} dB of the band")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    with tempfile.TemporaryDirectory() as tmp:
        speech_wav = os.path.join(tmp, "speech.wav")
        make_corpus.speech(speech_wav, seconds, 1, 16000, tmp)
        make_corpus.encode(speech_wav, os.path.join(tmp, "speech.opus"), 24, 1)
        music_wav = os.path.join(tmp, "music.wav")
        make_corpus.write_wav(music_wav, make_corpus.music(seconds, 2, 2), 48000)
        make_corpus.encode(music_wav, os.path.join(tmp, "music.opus"), 128, 2)
        report("speech, 16 kHz input, 24 kbit/s (SILK)", speech_wav, os.path.join(tmp, "speech.opus"))
        report("music, 48 kHz input, 128 kbit/s (CELT)", music_wav, os.path.join(tmp, "music.opus"))


if __name__ == "__main__":
    main()
