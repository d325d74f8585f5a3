"""A websocket server receiving a browser's recording: the browser's
MediaRecorder sends one WebM stream as many binary messages (a chunk every
`timeslice` milliseconds), and the server decodes each as it comes, to 16 kHz
mono for a speech model, with tavro.StreamDecoder.

    pip install websockets
    python examples/stream_websocket.py

Both ends run here: the "browser" is a websockets client sending a WebM
recording made with tavro.write in chunks of uneven size, as MediaRecorder's
are. In a browser, the sending side is

    const rec = new MediaRecorder(stream, {mimeType: "audio/webm;codecs=opus"});
    rec.ondataavailable = (e) => ws.send(e.data);
    rec.start(250);                                  // a chunk every 250 ms
"""

import asyncio
import random

import numpy as np
import websockets

import tavro

RATE = 16000  # what the model takes


async def receive(ws):
    """One recording per connection: binary messages are its chunks, the text
    message "stop" its end (sent from the recorder's onstop)."""
    dec = tavro.StreamDecoder(sample_rate=RATE, num_channels=1)
    parts = []
    async for message in ws:
        if message == "stop":
            break
        # feed waits for the decoder without the interpreter lock: run it off
        # the event loop so that other connections go on meanwhile.
        parts.append(await asyncio.to_thread(dec.feed, message))
        # a real server hands each piece of audio to its model here
    parts.append(dec.end())
    audio = np.concatenate([p for p in parts if p.shape[0]], axis=1)
    RECEIVED.append(audio)
    await ws.send(f"{dec.info.container}, {dec.info.num_channels} channel(s) stored: "
                  f"{audio.shape[1]} frames at {RATE} Hz from {len(parts) - 1} messages")


RECEIVED = []


def recording():
    """Three seconds of a rising tone as WebM, as a browser would record it."""
    t = np.arange(3 * 48000) / 48000
    tone = 0.3 * np.sin(2 * np.pi * (300 + 100 * t) * t).astype(np.float32)
    return tavro.write(None, tone, 48000, container="webm", bitrate=32000)


async def browser(port, webm):
    rng = random.Random(7)
    async with websockets.connect(f"ws://127.0.0.1:{port}") as ws:
        at = 0
        while at < len(webm):
            n = rng.randint(500, 3000)  # about a timeslice of 250 ms at 32 kbit/s, never the same
            await ws.send(webm[at:at + n])
            at += n
        await ws.send("stop")
        print(f"browser: sent {len(webm)} bytes of WebM; the server says: {await ws.recv()}")


async def main():
    webm = recording()
    async with websockets.serve(receive, "127.0.0.1", 0) as server:
        await browser(server.sockets[0].getsockname()[1], webm)
    whole, _ = tavro.read(webm, sample_rate=RATE, num_channels=1)
    print(f"the same as tavro.read of the whole recording: {np.array_equal(RECEIVED[0], whole)}")


if __name__ == "__main__":
    asyncio.run(main())
