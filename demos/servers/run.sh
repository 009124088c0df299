#!/usr/bin/env bash
# The file-I/O and TTY servers end to end against the adapter simulator of
# the kit this script lies in (KIT/examples/servers/run.sh).
# mccctl is the host program: it loads portvane, quillhost and echoward by
# file name, holds an MCC session and runs the file-I/O server (channel 3)
# and the TTY server (channel 4). usb2exi-peer is the target program: it asks
# for the servers, opens, reads, writes and lists host files, prints text,
# reboots. Then another process asks for the adapter, and last a target dies
# in the middle of a READ stream. One line per scenario, then the count.
#
#     run.sh [WORK]
#
# WORK is a new or empty folder for the run's files (the host files served,
# the simulator's folder, the outputs), kept afterwards; without it the run
# uses a temporary folder and removes it. Status 0 when every scenario
# passed. Needs python3 for the request payloads.
set -euo pipefail
KIT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
usage() { echo "usage: run.sh [WORK]   (WORK: a new or empty folder)" >&2; exit 2; }
[ $# -le 1 ] || usage
scratch=
if [ -n "${1:-}" ]; then
    [ ! -e "$1" ] || { [ -d "$1" ] && [ -z "$(ls -A "$1")" ]; } || usage
    mkdir -p "$1"
    dir="$(cd "$1" && pwd)"
else
    scratch="$(mktemp -d "${TMPDIR:-/tmp}/kit-servers.XXXXXX")"
    dir="$scratch"
fi
simd=
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ -n "$simd" ]; then kill "$simd" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
trap cleanup EXIT
mkdir -p "$dir/R/sub"
mkdir -m 700 "$dir/ns" "$dir/sim"
export ZV_PLAT_NS="$dir/ns" ZV_USB2EXI_SIM="$dir/sim"
root="$dir/R"
printf 'a small file for the road\n' >"$root/small.txt"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$root/big.bin"
head -c 300000 /dev/urandom >"$dir/upload.bin"
printf 'inner' >"$root/sub/inner.txt"
printf 'outside the root' >"$dir/outside.txt"
ln -s "$dir/outside.txt" "$root/escape"

"$KIT/devtools/bin/usb2exi-simd" --dir "$dir/sim" --auto-init=0 --trace "$dir/trace" >"$dir/simd.out" &
simd=$!
for _ in $(seq 200); do [ -S "$dir/sim/usb2exi.sock" ] && break; sleep 0.05; done
test -S "$dir/sim/usb2exi.sock"

passed=0
failed=0
scenario() {   # scenario N NAME COMMAND...: runs the check, prints one line
    local n="$1" name="$2"
    shift 2
    if "$@"; then
        passed=$((passed + 1))
        echo "road $n $name: ok"
    else
        failed=$((failed + 1))
        echo "road $n $name: FAILED"
    fi
}
# Waits until FILE has a line equal to TEXT (at most 20 s).
await_line() {
    for _ in $(seq 400); do grep -qxF "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    return 1
}
hex() { python3 -c 'import struct,sys; print((b"".join(struct.pack(">I", int(w, 0)) for w in sys.argv[2:]) + (sys.argv[1].encode() + b"\0" if sys.argv[1] else b"")).hex())' "$@"; }
peer() { "$KIT/devtools/bin/usb2exi-peer" --dir "$dir/sim" --timeout 20000 "$@"; }

# The host program; its owner-watch steps are scaled long, so a request for
# the adapter never falls between two of them. The adapter is fresh, so no
# reboot from before the session is reported: the SYSEVENT 1 it awaits is
# the target's reboot in the session, on which it stops both servers, runs
# MCCInit again and starts them afresh (docs/mcc.md tells the two kinds
# apart, and why the servers stop before MCCInit).
ZV_TIMEOUT_SCALE=20 "$KIT/devtools/bin/mccctl" init 0 5 fio-start 3 1 "$root" tty-start 4 \
    await 1 120000 fio-stop tty-stop init 0 5 fio-start 3 1 "$root" tty-start 4 \
    hold 120000 fio-stop tty-stop exit >"$dir/host.out" 2>"$dir/host.err" &
host=$!
pids+=("$host")
await_line "$dir/host.out" "tty-start 1"

small=$(stat -c %s "$root/small.txt")
entries=$(($(ls -A "$root" | wc -l) + 1 + 2))   # the root, out.bin, "." and ".."
peer fio-connect 3 1 tty-connect 4 fio-presence 3 tty-presence 4 \
    fio 3 0 "$(hex small.txt 1)" fio-read 3 1 "$small" "$dir/small.out" \
    fio 3 0 "$(hex big.bin 1)" fio-read 3 2 8292 "$dir/w100.out" \
    fio 3 8 "$(hex '' 2 0 0)" fio-read 3 2 $((3 * 1024 * 1024)) "$dir/big.out" \
    fio 3 0 "$(hex out.bin 0x202)" fio-write 3 3 "$dir/upload.bin" fio 3 2 "$(hex '' 3)" \
    fio 3 20 "$(hex '\')" fio 3 24 "$(hex '' 4)" fio 3 26 "$(hex '' 4 "$entries")" \
    fio-read 3 4 $((entries * 292)) "$dir/listing.bin" fio 3 22 "$(hex '' 4)" \
    fio 3 0 "$(hex '..\outside.txt' 1)" fio 3 0 "$(hex escape 1)" \
    tty 4 hello tty 4 world reboot >"$dir/peer1.out" 2>"$dir/peer1.err" || true
line() { sed -n "$1p" "$dir/peer1.out"; }
reply() { line "$1" | grep -q "type=$2 .*payload=$3"; }

