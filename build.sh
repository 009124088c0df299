#!/usr/bin/env bash
# Builds the whole kit (host tools and libraries, PowerPC target modules),
# stages it in dist/ and runs the demo pipeline.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
cd "$KIT_ROOT"
# Debian's own python3 first: tests rely on its standard modules only.
export PATH="/usr/bin:$PATH"
mkdir -p build

scripts/install-deps.sh
kit_build_preset host
kit_build_preset target
kit_stage
scripts/demo.sh
