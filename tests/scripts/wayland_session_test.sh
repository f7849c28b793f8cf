#!/usr/bin/env bash
# The program in a Wayland session (a headless Weston with XWayland): it asks Qt for the xcb
# platform, says why in its log, and paints its ball through XWayland. With QT_QPA_PLATFORM set
# by the user it keeps that choice.
# usage: wayland_session_test.sh PROGRAM
set -euo pipefail
program="$1"
tmp="$(mktemp -d)"
runtime="$tmp/runtime"
mkdir -p "$runtime" && chmod 700 "$runtime"
weston_pid=""
cleanup() {
    if [ -n "$weston_pid" ]; then kill "$weston_pid" 2>/dev/null || true; wait "$weston_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
[ -d /tmp/.X11-unix ] || { mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix; }

socket="lumora-test-$$"
XDG_RUNTIME_DIR="$runtime" weston --backend=headless-backend.so --xwayland --socket="$socket" --idle-time=0 \
    --no-config >"$tmp/weston.log" 2>&1 &
weston_pid=$!
display=""
for _ in $(seq 1 100); do
    display="$(sed -n 's/.*xserver listening on display \(:[0-9]*\).*/\1/p' "$tmp/weston.log" | head -1)"
    [ -n "$display" ] && break
    sleep 0.1
done
[ -n "$display" ] || { echo "weston did not start XWayland:"; cat "$tmp/weston.log"; exit 1; }

run() {
    env -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY="$socket" \
        DISPLAY="$display" LUMORA_HOME="$tmp/home" LUMORA_STARTUP_T0=0 "$@"
}
out="$(run "$program" 2>"$tmp/err")" || { echo "the program failed under Weston"; cat "$tmp/err"; exit 1; }
grep -q '^first_paint_ns=' <<<"$out" || { echo "no first paint under XWayland: $out"; cat "$tmp/err"; exit 1; }
grep -q 'Wayland 会话：通过 XWayland 使用 X11 (xcb)' "$tmp/err" || { echo "the platform choice was not logged:"; cat "$tmp/err"; exit 1; }

# The user's own choice stands (offscreen here, so no Wayland plugin is needed).
out="$(run env QT_QPA_PLATFORM=offscreen "$program" 2>"$tmp/err")" || { cat "$tmp/err"; exit 1; }
grep -q '^first_paint_ns=' <<<"$out" || { echo "no first paint with the user's platform: $out"; exit 1; }
if grep -q 'XWayland' "$tmp/err"; then echo "the user's QT_QPA_PLATFORM was overridden"; cat "$tmp/err"; exit 1; fi
echo "ok: ball painted through XWayland on $display"
