// The timeline: what each recorded event of an answer carried and when
// (read from the raw frames), and the picture of it the Timeline tab draws
// on a canvas: one time axis with round ticks, a lane per band (waiting for
// the response, reasoning, text, each tool call's arguments, or the one
// body of an answer that did not stream), the gaps between output over a
// threshold with the longest one marked, hit testing for the hover readout,
// and the zoom range. Pure: no DOM, no bridge.
import { isNum } from './fold.js';
import { count, ms } from './units.js';

// --- what the frames carried -------------------------------------------------

// The JSON payloads of one raw frame: each SSE "data:" line's JSON, or the
// frame itself as one NDJSON line or whole body.
function payloads(raw) {
  const text = String(raw ?? '');
  const lines = text.split('\n').filter((l) => l.startsWith('data:'));
  const sources = lines.length > 0 ? lines.map((l) => l.slice(5).trim()) : [text.trim()];
  const out = [];
  for (const src of sources) {
    if (!src.startsWith('{')) continue;
    try {
      out.push(JSON.parse(src));
    } catch (_) {
      // not JSON: carries no output we can place
    }
  }
  return out;
}

const str = (v) => (typeof v === 'string' ? v : '');

// Characters of a text as code points: its UTF-16 units less one per
// surrogate pair, without spreading a long text into an array.
const PAIR = /[\uD800-\uDBFF][\uDC00-\uDFFF]/g;
function codePoints(text) {
  const pairs = text.match(PAIR);
  return text.length - (pairs ? pairs.length : 0);
}

// The output pieces of one payload: [{kind: 'reasoning'|'text'|'tool', text,
// tool: index, name}], in the dialects the proxy decodes.
export function payloadPieces(p) {
  const out = [];
  const put = (kind, text, tool, name) => {
    if (text !== '' || name) out.push({ kind, text, tool: tool ?? null, name: name ?? null });
  };
  if (!p || typeof p !== 'object') return out;
  // Anthropic messages
  if (p.type === 'content_block_delta' && p.delta) {
    const d = p.delta;
    if (d.type === 'text_delta') put('text', str(d.text));
    else if (d.type === 'thinking_delta') put('reasoning', str(d.thinking));
    else if (d.type === 'input_json_delta') put('tool', str(d.partial_json), p.index);
    return out;
  }
  if (p.type === 'content_block_start' && p.content_block && /tool_use$/.test(str(p.content_block.type))) {
    put('tool', '', p.index, str(p.content_block.name) || '(unnamed)');
    return out;
  }
  // OpenAI responses
  if (typeof p.type === 'string' && p.type.startsWith('response.')) {
    if (p.type === 'response.output_text.delta' || p.type === 'response.refusal.delta') put('text', str(p.delta));
    else if (/^response\.reasoning(_summary)?_text\.delta$/.test(p.type)) put('reasoning', str(p.delta));
    else if (/_arguments\.delta$/.test(p.type)) put('tool', str(p.delta), p.output_index);
    else if (p.type === 'response.output_item.added' && p.item && /_call$/.test(str(p.item.type))) {
      put('tool', '', p.output_index, str(p.item.name) || str(p.item.type));
    }
    return out;
  }
  // OpenAI chat completions
  if (Array.isArray(p.choices)) {
    for (const c of p.choices) {
      const d = c && c.delta;
      if (!d) continue;
      put('reasoning', str(d.reasoning_content) || str(d.reasoning));
      put('text', str(d.content));
      for (const t of Array.isArray(d.tool_calls) ? d.tool_calls : []) {
        const f = t.function || {};
        put('tool', str(f.arguments), t.index, str(f.name) || null);
      }
    }
    return out;
  }
  // Gemini
  if (Array.isArray(p.candidates)) {
    let tool = 0;
    for (const c of p.candidates) {
      for (const part of (c && c.content && Array.isArray(c.content.parts)) ? c.content.parts : []) {
        if (part.functionCall) {
          put('tool', JSON.stringify(part.functionCall.args ?? {}), tool++, str(part.functionCall.name) || '(unnamed)');
        } else if (typeof part.text === 'string') {
          put(part.thought ? 'reasoning' : 'text', part.text);
        }
      }
    }
    return out;
  }
  // Ollama
  const m = p.message;
  if (m && typeof m === 'object') {
    put('reasoning', str(m.thinking));
    put('text', str(m.content));
    (Array.isArray(m.tool_calls) ? m.tool_calls : []).forEach((t, i) => {
      const f = t.function || {};
      put('tool', JSON.stringify(f.arguments ?? {}), i, str(f.name) || '(unnamed)');
    });
    return out;
  }
  if (typeof p.response === 'string') put('text', p.response);
  if (typeof p.thinking === 'string') put('reasoning', p.thinking);
  return out;
}

