#!/usr/bin/env bash
# The demo pipeline: runs every step in demos/pipeline/ in name order against
# the staged kit in dist/. Each step is a small bash script that may use
# $DIST (the staged kit), $WORK (a scratch folder for the whole run) and
# $KIT_ROOT; a failing step stops the demo.
set -euo pipefail
KIT_ROOT="$(cd "$(dirname "$0")/.." && pwd)"
export KIT_ROOT
export DIST="$KIT_ROOT/dist"
export WORK="$KIT_ROOT/build/demo"
rm -rf "$WORK"
mkdir -p "$WORK"
echo "==> demo pipeline (work folder: build/demo)"
for step in "$KIT_ROOT"/demos/pipeline/*.sh; do
    [ -e "$step" ] || continue
    echo
    echo "---- $(basename "$step" .sh)"
    bash "$step"
done
echo
echo "==> demo pipeline finished"
