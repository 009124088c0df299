#!/usr/bin/env bash
# The reboot race of the file-I/O server, run many times against the
# simulator's daemon: a program posts an OPEN of keep.txt with create-always
# and reboots 0-3 ms later; the next program starts at once or up to a
# second later and asks for its own file. The host keeps its server through
# the reboot (keep: mccctl), or restarts it as docs/mcc.md says, in its
# system callback: the server stopped, MCCInit, the server started
# (restart: race_host, beside race_target). restart-late restarts from
# mccctl's main thread once it has seen the report (await 1, fio-stop, init,
# fio-start): the next program may be served by the old server meanwhile,
# and the restart then closes the files it opened there (its READ is
# refused); docs/mcc.md says so, and this mode is not expected to pass every
# run. Its first request is served all the same: a request the stopping
# server took but did not carry out is served by the restarted one.
# restart-late-init-first makes the same restart with MCCInit first (await
# 1, init, fio-stop, fio-start): MCCInit then replaces the adapter object
# under the old server, and the request it is serving at that moment is
# lost (docs/mcc.md says so too).
#
#   race.sh --bin DIR --target PROGRAM [--runs N]
#           [--host keep|restart|restart-late|restart-late-init-first]
#           [--control] [--jobs J] [--next-max-ms MS]
#
# DIR holds mccctl and usb2exi-simd (a kit's devtools/bin, or a build's
# bin/); PROGRAM is race_target. Every run has its own daemon, folder and
# host. A run passes when the next program got its own replies (served),
# nothing was announced to it that was not its reply (no stray
# announcement), and keep.txt is unchanged or the host read the request before the reboot
# (it took the request while the program still ran). A change is placed
# against the reboot by the file's change time and the clock readings just
# before and after the reboot call (the file's times are read once
# beforehand, so the kernel keeps the next change time fine-grained: Linux
# 6.13 and later); the read of the request by the order of the daemon's
# trace. Counted apart: a change before the reboot, during its call, and
# after it of a request read before it (in flight: the program rebooted
# while the host carried out what it had taken; no host can tell that from
# a reboot just after the request was served). A change after the reboot
# of a request read after it fails the run.
# --control: no reboot (the program goes on as the next one, a naive client
# that takes the first packet announced after each request as its reply,
# race_target.cpp): the OPEN of keep.txt is carried out and its reply,
# announced before the next program asks, is taken for the next program's,
# so both checks must fail in every run: keep.txt changed, and a foreign
# reply. A control run passes when both failed.
#
# The last line: "N passed, M failed". Status 0 when every run passed,
# else 1.
set -uo pipefail

bin="" target="" runs=20 host=keep control=0 jobs=1 nextMax=1000
while [ $# -gt 0 ]; do
    case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --target) target="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --host) host="$2"; shift 2 ;;
    --control) control=1; shift ;;
    --jobs) jobs="$2"; shift 2 ;;
    --next-max-ms) nextMax="$2"; shift 2 ;;
    *) echo "race.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
[ -x "$bin/mccctl" ] && [ -x "$bin/usb2exi-simd" ] && [ -x "$target" ] || {
    echo "race.sh: --bin DIR with mccctl and usb2exi-simd, and --target race_target, are needed" >&2
    exit 2
}
case "$host" in
keep | restart | restart-late | restart-late-init-first) ;;
*) echo "race.sh: --host keep|restart|restart-late|restart-late-init-first" >&2; exit 2 ;;
esac
bin="$(cd "$bin" && pwd)"
target="$(cd "$(dirname "$target")" && pwd)/$(basename "$target")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
channel=3

