#!/usr/bin/env bash
# Installs a desktop entry for the built program into the user's applications folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
sed -e "s|@EXEC@|$root/${BUILD_DIR:-build}/lumora|" -e "s|@ICON@|$root/asset/lumora.svg|" \
  lumora.desktop > "$apps/lumora.desktop"
