// Prints the decode benchmark next to the JavaScript baseline.
// Usage: node report.mjs <google-benchmark json> <baseline json>

import { readFileSync } from 'node:fs';

const cpp = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const js = JSON.parse(readFileSync(process.argv[3], 'utf8'));

const rows = [];
for (const b of cpp.benchmarks) {
  const name = b.name.replace(/^decode\//, '').replace(/\/real_time$/, '');
  const base = name === 'all' ? js.all : js.streams[name];
  if (!base) continue;
  rows.push({
    name,
    mbs: b.bytes_per_second / 1e6,
    eps: b.items_per_second,
    jsMbs: base.bytes_per_second / 1e6,
    jsEps: base.events_per_second,
  });
}

const pad = (s, n) => String(s).padStart(n);
const fmt = (x, d = 1) => x.toFixed(d);
console.log(
  `${'stream'.padEnd(24)}${pad('MB/s', 10)}${pad('events/s', 14)}${pad('JS MB/s', 10)}${pad('JS events/s', 14)}${pad('ratio', 8)}`,
);
for (const r of rows) {
  console.log(
    `${r.name.padEnd(24)}${pad(fmt(r.mbs), 10)}${pad(Math.round(r.eps), 14)}${pad(fmt(r.jsMbs), 10)}${pad(Math.round(r.jsEps), 14)}${pad(fmt(r.mbs / r.jsMbs, 2) + 'x', 8)}`,
  );
}
// The same stream in two framings: SSE (OpenAI) and the binary event stream
// (Bedrock), C++ only.
const framings = cpp.benchmarks.filter((b) => b.name.startsWith('framing/'));
if (framings.length) {
  console.log();
  console.log(`${'same stream, framing'.padEnd(28)}${pad('MB/s', 10)}${pad('events/s', 14)}`);
  for (const b of framings) {
    const name = b.name.replace(/^framing\//, '');
    console.log(`${name.padEnd(28)}${pad(fmt(b.bytes_per_second / 1e6), 10)}${pad(Math.round(b.items_per_second), 14)}`);
  }
}
const all = rows.find((r) => r.name === 'all');
if (all) {
  const ratio = all.mbs / all.jsMbs;
  console.log(`decode: ${fmt(ratio, 2)}x the JavaScript baseline's MB/s (target: at least 3x)${ratio >= 3 ? '' : ' -- BELOW TARGET'}`);
}
