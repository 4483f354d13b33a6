// Threads (conversations and agent runs) as the page shows them: the texts
// of a thread's row, the grouped list's rows, and the geometry of the thread
// view (the waterfall's bars, lanes and axis, the context breakdown's
// stacked bars and growth line, the marked change between two versions).
// Pure: no DOM, no bridge. Threads come from list_threads, a thread's calls
// from get_thread.
import { isNum } from './fold.js';
import { DASH, count, ms } from './units.js';
import { fmtCost, cacheCountedApart } from './cost.js';

export const MISSED_MARK = '\u2691'; // ⚑ on a row whose call missed the cache
export const PARTIAL_MARK = '\u2026'; // … after a total some of whose calls are gone

// The row of one thread in the grouped list: texts by column.
export function threadRowTexts(t) {
  const tt = t.totals || {};
  const mark = t.partial ? PARTIAL_MARK : '';
  return {
    title: t.title || '(untitled)',
    calls: count(tt.calls) + mark,
    tokens: count(tt.input_tokens) + ' / ' + count(tt.output_tokens) + mark,
    cache: count(tt.cache_read_tokens) + ' / ' + count(tt.cache_write_tokens),
    cost: fmtCost(t.cost) + (t.cost ? mark : ''),
    wall: ms(tt.wall_ms),
    missed: isNum(tt.missed_cache) && tt.missed_cache > 0 ? MISSED_MARK + ' ' + count(tt.missed_cache) : '',
    partial: !!t.partial,
  };
}

// The grouped list's columns, in order: header label and the member of
// threadRowTexts shown beneath it.
// `width` in CSS pixels; the title takes what the others leave.
export const THREAD_COLUMNS = [
  { label: 'Thread', key: 'title', cls: 'model' },
  { label: 'Calls', key: 'calls', cls: 'num', width: 56 },
  { label: 'In / out', key: 'tokens', cls: 'num', width: 112 },
  { label: 'Cache r / w', key: 'cache', cls: 'num', width: 120 },
  { label: 'Cost', key: 'cost', cls: 'num', width: 66 },
  { label: 'Wall', key: 'wall', cls: 'num', width: 70 },
  { label: 'Missed', key: 'missed', cls: 'num missed', width: 62 },
];

// The rows of the grouped list, newest activity first: a thread row per
// thread, followed by its calls (newest last, as they ran) when it is
// expanded, and a call row for each listed exchange that belongs to no
// thread. `ids`: the exchange ids the list shows (newest first), `threadOf`
// gives an id's thread id (or null).
//   -> [{kind: 'thread', thread}, {kind: 'call', id, thread}]
export function groupedRows(threads, ids, threadOf, expanded) {
  const byId = new Map(threads.map((t) => [t.id, t]));
  const out = [];
  const placed = new Set();
  for (const id of ids) {
    const tid = threadOf(id);
    const t = tid === null || tid === undefined ? undefined : byId.get(tid);
    if (!t) {
      out.push({ kind: 'call', id, thread: null });
      continue;
    }
    if (placed.has(t.id)) continue;
    placed.add(t.id);
    out.push({ kind: 'thread', thread: t });
    if (expanded.has(t.id)) for (const c of t.calls || []) out.push({ kind: 'call', id: c, thread: t.id });
  }
  return out;
}

// The cache-read share of a call's prompt: cache read ÷ input, with the
// input counted as the provider counts it (Anthropic's Messages API reports
// cached tokens apart from input_tokens). null when nothing was reported.
export function hitRatio(summary) {
  const u = (summary && summary.usage) || {};
  if (!isNum(u.input_tokens) && !isNum(u.cache_read_tokens)) return null;
  const n = (v) => (isNum(v) && v > 0 ? v : 0);
  const input = cacheCountedApart(summary.path)
    ? n(u.input_tokens) + n(u.cache_read_tokens) + n(u.cache_write_tokens)
    : n(u.input_tokens);
  if (input === 0) return null;
  return Math.min(1, n(u.cache_read_tokens) / input);
}

