#!/usr/bin/env bash
# Quick Sync road: an interlaced (top field first) 1280x720 H.264 clip with
# B-frames made by x264 at run time, decoded through the Quick Sync decoder
# plug-in over libmfx's dispatcher, the Media SDK runtime stand-in and the VA
# driver stand-in on an Xvfb this script starts (and stops by its pid), with
# deinterlacing on. ffprobe must count as many frames in the .y4m file as
# the road printed.
set -euo pipefail
: "${QARVO_BUILD:?}" "${QARVO_OUT:?}"
host=$QARVO_BUILD/host/qarvo-host
plugin=$QARVO_BUILD/quicksync/libquicksync-decoder.so
clip=$QARVO_OUT/quicksync-interlaced.mp4
out=$QARVO_OUT/quicksync-deinterlaced.y4m

fifo=$(mktemp -u "${TMPDIR:-/tmp}/qarvo-xvfb.XXXXXX")
mkfifo "$fifo"
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 320x240x24 3>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r display <"$fifo"
echo "  Xvfb pid $xvfb on :$display"

ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=4 \
  -vf "tinterlace=interleave_top,fieldorder=tff" -r 25 \
  -c:v libx264 -preset veryfast -bf 2 -flags +ildct+ilme -x264-params tff=1 -pix_fmt yuv420p "$clip"
echo "  x264 made $(basename "$clip")"

log=$(env -u INTEL_MEDIA_RUNTIME DISPLAY=":$display" LD_LIBRARY_PATH="$QARVO_BUILD/sim-bin/mfx" \
  LIBVA_DRIVER_NAME=qarvo LIBVA_DRIVERS_PATH="$QARVO_BUILD/sim-bin/va" LIBVA_MESSAGING_LEVEL=1 \
  "$host" quicksync "$plugin" "$clip" "$out" --deinterlace)
echo "$log"
frames=$(echo "$log" | sed -n 's/.* in, \([0-9]*\) frames out.*/\1/p')
got=$(ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=width,height,nb_read_frames -of csv=p=0 "$out")
echo "  ffprobe $(basename "$out"): $got"
[ "${got##*,}" = "$frames" ] || { echo "  expected $frames frames in $out" >&2; exit 1; }
