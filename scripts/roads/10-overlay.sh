#!/usr/bin/env bash
# Road: the overlay plug-in blends a generated logo with alpha onto a generated
# 1920x1080 frame through the Linux build and through the Windows DLL under
# wine, on the scalar path and on the best path the plug-in reports; for each
# path both frames must be byte for byte the same. The best path's frame is
# kept as overlay.y4m, and ffprobe must read it.
set -euo pipefail
: "${QARVO_BUILD:?}" "${QARVO_BUILD_WIN:?}" "${QARVO_OUT:?}"

linux_host=$QARVO_BUILD/host/qarvo-host
linux_plugin=$QARVO_BUILD/overlay/libsimd-frame-scaler.so
win_host=$QARVO_BUILD_WIN/host/qarvo-host.exe
win_plugin=$QARVO_BUILD_WIN/overlay/simd-frame-scaler.dll
wine=$(command -v wine64 || command -v wine)
work=$(mktemp -d "$QARVO_OUT/.overlay.XXXXXX")
trap 'rm -rf "$work"' EXIT
out=$QARVO_OUT/overlay.y4m

for path in scalar auto; do
  echo "overlay, $path path, Linux: qarvo-host overlay $linux_plugin"
  "$linux_host" overlay "$linux_plugin" "$work/linux-$path.y4m" "$path"
  echo "overlay, $path path, Windows under wine: qarvo-host.exe overlay $win_plugin"
  "$wine" "$win_host" overlay "$(winepath -w "$win_plugin" 2>/dev/null)" \
    "$(winepath -w "$work/windows-$path.y4m" 2>/dev/null)" "$path" | tr -d '\r'
  if ! cmp "$work/linux-$path.y4m" "$work/windows-$path.y4m"; then
    echo "overlay: the Linux and Windows frames differ ($path path)" >&2
    exit 1
  fi
  echo "overlay: Linux and Windows frames are identical ($path path, $(stat -c %s "$work/linux-$path.y4m") bytes)"
done
mv "$work/linux-auto.y4m" "$out"

probe=$(ffprobe -v error -select_streams v:0 -count_frames \
  -show_entries stream=codec_name,width,height,pix_fmt,nb_read_frames -of csv=p=0 "$out")
echo "overlay: ffprobe reads $out: $probe"
case "$probe" in
  rawvideo,1920,1080,yuv420p,1 | rawvideo,1920,1080,yuvj420p,1) ;;
  *) echo "overlay: unexpected ffprobe result" >&2; exit 1 ;;
esac
