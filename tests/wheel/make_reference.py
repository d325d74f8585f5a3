"""Decode every stream in the given folders with the installed _tavro_native
and keep what came back, for the wheel's check to compare against.

    python make_reference.py OUTDIR FOLDER_OR_FILE...

OUTDIR/index.json maps each stream's path to its header facts and the name of
its .npy samples file, or to the exception it raised (type and text).
"""
import json
import pathlib
import sys

import numpy as np

import _tavro_native

FACTS = ("input_sample_rate", "output_gain", "mapping_family", "size_in_bytes", "duration", "num_streams",
         "pre_skip", "channel_count", "vendor")


def streams(arguments):
    for arg in arguments:
        path = pathlib.Path(arg).resolve()
        if not path.exists():
            sys.exit(f"{path}: no such file or folder")
        yield from sorted(path.glob("*.opus")) if path.is_dir() else [path]


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    index = {}
    for number, path in enumerate(streams(sys.argv[2:])):
        try:
            audio = _tavro_native.open_file(str(path))
        except Exception as e:  # the failure is part of what the wheel must repeat
            index[str(path)] = {"error": [type(e).__name__, str(e)]}
            continue
        name = f"{number}.npy"
        np.save(out / name, audio.samples)
        index[str(path)] = {"facts": {k: getattr(audio, k) for k in FACTS}, "samples": name}
    (out / "index.json").write_text(json.dumps(index, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    main()