// The prompt tokens the provider reported for a call (cached ones included).
export function reportedInput(summary) {
  const u = (summary && summary.usage) || {};
  if (!isNum(u.input_tokens)) return null;
  const n = (v) => (isNum(v) && v > 0 ? v : 0);
  return cacheCountedApart(summary.path) ? u.input_tokens + n(u.cache_read_tokens) + n(u.cache_write_tokens) : u.input_tokens;
}

export function percent(r) {
  return isNum(r) ? Math.round(r * 100) + '%' : DASH;
}

// ---- The waterfall -------------------------------------------------------

// Each call's span on the time axis, in ms from the thread's first start:
// {id, start, end, ttfb, ttft} (ttfb/ttft absolute on the same axis, or
// null). A call still running ends at `now` (ms since the epoch).
export function callSpans(calls, now) {
  const spans = calls.map((c) => {
    const s = c.summary || {};
    const t = s.timing || {};
    const start = isNum(s.started_at) ? s.started_at : 0;
    const end = isNum(t.total_ms) ? start + t.total_ms : isNum(now) ? Math.max(start, now) : start;
    const at = (v) => (isNum(v) ? start + v : null);
    return { id: c.id, start, end, ttfb: at(t.ttfb_ms), ttft: at(t.ttft_ms) };
  });
  const t0 = spans.length > 0 ? Math.min(...spans.map((s) => s.start)) : 0;
  return spans.map((s) => ({
    id: s.id,
    start: s.start - t0,
    end: s.end - t0,
    ttfb: s.ttfb === null ? null : s.ttfb - t0,
    ttft: s.ttft === null ? null : s.ttft - t0,
  }));
}

// Lanes for calls that overlap in time: each span goes to the first lane
// whose last call ended by its start, so calls in sequence share lane 0 and
// parallel calls stack below it. Returns the lane of each span, in order.
export function assignLanes(spans) {
  const order = spans.map((s, i) => i).sort((a, b) => spans[a].start - spans[b].start || a - b);
  const laneEnd = [];
  const lanes = new Array(spans.length).fill(0);
  for (const i of order) {
    let lane = laneEnd.findIndex((end) => end <= spans[i].start);
    if (lane < 0) lane = laneEnd.length;
    laneEnd[lane] = spans[i].end;
    lanes[i] = lane;
  }
  return lanes;
}

// Ticks for an axis of `spanMs` drawn `widthPx` wide: a round step (1, 2 or
// 5 times a power of ten, in ms) leaving at least `minPx` between ticks.
// -> [{ms, x, label}], from 0 to the span.
export function axisTicks(spanMs, widthPx, minPx = 80) {
  if (!(spanMs > 0) || !(widthPx > 0)) return [{ ms: 0, x: 0, label: ms(0) }];
  const least = (spanMs * minPx) / widthPx;
  let step = 1;
  for (let p = 1; step < least; p *= 10) {
    step = [1, 2, 5, 10].map((m) => m * p).find((s) => s >= least) || 10 * p;
  }
  const ticks = [];
  for (let t = 0; t <= spanMs + 1e-9; t += step) ticks.push({ ms: t, x: (t / spanMs) * widthPx, label: ms(t) });
  return ticks;
}

export const MIN_BAR_PX = 3; // a call too quick to see still shows

// The waterfall's geometry: bars on one time axis `width` wide, a lane per
// `laneHeight`. Each bar {id, index, lane, x, w, y, h, ttfbX, ttftX, gap}
// (gap: the ms since the previous call in its lane ended, shown as space),
// the axis ticks, and the height of the drawing.
export function waterfall(calls, { width, laneHeight = 22, barHeight = 14, axisHeight = 18, now } = {}) {
  const spans = callSpans(calls, now);
  const lanes = assignLanes(spans);
  const span = Math.max(1, ...spans.map((s) => s.end));
  const scale = width / span;
  const lastEnd = [];
  const bars = spans.map((s, i) => {
    const lane = lanes[i];
    const gap = lastEnd[lane] === undefined ? null : Math.max(0, s.start - lastEnd[lane]);
    lastEnd[lane] = s.end;
    const x = s.start * scale;
    return {
      id: s.id,
      index: i,
      lane,
      x,
      w: Math.max(MIN_BAR_PX, (s.end - s.start) * scale),
      y: axisHeight + lane * laneHeight + (laneHeight - barHeight) / 2,
      h: barHeight,
      ttfbX: s.ttfb === null ? null : s.ttfb * scale,
      ttftX: s.ttft === null ? null : s.ttft * scale,
      gap,
    };
  });
  const laneCount = lanes.length > 0 ? Math.max(...lanes) + 1 : 0;
  return { bars, ticks: axisTicks(span, width), spanMs: span, lanes: laneCount, height: axisHeight + laneCount * laneHeight };
}