// The output events of an exchange, from its frames: [{t_ms, kind, chars,
// text, tool}] with `tool` the tool call's lane number (0, 1, …) and the
// names of the tool calls by lane. Frames without output are left out.
export function timelineEvents(frames) {
  const events = [];
  const toolLane = new Map(); // a dialect's tool index -> lane
  const toolNames = [];
  const laneOf = (index) => {
    const key = index === null || index === undefined ? 'only' : String(index);
    if (!toolLane.has(key)) {
      toolLane.set(key, toolNames.length);
      toolNames.push(null);
    }
    return toolLane.get(key);
  };
  for (const f of Array.isArray(frames) ? frames : []) {
    if (!f || !isNum(f.t_ms)) continue;
    for (const p of payloads(f.raw)) {
      for (const piece of payloadPieces(p)) {
        const e = { t_ms: f.t_ms, kind: piece.kind, chars: codePoints(piece.text), text: piece.text, tool: null };
        if (piece.kind === 'tool') {
          e.tool = laneOf(piece.tool);
          if (piece.name && !toolNames[e.tool]) toolNames[e.tool] = piece.name;
          if (piece.text === '') continue; // only named the call
        }
        events.push(e);
      }
    }
  }
  return { events, toolNames };
}

// --- the picture -------------------------------------------------------------

export const TL_PAD = { left: 92, right: 12, top: 8, bottom: 24 }; // lane names on the left, ticks below
export const LANE_PX = 26; // height of one lane
export const GAP_MIN_MS = 250; // a pause shorter than this is never marked
export const GAP_FACTOR = 4; // a pause this many times the median one is marked

// Round tick steps: 1, 2 and 5 times a power of ten, in milliseconds.
export function tickStep(span, maxTicks) {
  const raw = span / Math.max(1, maxTicks);
  const p = 10 ** Math.floor(Math.log10(Math.max(raw, 1e-9)));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return Math.max(1, m * p);
  return Math.max(1, 10 * p);
}

// The ticks of [from, to]: [{t, text}], every label different.
export function axisTicks(from, to, width) {
  const step = tickStep(to - from, Math.max(2, Math.floor(width / 80)));
  const ticks = [];
  for (let t = Math.ceil(from / step) * step; t <= to + 1e-9; t += step) {
    const text = step < 1000 || t < 10000 ? count(Math.round(t)) + 'ms' : ms(t);
    if (ticks.length === 0 || ticks[ticks.length - 1].text !== text) ticks.push({ t, text });
  }
  return ticks;
}

// The gaps between consecutive output events over the threshold (GAP_FACTOR
// times the median pause, at least GAP_MIN_MS): [{from, to, ms, longest}].
export function findGaps(times) {
  const t = [...times].sort((a, b) => a - b);
  const pauses = [];
  for (let i = 1; i < t.length; i++) pauses.push({ from: t[i - 1], to: t[i], ms: t[i] - t[i - 1] });
  if (pauses.length === 0) return [];
  const sorted = pauses.map((p) => p.ms).sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  const threshold = Math.max(GAP_MIN_MS, GAP_FACTOR * median);
  const gaps = pauses.filter((p) => p.ms >= threshold);
  let longest = null;
  for (const g of gaps) if (!longest || g.ms > longest.ms) longest = g;
  return gaps.map((g) => ({ ...g, longest: g === longest }));
}