scenario 1 "presence answers for 0x0120 and 0x0210" \
    bash -c "grep -qx 'fio present ch=3' '$dir/peer1.out' && grep -qx 'tty present ch=4' '$dir/peer1.out'"
check_reads() {
    reply 5 1 "$(hex '' 0 1)" && reply 6 5 "$(hex '' 0 "$small")" && reply 8 5 "$(hex '' 0 8292)" &&
        reply 10 5 "$(hex '' 0 $((3 * 1024 * 1024)))" &&
        cmp "$dir/small.out" "$root/small.txt" && cmp -n 8292 "$dir/w100.out" "$root/big.bin" &&
        cmp "$dir/big.out" "$root/big.bin"
}
scenario 2 "OPEN and READ: small, window + 100, 3 MiB" check_reads
scenario 3 "WRITE round trip" bash -c "sed -n 12p '$dir/peer1.out' | grep -q 'type=7 .*payload=$(hex '' 0 300000)' && cmp '$dir/upload.bin' '$root/out.bin'"
check_listing() {
    reply 14 21 "$(hex '' 0 4)" && reply 15 25 "$(hex '' 0 "$entries")" && reply 16 27 "$(hex '' 0 "$entries")" && reply 18 23 "$(hex '' 0)" &&
        python3 - "$root" "$dir/listing.bin" <<'EOF'
import os, sys
root, listing = sys.argv[1], open(sys.argv[2], 'rb').read()
got = [listing[at + 36:at + 292].split(b'\0')[0].decode() for at in range(0, len(listing), 292)]
want = ['.', '..'] + sorted(os.listdir(root), key=lambda n: (n.upper(), n))
sys.exit(0 if got == want else 1)
EOF
}
scenario 4 "DIROPEN, DIRCOUNT, DIRREAD, READ of the listing, DIRCLOSE" check_listing
scenario 5 "names out of the root" bash -c "sed -n 19,20p '$dir/peer1.out' | grep -c 'payload=000000ff' | grep -qx 2"
check_tty() {
    line 21 | grep -qx "tty ack=0x400100" && line 22 | grep -qx "tty ack=0x400101" &&
        grep -A1 -x "TTY hello" "$dir/host.out" | grep -qx "TTY world"
}
scenario 6 "TTY texts reach the print callback" check_tty

# Descriptors are numbered for the host process: the restarted server goes
# on after the numbers the first run was given (1 to 4, the listing's last).
check_reboot() {
    await_line "$dir/host.out" "SYSEVENT 1" && await_line "$dir/host.out" "holding" &&
        test "$(grep -c 'MCCInit=1 lastError=0' "$dir/host.out")" = 2 &&
        peer init fio-connect 3 1 tty-connect 4 fio 3 0 "$(hex small.txt 1)" \
            fio-read 3 5 "$small" "$dir/small2.out" tty 4 again >"$dir/peer2.out" 2>"$dir/peer2.err" &&
        grep -q "type=1 .*payload=$(hex '' 0 5)" "$dir/peer2.out" &&
        cmp "$dir/small2.out" "$root/small.txt" && grep -qx "tty ack=0x400100" "$dir/peer2.out" &&
        await_line "$dir/host.out" "TTY again"
}
scenario 7 "reboot: SYSEVENT 1, MCCInit again, served again" check_reboot

check_handover() {
    # Ask only once the holder's watch thread waits for requests.
    "$KIT/devtools/bin/zvplatctl" event-waiters 'ZVKPL$EVENT' 1 10000 >/dev/null &&
        ZV_MSGBOX_ANSWERS=IGNORE ZV_TIMEOUT_SCALE=0.1 "$KIT/devtools/bin/kplctl" init 0 exit >"$dir/asker.out" 2>"$dir/asker.err" &&
        grep -qx "init 1" "$dir/asker.out" && await_line "$dir/host.out" "tty-stop" && wait "$host" &&
        grep -A1 -x "SYSEVENT 6" "$dir/host.out" | grep -qx "MCCExit done"
}
scenario 8 "another process asks for the adapter" check_handover

check_killed() {
    "$KIT/devtools/bin/mccctl" init 0 5 fio-start 5 1 "$root" await 3 60000 fio-stop exit >"$dir/host2.out" 2>"$dir/host2.err" &
    local host2=$!
    pids+=("$host2")
    await_line "$dir/host2.out" "fio-start 1" || return 1
    local traced
    traced=$(wc -l <"$dir/trace")
    # A long stream (64 MiB), so the kill lands inside it.
    truncate -s 64M "$root/long.bin"
    peer fio-connect 5 1 fio 5 0 "$(hex long.bin 1)" fio-read 5 1 $((64 * 1024 * 1024)) "$dir/killed.out" \
        >/dev/null 2>&1 &
    local target=$!
    for _ in $(seq 4000); do tail -n +"$traced" "$dir/trace" | grep -q "streamwrite ch=5" && break; sleep 0.005; done
    kill -9 "$target" 2>/dev/null
    wait "$target" 2>/dev/null || true
    test ! -e "$dir/killed.out" || return 1
    peer ping >/dev/null
    await_line "$dir/host2.out" "await 1" || return 1
    # A stop held by the killed stream would wait out the server's 30 s step
    # wait (mccctl runs unscaled here); half of it is a bound that load on
    # the machine does not reach.
    local begin=$SECONDS
    await_line "$dir/host2.out" "fio-stop" && test $((SECONDS - begin)) -le 15 && wait "$host2" &&
        grep -qx "MCCExit done" "$dir/host2.out"
}
scenario 9 "the target killed during a READ stream" check_killed

echo "host program's TTY lines:"
grep "^TTY " "$dir/host.out" | grep -v "^TTY server" | sed 's/^/  /'
echo "$passed passed, $failed failed"
test "$failed" = 0
echo "servers demo: ok"
