"""A voice bot's receiving side: Opus packets arrive one by one, some are
lost, and the sender's in-band FEC recovers what it can.

    python examples/packets_bot.py [LOSS_PERCENT]

The "network" here drops packets at random (default 10 %). The receiver
decodes 48 kHz stereo, 20 ms packets as a Discord-style bot does: when a
packet is missing and the next one has arrived, decode(next, fec=True)
recovers the lost one from the FEC data the next one carries; when more
than one is missing, decode(None, frames=...) conceals the rest. The
output is written to packets_bot.opus with tavro.write.
"""

import random
import sys

import numpy as np

import tavro

RATE, CHANNELS, FRAME = 48000, 2, 960  # 20 ms


def speech_like(seconds):
    """Voiced sound with a syllable rhythm: what SILK codes, and FEC covers."""
    t = np.arange(int(seconds * RATE)) / RATE
    pitch = 120 + 30 * np.sin(2 * np.pi * 0.7 * t)
    voice = np.sin(2 * np.pi * np.cumsum(pitch) / RATE) * np.sin(2 * np.pi * 700 * t)
    envelope = np.clip(np.sin(2 * np.pi * 3 * t), 0, None)
    mono = (0.4 * voice * envelope).astype(np.float32)
    return np.stack([mono, 0.8 * mono])


def main(argv):
    loss = float(argv[1]) if len(argv) > 1 else 10.0
    sender = tavro.Encoder(RATE, CHANNELS, application="voip", bitrate=48000, fec=True, packet_loss=int(loss))
    packets = sender.encode(speech_like(5.0)) + sender.flush()

    rng = random.Random(7)
    arrived = [p if rng.random() >= loss / 100 else None for p in packets]

    receiver = tavro.Decoder(RATE, CHANNELS)
    out = np.empty((CHANNELS, 5760), np.float32)  # room for the longest packet, reused
    pieces, recovered, concealed, missing = [], 0, 0, 0
    for packet in arrived:
        if packet is None:
            missing += 1  # wait: the next packet may carry this one's FEC
            continue
        if missing:
            for _ in range(missing - 1):  # all but the last lost one: concealed
                pieces.append(receiver.decode(None, frames=FRAME, out=out).copy())
                concealed += 1
            pieces.append(receiver.decode(packet, fec=True, out=out).copy())  # the last: from FEC
            recovered += 1
            missing = 0
        pieces.append(receiver.decode(packet, out=out).copy())
    for _ in range(missing):
        pieces.append(receiver.decode(None, frames=FRAME, out=out).copy())
        concealed += 1

    audio = np.concatenate(pieces, axis=1)[:, sender.pre_skip:]
    tavro.write("packets_bot.opus", audio, RATE)
    lost = sum(p is None for p in arrived)
    print(f"{len(packets)} packets sent, {lost} lost: {recovered} decoded from the next one with fec=True, {concealed} concealed")
    print(f"decoded {audio.shape[1]} frames x {audio.shape[0]} channels "
          f"(last packet: {receiver.mode}, {receiver.bandwidth}); wrote packets_bot.opus")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
