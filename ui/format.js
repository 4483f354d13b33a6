// The texts the page shows, computed from the model's state: numbers and
// times, list rows (the COLUMNS table), the detail's header and tables, the
// timeline's geometry, the status line and the setup snippets. Pure: no DOM,
// no bridge.
import { isNum, isLive, liveTokens, tokensPerSec } from './fold.js';
import { DEFAULT_PRICES, summaryCost, fmtCost } from './cost.js';
import { prettyJson } from './json-text.js';

export const DASH = '–';
export const ELLIPSIS = '…';
export const MAX_RAW_FRAMES_SHOWN = 5000; // raw-event rows the raw tab draws before the user asks for more
// Routes that the fixed snippet lines already cover.
const SNIPPET_ROUTES = new Set(['openai', 'anthropic', 'gemini', 'ollama']);

// ---------------------------------------------------------------------------
// Values

// A time in milliseconds: "850ms", "12.3s", or "–" when absent.
export function ms(v) {
  if (!isNum(v)) return DASH;
  if (v >= 10000) return (v / 1000).toFixed(1) + 's';
  return Math.round(v) + 'ms';
}

export function fmtTokens(s) {
  const tok = liveTokens(s);
  if (!tok) return DASH;
  return (tok.estimated ? '~' : '') + tok.n;
}

export function fmtTps(s) {
  const r = tokensPerSec(s);
  return r === null ? DASH : r.toFixed(1);
}

// Pretty JSON for display: the lossless re-indenter of json-text.js, which
// copies numbers, strings and duplicate keys exactly as written; text that
// is not JSON comes back unchanged.
export { prettyJson };

// ---------------------------------------------------------------------------
// List

// The filter is already trimmed and lower-cased; every word must occur in
// the haystack of the summary's searchable members.
export function matches(s, filter) {
  if (!filter) return true;
  const hay = [s.model, s.path, s.upstream_url, s.status, s.state, s.route, s.stop_reason]
    .map((v) => (v === null || v === undefined ? '' : String(v)))
    .join(' ')
    .toLowerCase();
  return filter.split(/\s+/).filter(Boolean).every((w) => hay.includes(w));
}

function badgeStatus(s) {
  if (s.status !== null && s.status !== undefined) return String(s.status);
  return s.state === 'error' ? 'ERR' : ELLIPSIS;
}

// " ×N" after the state of a record that folds N > 1 refusals, else "".
export function refusalsText(s) {
  return s && s.state === 'refused' && isNum(s.refusals) && s.refusals > 1 ? ' \u00d7' + s.refusals : '';
}

export function badgeText(s) {
  return badgeStatus(s) + ' \u00b7 ' + s.state + refusalsText(s);
}

// The list's model cell: the model, else the path; a request the proxy
// refused shows its reason instead.
function modelCell(s) {
  if (s.state === 'refused' && typeof s.error === 'string' && s.error !== '') return s.error;
  return s.model !== null && s.model !== undefined ? s.model : s.path;
}

// The list's columns, in order: the header label and the cell text of a
// summary (timeOfDay formats the start time). `cls` is the cell's class,
// `badge` draws the text as a state badge, `title` gives the cell's tooltip.
// A new column is one more entry here.
export const COLUMNS = [
  { label: '#', text: (s) => String(s.id) },
  { label: 'Time', text: (s, timeOfDay) => timeOfDay(s.started_at) },
  {
    label: 'Model',
    cls: 'model',
    text: modelCell,
    title: (s) => s.upstream_url || s.path || '',
  },
  { label: 'Status', badge: true, text: badgeText },
  { label: 'TTFT', text: (s) => ms((s.timing || {}).ttft_ms) },
  { label: 'Total', text: (s) => ms((s.timing || {}).total_ms) },
  { label: 'Tokens', text: fmtTokens },
  { label: 'tok/s', text: fmtTps },
  { label: 'Cost', text: (s, timeOfDay, prices) => fmtSummaryCost(s, prices) },
];

// The texts of a list row's cells, in column order, with costs at `prices`.
export function rowTexts(s, timeOfDay, prices = DEFAULT_PRICES) {
  return COLUMNS.map((c) => c.text(s, timeOfDay, prices));
}

// "$0.0123", "~$0.0123" for an estimate, "–" for a model without a price.
export function fmtSummaryCost(s, prices = DEFAULT_PRICES) {
  return fmtCost(summaryCost(s, prices, liveTokens(s)));
}

