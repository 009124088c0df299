#!/usr/bin/env bash
# The demo pipeline: runs every step in demos/pipeline/ in name order against
# the staged kit: $DIST when it is set (a copy of the kit anywhere), else
# dist/. Each step is a small bash script that may use $DIST (the staged
# kit), $WORK (a scratch folder for the whole run) and $KIT_ROOT (the
# source tree, for the test generators a few steps borrow); a failing step
# stops the demo.
set -euo pipefail
KIT_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
export KIT_ROOT
DIST="$(cd "${DIST:-$KIT_ROOT/dist}" && pwd)"
export DIST
export WORK="$KIT_ROOT/build/demo"
rm -rf "$WORK"
mkdir -p "$WORK"
echo "==> demo pipeline (kit: $DIST, work folder: build/demo)"
for step in "$KIT_ROOT"/demos/pipeline/*.sh; do
    [ -e "$step" ] || continue
    echo
    echo "---- $(basename "$step" .sh)"
    bash "$step"
done
echo
echo "==> demo pipeline finished"
