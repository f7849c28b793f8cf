#!/usr/bin/env bash
# Installs a desktop entry for the built program into the user's applications folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
# The program starts in its data folder, where its working-directory log belongs.
data="${LUMORA_HOME:-$root/${BUILD_DIR:-build}}"
sed -e "s|@EXEC@|$root/${BUILD_DIR:-build}/lumora|" -e "s|@ICON@|$root/asset/lumora.svg|" -e "s|@DATA@|$data|" \
  lumora.desktop > "$apps/lumora.desktop"
