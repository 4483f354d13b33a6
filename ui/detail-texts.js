// The detail's texts: the header's title and metrics, the stream tab's
// notes and the raw events tab's paging. Pure: no DOM, no bridge.
import { isNum, isLive, liveTokens } from './fold.js';
import { DEFAULT_PRICES, summaryCost, fmtCost } from './cost.js';
import { DASH, ELLIPSIS, bytes, count, ms, fmtTokens, fmtTps, value } from './units.js';
import { refusalsText } from './http-texts.js';

export const MAX_RAW_FRAMES_SHOWN = 5000; // raw-event rows the raw tab draws before the user asks for more

export const METRIC_LABELS = [
  'status', 'TTFB', 'TTFT', 'total', 'output tokens', 'tok/s',
  'max gap', 'input tokens', 'cache read', 'events', 'stop reason', 'cost',
];

// The header texts of the detail: title, upstream line, the twelve metric
// values in METRIC_LABELS order, and the error line. s is the list's summary
// of the detail (live timing) or the detail itself.
export function detailTexts(detail, s, prices = DEFAULT_PRICES) {
  const live = isLive(s);
  const a = detail.assembled;
  const t = s.timing || {};
  // A WebSocket connection's summary sums the usage of its responses.
  const u = (isNum(s.turns) && s.turns > 0 && s.usage ? s.usage : a.usage) || {};
  let tokens = fmtTokens(s);
  if (isNum(u.reasoning_tokens) && u.reasoning_tokens !== 0) {
    tokens += ' (' + count(u.reasoning_tokens) + ' reasoning)';
  }
  const loaded = Array.isArray(detail.frames) ? detail.frames.length : 0;
  const frames = isNum(detail.frames_total) ? Math.max(detail.frames_total, loaded) : loaded;
  const dropped = isNum(detail.frames_dropped) ? detail.frames_dropped : 0;
  const messages = (Array.isArray(detail.messages) ? detail.messages.length : 0) +
    (isNum(detail.messages_dropped) ? detail.messages_dropped : 0);
  const metrics = [
    (s.status !== null && s.status !== undefined ? s.status : ELLIPSIS) + ' ' + s.state + refusalsText(s),
    ms(t.ttfb_ms),
    ms(t.ttft_ms),
    live ? ELLIPSIS : ms(t.total_ms),
    tokens,
    fmtTps(s),
    ms(t.max_gap_ms),
    value(u.input_tokens),
    value(u.cache_read_tokens),
    count(Math.max(isNum(t.events) ? t.events : 0, frames + dropped, messages)),
    a.stop_reason !== null && a.stop_reason !== undefined ? a.stop_reason : live ? ELLIPSIS : DASH,
    // The list's summary carries the live usage; the detail's own record
    // is used when the list no longer has it.
    fmtCost(summaryCost(s === detail ? { ...detail, usage: u } : s, prices, liveTokens(s))),
  ];
  let error = '';
  if (s.error) error = s.error;
  else if (a.errors.length > 0) error = String(a.errors[0]);
  return {
    title: detail.method + ' ' + detail.path,
    upstream: '→ ' + detail.upstream_url,
    metrics,
    error,
  };
}

// The stream tab's line for the case without any decoded output (state is
// the exchange's).
export function streamEmptyText(a, live, state) {
  if (a.reasoning || a.text || a.tool_calls.length > 0) return '';
  if (state === 'refused') return 'The proxy answered this request itself; nothing went upstream.';
  return live ? 'Waiting for the first token…' : 'No decoded output. Check the Raw events and Response tabs.';
}

// The stream tab's line for an answer past the kept limit, or ''.
export function cutText(a) {
  const n = a && isNum(a.cut_chars) ? a.cut_chars : 0;
  if (n <= 0) return '';
  return `The answer passed the kept limit: ${n.toLocaleString('en-US')} ${n === 1 ? 'character' : 'characters'} `
    + 'of text, reasoning and tool arguments were not kept.';
}

// Which raw-event rows to append and what the tab says about them: rows
// [shown, upto) of the `loaded` frames at hand, at most `cap` rows in all;
// `total` frames held by the record (loaded or not), `dropped` not kept at
// all. `more` is whether a "Load more" has anything left to show.
export function rawPlan({ loaded, total, shown, cap = MAX_RAW_FRAMES_SHOWN, dropped = 0 }) {
  const all = Math.max(isNum(total) ? total : 0, loaded);
  const upto = Math.max(shown, Math.min(loaded, cap));
  let count = '';
  if (all > 0 || dropped > 0) {
    count = upto >= all ? `${all} ${all === 1 ? 'event' : 'events'}.` : `Showing ${upto} of ${all} events.`;
    if (dropped > 0) count += ` ${dropped} later events were not kept.`;
  }
  return { from: shown, upto, more: upto < all, count };
}

const rate = new Intl.NumberFormat('en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// The server's own timings (llama.cpp), in the order they are shown.
const SERVER_TIMINGS = [
  ['latency_ms', 'server latency'], ['first_byte_ms', 'server first byte'],
  ['prompt_tokens', 'prompt tokens'], ['prompt_ms', 'prompt time'], ['prompt_per_sec', 'prompt speed'],
  ['predicted_tokens', 'predicted tokens'], ['predicted_ms', 'predicted time'],
  ['predicted_per_sec', 'predicted speed'],
];

// What the answer says about itself beside its text, as [label, value]
// rows for the Response tab: the provider's response id, its notes, the
// server's own timings and the audio it carried. Only what is present.
export function messageRows(a) {
  if (!a || typeof a !== 'object') return [];
  const rows = [];
  if (typeof a.response_id === 'string' && a.response_id !== '') rows.push(['response id', a.response_id]);
  for (const n of Array.isArray(a.notes) ? a.notes : []) if (typeof n === 'string') rows.push(['note', n]);
  const t = a.timings && typeof a.timings === 'object' ? a.timings : {};
  for (const [key, label] of SERVER_TIMINGS) {
    const v = t[key];
    if (!isNum(v)) continue;
    if (key.endsWith('_ms')) rows.push([label, ms(v)]);
    else if (key.endsWith('_per_sec')) rows.push([label, rate.format(v) + ' tok/s']);
    else rows.push([label, count(v)]);
  }
  const audio = a.audio && typeof a.audio === 'object' ? a.audio : {};
  if (isNum(audio.bytes) && audio.bytes > 0) {
    rows.push(['audio', bytes(audio.bytes) + (isNum(audio.seconds) && audio.seconds > 0 ? ', ' + audio.seconds.toFixed(2) + ' s' : '')]);
  }
  return rows;
}
