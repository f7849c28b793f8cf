#!/usr/bin/env bash
# Start-up of the program against a bare C++ Qt ball and a bare PyQt5 window, and with 10,000
# knowledge cards against an empty application folder, run side by side (randomly interleaved
# repetitions) under the same Qt platform and QT_XCB_GL_INTEGRATION, and the ratios of the medians.
#   bench/startup_compare.sh [repetitions] [offscreen|xvfb]
# BUILD_DIR (default build) names the build tree holding bench/bench_startup.
set -euo pipefail
cd "$(dirname "$0")/.."
reps="${1:-30}"
mode="${2:-offscreen}"
bin="${BUILD_DIR:-build}/bench/bench_startup"
[ -x "$bin" ] || { echo "missing $bin: build the bench_startup target first" >&2; exit 1; }
export QT_XCB_GL_INTEGRATION="${QT_XCB_GL_INTEGRATION:-none}"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

args=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
      --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json)
case "$mode" in
  offscreen) QT_QPA_PLATFORM=offscreen "$bin" "${args[@]}" >/dev/null ;;
  xvfb) env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x800x24" "$bin" "${args[@]}" >/dev/null ;;
  *) echo "mode must be offscreen or xvfb" >&2; exit 2 ;;
esac

/usr/bin/python3 - "$out" "$mode" "$reps" <<'PY'
import json, statistics, sys
path, mode, reps = sys.argv[1:]
runs = {}
for b in json.load(open(path))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    if b.get("error_occurred"):
        sys.exit("%s failed: %s" % (b["name"], b.get("error_message")))
    name = b["run_name"].split("/")[0].replace("BM_Startup_", "")
    runs.setdefault(name, {"ms": [], "rss": [], "cpu": [], "ready": []})
    runs[name]["ms"].append(b["real_time"])
    runs[name]["rss"].append(b["peak_rss_MB"])
    runs[name]["cpu"].append(b["cpu_ms"])
    if "store_ready_ms" in b:
        runs[name]["ready"].append(b["store_ready_ms"])
import os
print("platform: %s, QT_XCB_GL_INTEGRATION=%s, %s runs each (interleaved)"
      % (mode, os.environ.get("QT_XCB_GL_INTEGRATION", ""), reps))
print("%-16s %10s %8s %8s %14s %12s %16s" % ("", "median ms", "min ms", "max ms", "median CPU ms",
                                            "peak RSS MB", "store ready ms"))
med, cpu, rss = {}, {}, {}
for name in ("Lumora", "Lumora10kCards", "BareBall", "PyQt5"):
    r = runs[name]
    med[name] = statistics.median(r["ms"])
    cpu[name] = statistics.median(r["cpu"])
    rss[name] = statistics.median(r["rss"])
    ready = "%16.1f" % statistics.median(r["ready"]) if r["ready"] else "%16s" % "-"
    print("%-16s %10.1f %8.1f %8.1f %14.1f %12.1f %s" % (name, med[name], min(r["ms"]), max(r["ms"]), cpu[name],
                                                        rss[name], ready))
print("Lumora / bare C++ ball: %.2fx (first paint), %.2fx (CPU time), %.2fx (peak RSS)"
      % (med["Lumora"] / med["BareBall"], cpu["Lumora"] / cpu["BareBall"], rss["Lumora"] / rss["BareBall"]))
print("start-up ratio PyQt5 / Lumora: %.2fx (first paint), %.2fx (CPU time)"
      % (med["PyQt5"] / med["Lumora"], cpu["PyQt5"] / cpu["Lumora"]))
print("10,000 cards / empty folder: %.2fx (first paint); store ready %.1f ms after the first paint"
      % (med["Lumora10kCards"] / med["Lumora"],
         statistics.median(runs["Lumora10kCards"]["ready"]) - med["Lumora10kCards"]))
PY
