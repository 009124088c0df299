#!/usr/bin/env bash
# The staged kit as its users meet it: copies KIT (a staged dist/) to a
# fresh folder outside the source tree, checks that every link and KIT/...
# path of the copy's manual (docs/) resolves inside the copy and that no
# page names a path of the source tree (tests/host/stage/check_manual.py)
# and, following docs/using-the-kit.md,
# builds the two example programs of the copy's own examples/ folder from
# that copy alone, then runs them:
#   - host: examples/host/serve.c with cc, -I/-L and a run path into the
#     copy, and again by the page's own line (which must link the three
#     libraries it names and run from the copy's lib/); it holds an MCC
#     session with the file-I/O and TTY servers against the copy's adapter
#     simulator (usb2exi-simd), whose target side
#     (usb2exi-peer) opens, reads and writes host files and prints text;
#     then the walk-through of docs/using-the-kit.md as the page writes it
#     (it must stop the daemon it starts), and serve's first messages
#     without the simulator and without --auto-init=0, as the page gives
#     them;
#   - target: examples/target (utf.c) through the CMake route (the copy's
#     toolchain file and find_package(Marvesk)), run under qemu-ppc; its
#     lines are checked against Python's own UTF-16 and Shift-JIS codecs;
#     and mtx (the checking matrix products with the program's own
#     OSPanic): its products, a check that stops through OSPanic, and
#     SIGILL from a paired-single product; and the same project's
#     relocatable modules: hello.rel and the kit's demo modules, made by
#     the copy's modweld and run by the project's loader under qemu-ppc,
#     which refuses each damaged copy of hello.rel and a.rel that
#     tests/kit/rel_damage.py makes (status 1, a message naming the file,
#     no module run),
#     and the module in C++ (statics.rel), also built by hand as the page
#     shows, whose static objects live and die inside its _prolog/_epilog;
#     then the same project once more with a user's own CMAKE_C_FLAGS and
#     CMAKE_CXX_FLAGS ("-O2 -g"), which the toolchain file's flags must
#     follow, its programs and modules run as before.
# Then it runs the copy's scripts: examples/servers/run.sh (every server
# request against the copy's simulator) and examples/formats/run.sh when
# the kit has it.
# The builds run with an emptied environment in a scratch folder beside the
# copy; every file a compiler read (dependency files, CMake's cache) is
# checked to lie outside the source tree, and the programs to load the
# copy's libraries.
#
#     tests/kit/check_kit.sh KIT
# Prints one line per step and ends with a summary line; status 0 when all
# passed. The scratch folder is removed unless KIT_CHECK_KEEP is set.
set -euo pipefail
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: check_kit.sh KIT" >&2; exit 2; }
src_root="$(cd "$(dirname "$0")/../.." && pwd)"
kit_in="$(cd "$1" && pwd)"
work="$(mktemp -d /tmp/kit-check.XXXXXX)"
simd=
host=
walk=
cleanup() {
    [ -n "$walk" ] && kill -- -"$walk" 2>/dev/null || true
    [ -n "$host" ] && kill "$host" 2>/dev/null || true
    [ -n "$simd" ] && kill "$simd" 2>/dev/null || true
    wait 2>/dev/null || true
    if [ -z "${KIT_CHECK_KEEP:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT
case "$work" in "$src_root"/*) echo "check_kit: scratch folder inside the source tree" >&2; exit 1 ;; esac

kit="$work/kit"
cp -a "$kit_in" "$kit"
# What a user's shell would have: the system's tools, nothing of the tree,
# in the scratch folder. clean_bg is for a program started with "&": it
# becomes that program, so $! is the program itself.
clean() { env -i -C "$work" PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 "$@"; }
clean_bg() { exec env -i -C "$work" PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 "$@"; }
# No file under the source tree was read: list the offenders.
mentions_tree() { grep -rlF "$src_root" "$@" 2>/dev/null || true; }

fail() { echo "check_kit: $*" >&2; exit 1; }

# The first ```sh block of using-the-kit.md that holds the text $1 (and not
# the text $2, when given), as the page writes it.
page_block() {
    python3 - "$kit/docs/using-the-kit.md" "$1" "${2:-}" <<'PY'
import re, sys
page, holds, lacks = sys.argv[1:4]
blocks = re.findall(r"^```sh\n(.*?)^```", open(page, encoding="utf-8").read(), re.M | re.S)
found = [b for b in blocks if holds in b and not (lacks and lacks in b)]
sys.stdout.write(found[0]) if found else sys.exit(1)
PY
}

# ---- the manual
/usr/bin/python3 "$src_root/tests/host/stage/check_manual.py" "$kit" || fail "the kit's manual leads outside the kit or names the source tree"
if [ -f "$kit/examples/formats/readers.py" ]; then
    /usr/bin/python3 "$src_root/tests/host/stage/check_reader_fields.py" "$kit/docs" "$kit/examples/formats" ||
        fail "the kit's example readers do not name the fields as its pages do"
fi

# ---- host program
[ -f "$kit/examples/host/serve.c" ] || fail "the kit has no examples/host/serve.c"
clean cc -std=c11 -Wall -Wextra -Werror -MD -MF "$work/serve.d" -I"$kit/include" "$kit/examples/host/serve.c" \
    -o "$work/serve" -L"$kit/lib" -lquillhost -lechoward -lportvane -Wl,-rpath,"$kit/lib" ||
    fail "the host program does not build from the kit"
[ -z "$(mentions_tree "$work/serve.d")" ] || fail "the host program's build read files of the source tree"
grep -q "$kit/include/portvane/portvane.h" "$work/serve.d" || fail "portvane.h was not taken from the kit"
for lib in libportvane.so libquillhost.so libechoward.so libkpl.so libzvplat.so; do
    resolved="$(clean ldd "$work/serve" | awk -v l="$lib" '$1 == l { print $3 }')"
    [ "$resolved" = "$kit/lib/$lib" ] || fail "serve loads $lib from '${resolved:-nowhere}', not from the kit"
done
# The same program built by the page's own line (its shell block that
# compiles serve.c), in a folder of its own: it links the three libraries
# it names and runs from the kit's lib/, as the page says readelf shows.
mkdir "$work/page-host"
page_block examples/host/serve.c usb2exi-simd >"$work/page-host/build.sh" ||
    fail "using-the-kit.md has no line that builds serve.c"
(exec env -i -C "$work/page-host" PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 KIT="$kit" bash build.sh) \
    >"$work/page-host.log" 2>&1 || { cat "$work/page-host.log" >&2; fail "the host program does not build as using-the-kit.md writes it"; }
needed="$(readelf -d "$work/page-host/serve" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')"
[ "$needed" = "libc.so.6 libechoward.so libportvane.so libquillhost.so " ] ||
    fail "serve built as the page writes it needs $needed, not what using-the-kit.md says"
runpath="$(readelf -d "$work/page-host/serve" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')"
[ "$runpath" = "$kit/lib" ] || fail "serve built as the page writes it has the run path '$runpath', not the kit's lib/"
echo "host program: built from the kit (cc, -I/-L and a run path into the kit), also by the page's own line"

mkdir -m 700 "$work/ns" "$work/sim"
mkdir "$work/root"
python3 -c 'import sys; sys.stdout.buffer.write(b"a file from the host\n" + bytes((i * 131 + 7) & 0xFF for i in range(10000 - 21)))' \
    >"$work/root/hello.bin"
head -c 20000 /dev/urandom >"$work/upload.bin"
sim_env=(ZV_PLAT_NS="$work/ns" ZV_USB2EXI_SIM="$work/sim")
clean_bg "${sim_env[@]}" "$kit/devtools/bin/usb2exi-simd" --dir "$work/sim" --auto-init=0 >"$work/simd.out" 2>&1 &
simd=$!
for _ in $(seq 200); do [ -S "$work/sim/usb2exi.sock" ] && break; sleep 0.05; done
[ -S "$work/sim/usb2exi.sock" ] || fail "the kit's simulator did not start"

clean_bg "${sim_env[@]}" "$work/serve" "$work/root" 60 >"$work/serve.out" 2>&1 &
host=$!
for _ in $(seq 400); do grep -q '^serving ' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
grep -q '^serving ' "$work/serve.out" || { cat "$work/serve.out" >&2; fail "the host program did not start serving"; }

# Request payloads: big-endian words, then a NUL-terminated name.
words() { python3 -c 'import struct, sys; print((b"".join(struct.pack(">I", int(w, 0)) for w in sys.argv[2:]) + (sys.argv[1].encode() + b"\0" if sys.argv[1] else b"")).hex())' "$@"; }
clean "${sim_env[@]}" "$kit/devtools/bin/usb2exi-peer" --dir "$work/sim" --timeout 20000 \
    fio-connect 3 1 tty-connect 4 \
    fio 3 0 "$(words hello.bin 1)" fio-read 3 1 10000 "$work/hello.got" \
    fio 3 0 "$(words upload.bin 0x202)" fio-write 3 2 "$work/upload.bin" \
    fio 3 2 "$(words '' 2)" fio 3 2 "$(words '' 1)" \
    tty 4 "read 10000 bytes" tty 4 bye >"$work/peer.out" 2>"$work/peer.err" ||
    { cat "$work/peer.out" "$work/peer.err" >&2; fail "the target side failed"; }
status=0
wait "$host" || status=$?
host=
[ "$status" -eq 0 ] || { cat "$work/serve.out" >&2; fail "the host program ended with status $status"; }
reply() { sed -n "$1p" "$work/peer.out" | grep -Eq "type=$2 .*payload=$3(00)*\$"; }
reply 3 1 "$(words '' 0 1)" && reply 4 5 "$(words '' 0 10000)" && reply 5 1 "$(words '' 0 2)" &&
    reply 6 7 "$(words '' 0 20000)" && reply 7 3 "$(words '' 0)" && reply 8 3 "$(words '' 0)" ||
    { cat "$work/peer.out" >&2; fail "unexpected replies from the file-I/O server"; }
cmp -s "$work/hello.got" "$work/root/hello.bin" || fail "the file read by the target differs from the host's"
cmp -s "$work/upload.bin" "$work/root/upload.bin" || fail "the file written by the target differs from what it sent"
grep -qx "target: read 10000 bytes" "$work/serve.out" && grep -qx "target: bye" "$work/serve.out" ||
    { cat "$work/serve.out" >&2; fail "the target's text did not reach the host program"; }
echo "host program: session, file-I/O server (open, 10000-byte read, 20000-byte write, close) and TTY server against the kit's simulator"
kill "$simd" 2>/dev/null || true
wait "$simd" 2>/dev/null || true
simd=

# The walk-through of docs/using-the-kit.md as it stands there (its shell
# block that starts the simulator), in a folder of its own: it ends with
# status 0 only when serve did and the daemon it started stopped.
mkdir "$work/walk"
cp "$work/page-host/serve" "$work/walk/serve"
page_block usb2exi-simd >"$work/walk/walk.sh" || fail "using-the-kit.md has no walk-through that starts usb2exi-simd"
# In a session of its own, so that whatever it leaves running is found by
# its process group.
(exec env -i -C "$work/walk" PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 KIT="$kit" setsid timeout 180 bash walk.sh) \
    >"$work/walk.out" 2>&1 &
walk=$!
status=0
wait "$walk" || status=$?
left=0
kill -0 -- -"$walk" 2>/dev/null && left=1
kill -- -"$walk" 2>/dev/null || true
walk=
[ "$status" -eq 0 ] || { cat "$work/walk.out" >&2; fail "the walk-through of using-the-kit.md ended with status $status"; }
[ "$left" -eq 0 ] || fail "the walk-through of using-the-kit.md left its daemon running"
grep -qx "serve: status 0" "$work/walk.out" && grep -qx "target: bye" "$work/walk.out" &&
    cmp -s "$work/walk/got.txt" "$work/walk/root/hello.txt" ||
    { cat "$work/walk.out" >&2; fail "the walk-through of using-the-kit.md did not serve the file"; }
# What the page says of a missing adapter and of a missing --auto-init=0:
# last error 4 at once, and last error 2 after MCCInit's 5 s.
status=0
clean ZV_PLAT_NS="$work/ns" "$work/serve" "$work/root" 5 >"$work/noadapter.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -qx "MCCInit failed, last error 4" "$work/noadapter.out" ||
    { cat "$work/noadapter.out" >&2; fail "serve without ZV_USB2EXI_SIM: status $status"; }
clean_bg "${sim_env[@]}" "$kit/devtools/bin/usb2exi-simd" --dir "$work/sim" >"$work/simd.out" 2>&1 &
simd=$!
for _ in $(seq 200); do grep -qs 'usb2exi-simd: ready' "$work/simd.out" && break; sleep 0.05; done
grep -qs 'usb2exi-simd: ready' "$work/simd.out" || fail "the kit's simulator did not start again"
status=0
clean "${sim_env[@]}" "$work/serve" "$work/root" 5 >"$work/noinit.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -qx "MCCInit failed, last error 2" "$work/noinit.out" ||
    { cat "$work/noinit.out" >&2; fail "serve against a daemon without --auto-init: status $status"; }
kill "$simd" 2>/dev/null || true
wait "$simd" 2>/dev/null || true
simd=
echo "host walk-through: as using-the-kit.md writes it (served the file, stopped its daemon); without ZV_USB2EXI_SIM last error 4, without --auto-init=0 last error 2"

# ---- target program
# The copy's examples/target built in $work/$1 through the CMake route (the
# copy's toolchain file and find_package(Marvesk)), with the CMake
# arguments that follow.
build_target() {
    local name="$1"
    shift
    clean cmake -S "$kit/examples/target" -B "$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$kit/cmake/ppc-linux.cmake" "$@" \
        >"$work/$name-configure.log" 2>&1 || { cat "$work/$name-configure.log" >&2; fail "the target program does not configure ($name)"; }
    clean cmake --build "$name" >"$work/$name-build.log" 2>&1 ||
        { cat "$work/$name-build.log" >&2; fail "the target program does not build ($name)"; }
    offenders="$(mentions_tree "$work/$name")"
    [ -z "$offenders" ] || fail "the target build refers to the source tree: $offenders"
    grep -rqsF "$kit/ppc/lib/libos.a" "$work/$name" || fail "the target program was not linked with the kit's libos.a ($name)"
    grep -rqsF "$kit/ppc/lib/libmtxD.a" "$work/$name" || fail "mtx was not linked with the kit's libmtxD.a ($name)"
    grep -qF "$kit/bin/modweld" "$work/$name/build.ninja" || fail "the module files were not made by the kit's modweld ($name)"
}

# utf under qemu-ppc: its lines are checked against Python's own UTF-16 and
# Shift-JIS codecs.
run_utf() {
    clean qemu-ppc -cpu 750 "$work/$1/utf" >"$work/$1-utf.out" || fail "the target program failed under qemu-ppc ($1)"
    python3 - "$work/$1-utf.out" <<'PY' || fail "the target program's lines differ from Python's codecs ($1)"
import sys
text = "A\u00e9\u20ac\U0001F600\u65e5\u672c"
want = []
for ch in text:
    u16 = ch.encode("utf-16-be")
    line = f"U+{ord(ch):04X}: UTF-16" + "".join(f" {u16[i] << 8 | u16[i + 1]:04X}" for i in range(0, len(u16), 2))
    try:
        sjis = ch.encode("shift_jis")
        line += f", Shift-JIS {int.from_bytes(sjis, 'big'):04X}"
    except UnicodeEncodeError:
        pass
    want.append(line)
want.append(f"{len(text)} characters, UTF-8 rebuilt the same")
got = open(sys.argv[1], encoding="utf-8").read().splitlines()
if got != want:
    sys.stderr.write("got:\n  " + "\n  ".join(got) + "\nwant:\n  " + "\n  ".join(want) + "\n")
    sys.exit(1)
PY
}

# The checking matrix products with the program's own OSPanic: the C_ forms
# run, a failed check stops through OSPanic, a paired-single form raises
# SIGILL (no core file: ulimit). mtx: the program of the build in $work/$1.
mtx() { clean bash -c 'ulimit -c 0; exec qemu-ppc -cpu 750 "$@"' mtx "$work/$1/mtx" "${@:2}"; }
run_mtx() {
    local out="$work/$1-mtx" status
    mtx "$1" >"$out.out" 2>&1 || { cat "$out.out" >&2; fail "mtx failed under qemu-ppc ($1)"; }
    [ "$(cat "$out.out")" = "$(printf 'C_MTXMultVec: 11 24 39\nC_MTXMultVecSR: 1 4 9')" ] ||
        { cat "$out.out" >&2; fail "unexpected products from mtx ($1)"; }
    status=0
    mtx "$1" check >"$out-check.out" 2>"$out-check.err" || status=$?
    [ "$status" -eq 1 ] && cmp -s "$out.out" "$out-check.out" &&
        grep -Eqx "mtxvec\.c:[0-9]+: MTXMultVec\(\): +NULL VecPtr 'src' *" "$out-check.err" ||
        { cat "$out-check.out" "$out-check.err" >&2; fail "mtx check: status $status, not stopped through OSPanic ($1)"; }
    status=0
    mtx "$1" ps >"$out-ps.out" 2>&1 || status=$?
    [ "$status" -eq $((128 + 4)) ] || { cat "$out-ps.out" >&2; fail "mtx ps: status $status, not SIGILL ($1)"; }
}

# The loader of the build in $work/$1 (no core file: ulimit).
loader() { clean bash -c 'ulimit -c 0; exec qemu-ppc -cpu 750 "$@"' loader "$work/$1/loader" "${@:2}"; }

# The modules the project made, run by its loader: hello.rel; A alone, whose
# call into B lands in its _unresolved; A with B; and the module in C++,
# statics.rel, whose static objects are constructed before _prolog's own
# line and destroyed inside _epilog, newest first.
statics_want="$(printf '%s\n' 'statics: constructed first, 1 made' 'statics: constructed second, 2 made' \
    'statics: _prolog: first is number 1, second is number 2' 'statics: _epilog begins' \
    'statics: destroyed second' 'statics: destroyed first' 'statics: _epilog ends')"
run_modules() {
    local bt="$work/$1" out="$work/$1-" sjis
    for f in hello.rel a.rel b.rel statics.rel loader.str import.lst; do [ -s "$bt/$f" ] || fail "the target build made no $f ($1)"; done
    loader "$1" "$bt/hello.rel" >"${out}hello.out" 2>&1 || { cat "${out}hello.out" >&2; fail "the loader did not run hello.rel ($1)"; }
    sjis="$(python3 -c 'print("%04X" % int.from_bytes("\u65e5".encode("shift_jis"), "big"))')"
    [ "$(cat "${out}hello.out")" = "$(printf 'hello: loaded, count 2\nhello: C_MTXMultVec 11 24 39\nhello: U+65E5 is Shift-JIS %s\nhello: unloaded, count 4' "$sjis")" ] ||
        { cat "${out}hello.out" >&2; fail "unexpected lines from hello.rel ($1)"; }
    loader "$1" "$bt/a.rel" >"${out}a.out" 2>&1 || { cat "${out}a.out" >&2; fail "the loader did not run a.rel ($1)"; }
    grep -qx "Error: A called an unlinked function." "${out}a.out" && ! grep -q "Yes, I'm B." "${out}a.out" ||
        { cat "${out}a.out" >&2; fail "module A alone did not report its call into B ($1)"; }
    loader "$1" "$bt/a.rel" "$bt/b.rel" >"${out}ab.out" 2>&1 || { cat "${out}ab.out" >&2; fail "the loader did not run a.rel b.rel ($1)"; }
    grep -qx "Yes, I'm B." "${out}ab.out" && grep -qx "Yes, I'm A." "${out}ab.out" && ! grep -q unlinked "${out}ab.out" &&
        [ "$(tail -n 1 "${out}ab.out")" = "Bye! I'm class A! (1)" ] ||
        { cat "${out}ab.out" >&2; fail "modules A and B did not call each other ($1)"; }
    loader "$1" "$bt/statics.rel" >"${out}statics.out" 2>&1 || { cat "${out}statics.out" >&2; fail "the loader did not run statics.rel ($1)"; }
    [ "$(cat "${out}statics.out")" = "$statics_want" ] ||
        { cat "${out}statics.out" >&2; fail "unexpected lines from statics.rel ($1)"; }
}

build_target build-target
echo "target program: built from the kit (CMake: the kit's toolchain file, find_package(Marvesk), Marvesk::os)"
run_utf build-target
echo "target program: ran under qemu-ppc, $(tail -n 1 "$work/build-target-utf.out")"
run_mtx build-target
echo "target program: mtx (Marvesk::mtxD, its own OSPanic) ran its C_ products, stopped through OSPanic on a null vector, and PSMTXMultVec raised SIGILL"

# The relocatable modules: hello.c compiled with the copy's toolchain file,
# partially linked with libmtx.a, and the kit's demo modules a.o and b.o,
# made into module files by the copy's modweld against the loader, which
# defines what import.lst names and no module defines (held against nm).
bt="$work/build-target"
defined() { powerpc-linux-gnu-nm --defined-only "$@" | awk 'NF == 3 { print $3 }' | sort -u; }
from_program="$(comm -23 <(sed 's/^ *//' "$bt/import.lst" | sort -u) <(defined "$bt/hello.o" "$bt/a.o" "$bt/b.o"))"
[ "$from_program" = "$(printf '%s\n' OSGetStackPointer OSReport OSUTF32toSJIS _ZdlPv)" ] ||
    fail "the modules import from the program: $(echo $from_program), not what docs/using-the-kit.md names"
missing="$(comm -23 <(echo "$from_program") <(defined "$bt/loader"))"
[ -z "$missing" ] || fail "the loader lacks what the modules import: $missing"
run_modules build-target
# Damaged module files (tests/kit/rel_damage.py: one of each kind of
# damage its file has a place for): a clear message naming the file and
# status 1, before any module ran. a.rel's are loaded with b.rel.
kinds=0
for rel in hello a; do
    python3 "$src_root/tests/kit/rel_damage.py" kinds "$bt/$rel.rel" "$work/bad-$rel" >"$work/bad-$rel.list" ||
        fail "rel_damage.py could not read $rel.rel"
    with=()
    [ "$rel" = a ] && with=("$bt/b.rel")
    while read -r kind; do
        status=0
        loader build-target "$work/bad-$rel/$kind.rel" "${with[@]}" >"$work/bad.out" 2>"$work/bad.err" || status=$?
        [ "$status" -eq 1 ] && [ ! -s "$work/bad.out" ] && grep -q "^loader: $work/bad-$rel/$kind.rel: " "$work/bad.err" ||
            { cat "$work/bad.out" "$work/bad.err" >&2; fail "the loader took a damaged $rel.rel ($kind): status $status"; }
        kinds=$((kinds + 1))
    done <"$work/bad-$rel.list"
done
[ "$kinds" -ge 80 ] || fail "only $kinds damaged module files were made"
status=0
loader build-target "$bt/hello.rel" "$bt/hello.rel" >"$work/bad.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the loader loaded one module twice: status $status"
# B alone: it reads A's counter, which no call to _unresolved stands in for.
status=0
loader build-target "$bt/b.rel" >"$work/bad.out" 2>"$work/bad.err" || status=$?
[ "$status" -eq 1 ] && [ ! -s "$work/bad.out" ] &&
    grep -qx "loader: $bt/b.rel: a relocation against a module that is not given would be left unpatched" "$work/bad.err" ||
    { cat "$work/bad.out" "$work/bad.err" >&2; fail "the loader ran B without A: status $status"; }
echo "modules: hello.rel (the kit's toolchain, libmtx.a linked in) and the demo modules made by the kit's modweld; the loader defines the imports, ran hello.rel, A alone (its call into B unlinked) and A with B, and refused $kinds damaged files"

# The module in C++ (statics.cpp), built by the project with the copy's
# toolchain file and module.ld (run above). Then the page's by-hand lines
# for it, as they stand there, beside a copy of the project's loader: the
# same lines, and an import list of OSReport alone (no __cxa_atexit or
# atexit of the program's).
mkdir "$work/cxx"
cp "$bt/loader" "$work/cxx/loader"
{ echo "set -e"; page_block statics.cpp; } >"$work/cxx/by-hand.sh" ||
    fail "using-the-kit.md shows no by-hand build of statics.cpp"
status=0
env -i -C "$work/cxx" PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 KIT="$kit" bash by-hand.sh \
    >"$work/cxx.out" 2>"$work/cxx.err" || status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/cxx.err" ] && [ "$(cat "$work/cxx.out")" = "$(printf '    OSReport\n%s' "$statics_want")" ] ||
    { cat "$work/cxx.out" "$work/cxx.err" >&2; fail "the by-hand build of statics.cpp on using-the-kit.md: status $status"; }
echo "module in C++: statics.rel (the kit's toolchain file and module.ld, by CMake and by hand as using-the-kit.md shows) imports OSReport alone and constructs its objects before _prolog's line and destroys them inside _epilog"

# The same project with a user's own compile and link flags: the toolchain
# file's flags reach every object whatever CMAKE_C_FLAGS and CMAKE_CXX_FLAGS
# say, after them (the flags of each compile in build.ninja: its C_COMPILER_
# or CXX_COMPILER_ statements), every program is linked -static -no-pie
# beside CMAKE_EXE_LINKER_FLAGS, and every program and module runs as before.
build_target build-own-flags -DCMAKE_C_FLAGS="-O2 -g" -DCMAKE_CXX_FLAGS="-O2 -g" -DCMAKE_EXE_LINKER_FLAGS="-Wl,-O1"
flags="$(awk '$1 == "build" { compile = $3 ~ /^C(XX)?_COMPILER_/ }
              compile && $1 == "FLAGS" { $1 = $2 = ""; print substr($0, 3) }' "$work/build-own-flags/build.ninja")"
[ -n "$flags" ] && ! grep -qv '^-O2 -g -mcpu=750 -fno-pic -fno-PIE -msdata=none -G 0\( \|$\)' <<<"$flags" &&
    grep -q '^-O2 -g -mcpu=750 -fno-pic -fno-PIE -msdata=none -G 0 -fno-use-cxa-atexit' <<<"$flags" ||
    { echo "$flags" >&2; fail "the toolchain file's flags did not follow a user's own CMAKE_C_FLAGS and CMAKE_CXX_FLAGS"; }
links="$(awk '$1 == "build" { link = $3 ~ /_EXECUTABLE_LINKER_/ }
              link && $1 == "LINK_FLAGS" { $1 = $2 = ""; print substr($0, 3) }' "$work/build-own-flags/build.ninja")"
[ -n "$links" ] && ! grep -qv -- '-Wl,-O1 .*-static -no-pie' <<<"$links" ||
    { echo "$links" >&2; fail "a program was linked without -static -no-pie beside a user's own CMAKE_EXE_LINKER_FLAGS"; }
run_utf build-own-flags
run_mtx build-own-flags
run_modules build-own-flags
echo "target program with a user's own CMAKE_C_FLAGS and CMAKE_CXX_FLAGS (\"-O2 -g\") and CMAKE_EXE_LINKER_FLAGS: built with the toolchain file's flags after them; utf, mtx, hello.rel, the demo modules and statics.rel ran as before"

# ---- the kit's scripts, run from the copy against the copy
clean bash "$kit/examples/servers/run.sh" "$work/servers" >"$work/servers.out" 2>&1 ||
    { cat "$work/servers.out" >&2; fail "examples/servers/run.sh failed"; }
echo "servers walk-through: $(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$work/servers.out")"
scripts="the servers walk-through"
if [ -f "$kit/examples/formats/run.sh" ]; then
    clean bash "$kit/examples/formats/run.sh" >"$work/formats.out" 2>&1 ||
        { cat "$work/formats.out" >&2; fail "examples/formats/run.sh failed"; }
    echo "formats examples: $(tail -n 1 "$work/formats.out")"
    scripts="$scripts and the formats examples"
fi
echo "kit: a copy outside the tree holds its manual (links and paths resolve inside it, no source-tree path named), built and ran its example host program (session + servers, simulator), target program and modules (CMake, modweld, qemu-ppc), and ran $scripts"
