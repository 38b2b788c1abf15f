#!/usr/bin/env bash
# The SRT road: a real transport stream through the SRT bridge. The NVENC
# road's H.264 file (or, when that road did not run, a clip made here with
# x264) is muxed into MPEG-TS, sent by a Java caller in 1316-byte messages to a
# Java listener that accepts it by stream id and sets its passphrase, and
# written to out/srt-road.ts; ffprobe checks that codec, size and frame count
# are the source's, and ffmpeg decodes the result without an error line. Then
# the same stream comes from srt-bridge.dll under wine (the Windows test host
# driving the DLL's natives) to the Linux Java listener, into
# out/srt-road-win.ts, checked the same way.
# What the bridge prints (its JNI:ERROR lines too) reaches the terminal.
set -euo pipefail
build=$(cd "${QARVO_BUILD:?}" && pwd)  # System.load takes absolute paths only
out=${QARVO_OUT:-out}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source=$out/nvenc-h264-bframes.h264
if [ -s "$source" ]; then
  echo "  source: $source (the NVENC road's H.264)"
else
  source=$work/clip.h264
  echo "  source: no NVENC road output; a 150-frame 640x360 x264 clip with B-frames"
  ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 150 \
    -c:v libx264 -bf 2 -g 60 -pix_fmt yuv420p "$source"
fi
"$build/tests/srt/srt-road-mux" "$source" "$work/source.ts" 30 | sed 's/^/  /'

java -cp "$build/tests/srt/classes" -Dqarvo.srt.bridge="$build/srt/libsrt-bridge.so" \
  com.qarvo.srt.road.SrtRoad "$work/source.ts" "$out/srt-road.ts"

win=$(cd "${QARVO_BUILD_WIN:?}" && pwd)
echo "  the Windows DLL: $win/srt/srt-bridge.dll under wine"
java -cp "$build/tests/srt/classes" -Dqarvo.srt.bridge="$build/srt/libsrt-bridge.so" \
  com.qarvo.srt.road.SrtRoad "$work/source.ts" "$out/srt-road-win.ts" \
  --caller wine "$win/tests/srt/win/srt-win-host.exe" send-ts "$win/srt/srt-bridge.dll"

probe() {
  ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$1" | sed -n 1p
}
want=$(probe "$source")
got=$(probe "$out/srt-road.ts")
echo "  ffprobe $(basename "$source"): $want"
echo "  ffprobe srt-road.ts: $got"
[ "$got" = "$want" ] || { echo "  srt-road.ts: expected codec,width,height,frames $want" >&2; exit 1; }
errors=$(ffmpeg -v error -nostdin -i "$out/srt-road.ts" -f null - 2>&1)
[ -z "$errors" ] || { echo "$errors" >&2; echo "  srt-road.ts does not decode cleanly" >&2; exit 1; }
echo "  srt-road.ts decodes without an error"
got=$(probe "$out/srt-road-win.ts")
echo "  ffprobe srt-road-win.ts: $got"
[ "$got" = "$want" ] || { echo "  srt-road-win.ts: expected codec,width,height,frames $want" >&2; exit 1; }
errors=$(ffmpeg -v error -nostdin -i "$out/srt-road-win.ts" -f null - 2>&1)
[ -z "$errors" ] || { echo "$errors" >&2; echo "  srt-road-win.ts does not decode cleanly" >&2; exit 1; }
echo "  srt-road-win.ts decodes without an error"
