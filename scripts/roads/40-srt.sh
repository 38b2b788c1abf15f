#!/usr/bin/env bash
# The SRT road: a Java caller sends a generated transport stream through the
# SRT bridge to a Java listener that accepts it by stream id and sets its
# passphrase; prints messages, bytes and the receiver's statistics.
set -euo pipefail
build=$(cd "${QARVO_BUILD:?}" && pwd)  # System.load takes absolute paths only
out=${QARVO_OUT:-out}
mkdir -p "$out"
java -cp "$build/tests/srt/classes" -Dqarvo.srt.bridge="$build/srt/libsrt-bridge.so" \
  com.qarvo.srt.road.SrtRoad "$out/srt-road.ts" 2000