// ---- The context breakdown ----------------------------------------------

// The parts of a request, in the order they are sent.
export const BREAKDOWN_PARTS = [
  { key: 'system', label: 'System' },
  { key: 'tools', label: 'Tools' },
  { key: 'earlier_turns', label: 'Earlier turns' },
  { key: 'tool_results', label: 'Tool results' },
  { key: 'newest_input', label: 'Newest input' },
];

export function breakdownTotal(b) {
  return BREAKDOWN_PARTS.reduce((sum, p) => sum + (b && isNum(b[p.key]) ? b[p.key] : 0), 0);
}

// One call's stacked bar: a segment per part with tokens, `width` standing
// for `scaleMax` tokens (the thread's largest call, so bars compare).
// -> [{key, label, tokens, x, w}]
export function stackedSegments(breakdown, width, scaleMax) {
  const total = breakdownTotal(breakdown);
  const max = Math.max(scaleMax || 0, total, 1);
  const out = [];
  let x = 0;
  for (const p of BREAKDOWN_PARTS) {
    const tokens = breakdown && isNum(breakdown[p.key]) ? breakdown[p.key] : 0;
    if (tokens <= 0) continue;
    const w = (tokens / max) * width;
    out.push({ key: p.key, label: p.label, tokens, x, w });
    x += w;
  }
  return out;
}

// The line of the context's growth across calls: a point per call at its
// estimated prompt tokens, in a box `width` × `height` (y grows downwards).
export function growthPoints(values, width, height) {
  const max = Math.max(1, ...values.filter(isNum));
  const n = values.length;
  return values.map((v, i) => ({
    x: n === 1 ? width / 2 : (i / (n - 1)) * width,
    y: height - ((isNum(v) ? v : 0) / max) * height,
  }));
}

// ---- The change between two versions ------------------------------------

// Where two excerpts differ: the text before and after the first change,
// as lines each split into [plain, changed, plain] around the change.
// -> {before: [{text, from, to}], after: [...]}: per line, the changed span
// [from, to) in that line's characters (from === to: none on that line).
export function markedChange(before, after) {
  const a = String(before || '');
  const b = String(after || '');
  let p = 0;
  const limit = Math.min(a.length, b.length);
  while (p < limit && a[p] === b[p]) p++;
  let s = 0;
  while (s < limit - p && a[a.length - 1 - s] === b[b.length - 1 - s]) s++;
  return { before: linesWithSpan(a, p, a.length - s), after: linesWithSpan(b, p, b.length - s) };
}

function linesWithSpan(text, from, to) {
  const out = [];
  let at = 0;
  for (const line of text.split('\n')) {
    const end = at + line.length;
    const f = Math.min(Math.max(from - at, 0), line.length);
    const t = Math.min(Math.max(to - at, 0), line.length);
    out.push({ text: line, from: f, to: Math.max(f, t) });
    at = end + 1;
  }
  return out;
}

// The cache view's lines for one call of a thread.
export function cacheFacts(call) {
  const a = call.analysis || {};
  const s = call.summary || {};
  const u = s.usage || {};
  const d = a.difference;
  return {
    shared: a.previous === null || a.previous === undefined
      ? 'first call of the thread'
      : `${count(a.shared_chars)} chars (~${count(a.shared_tokens)} tokens) of ${count(a.prompt_chars)}`,
    where: d ? `${d.path} at character ${count(d.offset)}${d.exact ? '' : ' or later'}` : a.previous ? 'no difference' : DASH,
    cache: `${count(u.cache_read_tokens)} read / ${count(u.cache_write_tokens)} written`,
    hit: percent(hitRatio(s)),
    missed: !!a.missed_cache,
  };
}
