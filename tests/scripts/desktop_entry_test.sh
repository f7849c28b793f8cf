#!/usr/bin/env bash
# The installed desktop entry starts the program in its data folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
check() {
    local want="$1"
    local entry="$tmp/applications/lumora.desktop"
    grep -qx "Path=$want" "$entry" || { echo "expected Path=$want in:"; cat "$entry"; exit 1; }
    grep -qx "Exec=$root/build/lumora" "$entry" || { echo "bad Exec in:"; cat "$entry"; exit 1; }
}
env -u LUMORA_HOME XDG_DATA_HOME="$tmp" BUILD_DIR=build bash "$root/scripts/install_desktop_entry.sh"
check "$root/build"
LUMORA_HOME="$tmp/home" XDG_DATA_HOME="$tmp" BUILD_DIR=build bash "$root/scripts/install_desktop_entry.sh"
check "$tmp/home"
echo ok
