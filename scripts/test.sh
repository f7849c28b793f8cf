#!/usr/bin/env bash
# Sets up, builds and runs every test (offscreen Qt, UTF-8 locale).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "${SANITIZE:-}" ]; then exec bash scripts/test_sanitized.sh; fi
bash scripts/setup.sh
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 LANG=C.UTF-8
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)" --timeout 300
