#!/usr/bin/env bash
# The cost of opening the feature modules on first use: bench/module_probe (linked like the
# program, with the core library only) opens the windows module and a note editor, then the
# agent module and the chat window; this runs it repeatedly in fresh processes and prints the
# medians, the shared objects mapped at start, after the editor and after the chat, and how many
# symbols each of the program's shared objects exports (dynamic symbols it defines).
#   bench/module_open.sh [repetitions]
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-15}"
build="${BUILD_DIR:-build}"
probe="$build/bench/module_probe"
[ -x "$probe" ] || { echo "missing $probe: build the module_probe target first" >&2; exit 1; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
out=""
for _ in $(seq "$reps"); do
  out+="$(LUMORA_HOME="$home" LUMORA_MODULE_DIR="$build" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$probe" 2>/dev/null)"$'\n'
done
/usr/bin/python3 - "$reps" <<PY
import statistics, sys
rows = {}
for line in """$out""".split():
    k, v = line.split("=")
    rows.setdefault(k, []).append(float(v))
print("module open, %s fresh processes (medians, ms):" % sys.argv[1])
for k in ("agent_module_ms", "windows_module_ms", "chat_window_ms"):
    print("  %-18s %7.1f   (min %.1f, max %.1f)" % (k, statistics.median(rows[k]), min(rows[k]), max(rows[k])))
print("shared objects mapped:")
for k in ("objects_at_start", "objects_after_editor", "objects_after_chat"):
    print("  %-22s %4d" % (k, statistics.median(rows[k])))
PY
echo "exported symbols (defined dynamic symbols):"
for so in liblumora_core.so liblumora_agent.so liblumora_windows.so; do
  printf '  %-22s %6d\n' "$so" "$(nm -D --defined-only "$build/$so" | wc -l)"
done
echo "libraries liblumora_windows.so needs: $(readelf -d "$build/liblumora_windows.so" | awk '/NEEDED/ {gsub(/[][]/, "", $NF); printf "%s ", $NF}')"
