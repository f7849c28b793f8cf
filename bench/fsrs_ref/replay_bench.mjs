// ts-fsrs next-state throughput on the same histories as bench_fsrs.cpp: every repetition
// replays every history from its new card, one f.next() per review. Prints one JSON object.
//   node replay_bench.mjs <folder holding node_modules/ts-fsrs> <fsrs_vectors.json> [repetitions]
import { createRequire } from 'node:module'
import { readFileSync } from 'node:fs'
import path from 'node:path'

const [prefix, vectorsPath, repsArg] = process.argv.slice(2)
const require = createRequire(path.join(path.resolve(prefix), 'index.js'))
const { fsrs, createEmptyCard, generatorParameters } = require('ts-fsrs')
const version = require('ts-fsrs/package.json').version

const f = fsrs(generatorParameters({ enable_fuzz: false }))
const doc = JSON.parse(readFileSync(vectorsPath, 'utf8'))
const histories = doc.histories.map((h) => ({
  created: new Date(h.created),
  steps: h.steps.map((s) => ({ at: new Date(s.at), rating: s.rating })),
}))
const reviews = histories.reduce((n, h) => n + h.steps.length, 0)

function replayOnce() {
  let sink = 0
  for (const h of histories) {
    let card = createEmptyCard(h.created)
    for (const s of h.steps) card = f.next(card, s.at, s.rating).card
    sink += card.stability
  }
  return sink
}

// Warm up the JIT, then time repetitions of about 0.3 s each.
let sink = 0
const warmEnd = process.hrtime.bigint() + 1_000_000_000n
while (process.hrtime.bigint() < warmEnd) sink += replayOnce()
const repetitions = Number(repsArg || 10)
const rates = []
for (let r = 0; r < repetitions; r++) {
  let n = 0
  const start = process.hrtime.bigint()
  let now = start
  while (now - start < 300_000_000n) {
    sink += replayOnce()
    n++
    now = process.hrtime.bigint()
  }
  rates.push((n * reviews) / (Number(now - start) / 1e9))
}
rates.sort((a, b) => a - b)
const median = rates.length % 2 ? rates[(rates.length - 1) / 2] : (rates[rates.length / 2 - 1] + rates[rates.length / 2]) / 2
console.log(JSON.stringify({ reference: `ts-fsrs ${version}`, node: process.version, reviews_per_replay: reviews,
  median_reviews_per_second: median, repetitions, sink: Number.isFinite(sink) }))
