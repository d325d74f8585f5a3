"""Opus as an RTP payload (RFC 7587), sent and received over a datagram
socket: the sender puts one packet in each RTP packet, the receiver reads
the RTP header, finds losses by the sequence number and their length by
the timestamp, and decodes.

    python examples/packets_rtp.py

Both ends run here, over a socketpair, with every fifth datagram dropped on
the way. RTP's Opus clock always runs at 48 kHz, whatever rate the decoder
gives: this receiver decodes at 16 kHz mono, so a gap of T clock ticks is
T / 3 frames to conceal.
"""

import socket
import struct
import sys

import numpy as np

import tavro

PAYLOAD_TYPE = 111  # dynamic, as SDP's "a=rtpmap:111 opus/48000/2" would say
SSRC = 0x5EED1234
CLOCK = 48000  # RTP's Opus clock (RFC 7587)


def rtp_packet(seq, timestamp, payload, marker=False):
    header = struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | PAYLOAD_TYPE, seq & 0xFFFF,
                         timestamp & 0xFFFFFFFF, SSRC)
    return header + payload


def parse_rtp(datagram):
    """(sequence number, timestamp, payload) of an RTP packet, with its CSRCs,
    header extension and padding taken off."""
    first, second, seq, timestamp, _ = struct.unpack_from("!BBHII", datagram)
    if first >> 6 != 2 or second & 0x7F != PAYLOAD_TYPE:
        raise ValueError("not an RTP packet of our payload type")
    at = 12 + 4 * (first & 0x0F)
    if first & 0x10:  # header extension
        (length,) = struct.unpack_from("!H", datagram, at + 2)
        at += 4 + 4 * length
    end = len(datagram) - (datagram[-1] if first & 0x20 else 0)
    return seq, timestamp, datagram[at:end]


def main(argv):
    send, receive = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    encoder = tavro.Encoder(48000, 2, application="voip", bitrate=32000, frame_duration=20)
    t = np.arange(3 * 48000) / 48000
    music = (0.3 * np.sin(2 * np.pi * 330 * t) * np.sin(2 * np.pi * 1.5 * t)).astype(np.float32)
    packets = encoder.encode(np.stack([music, music])) + encoder.flush()
    sent = 0
    for i, payload in enumerate(packets):
        if i % 5 != 4:  # the network drops every fifth
            send.send(rtp_packet(1000 + i, 90000 + i * encoder.frame_size, payload, marker=i == 0))
            sent += 1
    send.close()

    decoder = tavro.Decoder(16000, 1)  # libopus's own downmix to mono, at 16 kHz
    ticks_per_frame = CLOCK // decoder.sample_rate
    pieces, expected_seq, expected_ts, concealed = [], None, None, 0
    for _ in range(sent):
        seq, timestamp, payload = parse_rtp(receive.recv(2048))
        if expected_seq is not None and seq != expected_seq:
            gap = (timestamp - expected_ts) // ticks_per_frame  # the lost packets' frames
            while gap > 0:  # conceal in pieces of at most 120 ms
                piece = min(gap, 120 * decoder.sample_rate // 1000)
                pieces.append(decoder.decode(None, frames=piece))
                gap -= piece
            concealed += (seq - expected_seq) & 0xFFFF
        frames = decoder.decode(payload)
        pieces.append(frames)
        expected_seq = (seq + 1) & 0xFFFF
        expected_ts = timestamp + frames.shape[1] * ticks_per_frame
    receive.close()
    audio = np.concatenate(pieces, axis=1)
    print(f"{len(packets)} RTP packets sent, {sent} received, {concealed} concealed")
    print(f"decoded {audio.shape[1]} frames at {decoder.sample_rate} Hz, {decoder.num_channels} channel")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
