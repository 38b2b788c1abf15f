#!/usr/bin/env bash
# NVENC encoder road: a generated 10-second 1280x720 clip with moving content
# through the encoder plug-in (x264 / x265 behind the NVENC stand-in), written
# as H.264 with B-frames and as H.265; ffprobe reads both files back. Then the
# Windows DLL under wine with the stand-in's synthetic encoder, whose H.264 is
# checked the same way, and whose intra pictures must equal the frames sent.
# The plug-in's INFO: and ERROR: lines are shown, indented.
set -euo pipefail
: "${QARVO_BUILD:?}" "${QARVO_OUT:?}"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
host=$QARVO_BUILD/host/qarvo-host
plugin=$QARVO_BUILD/nvenc-plugin/libnvenc-encoder.so
work=$(mktemp -d "$QARVO_OUT/.nvenc.XXXXXX")
trap 'rm -rf "$work"' EXIT

packets() { sed -n 's/.* frames in, \([0-9]*\) packets out.*/\1/p' "$1" | tr -d '\r' | tail -1; }

# shellcheck source=lib/probe.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/probe.sh"

run() {  # codec file [options]
  local codec=$1 file=$2
  shift 2
  "$host" nvenc "$plugin" libcuda.so.1 "$codec" "$file" "$@" | tee "$work/log" | sed 's/^\(INFO\|ERROR\): /  &/'
  probe "$file" "$(packets "$work/log")"
}

run h264 "$QARVO_OUT/nvenc-h264-bframes.h264" --frames 300 --size 1280x720 --fps 30 --bframes 2
run h265 "$QARVO_OUT/nvenc-h265.h265" --frames 300 --size 1280x720 --fps 30

if [ -n "${QARVO_BUILD_WIN:-}" ] && [ -f "$QARVO_BUILD_WIN/nvenc-plugin/nvenc-encoder-win.dll" ]; then
  echo "  windows: nvenc-encoder-win.dll under wine, synthetic encoder"
  win=$QARVO_OUT/nvenc-win-synthetic.h264
  (cd "$work" && WINEPATH="$QARVO_BUILD_WIN/sim-bin;$QARVO_BUILD_WIN/nvenc-plugin" QARVO_SIM_NVENC_BACKEND=synthetic \
    wine "$QARVO_BUILD_WIN/host/qarvo-host.exe" nvenc nvenc-encoder-win.dll nvcuda.dll h264 \
    win.h264 --frames 60 --size 640x360 --bframes 2 --input-copy sent.yuv) |
    tr -d '\r' | tee "$work/win-log" | sed 's/^\(INFO\|ERROR\): /  &/'
  mv "$work/win.h264" "$win"
  "$here/../check-h264-intra" "$win" "$work/sent.yuv" 640x360 "$work/win-log"
fi
