"""What ML users compare: tavro against torchcodec, soundfile and PyAV on the
four reads their loaders make, on 60 s of Ogg and WebM speech and music.

    python bench/ml_compare.py [--rounds N] [--out docs/ml_compare.png]

The cases: the whole file at 48 kHz; a 5 s crop at 30 s; that crop at
16 kHz; the whole file at 16 kHz. Each tool is called as its documentation
shows (float32, channels as stored):

- tavro: ``tavro.read(path, start=, stop=, sample_rate=)``;
- torchcodec: ``AudioDecoder(path, sample_rate=).get_samples_played_in_range``
  (FFmpeg's own Opus decoder, resampled by libswresample);
- soundfile: ``SoundFile`` seek and read (libsndfile reads Ogg Opus, not
  WebM, and decodes it at the encoder's input rate rounded up to a libopus
  rate), resampled where that is not the rate asked for by
  ``soxr.resample(..., "HQ")`` (tavro's resampler at tavro's quality);
- PyAV: ``container.seek`` to the crop, the decoded frames joined and cut to
  it, resampled by ``av.AudioResampler`` (libswresample).

Timing alternates: each round runs every tool once per case and file, the
order rotating, and the figure is the median over rounds. A check first
makes sure each tool returns the expected number of frames (within 2 ms).
Writes the table (stdout, markdown) and the bar chart.
"""
import argparse
import os

# One BLAS thread: the check's np.corrcoef would otherwise leave OpenBLAS's
# threads spinning beside the timed reads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from common import Load, alternate, machine_line  # noqa: E402

SECONDS, START, STOP = 60, 30.0, 35.0
CASES = [("whole", 0.0, None, 48000), ("crop", START, STOP, 48000), ("crop 16 kHz", START, STOP, 16000),
         ("whole 16 kHz", 0.0, None, 16000)]
TEXT = ("please send me the report before the meeting starts tomorrow morning. the weather is nice today and "
        "we will walk to the park after lunch. numbers and letters follow one another in a long list. ")


def make_corpus(d):
    """speech: espeak-ng, mono 22.05 kHz, 24 kbit/s; music: stereo noise and a
    sweep, 128 kbit/s; 60 s each, as Ogg (opusenc) and WebM (the same packets
    remuxed by ffmpeg)."""
    def run(cmd):
        subprocess.run(cmd, check=True, capture_output=True, timeout=300)
    run(["espeak-ng", "-s", "150", "-w", f"{d}/speech_raw.wav", TEXT * 6])
    run(["sox", f"{d}/speech_raw.wav", f"{d}/speech.wav", "trim", "0", str(SECONDS)])
    run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "16", f"{d}/music.wav", "synth", str(SECONDS),
         "pinknoise", "sine", "200-2000", "vol", "0.3"])
    files = {}
    for name, bitrate in (("speech", "24"), ("music", "128")):
        run(["opusenc", "--quiet", "--bitrate", bitrate, f"{d}/{name}.wav", f"{d}/{name}.opus"])
        run(["ffmpeg", "-v", "error", "-y", "-i", f"{d}/{name}.opus", "-c", "copy", f"{d}/{name}.webm"])
        files[f"{name} ogg"] = f"{d}/{name}.opus"
        files[f"{name} webm"] = f"{d}/{name}.webm"
    return files


def read_tavro(path, start, stop, rate):
    import tavro
    return tavro.read(path, start=start, stop=stop, sample_rate=rate)[0]


def read_torchcodec(path, start, stop, rate):
    from torchcodec.decoders import AudioDecoder
    decoder = AudioDecoder(path, sample_rate=rate)
    if stop is None:
        return decoder.get_all_samples().data.numpy()
    return decoder.get_samples_played_in_range(start, stop).data.numpy()


def read_soundfile(path, start, stop, rate):
    import soundfile as sf
    import soxr
    with sf.SoundFile(path) as f:
        # libsndfile decodes Ogg Opus at the encoder's input rate rounded up to
        # one of libopus' rates (24 kHz for a 22.05 kHz input), not at 48 kHz
        own = f.samplerate
        f.seek(round(start * own))
        data = f.read(-1 if stop is None else round(stop * own) - round(start * own), dtype="float32",
                      always_2d=True)
    if own != rate:
        data = soxr.resample(data, own, rate, quality="HQ")
    return data.T


def read_pyav(path, start, stop, rate):
    import av
    with av.open(path) as container:
        stream = container.streams.audio[0]
        resampler = av.AudioResampler(format="fltp", layout=stream.codec_context.layout.name, rate=rate)
        if start > 0:
            container.seek(int(start * av.time_base), stream=None, backward=True, any_frame=False)
        first, end = round(start * rate), None if stop is None else round(stop * rate)
        parts, position = [], None
        for frame in container.decode(stream):
            for out in resampler.resample(frame):
                if position is None:
                    position = round(float(out.pts * out.time_base) * rate) if out.pts is not None else 0
                parts.append(out.to_ndarray())
            if end is not None and position is not None and position + sum(p.shape[1] for p in parts) >= end:
                break
        for out in resampler.resample(None):
            parts.append(out.to_ndarray())
    data = np.concatenate(parts, axis=1)
    lo = max(first - position, 0)
    return data[:, lo:None if end is None else lo + end - first]


