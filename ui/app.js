// Vantora page script.
//
// The first half holds plain functions that compute (formats, filter, token
// figures, folding of live events, the page model with its seq rules, route
// collection, snippet lines, timeline geometry). They touch no DOM, so Node
// loads this file and tests them directly. The second half draws the page and
// wires it to the shell's bridge; it only runs inside the web view.
//
// Recorded text (paths, models, bodies, headers, stream output) always reaches
// the DOM through textContent or canvas text, never as markup.
'use strict';

// ---------------------------------------------------------------------------
// Constants

const MAX_ROWS = 500; // most summaries the page keeps from live events
const MAX_RAW_FRAMES_SHOWN = 5000; // most raw-event rows the raw tab draws
const OUTPUT_KINDS = new Set(['text', 'reasoning', 'tool_start', 'tool_args']);
// Routes that the fixed snippet lines already cover.
const SNIPPET_ROUTES = new Set(['openai', 'anthropic', 'gemini', 'ollama']);
const TABS = [
  ['stream', 'Stream'],
  ['timeline', 'Timeline'],
  ['raw', 'Raw events'],
  ['request', 'Request'],
  ['response', 'Response'],
];
const METRIC_LABELS = [
  'status', 'TTFB', 'TTFT', 'total', 'output tokens', 'tok/s',
  'max gap', 'input tokens', 'cache read', 'events', 'stop reason',
];
const DASH = '–';
const ELLIPSIS = '…';

// ---------------------------------------------------------------------------
// Formats

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// A time in milliseconds: "850ms", "12.3s", or "–" when absent.
function ms(v) {
  if (!isNum(v)) return DASH;
  if (v >= 10000) return (v / 1000).toFixed(1) + 's';
  return Math.round(v) + 'ms';
}

function isLive(s) {
  return !!s && (s.state === 'pending' || s.state === 'streaming');
}

// Unicode code points, not UTF-16 units: one emoji counts 1.
function codePoints(text) {
  if (typeof text !== 'string') return 0;
  let n = 0;
  for (const _ of text) n++; // eslint-disable-line no-unused-vars
  return n;
}

// Output characters of one delta: the text of text, reasoning and tool_args.
function outputChars(delta) {
  if (!delta) return 0;
  if (delta.kind === 'text' || delta.kind === 'reasoning' || delta.kind === 'tool_args') {
    return codePoints(delta.text);
  }
  return 0;
}

// Token count shown for a summary: { n, estimated } or null.
// While live, a reported count is trusted only once it reaches the character
// estimate: providers report a placeholder early (Anthropic's message_start
// says 1).
function liveTokens(s) {
  if (!s) return null;
  if (!isLive(s)) {
    return isNum(s.output_tokens) ? { n: s.output_tokens, estimated: !!s.tokens_estimated } : null;
  }
  const chars = s.timing && s.timing.output_chars;
  const est = isNum(chars) && chars > 0 ? Math.ceil(chars / 4) : null;
  const reported = s.usage && isNum(s.usage.output_tokens) ? s.usage.output_tokens : null;
  if (reported !== null && (est === null || reported >= est)) return { n: reported, estimated: false };
  return est === null ? null : { n: est, estimated: true };
}

function tokensPerSec(s) {
  if (!s) return null;
  if (!isLive(s) && isNum(s.tokens_per_sec)) return s.tokens_per_sec;
  const tok = liveTokens(s);
  const t = s.timing || {};
  if (!tok || tok.n < 2 || !isNum(t.ttft_ms) || !isNum(t.last_token_ms)) return null;
  const span = t.last_token_ms - t.ttft_ms;
  if (span < 1) return null;
  return tok.n / (span / 1000);
}

function fmtTokens(s) {
  const tok = liveTokens(s);
  if (!tok) return DASH;
  return (tok.estimated ? '~' : '') + tok.n;
}

function fmtTps(s) {
  const r = tokensPerSec(s);
  return r === null ? DASH : r.toFixed(1);
}