// ---------------------------------------------------------------------------
// Detail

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
  const u = a.usage || {};
  let tokens = fmtTokens(s);
  if (isNum(u.reasoning_tokens) && u.reasoning_tokens !== 0) {
    tokens += ' (' + u.reasoning_tokens + ' reasoning)';
  }
  const loaded = Array.isArray(detail.frames) ? detail.frames.length : 0;
  const frames = isNum(detail.frames_total) ? Math.max(detail.frames_total, loaded) : loaded;
  const dropped = isNum(detail.frames_dropped) ? detail.frames_dropped : 0;
  const orDash = (v) => (v === null || v === undefined ? DASH : String(v));
  const metrics = [
    (s.status !== null && s.status !== undefined ? s.status : ELLIPSIS) + ' ' + s.state + refusalsText(s),
    ms(t.ttfb_ms),
    ms(t.ttft_ms),
    live ? ELLIPSIS : ms(t.total_ms),
    tokens,
    fmtTps(s),
    ms(t.max_gap_ms),
    orDash(u.input_tokens),
    orDash(u.cache_read_tokens),
    String(Math.max(isNum(t.events) ? t.events : 0, frames + dropped)),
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

// The rows of the request tab's key-value table.
export function requestRows(ex) {
  return [
    ['method', ex.method],
    ['path', ex.path],
    ['route', ex.route !== null && ex.route !== undefined ? ex.route : '(x-upstream-base)'],
    ['upstream', ex.upstream_url],
    ['model', ex.request_model !== null && ex.request_model !== undefined ? ex.request_model : DASH],
    ['stream', typeof ex.request_stream === 'boolean' ? String(ex.request_stream) : DASH],
    ['tools', isNum(ex.request_tools) ? String(ex.request_tools) : '0'],
  ];
}

// s is the list's summary of the exchange when it has one: its status and
// byte count follow the stream, while the snapshot's stay as fetched. Bytes
// only grow, so the larger count is the newer one.
export function responseRows(ex, s = ex) {
  const count = (x) => (x && isNum(x.bytes) ? x.bytes : 0);
  const bytes = Math.max(count(s.timing), count(ex.timing));
  const status = s.status !== null && s.status !== undefined ? s.status : ex.status;
  return [
    ['status', status !== null && status !== undefined ? String(status) : DASH],
    ['content-type', ex.content_type !== null && ex.content_type !== undefined ? ex.content_type : DASH],
    ['bytes', String(bytes)],
  ];
}

// ---------------------------------------------------------------------------
// Timeline

// Geometry of the timeline on a canvas of w by h CSS pixels.
const TL_PAD = { left: 8, right: 8, top: 10, bottom: 22 };

export function timelineGeometry(w, h, timing, marks) {
  const t = timing || {};
  const num = (v) => (isNum(v) ? v : 0);
  const end = Math.max(num(t.total_ms), num(t.last_token_ms), num(t.ttfb_ms), 1);
  const pw = w - TL_PAD.left - TL_PAD.right;
  const ph = h - TL_PAD.top - TL_PAD.bottom;
  const x = (v) => TL_PAD.left + (v / end) * pw;
  const bottom = TL_PAD.top + ph;

  const labels = [0, 0.25, 0.5, 0.75, 1].map((f) => ({ x: x(f * end), text: ms(f * end) }));

  const list = Array.isArray(marks) ? marks : [];
  const most = Math.max(1, ...list.map((m) => m.chars));
  const bars = list.map((m) => {
    const bh = Math.max(2, (m.chars / most) * ph);
    return { x: x(m.t_ms) - 1, y: bottom - bh, w: 2, h: bh };
  });

  const lines = [];
  if (isNum(t.ttfb_ms)) lines.push({ x: x(t.ttfb_ms), color: 'accent' });
  if (isNum(t.ttft_ms)) lines.push({ x: x(t.ttft_ms), color: 'ok' });

  let gap = null;
  let widest = 0;
  for (let i = 1; i < list.length; i++) {
    const d = list[i].t_ms - list[i - 1].t_ms;
    if (d > widest) {
      widest = d;
      const x0 = x(list[i - 1].t_ms);
      gap = { x: x0, w: Math.max(2, x(list[i].t_ms) - x0) };
    }
  }
  return { end, top: TL_PAD.top, plotHeight: ph, labelY: h - 6, labels, bars, lines, gap };
}

// ---------------------------------------------------------------------------
// Status and setup

// The status line: { cls, text }, or null before the first status arrives.
export function statusView(status) {
  if (!status) return null;
  if (status.running) return { cls: 'status ok', text: 'Proxy listening on http://' + status.address };
  return { cls: 'status err', text: status.error ? status.error : 'Proxy stopped' };
}

// The notice about a configuration file start-up could not use, or null
// when there is none (or it was dismissed).
export function configNoticeText(status) {
  const notice = status && status.config_notice;
  if (!notice || typeof notice.message !== 'string') return null;
  return notice.message;
}

export function stripSlashes(text) {
  return text.replace(/^\/+|\/+$/g, '');
}

function snippetBase(status) {
  if (status.address) return 'http://' + status.address;
  const cfg = status.config || {};
  let host = String(cfg.bind);
  if (host.includes(':') && !host.startsWith('[')) host = '[' + host + ']'; // IPv6 literal
  return 'http://' + host + ':' + cfg.port;
}

// The lines of the setup panel's snippet block.
export function snippetLines(status) {
  const base = snippetBase(status);
  const lines = [
    '# OpenAI SDKs, and any OpenAI-compatible client',
    'export OPENAI_BASE_URL=' + base + '/openai/v1',
    '',
    '# Anthropic SDKs (also works for Claude Code)',
    'export ANTHROPIC_BASE_URL=' + base + '/anthropic',
    '',
    '# Google Gen AI SDK (Python)',
    'client = genai.Client(http_options={"base_url": "' + base + '/gemini"})',
    '',
    '# Ollama (native API)',
    'client = ollama.Client(host="' + base + '/ollama")',
    '',
    '# Other routes: keep the provider path after the prefix',
  ];
  const routes = (status.config && status.config.routes) || [];
  for (const r of routes) {
    // Prefixes may be stored with slashes; the proxy matches them without.
    const prefix = stripSlashes(String(r.prefix));
    if (SNIPPET_ROUTES.has(prefix)) continue;
    const upstream = String(r.upstream).replace(/\/+$/, '');
    lines.push('#   ' + base + '/' + prefix + '/…  →  ' + upstream + '/…');
  }
  return lines;
}

// Routes from the editor's rows ({ prefix, upstream } field texts, in order).
// Fully empty rows are left out; half-filled ones go to the program, which
// rejects them with its own message.
export function collectRoutes(rows) {
  const routes = [];
  for (const row of rows) {
    const prefix = stripSlashes(String(row.prefix).trim());
    const upstream = String(row.upstream).trim();
    if (prefix === '' && upstream === '') continue;
    routes.push({ prefix, upstream });
  }
  return routes;
}

// The port field's text as a port, or null when it is not a whole number
// from 1 to 65535.
export function parsePort(text) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}
