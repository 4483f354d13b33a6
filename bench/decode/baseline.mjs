// The JavaScript baseline: what an SDK pays for the same streams, in the same
// 512-byte chunks: TextDecoder + eventsource-parser + JSON.parse for event
// streams, TextDecoder + line splitting + JSON.parse for NDJSON.
// Usage: node baseline.mjs <fixtures dir>; prints one JSON object.

import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createParser } from 'eventsource-parser';

const CHUNK_BYTES = 512;
const dir = process.argv[2];

const streams = readdirSync(dir)
  .filter((f) => f.endsWith('.sse') || f.endsWith('.ndjson'))
  .sort()
  .map((f) => {
    const body = readFileSync(join(dir, f));
    const chunks = [];
    for (let at = 0; at < body.length; at += CHUNK_BYTES) chunks.push(body.subarray(at, at + CHUNK_BYTES));
    return { name: f, sse: f.endsWith('.sse'), bytes: body.length, chunks };
  });

let sink = 0;

function runStream(s) {
  let events = 0;
  const decoder = new TextDecoder();
  const onData = (text) => {
    const t = text.trim();
    if (t === '' || t === '[DONE]') return;
    try {
      sink += JSON.parse(t) ? 1 : 0;
    } catch {}
  };
  if (s.sse) {
    const parser = createParser({
      onEvent(e) {
        events++;
        onData(e.data);
      },
    });
    for (const c of s.chunks) parser.feed(decoder.decode(c, { stream: true }));
    parser.feed(decoder.decode());
    parser.feed('\n\n');
  } else {
    let rest = '';
    const line = (l) => {
      if (l.trim() === '') return;
      events++;
      onData(l);
    };
    for (const c of s.chunks) {
      const lines = (rest + decoder.decode(c, { stream: true })).split('\n');
      rest = lines.pop();
      for (const l of lines) line(l);
    }
    line(rest + decoder.decode());
  }
  return events;
}

// Rates per CPU second of the process (user + system, every thread: the
// parser's allocations are collected by helper threads), run for about
// `seconds` of wall time.
function measure(list, seconds) {
  let bytes = 0;
  let events = 0;
  const end = process.hrtime.bigint() + BigInt(Math.round(seconds * 1e9));
  const cpu = process.cpuUsage();
  while (process.hrtime.bigint() < end) {
    for (let i = 0; i < 50; i++) {
      for (const s of list) {
        events += runStream(s);
        bytes += s.bytes;
      }
    }
  }
  const used = process.cpuUsage(cpu);
  const secs = (used.user + used.system) / 1e6;
  return { bytes_per_second: bytes / secs, events_per_second: events / secs };
}

measure(streams, 1.0); // warm-up (JIT)
const result = { all: measure(streams, 2.0), streams: {} };
for (const s of streams) result.streams[s.name] = measure([s], 0.5);
result.sink = sink;
console.log(JSON.stringify(result));
