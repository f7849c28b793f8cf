#!/usr/bin/env bash
# SIGTERM, SIGINT and SIGHUP end the program the way Exit does, and no process it started is
# left: not the browser driver, not the browser in the driver's session, not the paint
# program, not an MCP server that ignores the end of its input.
# usage: signal_shutdown_test.sh SHUTDOWN_PROBE FAKE_CHROMEDRIVER PAINT_PROGRAM
set -euo pipefail
set -m  # background jobs keep SIGINT (without job control the shell has them ignore it)
probe="$1" driver="$2" paint="$3"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Every process below $1, and every member of the sessions those lead.
ours() {
    ps -e -o pid=,ppid=,sid= | awk -v root="$1" '
        { pid[NR] = $1; ppid[$1] = $2; sid[$1] = $3 }
        END {
            mine[root] = 1
            do {
                grew = 0
                for (i in pid) { p = pid[i]
                    if (!(p in mine) && ((ppid[p] in mine) || (sid[p] in mine && sid[p] != sid[root]))) {
                        mine[p] = 1; grew = 1 } }
            } while (grew)
            for (p in mine) if (p != root) print p
        }'
}

for sig in TERM INT HUP; do
    home="$tmp/$sig"
    mkdir -p "$home"
    LUMORA_HOME="$home" QT_QPA_PLATFORM=offscreen "$probe" "$driver" "$paint" >"$home/out" 2>"$home/err" &
    pid=$!
    for _ in $(seq 1 200); do grep -q '^ready' "$home/out" && break; sleep 0.1; done
    grep -q '^ready' "$home/out" || { echo "SIG$sig: the probe never got ready"; cat "$home/err"; kill -KILL $pid; exit 1; }
    sleep 0.5  # the fake browser's helpers are up
    children="$(ours $pid | tr '\n' ' ')"
    # Driver, two browser processes (one re-parented inside the session), paint, MCP server.
    [ "$(wc -w <<<"$children")" -ge 5 ] || { echo "SIG$sig: too few children to check: $children"; ps -ef; exit 1; }
    kill -s "$sig" $pid
    code=0
    wait $pid || code=$?
    [ "$code" -eq 0 ] || { echo "SIG$sig: exit code $code"; cat "$home/err"; exit 1; }
    grep -q '^left code=0' "$home/out" || { echo "SIG$sig: the event loop did not end"; exit 1; }
    sleep 0.5  # a paint program reading the end of its input leaves on its own
    left=""
    for c in $children; do
        state="$(ps -o stat= -p "$c" 2>/dev/null || true)"
        if [ -n "$state" ] && [[ "$state" != Z* ]]; then left+="$c "; fi
    done
    [ -z "$left" ] || { echo "SIG$sig: still running: $left"; ps -o pid,ppid,sid,args -p ${left// /,}; kill -KILL $left; exit 1; }
    echo "SIG$sig: ok ($(wc -w <<<"$children") children ended)"
done