// The canvas drawing of an exchange on w by h CSS pixels. `timing`: the
// exchange's timing; `tl`: timelineEvents of its frames; `streamed`: whether
// the answer streamed; `view`: {from, to} in ms, the zoomed range (the
// whole exchange when absent).
// Answers {end, view, lanes: [{name, y, band, color}], bars: [{x, y, w, h,
// color, event}], bands: [{x, w, y, h, color, label}], ticks: [{x, text}],
// lines: [{x, color, label}], gaps: [{x, w, longest, ms}], plot: {x, y, w, h},
// height}: `height` is what the lanes need.
export function timelineGeometry(w, timing, tl, streamed = true, view = null) {
  const t = timing || {};
  const num = (v) => (isNum(v) ? v : null);
  const events = (tl && tl.events) || [];
  const toolNames = (tl && tl.toolNames) || [];
  const last = events.length > 0 ? events[events.length - 1].t_ms : 0;
  const end = Math.max(num(t.total_ms) || 0, num(t.last_token_ms) || 0, num(t.ttfb_ms) || 0, last, 1);
  const from = view && isNum(view.from) ? Math.max(0, view.from) : 0;
  const to = view && isNum(view.to) && view.to > from ? Math.min(end, view.to) : end;
  const plot = { x: TL_PAD.left, y: TL_PAD.top, w: Math.max(10, w - TL_PAD.left - TL_PAD.right) };
  const x = (v) => plot.x + ((v - from) / (to - from)) * plot.w;
  const clipX = (v) => Math.min(plot.x + plot.w, Math.max(plot.x, x(v)));

  // The lanes, top to bottom: waiting, then reasoning, text and each tool
  // call when the answer has them; an answer that did not stream has one
  // body lane.
  const lanes = [{ name: 'waiting', color: 'wait' }];
  const kinds = new Set(events.map((e) => e.kind));
  if (!streamed || events.length === 0) lanes.push({ name: 'response', color: 'text' });
  if (kinds.has('reasoning')) lanes.push({ name: 'reasoning', color: 'reason' });
  if (kinds.has('text')) lanes.push({ name: 'text', color: 'text' });
  const toolLanes = new Map();
  for (const e of events) {
    if (e.kind === 'tool' && !toolLanes.has(e.tool)) {
      toolLanes.set(e.tool, lanes.length);
      lanes.push({ name: 'tool ' + (toolNames[e.tool] || '#' + (e.tool + 1)), color: 'tool' });
    }
  }
  lanes.forEach((l, i) => {
    l.y = plot.y + i * LANE_PX;
  });
  plot.h = lanes.length * LANE_PX;
  const laneFor = (e) => (e.kind === 'tool' ? toolLanes.get(e.tool) : lanes.findIndex((l) => l.name === e.kind));

  // Bands: the wait for the response head, the first token, and each
  // lane's span from its first to its last event.
  const bands = [];
  const band = (lane, a, b, color, label) => {
    if (!isNum(a) || !isNum(b) || b < from || a > to) return;
    const x0 = clipX(a);
    bands.push({ x: x0, w: Math.max(2, clipX(b) - x0), y: lanes[lane].y + 4, h: LANE_PX - 8, color, label });
  };
  const ttfb = num(t.ttfb_ms);
  const ttft = num(t.ttft_ms);
  if (ttfb !== null) band(0, 0, ttfb, 'wait', 'waiting for the response: ' + ms(ttfb));
  if (ttfb !== null && ttft !== null && ttft > ttfb) band(0, ttfb, ttft, 'first', 'to the first token: ' + ms(ttft - ttfb));
  if (!streamed || events.length === 0) {
    const bodyEnd = num(t.total_ms) ?? num(t.last_token_ms);
    if (ttfb !== null && bodyEnd !== null) band(1, ttfb, Math.max(bodyEnd, ttfb), 'text', 'the response body: ' + ms(bodyEnd - ttfb));
  }
  const spans = new Map();
  for (const e of events) {
    const lane = laneFor(e);
    const s = spans.get(lane) || { a: e.t_ms, b: e.t_ms };
    s.b = e.t_ms;
    spans.set(lane, s);
  }
  for (const [lane, s] of spans) band(lane, s.a, s.b, lanes[lane].color + '-soft', lanes[lane].name);

  // One bar per event, its height by its characters within the lane.
  const most = Math.max(1, ...events.map((e) => e.chars));
  const bars = [];
  for (const e of events) {
    if (e.t_ms < from || e.t_ms > to) continue;
    const lane = laneFor(e);
    const bh = Math.max(3, Math.round((e.chars / most) * (LANE_PX - 6)));
    bars.push({ x: x(e.t_ms) - 1, y: lanes[lane].y + LANE_PX - 3 - bh, w: 2, h: bh, color: lanes[lane].color, event: e });
  }

  const lines = [];
  if (ttfb !== null && ttfb >= from && ttfb <= to) lines.push({ x: x(ttfb), color: 'wait', label: 'TTFB ' + ms(ttfb) });
  if (ttft !== null && ttft >= from && ttft <= to) lines.push({ x: x(ttft), color: 'first', label: 'TTFT ' + ms(ttft) });

  const gaps = findGaps(events.map((e) => e.t_ms))
    .filter((g) => g.to >= from && g.from <= to)
    .map((g) => ({ x: clipX(g.from), w: Math.max(2, clipX(g.to) - clipX(g.from)), longest: g.longest, ms: g.ms }));

  const ticks = axisTicks(from, to, plot.w).map((k) => ({ x: x(k.t), text: k.text }));
  return { end, view: { from, to }, lanes, bands, bars, lines, gaps, ticks, plot, height: plot.y + plot.h + TL_PAD.bottom };
}

