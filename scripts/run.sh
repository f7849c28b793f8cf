#!/usr/bin/env bash
# Sets up, builds and starts Lumora. The data folders live beside the executable
# (build/), or under $LUMORA_HOME when that is set.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/install_desktop_entry.sh || true
export LANG="${LANG:-C.UTF-8}"
exec "${BUILD_DIR:-build}/lumora"
