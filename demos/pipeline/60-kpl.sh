#!/usr/bin/env bash
# Demo step: kpl, the host I/O library, against the simulated adapter's
# daemon: list adapters, open one, write and read its memory across a 16 KiB
# page (the driver trace shows the one split), exchange mailbox words, then a
# second process asks for the held adapter and gets it (message boxes answer
# from ZV_MSGBOX_ANSWERS; long time-outs scaled by ZV_TIMEOUT_SCALE).
set -euo pipefail
dir="$WORK/kpl"
rm -rf "$dir"
mkdir -p "$dir"
mkdir -m 700 "$dir/ns" "$dir/sim"
export ZV_PLAT_NS="$dir/ns" ZV_USB2EXI_SIM="$dir/sim" ZV_TIMEOUT_SCALE=0.05

"$DIST/devtools/bin/usb2exi-simd" --dir "$dir/sim" --adapters 0,2 --trace "$dir/trace" >"$dir/simd.out" &
simd=$!
holder=
cleanup() {
    [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
    kill "$simd" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 200); do [ -S "$dir/sim/usb2exi.sock" ] && break; sleep 0.05; done
test -S "$dir/sim/usb2exi.sock"

echo "kplctl enum init -3 write 0x3FF0 <32 bytes> read 0x3FF0 32 mbwrite 0x12345678 status exit:"
"$DIST/devtools/bin/kplctl" enum init -3 write 0x3FF0 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f \
    read 0x3FF0 32 mbwrite 0x12345678 status exit | tee "$dir/one.out"
grep -qx "read 1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "$dir/one.out"
grep -qx "KPLInit:use usb port 0" "$dir/one.out"
echo "driver trace of the write (0x20 bytes at 0x3FF0 cross a 16 KiB page: two transfers):"
grep -E "setwrite|write address" "$dir/trace" | sed 's/^/  /'
test "$(grep -c ' write address' "$dir/trace")" = 2

echo "process A holds adapter 0; process B asks for it and answers Ignore:"
# A's watch thread waits in (scaled) 5 s steps; a request that comes between
# two steps is lost, so A keeps its steps long (100 s) for the demo.
ZV_TIMEOUT_SCALE=20 "$DIST/devtools/bin/kplctl" init 0 hold 10000 >"$dir/a.out" 2>"$dir/a.err" &
holder=$!
for _ in $(seq 200); do grep -q holding "$dir/a.out" 2>/dev/null && break; sleep 0.05; done
# A request pulsed before A's watch thread waits would be lost: ask once it listens.
"$DIST/devtools/bin/zvplatctl" event-waiters 'ZVKPL$EVENT' 1 10000 >/dev/null
ZV_MSGBOX_ANSWERS=IGNORE "$DIST/devtools/bin/kplctl" init 0 owner exit 2>"$dir/b.err" | tee "$dir/b.out"
wait "$holder"
holder=
echo "A said:"; sed 's/^/  /' "$dir/a.out" "$dir/a.err"
echo "B's box:"; tr -d '\r' <"$dir/b.err" | sed 's/^/  /'
grep -qx "init 1" "$dir/b.out"
grep -qx "released" "$dir/a.out"
grep -q "The device has been closed by other application." "$dir/a.err"
echo "kpl demo: ok"