TOOLS = {"tavro": read_tavro, "torchcodec": read_torchcodec, "soundfile": read_soundfile, "PyAV": read_pyav}


def applies(tool, file):
    return not (tool == "soundfile" and file.endswith("webm"))


def check(files):
    """Every tool returns about the frames asked for, and the same audio as
    tavro (correlation above 0.9 on the first channel: a crop misplaced by a
    few milliseconds is uncorrelated noise on the music)."""
    for file, path in files.items():
        for case, start, stop, rate in CASES:
            want = round(((SECONDS if stop is None else stop) - start) * rate)
            reference = read_tavro(path, start, stop, rate)
            for tool, fn in TOOLS.items():
                if applies(tool, file):
                    got = fn(path, start, stop, rate)
                    n = min(got.shape[1], reference.shape[1])
                    r = np.corrcoef(got[0, :n], reference[0, :n])[0, 1]
                    if abs(got.shape[1] - want) > rate // 500 + (rate * 0.02 if stop is None else 0) or r < 0.9:
                        print(f"check: {tool} {file} {case}: {got.shape[1]} frames, expected about {want}; "
                              f"correlation with tavro's {r:.3f}")


def tavro_build():
    """The wheel links libopus in; a source build links the system's."""
    import tavro._core
    libs = subprocess.run(["ldd", tavro._core.__file__], capture_output=True, text=True).stdout
    if "libopus.so" not in libs:
        return "the wheel, bundled libopus"
    opus = subprocess.run(["pkg-config", "--modversion", "opus"], capture_output=True, text=True).stdout.strip()
    return f"source build, the system's libopus {opus}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(HERE), "docs", "ml_compare.png"))
    args = parser.parse_args()
    for tool in ("espeak-ng", "sox", "opusenc", "ffmpeg"):
        if shutil.which(tool) is None:
            sys.exit(f"ml_compare: {tool} is needed")
    load = Load()
    with tempfile.TemporaryDirectory() as d:
        files = make_corpus(d)
        check(files)
        results = {}
        for case, start, stop, rate in CASES:
            for file, path in files.items():
                fns = {tool: (lambda fn=fn, p=path: fn(p, start, stop, rate))
                       for tool, fn in TOOLS.items() if applies(tool, file)}
                for fn in fns.values():  # warm the page cache and the imports
                    fn()
                times = alternate(fns, args.rounds)
                results[case, file] = {tool: statistics.median(ts) for tool, ts in times.items()}
    facts = load.finish()
    import av
    import soundfile
    import torchcodec
    from importlib.metadata import version
    lines = [f"`bench/ml_compare.py`, {args.rounds} alternating rounds, median ms (× tavro's time in brackets)",
             "", machine_line(facts),
             f"Versions: tavro {version('tavro')} ({tavro_build()}), torchcodec {torchcodec.__version__} (FFmpeg "
             f"{subprocess.run(['ffmpeg', '-version'], capture_output=True, text=True).stdout.split()[2]}), "
             f"soundfile {soundfile.__version__} (libsndfile {soundfile.__libsndfile_version__}) with soxr "
             f"{version('soxr')}, PyAV {av.__version__}.", "",
             "| case | file | " + " | ".join(TOOLS) + " |", "| --- | --- |" + " --- |" * len(TOOLS)]
    for (case, file), row in results.items():
        cells = []
        for tool in TOOLS:
            if tool not in row:
                cells.append("–")
            else:
                ms = row[tool] * 1e3
                cells.append(f"{ms:.1f}" if tool == "tavro" else f"{ms:.1f} ({row[tool] / row['tavro']:.2f})")
        lines.append(f"| {case} | {file} | " + " | ".join(cells) + " |")
    print("\n".join(lines))
    chart(results, args.out, tavro_build())


def chart(results, out, build):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    cases = [c[0] for c in CASES]
    files = sorted({f for _, f in results}, key=lambda f: list(dict.fromkeys(f for _, f in results)).index(f))
    fig, axes = plt.subplots(1, len(cases), figsize=(4 * len(cases), 4), sharey=False)
    width = 0.8 / len(TOOLS)
    for ax, case in zip(axes, cases):
        for i, tool in enumerate(TOOLS):
            values = [results[case, f].get(tool, np.nan) * 1e3 for f in files]
            ax.bar(np.arange(len(files)) + (i - (len(TOOLS) - 1) / 2) * width, values, width, label=tool)
        ax.set_title(case)
        ax.set_xticks(np.arange(len(files)), files, rotation=30, ha="right")
        ax.set_ylabel("ms (median)")
        for j, f in enumerate(files):
            if "soundfile" not in results[case, f]:
                ax.text(j + (list(TOOLS).index("soundfile") - (len(TOOLS) - 1) / 2) * width, 0, "n/a",
                        rotation=90, ha="center", va="bottom", fontsize=7)
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(TOOLS))
    fig.suptitle(f"60 s of Opus: whole files and a 5 s crop at {START:g} s, lower is better ({build})")
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(out, dpi=80)
    print(f"\nchart: {out}")


if __name__ == "__main__":
    main()
