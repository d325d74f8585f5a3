#!/usr/bin/env bash
# Makes examples/demo.opus: four seconds of synthesized stereo music (a
# plucked arpeggio over a soft pad), encoded by opusenc at 64 kbit/s.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
notes=(220 277.18 329.63 440 329.63 277.18 220 164.81)
parts=()
for i in "${!notes[@]}"; do
  sox -R -n -r 48000 -c 1 -b 16 "$tmp/n$i.wav" synth 0.5 pluck "${notes[$i]}" fade 0 0.5 0.4 gain -6
  parts+=("$tmp/n$i.wav")
done
sox "${parts[@]}" "$tmp/arp.wav"
sox -R -n -r 48000 -c 1 -b 16 "$tmp/pad.wav" synth 4 sine 110 sine 165 tremolo 3 40 fade 0.5 4 1 gain -18
sox -M "$tmp/arp.wav" "$tmp/pad.wav" -c 2 "$tmp/mix.wav" remix 1v0.8,2v0.4 1v0.4,2v0.8 norm -3
opusenc --quiet --serial 2026 --bitrate 64 --title "tavro demo" "$tmp/mix.wav" demo.opus
