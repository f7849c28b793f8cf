#!/usr/bin/env bash
# Runs the FSRS next-state benchmark of our scheduler and of ts-fsrs (the reference) on the
# same histories in one run, and prints both medians and their ratio.
#   bench/fsrs_compare.sh [build dir]   (default: build; needs the bench_fsrs target built)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bench="$build/bench/bench_fsrs"
vectors="$root/tests/fixtures/fsrs_vectors.json"
ref_dir="$build/fsrs_ref"
[ -x "$bench" ] || { echo "missing $bench: build the bench_fsrs target first" >&2; exit 1; }

if [ ! -f "$ref_dir/node_modules/ts-fsrs/package.json" ]; then
  mkdir -p "$ref_dir"
  npm install --prefix "$ref_dir" --no-audit --no-fund --silent ts-fsrs@4.7.1 >&2
fi

ours_json="$(mktemp)"
trap 'rm -f "$ours_json"' EXIT
"$bench" --benchmark_filter=BM_FsrsReplayHistories --benchmark_repetitions=10 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$ours_json"
ref_line="$(node "$root/bench/fsrs_ref/replay_bench.mjs" "$ref_dir" "$vectors" 10)"

node - "$ours_json" "$ref_line" <<'JS'
const fs = require('fs')
const ours = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'))
const ref = JSON.parse(process.argv[3])
const median = ours.benchmarks.find((b) => b.aggregate_name === 'median')
const oursRate = median.items_per_second
const fmt = (x) => Math.round(x).toLocaleString('en-US')
console.log(`histories replayed: ${ref.reviews_per_replay} reviews each`)
console.log(`ours (C++)        median ${fmt(oursRate)} reviews/s`)
console.log(`${ref.reference} (node ${ref.node}) median ${fmt(ref.median_reviews_per_second)} reviews/s`)
console.log(`ratio: ${(oursRate / ref.median_reviews_per_second).toFixed(1)}x`)
JS
