#!/usr/bin/env bash
# U30 road: the NVENC road's H.264 (or, when that road did not run, a 1280x720
# x264 clip with B-frames made here) in an MP4, decoded by the U30 decoder
# plug-in into "HN12" frames on the card stand-in and scaled by the U30 scaler
# plug-in into a 1280x720 / 640x360 / 320x180-at-half-rate ladder; each rung is
# read back through the stand-in's control interface and written as a .y4m
# file in $QARVO_OUT, which ffprobe must read with the frame count the road
# prints. The plug-ins' log lines reach the terminal, indented.
set -euo pipefail
: "${QARVO_BUILD:?}" "${QARVO_OUT:?}"
host=$QARVO_BUILD/host/qarvo-host
decoder=$QARVO_BUILD/videodecoderh26xu30plugin/libu30-decoder.so
scaler=$QARVO_BUILD/videoscaleru30plugin/libu30-scaler.so
work=$(mktemp -d "$QARVO_OUT/.u30.XXXXXX")
trap 'rm -rf "$work"' EXIT

source=$QARVO_OUT/nvenc-h264-bframes.h264
if [ -s "$source" ]; then
  echo "  source: $source (the NVENC road's H.264)"
  rate=30
else
  source=$work/clip.h264
  rate=30
  echo "  source: no NVENC road output; a 150-frame 1280x720 x264 clip with B-frames"
  ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=1280x720:rate=$rate -frames:v 150 \
    -c:v libx264 -bf 2 -g 60 -pix_fmt yuv420p "$source"
fi
# The host hands the decoder an AVC configuration record and length-prefixed
# units, as an MP4 carries them.
ffmpeg -v error -nostdin -fflags +genpts -r "$rate" -i "$source" -c copy -y "$work/source.mp4"

XILINX_ROOT_DIR=$QARVO_BUILD/u30-root "$host" u30 "$decoder" "$scaler" "$work/source.mp4" "$QARVO_OUT" |
  tee "$work/log" | sed 's/^/  /'

status=0
while read -r size file count; do
  got=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=width,height,nb_read_frames -of csv=p=0 "$file")
  echo "  ffprobe $(basename "$file"): $got (the road printed $count frames)"
  if [ "$got" != "${size/x/,},$count" ]; then
    echo "u30: $file holds $got, expected $size with $count frames" >&2
    status=1
  fi
done < <(sed -n 's/^u30: rung \([0-9]*x[0-9]*\).*: \([0-9]*\) frames, written to \(.*\)$/\1 \3 \2/p' "$work/log")
[ "$(grep -c '^u30: rung ' "$work/log")" = 3 ] || { echo "u30: the road did not report three rungs" >&2; exit 1; }
exit $status