// Re-indents JSON text with two spaces, copying strings and numbers exactly
// as written (a parse-and-stringify round trip would round integers beyond
// 2^53, such as request seeds, and show a wrong value). Text that does not
// parse as JSON comes back unchanged.
function prettyJson(text) {
  if (typeof text !== 'string') return text == null ? '' : String(text);
  try {
    JSON.parse(text);
  } catch (_) {
    return text;
  }
  let out = '';
  let depth = 0;
  const nl = () => '\n' + '  '.repeat(depth);
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j;
    } else if (c === '{' || c === '[') {
      let j = i + 1;
      while (/\s/.test(text[j])) j++;
      if (text[j] === (c === '{' ? '}' : ']')) {
        out += c + text[j];
        i = j;
      } else {
        depth++;
        out += c + nl();
      }
    } else if (c === '}' || c === ']') {
      depth--;
      out += nl() + c;
    } else if (c === ',') {
      out += ',' + nl();
    } else if (c === ':') {
      out += ': ';
    } else if (!/\s/.test(c)) {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// List

// The filter is already trimmed and lower-cased; every word must occur in
// the haystack of the summary's searchable members.
function matches(s, filter) {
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

function badgeText(s) {
  return badgeStatus(s) + ' \u00b7 ' + s.state;
}

// The texts of a list row's cells, in column order; the badge cell is drawn
// separately from badgeText.
function rowTexts(s, timeOfDay) {
  const t = s.timing || {};
  return [
    String(s.id),
    timeOfDay(s.started_at),
    s.model !== null && s.model !== undefined ? s.model : s.path,
    badgeText(s),
    ms(t.ttft_ms),
    ms(t.total_ms),
    fmtTokens(s),
    fmtTps(s),
  ];
}

// ---------------------------------------------------------------------------
// Folding of live events

function ensureAssembled(ex) {
  if (!ex.assembled) ex.assembled = {};
  const a = ex.assembled;
  if (a.model === undefined) a.model = null;
  if (typeof a.text !== 'string') a.text = '';
  if (typeof a.reasoning !== 'string') a.reasoning = '';
  if (!Array.isArray(a.tool_calls)) a.tool_calls = [];
  if (!a.usage) a.usage = {};
  if (a.stop_reason === undefined) a.stop_reason = null;
  if (!Array.isArray(a.errors)) a.errors = [];
  return a;
}

function toolCallAt(a, index) {
  let call = a.tool_calls.find((c) => c.index === index);
  if (!call) {
    call = { index, id: null, name: null, arguments: '' };
    a.tool_calls.push(call);
  }
  return call;
}

// Folds one delta into an exchange copy, at time t, and keeps its marks.
function applyDelta(ex, t, delta) {
  if (!ex || !delta) return;
  const a = ensureAssembled(ex);
  switch (delta.kind) {
    case 'text':
      a.text += delta.text || '';
      break;
    case 'reasoning':
      a.reasoning += delta.text || '';
      break;
    case 'tool_start': {
      const call = toolCallAt(a, delta.index);
      if (delta.id !== null && delta.id !== undefined) call.id = delta.id;
      if (delta.name !== null && delta.name !== undefined) call.name = delta.name;
      break;
    }
    case 'tool_args':
      toolCallAt(a, delta.index).arguments += delta.text || '';
      break;
    case 'usage':
      for (const [k, v] of Object.entries(delta.usage || {})) {
        if (v !== null && v !== undefined) a.usage[k] = v;
      }
      break;
    case 'stop':
      a.stop_reason = delta.reason;
      break;
    case 'model':
      a.model = delta.model;
      break;
    case 'error':
      a.errors.push(delta.message);
      break;
    default:
      return; // unknown kind: nothing to fold
  }
  const c = outputChars(delta);
  if (c > 0) {
    if (!Array.isArray(ex.marks)) ex.marks = [];
    const last = ex.marks[ex.marks.length - 1];
    if (last && last.t_ms === t) last.chars += c;
    else ex.marks.push({ t_ms: t, chars: c });
  }
}

function applyToDetail(ex, ev) {
  if (ev.type === 'frame') {
    if (!Array.isArray(ex.frames)) ex.frames = [];
    ex.frames.push(ev.frame);
  } else if (ev.type === 'delta') {
    applyDelta(ex, ev.t_ms, ev.delta);
  }
}

// Moves a summary's timing forward for one output delta, so the list's live
// figures advance between Updated events.
function advanceTiming(s, t, delta) {
  if (!s.timing) s.timing = {};
  const tm = s.timing;
  if (!isNum(tm.ttft_ms)) tm.ttft_ms = t;
  if (isNum(tm.last_token_ms) && t > tm.last_token_ms) {
    tm.max_gap_ms = Math.max(isNum(tm.max_gap_ms) ? tm.max_gap_ms : 0, t - tm.last_token_ms);
  }
  tm.last_token_ms = t;
  tm.output_chars = (isNum(tm.output_chars) ? tm.output_chars : 0) + outputChars(delta);
}

function newState() {
  return {
    summaries: new Map(),
    order: [],
    selected: null,
    detail: null,
    loading: null,
    pending: [],
    tab: 'stream',
    filter: '',
    status: null,
  };
}

function validId(v) {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0;
}

// The page model: state, live events, selection, resync and redraw
// coalescing. env supplies the outside world:
//   invoke(command, args) -> Promise   the shell's bridge
//   requestFrame(callback)              one animation-frame callback
//   drawList(), drawDetail()            redraws, run from the frame callback
//   buildDetail()                       rebuilds the detail structure
function createPage(env) {
  const state = newState();
  const redraw = { dirtyList: false, dirtyDetail: false, requested: false };
  let fetchSerial = 0; // the latest select call; older answers are dropped

  function frame() {
    redraw.requested = false;
    const list = redraw.dirtyList;
    const detail = redraw.dirtyDetail;
    redraw.dirtyList = false;
    redraw.dirtyDetail = false;
    if (list) env.drawList();
    if (detail) env.drawDetail();
  }

  function schedule(list, detail) {
    if (list) redraw.dirtyList = true;
    if (detail) redraw.dirtyDetail = true;
    if (!redraw.requested) {
      redraw.requested = true;
      env.requestFrame(frame);
    }
  }

  function putSummary(s) {
    if (!state.summaries.has(s.id)) {
      state.order.push(s.id);
      while (state.order.length > MAX_ROWS) state.summaries.delete(state.order.shift());
    }
    state.summaries.set(s.id, s);
    schedule(true, s.id === state.selected);
  }

  function handleStreamEvent(ev) {
    if (!validId(ev.id) || !isNum(ev.seq)) return;
    if (ev.type === 'delta' && !ev.delta) return;
    if (ev.type === 'frame' && !ev.frame) return;
    if (ev.type === 'delta' && OUTPUT_KINDS.has(ev.delta.kind) && isNum(ev.t_ms)) {
      const s = state.summaries.get(ev.id);
      if (s) {
        advanceTiming(s, ev.t_ms, ev.delta);
        schedule(true, false);
      }
    }
    if (ev.id === state.loading) {
      state.pending.push(ev);
      return;
    }
    const d = state.detail;
    // Equal seq: the snapshot already holds that batch. Compare with the
    // snapshot's seq only; every event of a batch carries the same value.
    if (!d || d.id !== ev.id || !(ev.seq > d.seq)) return;
    applyToDetail(d, ev);
    schedule(false, true);
  }

  // The single entry for live events. Malformed events change nothing.
  function handleEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    switch (ev.type) {
      case 'cleared':
        state.summaries.clear();
        state.order = [];
        state.selected = null;
        state.detail = null;
        state.loading = null;
        state.pending = [];
        env.buildDetail();
        schedule(true, true);
        break;
      case 'started':
      case 'updated':
        if (ev.summary && validId(ev.summary.id)) putSummary(ev.summary);
        break;
      case 'frame':
      case 'delta':
        handleStreamEvent(ev);
        break;
      default:
        break;
    }
  }

  // Selects the exchange `id` and loads its detail; null selects nothing.
  async function select(id) {
    const serial = ++fetchSerial;
    if (id === null) {
      state.selected = null;
      state.loading = null;
      state.pending = [];
      state.detail = null;
      env.buildDetail();
      schedule(true, true);
      return;
    }
    state.selected = id;
    state.loading = id;
    state.pending = [];
    schedule(true, false);
    let ex;
    try {
      ex = await env.invoke('get_exchange', { id });
    } catch (_) {
      // Nothing is shown; the detail keeps what it showed.
      if (serial === fetchSerial) {
        state.loading = null;
        state.pending = [];
      }
      return;
    }
    if (state.selected !== id || serial !== fetchSerial) return;
    state.loading = null;
    const snapshot = ex && typeof ex === 'object' ? ex : null;
    if (snapshot) {
      for (const ev of state.pending) if (ev.seq > snapshot.seq) applyToDetail(snapshot, ev);
    }
    state.pending = [];
    state.detail = snapshot;
    env.buildDetail();
    schedule(false, true);
  }

  // Replaces the list from a fresh snapshot and reloads the selected request.
  // Rejects when the list cannot be fetched; the page keeps what it showed.
  async function resync() {
    const list = await env.invoke('list_exchanges', {});
    if (!Array.isArray(list)) throw new Error('list_exchanges answered ' + JSON.stringify(list));
    const summaries = new Map();
    const order = [];
    for (const s of list) {
      if (!s || !validId(s.id)) continue;
      if (!summaries.has(s.id)) order.push(s.id);
      summaries.set(s.id, s);
    }
    state.summaries = summaries;
    state.order = order;
    schedule(true, false);
    if (state.selected !== null) select(state.selected);
  }

  return { state, redraw, schedule, handleEvent, select, resync };
}

// ---------------------------------------------------------------------------
// Detail views

// The header texts of the detail: title, upstream line, the eleven metric
// values in METRIC_LABELS order, and the error line. s is the list's summary
// of the detail (live timing) or the detail itself.
function detailTexts(detail, s) {
  const live = isLive(s);
  const a = ensureAssembled(detail);
  const t = s.timing || {};
  const u = a.usage || {};
  let tokens = fmtTokens(s);
  if (isNum(u.reasoning_tokens) && u.reasoning_tokens !== 0) {
    tokens += ' (' + u.reasoning_tokens + ' reasoning)';
  }
  const frames = Array.isArray(detail.frames) ? detail.frames.length : 0;
  const dropped = isNum(detail.frames_dropped) ? detail.frames_dropped : 0;
  const orDash = (v) => (v === null || v === undefined ? DASH : String(v));
  const metrics = [
    (s.status !== null && s.status !== undefined ? s.status : ELLIPSIS) + ' ' + s.state,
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

// The stream tab's line for the case without any decoded output.
function streamEmptyText(a, live) {
  if (a.reasoning || a.text || a.tool_calls.length > 0) return '';
  return live ? 'Waiting for the first token…' : 'No decoded output. Check the Raw events and Response tabs.';
}

// Which raw-event rows to append: frames [shown, upto), and the note to put
// after them, if any.
function rawPlan(frameCount, shown, dropped) {
  const upto = Math.min(frameCount, MAX_RAW_FRAMES_SHOWN);
  let note = null;
  if (frameCount > upto && upto === MAX_RAW_FRAMES_SHOWN && shown < MAX_RAW_FRAMES_SHOWN) {
    note = dropped > 0 ? dropped + ' later events were not kept.' : 'Showing the first 5000 events.';
  }
  return { from: shown, upto, note };
}

// The rows of the request tab's key-value table.
function requestRows(ex) {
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
function responseRows(ex, s = ex) {
  const count = (x) => (x && isNum(x.bytes) ? x.bytes : 0);
  const bytes = Math.max(count(s.timing), count(ex.timing));
  const status = s.status !== null && s.status !== undefined ? s.status : ex.status;
  return [
    ['status', status !== null && status !== undefined ? String(status) : DASH],
    ['content-type', ex.content_type !== null && ex.content_type !== undefined ? ex.content_type : DASH],
    ['bytes', String(bytes)],
  ];
}

// Geometry of the timeline on a canvas of w by h CSS pixels.
const TL_PAD = { left: 8, right: 8, top: 10, bottom: 22 };

function timelineGeometry(w, h, timing, marks) {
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
function statusView(status) {
  if (!status) return null;
  if (status.running) return { cls: 'status ok', text: 'Proxy listening on http://' + status.address };
  return { cls: 'status err', text: status.error ? status.error : 'Proxy stopped' };
}

function stripSlashes(text) {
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
function snippetLines(status) {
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
function collectRoutes(rows) {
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
function parsePort(text) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// ---------------------------------------------------------------------------
// DOM: everything below runs only inside the web view.

function startPage(window, document) {
  const $ = (id) => document.getElementById(id);
  const bridge = window.vantora;
  const invoke = (command, args) => {
    if (!bridge || typeof bridge.invoke !== 'function') {
      return Promise.reject(new Error('the bridge window.vantora is missing'));
    }
    return bridge.invoke(command, args || {});
  };

  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const setText = (e, text) => {
    if (e.textContent !== text) e.textContent = text;
  };
  // Live text only grows at its end: append the new part instead of
  // replacing the whole text.
  const setGrowingText = (e, text) => {
    const node = e.firstChild;
    if (node && node.nodeType === 3 && e.childNodes.length === 1) {
      const shown = node.data;
      if (shown === text) return;
      if (text.length > shown.length && text.startsWith(shown)) {
        node.appendData(text.slice(shown.length));
        return;
      }
    }
    e.textContent = text;
  };

  const timeFormat = (t) => (isNum(t) ? new Date(t).toLocaleTimeString() : DASH);

  const page = createPage({
    invoke,
    requestFrame: (cb) => window.requestAnimationFrame(cb),
    drawList: renderList,
    drawDetail: renderDetail,
    buildDetail,
  });
  const state = page.state;

  // --- list ---------------------------------------------------------------

  const rows = new Map(); // id -> { tr, cells, texts }
  const tbody = $('rows');

  function makeRow(id) {
    const tr = document.createElement('tr');
    const cells = [];
    for (let i = 0; i < 8; i++) {
      const td = document.createElement('td');
      if (i === 2) td.className = 'model';
      tr.appendChild(td);
      cells.push(td);
    }
    tr.addEventListener('click', () => page.select(id));
    return { tr, cells, texts: new Array(8).fill(null), title: null, startedAt: null, timeText: '' };
  }

  function renderList() {
    let prev = null;
    for (let i = state.order.length - 1; i >= 0; i--) {
      const id = state.order[i];
      const s = state.summaries.get(id);
      if (!s || !matches(s, state.filter)) continue;
      let r = rows.get(id);
      if (!r) {
        r = makeRow(id);
        rows.set(id, r);
      }
      const texts = rowTexts(s, (t) => {
        if (r.startedAt !== t) {
          r.startedAt = t; // formatting dates is slow; a row's start never changes
          r.timeText = timeFormat(t);
        }
        return r.timeText;
      });
      for (let c = 0; c < 8; c++) {
        if (r.texts[c] === texts[c]) continue;
        r.texts[c] = texts[c];
        if (c === 3) {
          const badge = el('span', 'badge s-' + s.state, texts[c]);
          r.cells[c].replaceChildren(badge);
        } else {
          r.cells[c].textContent = texts[c];
        }
      }
      if (r.title !== s.upstream_url) {
        r.title = s.upstream_url;
        r.cells[2].title = s.upstream_url || '';
      }
      r.tr.classList.toggle('sel', id === state.selected);
      const want = prev ? prev.nextSibling : tbody.firstChild;
      if (want !== r.tr) tbody.insertBefore(r.tr, want);
      prev = r.tr;
    }
    let rest = prev ? prev.nextSibling : tbody.firstChild;
    while (rest) {
      const next = rest.nextSibling;
      tbody.removeChild(rest);
      rest = next;
    }
    for (const id of rows.keys()) if (!state.summaries.has(id)) rows.delete(id);
    $('empty').classList.toggle('hidden', state.order.length > 0);
  }

  // --- detail -------------------------------------------------------------

  let refs = null;

  function kvTable(pairs) {
    const table = el('table', 'kv');
    for (const [k, v] of pairs) {
      const tr = document.createElement('tr');
      tr.appendChild(el('td', 'k', String(k)));
      tr.appendChild(el('td', 'v', String(v)));
      table.appendChild(tr);
    }
    return table;
  }

  function block(heading, cls) {
    const b = el('div', cls ? 'block ' + cls : 'block');
    b.appendChild(el('div', 'heading', heading));
    return b;
  }

  function buildDetail() {
    const area = $('detail');
    area.replaceChildren();
    refs = null;
    const d = state.detail;
    if (!d) {
      area.appendChild(el('div', 'placeholder', 'Select a request'));
      return;
    }
    refs = { metrics: [], shown: 0 };
    const head = el('div', 'head');
    refs.title = head.appendChild(el('div', 'title', ''));
    refs.upstream = head.appendChild(el('div', 'title muted', ''));
    const metrics = head.appendChild(el('div', 'metrics'));
    for (const label of METRIC_LABELS) {
      const m = metrics.appendChild(el('div', 'metric'));
      refs.metrics.push(m.appendChild(el('div', 'v', DASH)));
      m.appendChild(el('div', 'l', label));
    }
    refs.error = head.appendChild(el('div', 'error', ''));
    area.appendChild(head);

    const tabs = area.appendChild(el('div', 'tabs'));
    for (const [name, label] of TABS) {
      const b = tabs.appendChild(el('button', name === state.tab ? 'active' : '', label));
      b.addEventListener('click', () => {
        state.tab = name;
        buildDetail();
        page.schedule(false, true);
      });
    }

    const pane = area.appendChild(el('div', 'pane'));
    refs.pane = pane;
    switch (state.tab) {
      case 'stream': {
        pane.classList.add('stream');
        refs.reasoningBlock = pane.appendChild(block('Reasoning', 'reasoning'));
        refs.reasoning = refs.reasoningBlock.appendChild(el('pre', '', ''));
        refs.outputBlock = pane.appendChild(block('Output'));
        refs.output = refs.outputBlock.appendChild(el('pre', '', ''));
        refs.toolsBlock = pane.appendChild(block('Tool calls'));
        refs.cards = [];
        refs.emptyLine = pane.appendChild(el('div', 'muted', ''));
        break;
      }
      case 'timeline': {
        refs.canvas = pane.appendChild(el('canvas', 'timeline'));
        const legend = pane.appendChild(el('div', 'legend'));
        for (const part of [
          'Bars: output characters per chunk over time',
          '| blue line: response headers (TTFB)',
          '| green line: first token (TTFT)',
          '| red: longest gap',
        ]) {
          legend.appendChild(el('span', '', part));
        }
        break;
      }
      case 'raw':
        refs.frames = pane.appendChild(el('div', 'frames'));
        break;
      case 'request': {
        pane.appendChild(kvTable(requestRows(d)));
        pane.appendChild(el('div', 'heading muted', 'Headers (secrets masked)'));
        pane.appendChild(kvTable(Array.isArray(d.request_headers) ? d.request_headers : []));
        const body = pane.appendChild(block('Body'));
        body.appendChild(el('pre', '', prettyJson(d.request_body)));
        break;
      }
      case 'response':
        refs.response = pane.appendChild(el('div', 'response'));
        break;
      default:
        break;
    }
  }

  function renderTools(calls, live) {
    const box = refs.toolsBlock;
    while (refs.cards.length < calls.length) {
      const card = box.appendChild(el('div', 'tool'));
      const line = card.appendChild(el('div', 'tool-head'));
      const name = line.appendChild(el('span', 'name', ''));
      const id = line.appendChild(el('span', 'muted', ''));
      const args = card.appendChild(el('pre', '', ''));
      refs.cards.push({ name, id, args, shownArgs: null });
    }
    calls.forEach((call, i) => {
      const card = refs.cards[i];
      setText(card.name, call.name ? String(call.name) : '(unnamed)');
      setText(card.id, call.id ? '  ' + call.id : '');
      if (card.shownArgs !== call.arguments) {
        card.shownArgs = call.arguments;
        setText(card.args, prettyJson(call.arguments));
      }
      card.args.classList.toggle('cursor', live && i === calls.length - 1);
    });
  }

  function renderRaw(d) {
    const frames = Array.isArray(d.frames) ? d.frames : [];
    const plan = rawPlan(frames.length, refs.shown, isNum(d.frames_dropped) ? d.frames_dropped : 0);
    if (plan.upto > plan.from) {
      const batch = document.createDocumentFragment();
      for (let i = plan.from; i < plan.upto; i++) {
        const f = frames[i] || {};
        const row = batch.appendChild(el('div', 'frame'));
        row.appendChild(el('span', 't', '+' + ms(f.t_ms)));
        row.appendChild(el('span', 'raw', String(f.raw)));
      }
      refs.frames.appendChild(batch);
    }
    if (plan.note) refs.frames.appendChild(el('div', 'muted note', plan.note));
    refs.shown = Math.max(refs.shown, plan.upto);
  }

  function cssVar(name) {
    return window.getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function drawTimeline(canvas, d, s) {
    const dpr = window.devicePixelRatio || 1;
    const w = canvas.clientWidth;
    const h = canvas.clientHeight;
    canvas.width = Math.max(1, Math.round(w * dpr));
    canvas.height = Math.max(1, Math.round(h * dpr));
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const g = timelineGeometry(w, h, s.timing, d.marks);
    const colors = { accent: cssVar('--accent'), ok: cssVar('--ok'), err: cssVar('--err'), muted: cssVar('--muted') };

    ctx.fillStyle = colors.muted;
    ctx.font = '11px system-ui, sans-serif';
    ctx.textBaseline = 'alphabetic';
    ctx.textAlign = 'left';
    for (const label of g.labels) {
      const tw = ctx.measureText(label.text).width;
      const x = Math.min(Math.max(label.x - tw / 2, 0), Math.max(0, w - tw));
      ctx.fillText(label.text, x, g.labelY);
    }
    ctx.fillStyle = colors.accent;
    for (const b of g.bars) ctx.fillRect(b.x, b.y, b.w, b.h);
    ctx.lineWidth = 1.5;
    for (const line of g.lines) {
      ctx.strokeStyle = colors[line.color];
      ctx.beginPath();
      ctx.moveTo(line.x, g.top);
      ctx.lineTo(line.x, g.top + g.plotHeight);
      ctx.stroke();
    }
    if (g.gap) {
      ctx.fillStyle = colors.err + '33'; // 20% opacity
      ctx.fillRect(g.gap.x, g.top, g.gap.w, g.plotHeight);
    }
  }

  function renderDetail() {
    const d = state.detail;
    if (!d || !refs || !refs.pane) return;
    const s = state.summaries.get(d.id) || d;
    const live = isLive(s);
    const a = ensureAssembled(d);
    const texts = detailTexts(d, s);
    setText(refs.title, texts.title);
    setText(refs.upstream, texts.upstream);
    texts.metrics.forEach((t, i) => setText(refs.metrics[i], t));
    setText(refs.error, texts.error);

    const pane = refs.pane;
    const atEnd = pane.scrollHeight - pane.scrollTop - pane.clientHeight < 40;

    switch (state.tab) {
      case 'stream':
        refs.reasoningBlock.classList.toggle('hidden', a.reasoning === '');
        refs.outputBlock.classList.toggle('hidden', a.text === '');
        setGrowingText(refs.reasoning, a.reasoning);
        setGrowingText(refs.output, a.text);
        refs.output.classList.toggle('cursor', live);
        refs.toolsBlock.classList.toggle('hidden', a.tool_calls.length === 0);
        if (a.tool_calls.length > 0) renderTools(a.tool_calls, live);
        setText(refs.emptyLine, streamEmptyText(a, live));
        break;
      case 'timeline':
        drawTimeline(refs.canvas, d, s);
        break;
      case 'raw':
        renderRaw(d);
        break;
      case 'response': {
        refs.response.replaceChildren(
          kvTable(responseRows(d, s)),
          el('div', 'heading muted', 'Headers'),
          kvTable(Array.isArray(d.response_headers) ? d.response_headers : []),
        );
        break;
      }
      default:
        break;
    }
    if (atEnd && live) pane.scrollTop = pane.scrollHeight;
  }

  // --- status and setup ---------------------------------------------------

  function renderStatus() {
    const view = statusView(state.status);
    if (!view) return;
    const line = $('status');
    line.className = view.cls;
    setText(line, view.text);
    const port = $('port');
    const cfg = state.status.config || {};
    if (document.activeElement !== port && isNum(cfg.port)) port.value = String(cfg.port);
    renderSnippets();
  }

  function renderSnippets() {
    setText($('snippets'), snippetLines(state.status).join('\n'));
  }

  async function refreshStatus() {
    state.status = await invoke('get_status', {});
    renderStatus();
  }

  function addRouteRow(prefix, upstream) {
    const tr = document.createElement('tr');
    const p = el('input');
    p.type = 'text';
    p.placeholder = 'myapi';
    p.value = prefix || '';
    const u = el('input');
    u.type = 'text';
    u.placeholder = 'https://host:port';
    u.value = upstream || '';
    const remove = el('button', '', '✕');
    remove.title = 'Remove';
    remove.addEventListener('click', () => tr.remove());
    for (const child of [p, u, remove]) tr.appendChild(document.createElement('td')).appendChild(child);
    $('routes-body').appendChild(tr);
  }

  function renderRoutes(routes) {
    $('routes-body').replaceChildren();
    for (const r of routes || []) addRouteRow(String(r.prefix), String(r.upstream));
  }

  function readRouteRows() {
    return Array.from($('routes-body').rows, (tr) => {
      const inputs = tr.querySelectorAll('input');
      return { prefix: inputs[0].value, upstream: inputs[1].value };
    });
  }

  let msgTimer = null;
  async function routesAction(command, args) {
    const msg = $('routes-msg');
    try {
      const status = await invoke(command, args);
      state.status = status;
      renderRoutes(status.config.routes);
      renderStatus();
      msg.textContent = 'Saved.';
    } catch (e) {
      msg.textContent = errorText(e);
    }
    window.clearTimeout(msgTimer);
    msgTimer = window.setTimeout(() => {
      msg.textContent = '';
    }, 4000);
  }

  async function applyPort() {
    const port = parsePort($('port').value);
    if (port === null) return;
    try {
      state.status = await invoke('set_port', { port });
      renderStatus();
    } catch (_) {
      // A rejected call changes nothing on the page.
    }
  }

  function wire() {
    $('apply-port').addEventListener('click', applyPort);
    $('clear').addEventListener('click', () => invoke('clear_exchanges', {}).catch(() => {}));
    $('filter').addEventListener('input', (e) => {
      state.filter = e.target.value.trim().toLowerCase();
      page.schedule(true, false);
    });
    $('toggle-setup').addEventListener('click', () => $('setup').classList.toggle('hidden'));
    $('add-route').addEventListener('click', () => addRouteRow('', ''));
    $('save-routes').addEventListener('click', () =>
      routesAction('set_routes', { routes: collectRoutes(readRouteRows()) }));
    $('reset-routes').addEventListener('click', () => routesAction('reset_routes', {}));
    window.addEventListener('resize', () => page.schedule(false, true));
  }

  async function init() {
    try {
      wire();
      if (!bridge || typeof bridge.listen !== 'function') {
        throw new Error('the bridge window.vantora is missing');
      }
      await bridge.listen('proxy-events', (event) => {
        const events = event && event.payload;
        if (Array.isArray(events)) for (const ev of events) page.handleEvent(ev);
      });
      await bridge.listen('proxy-resync', () => {
        page.resync().catch(() => {});
      });
      await refreshStatus();
      renderRoutes(state.status.config.routes);
      if (!state.status.running) $('setup').classList.remove('hidden');
      await page.resync();
    } catch (e) {
      const line = $('status');
      line.className = 'status err';
      line.textContent = 'UI failed to start: ' + errorText(e);
    }
  }

  init();
  return page;
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') {
  window.vantoraPage = startPage(window, document);
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    MAX_ROWS,
    MAX_RAW_FRAMES_SHOWN,
    METRIC_LABELS,
    ms,
    isLive,
    codePoints,
    outputChars,
    liveTokens,
    tokensPerSec,
    fmtTokens,
    fmtTps,
    prettyJson,
    matches,
    badgeText,
    rowTexts,
    applyDelta,
    applyToDetail,
    advanceTiming,
    newState,
    createPage,
    startPage,
    detailTexts,
    streamEmptyText,
    rawPlan,
    requestRows,
    responseRows,
    timelineGeometry,
    statusView,
    snippetLines,
    collectRoutes,
    parsePort,
    errorText,
  };
}
