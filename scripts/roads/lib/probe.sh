# Sourced by the roads (not itself a road: scripts/main-road runs scripts/roads/*.sh only).
# probe FILE EXPECTED-FRAMES: ffprobe counts the frames of FILE's first video
# stream and prints codec, size and count; the road stops unless the count is
# the one expected.
probe() {  # file expected-frames
  local got
  got=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 "$1")
  echo "  ffprobe $(basename "$1"): $got"
  [ -n "$2" ] && [ "${got##*,}" = "$2" ] || { echo "  expected $2 frames in $1" >&2; exit 1; }
}
