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

kit_stage() {
    local dist="$KIT_ROOT/dist"
    echo "==> staging the kit in dist/"
    rm -rf "$dist"
    mkdir -p "$dist/bin" "$dist/lib" "$dist/include" "$dist/ppc/lib"
    local bin="$KIT_ROOT/build/host/bin"
    if [ -d "$bin" ]; then
        find "$bin" -maxdepth 1 -type f -perm -u+x ! -name '*.so*' -exec cp -p {} "$dist/bin/" \;
        # Test-only libraries (the platform layer's ordinal fixtures) stay out.
        find "$bin" -maxdepth 1 -name '*.so*' ! -name 'libzvord*' -exec cp -p {} "$dist/lib/" \;
        if [ -d "$bin/checking" ]; then
            mkdir -p "$dist/bin/checking" "$dist/lib/checking"
            find "$bin/checking" -maxdepth 1 -type f -perm -u+x ! -name '*.so*' -exec cp -p {} "$dist/bin/checking/" \;
            find "$bin/checking" -maxdepth 1 -name '*.so*' -exec cp -p {} "$dist/lib/checking/" \;
        fi
    fi
    cp -r "$KIT_ROOT/include/marvesk" "$dist/include/"
    if [ -d "$KIT_ROOT/build/target/lib" ]; then
        find "$KIT_ROOT/build/target/lib" -maxdepth 1 -name '*.a' ! -name 'libgtest*' ! -name 'libgmock*' -exec cp -p {} "$dist/ppc/lib/" \;
    fi
    # The demo relocatable modules, ready for modweld.
    if [ -d "$KIT_ROOT/build/target/reldemo" ]; then
        mkdir -p "$dist/ppc/reldemo"
        cp -p "$KIT_ROOT"/build/target/reldemo/*.o "$dist/ppc/reldemo/" 2>/dev/null || true
    fi
}
