#!/usr/bin/env bash
# The built program starts, paints its ball and reports it (the start-up measurement mode),
# with none of the feature modules' libraries loaded by then.
set -euo pipefail
program="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
out="$(LUMORA_HOME="$home" LUMORA_STARTUP_T0=0 "$program" 2>/dev/null)"
grep -q '^first_paint_ns=' <<<"$out" || { echo "no first paint reported: $out"; exit 1; }
# What the executable loads at start: the core library, and none of the modules' libraries.
needed="$(ldd "$program")"
grep -q 'liblumora_core.so' <<<"$needed" || { echo "the core library is not linked"; exit 1; }
for lib in liblumora_agent liblumora_windows libcurl libsqlite3 libpoppler libqscintilla libQt5Svg libQt5Network libsodium libyaml-cpp; do
  if grep -q "$lib" <<<"$needed"; then echo "$lib is loaded at start"; exit 1; fi
done
echo "ok: $(grep '^first_paint_ns=' <<<"$out")"