# One run; prints "served|lost|foreign|refused keep=same|before|during|inflight|after first=F stray=S ...".
one_run() {
    local n="$1" dir sim root daemon mcc line outcome keep
    dir="$work/run$n"
    sim="$dir/sim"
    root="$dir/root"
    mkdir -p "$root"
    printf 'what an earlier program wrote\n' >"$root/keep.txt"
    printf 'the next program reads this, run %s\n' "$n" >"$root/other.txt"
    stat -c %Z "$root/keep.txt" >/dev/null
    # Reboot 0-3 ms after the post; the next program at once (one run in
    # four) or 0 to --next-max-ms later.
    local postUs=$((RANDOM % 3001)) nextMs=0
    [ $((RANDOM % 4)) -ne 0 ] && nextMs=$((RANDOM % (nextMax + 1)))
    "$bin/usb2exi-simd" --dir "$sim" --auto-init --trace "$dir/trace.txt" >"$dir/simd.out" 2>&1 &
    daemon=$!
    for _ in $(seq 1 2000); do
        grep -q "usb2exi-simd: ready" "$dir/simd.out" 2>/dev/null && break
        sleep 0.005
    done
    local steps=(init 0 5 fio-start "$channel" 1 "$root")
    if [ "$host" = restart-late ] || [ "$host" = restart-late-init-first ]; then
        # The reboot's report, then the recovery (with --control no report
        # comes: the wait ends and the server is restarted all the same).
        steps+=(await 1 "$([ "$control" = 1 ] && echo 50 || echo 20000)")
        if [ "$host" = restart-late ]; then
            steps+=(fio-stop init 0 5 fio-start "$channel" 1 "$root")
        else
            steps+=(init 0 5 fio-stop fio-start "$channel" 1 "$root")
        fi
    fi
    steps+=(sleep 600000)
    if [ "$host" = restart ]; then
        ZV_USB2EXI_SIM="$sim" "$(dirname "$target")/race_host" "$channel" "$root" >"$dir/host.out" 2>&1 &
    else
        ZV_USB2EXI_SIM="$sim" "$bin/mccctl" "${steps[@]}" >"$dir/host.out" 2>&1 &
    fi
    mcc=$!
    line="$(cd "$root" && "$target" "$sim" "$channel" "$postUs" "$nextMs" $([ "$control" = 1 ] && echo control) 2>"$dir/target.err")"
    kill "$mcc" 2>/dev/null
    wait "$mcc" 2>/dev/null
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    outcome="$(sed -n 's/.* next=\([a-z]*\).*/\1/p' <<<"$line")"
    [ -n "$outcome" ] || outcome=lost
    local first stray
    first="$(sed -n 's/.* first=\([0-9]\).*/\1/p' <<<"$line")"
    stray="$(sed -n 's/.* skipped=\([0-9]\).*/\1/p' <<<"$line")"
    [ -n "$first" ] || first=0
    [ -n "$stray" ] || stray=0
    local before after changed
    before="$(sed -n 's/^reboot_before_ns=\([0-9]*\).*/\1/p' <<<"$line")"
    after="$(sed -n 's/.* reboot_after_ns=\([0-9]*\).*/\1/p' <<<"$line")"
    if [ "$(cat "$root/keep.txt")" = "what an earlier program wrote" ]; then
        keep=same
    else
        changed="$(stat -c %.9Z "$root/keep.txt" | tr -d .)"
        if [ -z "$before" ] || [ "$before" = 0 ]; then keep=after
        elif [ "$changed" -lt "$before" ]; then keep=before
        elif [ "$changed" -le "$after" ]; then keep=during
        else
            # The host's first read of a packet (A's request) against the
            # reboot in the daemon's order of calls.
            local readAt rebootAt
            readAt="$(grep -n -m1 ' read address=0x[0-9A-F]* size=128 ' "$dir/trace.txt" | cut -d: -f1)"
            rebootAt="$(grep -n -m1 '^target reboot' "$dir/trace.txt" | cut -d: -f1)"
            if [ -n "$readAt" ] && [ -n "$rebootAt" ] && [ "$readAt" -lt "$rebootAt" ]; then keep=inflight
            else keep=after
            fi
        fi
    fi
    echo "$outcome keep=$keep first=$first stray=$stray post_us=$postUs next_ms=$nextMs"
    if [ "$outcome" != served ] || [ "$keep" = after ] || { [ "$control" = 0 ] && [ "$stray" = 1 ]; }; then
        { echo "--- run $n: $outcome keep=$keep first=$first stray=$stray post_us=$postUs next_ms=$nextMs"; echo "$line";
          cat "$dir/target.err"; cat "$dir/host.out"; } >>"$work/failures.txt"
    fi
    rm -rf "$dir"
}

export -f one_run
export bin target host control nextMax work channel
seq 1 "$runs" | xargs -P "$jobs" -I{} bash -c 'one_run "$1"' _ {} >"$work/results.txt"

count() { grep -c "$1" "$work/results.txt" || true; }
served=$(count '^served')
lost=$(count '^lost')
foreign=$(count '^foreign')
refused=$(count '^refused')
firstServed=$(count 'first=1')
stray=$(count 'stray=1')
after=$(count 'keep=after')
before=$(count 'keep=before')
during=$(count 'keep=during')
inflight=$(count 'keep=inflight')
total=$(wc -l <"$work/results.txt")
echo "race: host=$host control=$control runs=$total served=$served lost=$lost foreign=$foreign refused=$refused" \
    "first request served=$firstServed stray announcements=$stray" \
    "keep.txt changed after the reboot=$after, before it=$before, during its call=$during, in flight=$inflight"
if [ "$control" = 1 ]; then
    # Both checks fired: a foreign reply, and keep.txt changed.
    caught=$(grep -c -E '^foreign keep=(before|during|inflight|after)' "$work/results.txt" || true)
    echo "$caught passed, $((total - caught)) failed"
    [ "$caught" -eq "$total" ] && [ "$total" -eq "$runs" ]
else
    bad=$(grep -c -v -E '^served keep=(same|before|during|inflight) first=1 stray=0' "$work/results.txt" || true)
    [ -s "$work/failures.txt" ] && head -n 60 "$work/failures.txt"
    echo "$((total - bad)) passed, $bad failed"
    [ "$bad" -eq 0 ] && [ "$total" -eq "$runs" ]
fi