// The time at canvas x in a geometry, clamped to its view.
export function timeAt(g, px) {
  const f = (px - g.plot.x) / g.plot.w;
  return g.view.from + Math.min(1, Math.max(0, f)) * (g.view.to - g.view.from);
}

// What the pointer at (px, py) is over: the nearest event of the lane under
// it within 6 pixels, as the hover readout's lines; else the band under it;
// else null.
export function hoverAt(g, px, py) {
  const lane = g.lanes.findIndex((l) => py >= l.y && py < l.y + LANE_PX);
  if (lane < 0 || px < g.plot.x || px > g.plot.x + g.plot.w) return null;
  let best = null;
  for (const b of g.bars) {
    if (b.y < g.lanes[lane].y || b.y >= g.lanes[lane].y + LANE_PX) continue;
    const d = Math.abs(b.x + 1 - px);
    if (d <= 6 && (!best || d < best.d)) best = { d, e: b.event };
  }
  if (best) {
    const e = best.e;
    const text = e.text.length > 200 ? e.text.slice(0, 200) + '…' : e.text;
    return {
      x: px,
      lines: [`${ms(e.t_ms)} · ${g.lanes[lane].name} · ${count(e.chars)} ${e.chars === 1 ? 'character' : 'characters'}`, text],
    };
  }
  const band = g.bands.find((b) => px >= b.x && px <= b.x + b.w && py >= b.y && py <= b.y + b.h);
  if (band) return { x: px, lines: [`${ms(timeAt(g, px))} · ${band.label}`] };
  return null;
}

// The view after zooming by `factor` (below 1 zooms in) around time `at`,
// within [0, end]; a view as wide as the whole is null.
export function zoomView(view, end, at, factor) {
  const from = view ? view.from : 0;
  const to = view ? view.to : end;
  const span = Math.min(end, Math.max(1, (to - from) * factor));
  if (span >= end) return null;
  let a = at - ((at - from) / (to - from)) * span;
  a = Math.min(end - span, Math.max(0, a));
  return { from: a, to: a + span };
}

// The view a drag across [x0, x1] selects; null for a drag too short to mean one.
export function dragView(g, x0, x1) {
  if (Math.abs(x1 - x0) < 4) return null;
  const a = timeAt(g, Math.min(x0, x1));
  const b = timeAt(g, Math.max(x0, x1));
  return b - a >= 1 ? { from: a, to: b } : null;
}
