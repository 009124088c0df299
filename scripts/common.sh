# Shared by build.sh and test.sh: configure and build one preset quietly,
# with a progress line per step.
KIT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${KIT_JOBS:-$(nproc)}"

kit_build_preset() {
    local preset="$1"
    echo "==> configure $preset"
    cmake --preset "$preset" >"$KIT_ROOT/build/$preset-configure.log" 2>&1 || {
        cat "$KIT_ROOT/build/$preset-configure.log"; return 1; }
    echo "==> build $preset (log: build/$preset-build.log)"
    cmake --build --preset "$preset" -j "$JOBS" >"$KIT_ROOT/build/$preset-build.log" 2>&1 || {
        tail -n 80 "$KIT_ROOT/build/$preset-build.log"; return 1; }
}

# Stages the kit from the install rules of both trees (an allow-list:
# components "kit" and "devtools") in dist/, or in the folder given, then
# checks what was staged.
kit_stage() {
    local dist="${1:-$KIT_ROOT/dist}" tree component
    local log="$KIT_ROOT/build/stage.log"
    echo "==> staging the kit in ${dist#"$KIT_ROOT"/}/"
    rm -rf "$dist"
    : >"$log"
    for tree in host target; do
        [ -f "$KIT_ROOT/build/$tree/cmake_install.cmake" ] || continue
        for component in kit devtools; do
            cmake --install "$KIT_ROOT/build/$tree" --prefix "$dist" --component "$component" \
                >>"$log" 2>&1 || { tail -n 40 "$log"; return 1; }
        done
    done
    /usr/bin/python3 "$KIT_ROOT/tests/host/stage/check_stage.py" \
        --built-in "$KIT_ROOT/build/host" --built-in "$KIT_ROOT/build/target" \
        --headers "$KIT_ROOT/build/host/kit-public-headers.txt" "$dist"
}
