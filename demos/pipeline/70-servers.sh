#!/usr/bin/env bash
# Demo step: the servers end to end against the simulated adapter's daemon,
# through the walk-through the kit carries (examples/servers/run.sh, from
# demos/servers), run from the staged kit against that kit.
set -euo pipefail
bash "$DIST/examples/servers/run.sh" "$WORK/servers"
