// Two exchanges side by side: the numbers of each with the differing ones
// marked, and the line diffs of their request bodies and output texts. Pure:
// no DOM, no bridge.
import { DASH, ms, msDelta, count, countDelta } from './units.js';
import { diffRows, prettyBody } from './diff.js';

const num = (v) => count(v);
const text = (v) => (typeof v === 'string' && v !== '' ? v : DASH);

const timing = (e, k) => (e.timing ? e.timing[k] : undefined);
const msText = (v) => ms(v);
const countText = (v) => num(v);

// [label, value of an exchange as text] for the rows that are not numbers,
// and [label, number of an exchange, its text, its difference as text] for
// those that are.
const NUMBERS = [
  ['Model', (e) => text((e.assembled && e.assembled.model) || e.request_model)],
  ['Status', (e) => num(e.status) + ' ' + text(e.state)],
  ['TTFB', (e) => timing(e, 'ttfb_ms'), msText, msDelta],
  ['TTFT', (e) => timing(e, 'ttft_ms'), msText, msDelta],
  ['Total', (e) => timing(e, 'total_ms'), msText, msDelta],
  ['Max gap', (e) => timing(e, 'max_gap_ms'), msText, msDelta],
  ['Input tokens', (e) => usage(e).input_tokens, countText, tokensDelta],
  ['Output tokens', (e) => usage(e).output_tokens, countText, tokensDelta],
  ['Reasoning tokens', (e) => usage(e).reasoning_tokens, countText, tokensDelta],
  ['Cache read', (e) => usage(e).cache_read_tokens, countText, tokensDelta],
  ['Cache write', (e) => usage(e).cache_write_tokens, countText, tokensDelta],
  ['Output chars', (e) => timing(e, 'output_chars'), countText, countDelta],
  ['Events', (e) => timing(e, 'events'), countText, countDelta],
  ['Bytes', (e) => timing(e, 'bytes'), countText, countDelta],
  ['Stop reason', (e) => text(e.assembled && e.assembled.stop_reason)],
  ['Tool calls', (e) => (e.assembled && Array.isArray(e.assembled.tool_calls) ? e.assembled.tool_calls.length : null), countText, countDelta],
];

// "+12 tokens", "−14 tokens".
function tokensDelta(v) {
  return countDelta(v) + (Math.abs(Math.round(v)) === 1 ? ' token' : ' tokens');
}

function usage(e) {
  return (e.assembled && e.assembled.usage) || {};
}

// Rows {label, left, right, differs, delta} for two exchange snapshots;
// `delta` is the right one's difference to the left ("+120ms", "−14
// tokens"), or null where they are equal or not both numbers.
export function numberRows(a, b) {
  return NUMBERS.map(([label, f, format, deltaText]) => {
    const va = f(a || {});
    const vb = f(b || {});
    const left = format ? format(va) : va;
    const right = format ? format(vb) : vb;
    const both = typeof va === 'number' && typeof vb === 'number' && Number.isFinite(va) && Number.isFinite(vb);
    const delta = deltaText && both && left !== right ? deltaText(vb - va) : null;
    return { label, left, right, differs: left !== right, delta };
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
