// Two exchanges side by side: the numbers of each with the differing ones
// marked, and the line diffs of their request bodies and output texts. Pure:
// no DOM, no bridge.
import { DASH, ms, msDelta, count, countDelta } from './units.js';
import { diffRows, prettyBody } from './diff.js';

const num = (v) => count(v);
const text = (v) => (typeof v === 'string' && v !== '' ? v : DASH);

// [label, value of an exchange as text]
const NUMBERS = [
  ['Model', (e) => text((e.assembled && e.assembled.model) || e.request_model)],
  ['Status', (e) => num(e.status) + ' ' + text(e.state)],
  ['TTFB', (e) => ms(e.timing && e.timing.ttfb_ms)],
  ['TTFT', (e) => ms(e.timing && e.timing.ttft_ms)],
  ['Total', (e) => ms(e.timing && e.timing.total_ms)],
  ['Max gap', (e) => ms(e.timing && e.timing.max_gap_ms)],
  ['Input tokens', (e) => num(usage(e).input_tokens)],
  ['Output tokens', (e) => num(usage(e).output_tokens)],
  ['Reasoning tokens', (e) => num(usage(e).reasoning_tokens)],
  ['Cache read', (e) => num(usage(e).cache_read_tokens)],
  ['Cache write', (e) => num(usage(e).cache_write_tokens)],
  ['Output chars', (e) => num(e.timing && e.timing.output_chars)],
  ['Events', (e) => num(e.timing && e.timing.events)],
  ['Bytes', (e) => num(e.timing && e.timing.bytes)],
  ['Stop reason', (e) => text(e.assembled && e.assembled.stop_reason)],
  ['Tool calls', (e) => num(e.assembled && Array.isArray(e.assembled.tool_calls) ? e.assembled.tool_calls.length : null)],
];

function usage(e) {
  return (e.assembled && e.assembled.usage) || {};
}

// Rows {label, left, right, differs} for two exchange snapshots.
export function numberRows(a, b) {
  return NUMBERS.map(([label, f]) => {
    const left = f(a || {});
    const right = f(b || {});
    return { label, left, right, differs: left !== right };
  });
}

// Everything the compare view shows for two exchange snapshots.
export function comparison(a, b) {
  return {
    title: [title(a), title(b)],
    numbers: numberRows(a, b),
    request: diffRows(prettyBody(a && a.request_body), prettyBody(b && b.request_body)),
    output: diffRows(outputText(a), outputText(b)),
  };
}

function title(e) {
  return e ? `#${e.id} ${e.method} ${e.path}` : DASH;
}

// The assembled answer: reasoning, text and tool calls, as lines.
export function outputText(e) {
  if (!e || !e.assembled) return '';
  const a = e.assembled;
  const parts = [];
  if (a.reasoning) parts.push('[reasoning]\n' + a.reasoning);
  if (a.text) parts.push(a.text);
  for (const c of Array.isArray(a.tool_calls) ? a.tool_calls : []) {
    parts.push(`[tool ${c.name || '(unnamed)'}]\n` + prettyBody(c.arguments || ''));
  }
  return parts.join('\n');
}
