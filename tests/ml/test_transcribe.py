"""examples/transcribe.py end to end: a WebM voice note through tavro into
openai/whisper-tiny (downloaded by name from the Hugging Face hub)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

pytest.importorskip("transformers")

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "transcribe.py"


def word_error_rate(reference, hypothesis):
    """Word-level Levenshtein distance over the reference's length, on
    lower-case words without punctuation."""
    ref, hyp = (re.findall(r"[a-z0-9']+", text.lower()) for text in (reference, hypothesis))
    row = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        previous, row[0] = row[0], i
        for j, h in enumerate(hyp, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (r != h))
    return row[-1] / len(ref)


def test_word_error_rate():
    assert word_error_rate("a b c d", "A, b c d.") == 0
    assert word_error_rate("a b c d", "a x c") == 0.5
    assert word_error_rate("a b", "a b c d") == 1.0


def test_transcribes_a_voice_note(ml_streams):
    # The environment goes through whole: HF_HUB_* (endpoint, timeouts) and
    # HF_HOME say where the model comes from and is kept.
    env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "4"))
    done = subprocess.run([sys.executable, str(EXAMPLE), ml_streams["speech.webm"]], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    text = done.stdout.strip()
    assert word_error_rate(ml_streams.sentence, text) <= 0.2, text
