#!/usr/bin/env bash
# interop.sh PEER HOST_EXE DLL COUNT
# srt-bridge.dll under wine against Debian's Linux libsrt (OpenSSL) in the
# Linux build's srt-test-peer, over loopback, encrypted (key length 16):
# COUNT pattern messages from a Windows caller session to a Linux listener and
# from a Linux caller to a Windows listener session, every byte compared on
# the receiving side; then a wrong passphrase, refused in both directions.
# The wine environment (WINEPREFIX, ...) comes from CTest.
set -uo pipefail
peer=$1 host=$2 dll=$3 count=$4
wine=${QARVO_WINE:-wine}
if [ ! -x "$peer" ]; then
  echo "no Linux srt-test-peer at $peer: build the default preset first (scripts/test-all does)"
  exit 1
fi
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
pass="interop passphrase $$"
status=0

# Waits for "port N" in FILE, prints N.
port_of() {
  for _ in $(seq 1 300); do
    p=$(tr -d '\r' <"$1" | sed -n 's/^port \([0-9]*\)$/\1/p' | head -1)
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.1
  done
  return 1
}

step() { echo "=== $*"; }

step "Windows caller session -> Linux listener: $count messages"
timeout 120 "$peer" receive-pattern 127.0.0.1 "$count" "$pass" 16 20000 >"$work/peer1" 2>&1 & pids+=($!); p1=$!
port=$(port_of "$work/peer1") || { cat "$work/peer1"; exit 1; }
"$wine" "$host" send-pattern "$dll" 127.0.0.1 "$port" "$count" "$pass" 16 || status=1
wait "$p1" || status=1
sed 's/^/  linux: /' "$work/peer1"
grep -qx "received $count messages, $count intact" "$work/peer1" || status=1

step "Linux caller -> Windows listener session: $count messages"
"$wine" "$host" receive-pattern "$dll" "$count" "$pass" 16 20000 >"$work/win2" 2>&1 & pids+=($!); w2=$!
port=$(port_of "$work/win2") || { cat "$work/win2"; exit 1; }
timeout 120 "$peer" send-pattern 127.0.0.1 "$port" "$count" "$pass" 16 | sed 's/^/  linux: /'
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
wait "$w2" || status=1
sed 's/^/  windows: /' "$work/win2"
tr -d '\r' <"$work/win2" | grep -qx "received $count messages, $count intact" || status=1

step "a wrong passphrase: the Linux listener refuses the Windows caller"
timeout 120 "$peer" receive-pattern 127.0.0.1 1 "$pass" 16 3000 >"$work/peer3" 2>&1 & pids+=($!); p3=$!
port=$(port_of "$work/peer3") || { cat "$work/peer3"; exit 1; }
if QARVO_SRT_EXPECT_REFUSAL=1 "$wine" "$host" send-pattern "$dll" 127.0.0.1 "$port" 1 "wrong $pass" 16 >"$work/win3" 2>&1; then
  echo "  the Windows caller connected with a wrong passphrase"; status=1
fi
grep -q "connect refused" "$work/win3" || { cat "$work/win3"; status=1; }
if wait "$p3"; then echo "  the Linux listener accepted a wrong passphrase"; status=1; fi
grep -q "no caller accepted" "$work/peer3" || { cat "$work/peer3"; status=1; }
echo "  refused on both sides"

step "a wrong passphrase: the Windows listener refuses the Linux caller"
"$wine" "$host" receive-pattern "$dll" 1 "$pass" 16 3000 >"$work/win4" 2>&1 & pids+=($!); w4=$!
port=$(port_of "$work/win4") || { cat "$work/win4"; exit 1; }
if timeout 60 "$peer" send-pattern 127.0.0.1 "$port" 1 "wrong $pass" 16 >"$work/peer4" 2>&1; then
  echo "  the Linux caller connected with a wrong passphrase"; status=1
fi
grep -q "connect refused" "$work/peer4" || { cat "$work/peer4"; status=1; }
if wait "$w4"; then echo "  the Windows listener accepted a wrong passphrase"; status=1; fi
grep -q "no caller accepted" "$work/win4" || { cat "$work/win4"; status=1; }
echo "  refused on both sides"

[ "$status" -eq 0 ] && echo "interop: passed" || echo "interop: FAILED"
exit "$status"
