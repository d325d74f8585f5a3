"""Run by test_standalone.py in a child interpreter: import the given modules
in order, then decode one stream with each and save the samples.

    import peer_decode; peer_decode.main()      with argv: STREAM OUTDIR [--global] MODULE...

MODULE is tavro (_tavro_native.open_file), av (PyAV through its libopus
decoder) or soundfile. --global loads the peers' shared libraries with
RTLD_GLOBAL, as some frameworks do, so their libopus symbols are visible to
every library loaded after them.
"""
import os
import sys

import numpy as np


def decode_av(av, path):
    with av.open(path) as container:
        stream = container.streams.audio[0]
        codec = av.CodecContext.create("libopus", "r")
        codec.extradata = stream.codec_context.extradata
        frames = [frame.to_ndarray() for packet in container.demux(stream) for frame in codec.decode(packet)]
    return np.concatenate(frames, axis=1)


def decode_soundfile(soundfile, path):
    return soundfile.read(path, dtype="float32")[0]


def main():
    path, out, *names = sys.argv[1:]
    shared = names[0] == "--global"
    names = names[shared:]
    modules = {}
    for name in names:
        # tavro itself is loaded the ordinary way: only the peers go global.
        sys.setdlopenflags(os.RTLD_NOW | (os.RTLD_GLOBAL if shared and name != "tavro" else 0))
        modules[name] = __import__("_tavro_native" if name == "tavro" else name)
    for name, module in modules.items():
        if name == "tavro":
            samples = module.open_file(path).samples
        elif name == "av":
            samples = decode_av(module, path)
        else:
            samples = decode_soundfile(module, path)
        np.save(os.path.join(out, name + ".npy"), samples)


if __name__ == "__main__":
    main()
