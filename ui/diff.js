// Line diffs for comparing two exchanges: Myers' O(ND) shortest edit script
// over lines, and the pairing of its result into side-by-side rows. Pure: no
// DOM, no bridge.
import { reindent } from './json-text.js';

// Past this many differing lines the edit script is not searched for (its
// cost grows with the square of the count): the two sides are shown as
// wholly removed and wholly added instead.
export const MAX_DIFF_EDITS = 2000;

// Text split into lines; a final line break does not make an empty line.
export function lines(text) {
  if (typeof text !== 'string' || text === '') return [];
  const out = text.split(/\r?\n/);
  if (out.length > 1 && out[out.length - 1] === '') out.pop();
  return out;
}

// A request body as it is best compared: JSON re-indented with two spaces,
// every number, string and key kept as written (two seeds that differ only
// past 2^53 must still differ); anything else as it is.
export function prettyBody(text) {
  if (typeof text !== 'string') return '';
  return reindent(text).text;
}

// The shortest edit script from a to b (arrays of strings): a list of
// {op: 'same' | 'del' | 'add', text}, in order. Common leading and trailing
// lines are taken off first, so the search covers only the changed middle.
export function diff(a, b) {
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const out = [];
  for (let i = 0; i < start; i++) out.push({ op: 'same', text: a[i] });
  const middle = myers(a.slice(start, endA), b.slice(start, endB));
  for (const e of middle) out.push(e);
  for (let i = endA; i < a.length; i++) out.push({ op: 'same', text: a[i] });
  return out;
}

function myers(a, b) {
  const n = a.length;
  const m = b.length;
  if (n === 0) return b.map((text) => ({ op: 'add', text }));
  if (m === 0) return a.map((text) => ({ op: 'del', text }));
  const max = n + m;
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  // trace[d]: v as it stood before step d, for k in [-d-1, d+1].
  const trace = [];
  let found = -1;
  for (let d = 0; d <= max && found < 0; d++) {
    if (d > MAX_DIFF_EDITS) return replaceAll(a, b);
    trace.push(v.slice(off - d - 1, off + d + 2));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  // Walk back from the end through the recorded steps.
  const rev = [];
  let x = n;
  let y = m;
  for (let d = found; d >= 0; d--) {
    const vd = trace[d];
    const at = (k) => vd[k + d + 1];
    const k = x - y;
    const prevK = k === -d || (k !== d && at(k - 1) < at(k + 1)) ? k + 1 : k - 1;
    const prevX = d === 0 ? 0 : at(prevK);
    const prevY = d === 0 ? 0 : prevX - prevK;
    while (x > prevX && y > prevY) {
      rev.push({ op: 'same', text: a[x - 1] });
      x--;
      y--;
    }
    if (d > 0) {
      if (x === prevX) rev.push({ op: 'add', text: b[prevY] });
      else rev.push({ op: 'del', text: a[prevX] });
    }
    x = prevX;
    y = prevY;
  }
  return rev.reverse();
}

function replaceAll(a, b) {
  return [...a.map((text) => ({ op: 'del', text })), ...b.map((text) => ({ op: 'add', text }))];
}

// Side-by-side rows of an edit script: {left, right, kind} where kind is
// 'same', 'change' (a removed line beside an added one), 'del' (right is
// null) or 'add' (left is null). Removed and added runs that meet are paired
// line by line.
export function sideBySide(script) {
  const rows = [];
  let i = 0;
  while (i < script.length) {
    if (script[i].op === 'same') {
      rows.push({ left: script[i].text, right: script[i].text, kind: 'same' });
      i++;
      continue;
    }
    const dels = [];
    const adds = [];
    while (i < script.length && script[i].op !== 'same') {
      (script[i].op === 'del' ? dels : adds).push(script[i].text);
      i++;
    }
    const n = Math.max(dels.length, adds.length);
    for (let j = 0; j < n; j++) {
      const left = j < dels.length ? dels[j] : null;
      const right = j < adds.length ? adds[j] : null;
      rows.push({ left, right, kind: left !== null && right !== null ? 'change' : left !== null ? 'del' : 'add' });
    }
  }
  return rows;
}

// Both texts as side-by-side rows of their line diff.
export function diffRows(left, right) {
  return sideBySide(diff(lines(left), lines(right)));
}

// Lines longer than this are marked by their common start and end only
// (a word diff of them would cost too much).
export const MAX_WORD_DIFF_CHARS = 10000;

const WORDS = /[\p{L}\p{N}_]+|\s+|[^\p{L}\p{N}_\s]/gu;

// Merges neighbouring pieces of the same mark.
function joined(pieces) {
  const out = [];
  for (const p of pieces) {
    if (p.text === '') continue;
    const last = out[out.length - 1];
    if (last && last.mark === p.mark) last.text += p.text;
    else out.push({ ...p });
  }
  return out;
}

// What changed within a line: both sides as pieces [{text, mark}], `mark`
// on the words (runs of letters and digits, blanks, single signs) that the
// other side does not have.
export function inlineMarks(left, right) {
  const a = String(left ?? '');
  const b = String(right ?? '');
  if (a.length > MAX_WORD_DIFF_CHARS || b.length > MAX_WORD_DIFF_CHARS) {
    let start = 0;
    while (start < a.length && start < b.length && a[start] === b[start]) start++;
    let end = 0;
    while (end < a.length - start && end < b.length - start && a[a.length - 1 - end] === b[b.length - 1 - end]) end++;
    const piece = (s) => joined([{ text: s.slice(0, start), mark: false }, { text: s.slice(start, s.length - end), mark: true },
      { text: s.slice(s.length - end), mark: false }]);
    return { left: piece(a), right: piece(b) };
  }
  const script = diff(a.match(WORDS) || [], b.match(WORDS) || []);
  const l = [];
  const r = [];
  for (const e of script) {
    if (e.op !== 'add') l.push({ text: e.text, mark: e.op === 'del' });
    if (e.op !== 'del') r.push({ text: e.text, mark: e.op === 'add' });
  }
  return { left: joined(l), right: joined(r) };
}
