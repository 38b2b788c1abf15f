#!/usr/bin/env bash
# U30 encoding road: the U30 road's 1280x720 rung (out/u30-1280x720.y4m: the
# NVENC road's H.264 decoded and scaled on the card stand-in), or when that
# road did not run a generated 1280x720 clip (ffmpeg's testsrc2, 300 frames),
# as NV12 through vcu-encoder on the card stand-in (x264 / x265 behind the
# encoder plug-in, the lookahead plug-in in front), written as H.264 with
# B-frames and lookahead and as HEVC; ffprobe reads both files back with the
# frame count the tool printed. Everything the library writes is shown,
# indented (its "Flushing" lines are written at error level on every pass of a flush).
set -euo pipefail
: "${QARVO_BUILD:?}" "${QARVO_OUT:?}"
tool=$QARVO_BUILD/tests/xvcu_encode_hevc/xvcu-enc-road
export XILINX_ROOT_DIR=$QARVO_BUILD/u30-root
work=$(mktemp -d "$QARVO_OUT/.u30enc.XXXXXX")
trap 'rm -rf "$work"' EXIT

rung=$QARVO_OUT/u30-1280x720.y4m
if [ -s "$rung" ]; then
  echo "  source: $rung (the U30 road's 1280x720 rung)"
  source=(-i "$rung")
else
  echo "  source: no U30 road output; a generated 300-frame 1280x720 clip"
  source=(-f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v 300)
fi

# shellcheck source=lib/probe.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/probe.sh"

run() {  # codec file [options]
  local codec=$1 file=$2
  shift 2
  ffmpeg -nostdin -v error "${source[@]}" -pix_fmt nv12 -f rawvideo - |
    "$tool" "$codec" "$file" 1280x720 30 "$@" 2>&1 | tee "$work/log" | sed 's/^/  /'
  probe "$file" "$(sed -n 's/^\([0-9]*\) frames in, \1 units out.*/\1/p' "$work/log" | tail -1)"
}

run h264 "$QARVO_OUT/u30-h264-bframes-lookahead.h264" --bframes 2 --lookahead 8
run hevc "$QARVO_OUT/u30-hevc.hevc"
