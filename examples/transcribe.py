"""Transcribe a voice note (Opus in Ogg or WebM) with a Whisper model.

    python examples/transcribe.py NOTE.webm [--model openai/whisper-tiny]

Needs ``pip install "tavro[torch]" transformers``; the model downloads by name
from the Hugging Face hub. Whisper takes float32 at 16 kHz mono, which is
what the read below asks tavro for: decoded at 16 kHz by libopus itself, no
resampling pass.
"""

import argparse
import sys

import tavro

MODEL = "openai/whisper-tiny"


def transcribe(source, model=MODEL, pipe=None):
    """The text of a voice note, decoded greedily (no sampling, one beam)."""
    from transformers import pipeline

    audio, rate = tavro.read(source, sample_rate=16000, num_channels=1)
    asr = pipe or pipeline("automatic-speech-recognition", model=model, device="cpu")
    result = asr({"raw": audio[0], "sampling_rate": rate},
                 generate_kwargs={"num_beams": 1, "do_sample": False, "language": "en", "task": "transcribe"})
    return result["text"].strip()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", help="a path, URL or '-' for standard input")
    parser.add_argument("--model", default=MODEL, help=f"a speech-to-text model of the hub (default {MODEL})")
    args = parser.parse_args(argv)
    source = sys.stdin.buffer.read() if args.source == "-" else args.source
    print(transcribe(source, args.model))
    return 0


if __name__ == "__main__":
    sys.exit(main())
