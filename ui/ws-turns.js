// A WebSocket connection's messages as the page shows them: one row per
// message (direction, time, type, size, body), the turns of the conversation
// folded from the messages (what the client sent, then each response's text,
// tool calls and usage), and the Timeline's picture of one band per response.
// The turns follow the recorder's rules for OpenAI Realtime, Responses over a
// WebSocket and Gemini Live, so the page can fold them as messages arrive.
// Pure: no DOM, no bridge.
import { isNum } from './fold.js';
import { bytes, count, ms } from './units.js';
import { axisTicks } from './timeline.js';

export const ARROW_CLIENT = '\u2192'; // client to upstream
export const ARROW_SERVER = '\u2190'; // upstream to client
export const HEX_HEAD_BYTES = 16; // bytes of a binary message its row shows
// Most a JSON text may be for its type to be read from it; past that only
// a leading "type" member is looked for.
export const MAX_PARSED_TEXT = 1024 * 1024;

// Whether an exchange (its snapshot, or its summary) is a WebSocket
// connection: it holds messages, or its upgrade was answered.
export function isWebSocket(d, s = null) {
  if (d && Array.isArray(d.messages) && d.messages.length > 0) return true;
  if (d && d.status === 101) return true;
  return !!s && (s.status === 101 || (isNum(s.messages) && s.messages > 0));
}

// A WebSocket connection's list note: "2 turns, 31 messages"; '' for an
// HTTP exchange.
export function connectionNote(s) {
  if (!s || !(s.status === 101 || (isNum(s.messages) && s.messages > 0))) return '';
  const n = (v, one) => count(isNum(v) ? v : 0) + ' ' + one + (v === 1 ? '' : 's');
  return n(s.turns, 'turn') + ', ' + n(s.messages, 'message');
}

// The protocol of a connection, from its path: 'realtime', 'responses',
// 'live' or 'other' (as the recorder reads it).
export function wsProtocol(path) {
  const p = String(path || '').split('?')[0];
  if (p.includes('BidiGenerateContent')) return 'live';
  if (p.endsWith('/realtime')) return 'realtime';
  if (p.endsWith('/responses')) return 'responses';
  return 'other';
}

// The JSON object of a text message, or null when it is none (or cut).
export function messageJson(m) {
  if (!m || m.opcode !== 'text' || m.cut || typeof m.text !== 'string') return null;
  const t = m.text;
  if (t.length > MAX_PARSED_TEXT || !t.startsWith('{')) return null;
  try {
    const v = JSON.parse(t);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch (_) {
    return null;
  }
}

// What a message is: the JSON `type` of a text message, else the first
// top-level member (Gemini Live's serverContent, setup, …); "text" for text
// that is not a JSON object; the opcode, with its code for a close, for the
// rest.
export function messageType(m, json = messageJson(m)) {
  if (!m) return '';
  if (m.opcode === 'close') return isNum(m.close_code) ? 'close ' + m.close_code : 'close';
  if (m.opcode !== 'text') return String(m.opcode || '');
  if (json) {
    if (typeof json.type === 'string') return json.type;
    const keys = Object.keys(json);
    return keys.length > 0 ? keys[0] : 'text';
  }
  // Too long or cut to parse: a leading "type" member still names it.
  const lead = /^\{\s*"type"\s*:\s*"([^"\\]{1,200})"/.exec(String(m.text || ''));
  return lead ? lead[1] : 'text';
}

// "00 01 ff …": the first bytes of a binary message from its hex head.
export function hexHead(hex, cut) {
  const pairs = String(hex || '').slice(0, 2 * HEX_HEAD_BYTES).match(/../g) || [];
  const more = cut || String(hex || '').length > 2 * HEX_HEAD_BYTES;
  return pairs.join(' ') + (more ? ' \u2026' : '');
}

// One row of the Messages tab: {arrow, dir, time, type, size, body, json}.
// `body` is what the row opens to: the text (JSON is formatted by the view),
// or a binary message's size and first bytes; `json` says whether it is JSON.
export function messageRow(m) {
  const json = messageJson(m);
  const client = m && m.direction === 'client';
  let body;
  if (m && m.opcode === 'binary') body = bytes(m.size) + ' binary: ' + hexHead(m.text, m.cut);
  else body = String((m && m.text) || '');
  return {
    arrow: client ? ARROW_CLIENT : ARROW_SERVER,
    dir: client ? 'client' : 'server',
    time: '+' + ms(m && m.t_ms),
    type: messageType(m, json),
    size: bytes(m && m.size),
    body,
    json: json !== null,
    cut: !!(m && m.cut),
  };
}

// --- turns -------------------------------------------------------------------

const str = (v) => (typeof v === 'string' ? v : '');
const obj = (v) => (v && typeof v === 'object' ? v : null);
const list = (v) => (Array.isArray(v) ? v : []);
const b64Bytes = (s) => Math.floor(str(s).replace(/=+$/, '').length * 3 / 4);

// What one message means for the turns: {asks, starts, ends, input: [pieces],
// text, tools: [{key, id, name, args}], usage, stop, error, audio}. Input
// pieces are {kind: 'text'|'audio'|'tool_result'|'setup', text, bytes}.
export function readMessage(protocol, m, json = messageJson(m)) {
  const r = { asks: false, starts: false, ends: false, input: [], text: '', tools: [], usage: null, stop: null,
    error: null, audio: 0 };
  if (!json) return r;
  const client = m.direction === 'client';
  if (protocol === 'live') return client ? liveClient(json, r) : liveServer(json, r);
  if (protocol !== 'realtime' && protocol !== 'responses') return r;
  const type = str(json.type);
  if (client) return openaiClient(type, json, r);
  return openaiServer(protocol, type, json, r);
}

function contentText(content, r, role) {
  if (typeof content === 'string') {
    r.input.push({ kind: 'text', role, text: content });
    return;
  }
  for (const c of list(content)) {
    const t = str(c && c.type);
    if (typeof c.text === 'string') r.input.push({ kind: 'text', role, text: c.text });
    else if (typeof c.transcript === 'string') r.input.push({ kind: 'text', role, text: c.transcript });
    else if (/audio/.test(t)) r.input.push({ kind: 'audio', role, bytes: b64Bytes(c.audio) });
  }
}

function inputItem(item, r) {
  const it = obj(item);
  if (!it) return;
  if (it.type === 'function_call_output') {
    r.input.push({ kind: 'tool_result', text: str(it.output), id: str(it.call_id) });
  } else if (it.content !== undefined) {
    contentText(it.content, r, str(it.role) || 'user');
  }
}

function openaiClient(type, p, r) {
  if (type === 'response.create') {
    r.asks = true;
    const resp = obj(p.response) || p;
    if (typeof resp.instructions === 'string') r.input.push({ kind: 'setup', text: resp.instructions });
    if (typeof resp.input === 'string') r.input.push({ kind: 'text', role: 'user', text: resp.input });
    for (const item of list(resp.input)) inputItem(item, r);
  } else if (type === 'conversation.item.create') {
    inputItem(p.item, r);
  } else if (type === 'input_audio_buffer.append') {
    r.input.push({ kind: 'audio', role: 'user', bytes: b64Bytes(p.audio) });
  } else if (type === 'session.update') {
    const s = obj(p.session);
    if (s && typeof s.instructions === 'string') r.input.push({ kind: 'setup', text: s.instructions });
  }
  return r;
}

function openaiUsage(u) {
  if (!obj(u)) return null;
  const details = obj(u.input_token_details) || obj(u.input_tokens_details) || {};
  return {
    input_tokens: isNum(u.input_tokens) ? u.input_tokens : null,
    output_tokens: isNum(u.output_tokens) ? u.output_tokens : null,
    cache_read_tokens: isNum(details.cached_tokens) ? details.cached_tokens : null,
  };
}

function openaiServer(protocol, type, p, r) {
  const item = obj(p.item);
  if (type === 'response.created') r.starts = true;
  else if (/^response\.(output_text|text|output_audio_transcript|audio_transcript)\.delta$/.test(type)) {
    r.text = str(p.delta);
  } else if (/^response\.(output_audio|audio)\.delta$/.test(type)) {
    r.audio = b64Bytes(p.delta);
  } else if (type === 'response.output_item.added' && item && item.type === 'function_call') {
    r.tools.push({ key: str(item.id) || str(item.call_id), id: str(item.call_id) || null, name: str(item.name) || null,
      args: '' });
  } else if (type === 'response.function_call_arguments.delta') {
    r.tools.push({ key: str(p.item_id) || str(p.call_id), id: null, name: null, args: str(p.delta) });
  } else if (type === 'response.done' || type === 'response.completed' || type === 'response.failed' ||
    type === 'response.incomplete') {
    r.ends = protocol === 'responses' || type === 'response.done';
    const resp = obj(p.response) || {};
    r.usage = openaiUsage(resp.usage);
    if (typeof resp.status === 'string') r.stop = resp.status;
    const err = obj(resp.error) || obj(obj(resp.status_details) && resp.status_details.error);
    if (err) r.error = str(err.message) || JSON.stringify(err);
  } else if (type === 'error') {
    r.ends = protocol === 'responses';
    const err = obj(p.error) || p;
    r.error = str(err.message) || str(err.code) || 'error';
  }
  return r;
}

function liveClient(p, r) {
  const setup = obj(p.setup);
  if (setup) {
    const sys = obj(setup.systemInstruction);
    for (const part of list(sys && sys.parts)) if (typeof part.text === 'string') r.input.push({ kind: 'setup', text: part.text });
  }
  const content = obj(p.clientContent);
  if (content) {
    r.asks = content.turnComplete === true;
    for (const turn of list(content.turns)) {
      for (const part of list(turn && turn.parts)) {
        if (typeof part.text === 'string') r.input.push({ kind: 'text', role: str(turn.role) || 'user', text: part.text });
      }
    }
  }
  const rt = obj(p.realtimeInput);
  if (rt) {
    r.asks = true;
    if (typeof rt.text === 'string') r.input.push({ kind: 'text', role: 'user', text: rt.text });
    const chunks = [...list(rt.mediaChunks), ...(obj(rt.audio) ? [rt.audio] : [])];
    for (const c of chunks) r.input.push({ kind: 'audio', role: 'user', bytes: b64Bytes(c && c.data) });
  }
  const tr = obj(p.toolResponse);
  if (tr) {
    r.asks = true;
    for (const f of list(tr.functionResponses)) {
      r.input.push({ kind: 'tool_result', id: str(f && f.id), text: JSON.stringify(f && f.response !== undefined ? f.response : null) });
    }
  }
  return r;
}

function liveServer(p, r) {
  const sc = obj(p.serverContent);
  if (sc) {
    const parts = list(obj(sc.modelTurn) && sc.modelTurn.parts);
    for (const part of parts) {
      r.starts = true;
      r.text += str(part && part.text);
      if (obj(part && part.inlineData)) r.audio += b64Bytes(part.inlineData.data);
    }
    if (obj(sc.outputTranscription)) {
      r.starts = true;
      r.text += str(sc.outputTranscription.text);
    }
    if (sc.interrupted === true) {
      r.stop = 'interrupted';
      r.ends = true;
    }
    if (sc.turnComplete === true) {
      r.stop = 'turn_complete';
      r.ends = true;
    }
  }
  const call = obj(p.toolCall);
  if (call) {
    for (const fc of list(call.functionCalls)) {
      r.starts = true;
      const args = fc && fc.args !== undefined ? JSON.stringify(fc.args) : '';
      r.tools.push({ key: str(fc && fc.id), id: str(fc && fc.id) || null, name: str(fc && fc.name) || null, args });
    }
    r.ends = true;
  }
  const u = obj(p.usageMetadata);
  if (u) {
    const out = isNum(u.responseTokenCount) ? u.responseTokenCount : u.candidatesTokenCount;
    r.usage = {
      input_tokens: isNum(u.promptTokenCount) ? u.promptTokenCount : null,
      output_tokens: isNum(out) ? out : null,
      cache_read_tokens: isNum(u.cachedContentTokenCount) ? u.cachedContentTokenCount : null,
    };
  }
  const err = obj(p.error);
  if (err) r.error = str(err.message) || JSON.stringify(err);
  return r;
}

// Folds a connection's messages into turns, in order. Each turn is
// {input: [pieces], asked_ms, started_ms, ttft_ms, last_ms, ended_ms, text,
// tools: [{id, name, args}], usage, stop, errors: [], audio_bytes, open}.
// Client messages before a response are its input; a response opens at the
// server's start or first output and ends at done, turn complete or
// interrupted (usage that comes after still belongs to it). Input that no
// response followed yet is `pending`. Returns {turns, pending, unread}: unread
// counts text messages that could not be read (cut or not JSON).
// What each message meant, read once: the turns are folded again from all
// messages as new ones arrive.
const readCache = new WeakMap();
function readOnce(protocol, m) {
  let r = readCache.get(m);
  if (!r || r.protocol !== protocol) {
    const json = messageJson(m);
    r = { protocol, ev: json ? readMessage(protocol, m, json) : null };
    readCache.set(m, r);
  }
  return r.ev;
}

export function foldTurns(messages, protocol) {
  const turns = [];
  let pending = [];
  let askedMs = null;
  let open = null;
  let unread = 0;
  for (const m of list(messages)) {
    if (!m || m.opcode !== 'text') continue;
    const ev = readOnce(protocol, m);
    if (!ev) {
      unread++;
      continue;
    }
    if (m.direction === 'client') {
      pending.push(...ev.input);
      if (ev.asks) askedMs = m.t_ms;
      continue;
    }
    const output = ev.text !== '' || ev.tools.length > 0 || ev.audio > 0;
    if (!open && (ev.starts || output)) {
      open = { input: pending, asked_ms: askedMs, started_ms: m.t_ms, ttft_ms: null, last_ms: null, ended_ms: null,
        text: '', tools: [], toolKeys: new Map(), usage: null, stop: null, errors: [], audio_bytes: 0, open: true };
      turns.push(open);
      pending = [];
      askedMs = null;
    }
    const turn = open || turns[turns.length - 1];
    if (!turn) continue;
    if (open && output) {
      if (turn.ttft_ms === null) turn.ttft_ms = m.t_ms - (isNum(turn.asked_ms) ? turn.asked_ms : turn.started_ms);
      turn.last_ms = m.t_ms;
      turn.text += ev.text;
      turn.audio_bytes += ev.audio;
      for (const t of ev.tools) {
        let call = turn.toolKeys.get(t.key);
        if (!call) {
          call = { id: null, name: null, args: '' };
          turn.toolKeys.set(t.key, call);
          turn.tools.push(call);
        }
        if (t.id) call.id = t.id;
        if (t.name) call.name = t.name;
        call.args += t.args;
      }
    }
    if (ev.usage) {
      turn.usage = turn.usage || {};
      for (const [k, v] of Object.entries(ev.usage)) if (v !== null) turn.usage[k] = v;
    }
    if (ev.stop) turn.stop = ev.stop;
    if (ev.error) turn.errors.push(ev.error);
    if (ev.ends && open) {
      turn.ended_ms = m.t_ms;
      turn.open = false;
      open = null;
    }
  }
  for (const t of turns) delete t.toolKeys;
  return { turns, pending, unread };
}

// The line under a turn's answer: "TTFT 120ms · 3.2s · 12 in / 40 out".
export function turnLine(turn) {
  const parts = [];
  if (isNum(turn.ttft_ms)) parts.push('TTFT ' + ms(turn.ttft_ms));
  const from = isNum(turn.asked_ms) ? turn.asked_ms : turn.started_ms;
  if (isNum(turn.ended_ms)) parts.push(ms(turn.ended_ms - from));
  const u = turn.usage || {};
  if (isNum(u.input_tokens) || isNum(u.output_tokens)) {
    let t = count(u.input_tokens) + ' in / ' + count(u.output_tokens) + ' out';
    if (isNum(u.cache_read_tokens) && u.cache_read_tokens > 0) t += ' (' + count(u.cache_read_tokens) + ' cached)';
    parts.push(t);
  }
  if (turn.audio_bytes > 0) parts.push(bytes(turn.audio_bytes) + ' audio');
  if (turn.stop) parts.push(turn.stop);
  if (turn.open) parts.push('streaming\u2026');
  return parts.join(' \u00b7 ');
}

// The text of one input piece as the Conversation tab shows it.
export function inputText(piece) {
  if (piece.kind === 'audio') return '(audio, ' + bytes(piece.bytes) + ')';
  return String(piece.text ?? '');
}

// --- the timeline: one band per response ------------------------------------

export const WS_PAD = { left: 92, right: 12, top: 8, bottom: 24 };
export const WS_LANE_PX = 22;
export const MAX_LANES = 500; // responses drawn; later ones are counted in the readout

// The picture of the responses of a connection on a canvas `w` pixels wide,
// up to `end` ms (the connection's end, or now while live): one lane per
// response with a band from the asking message (or the response's start) to
// its end (its last message while open), the wait to the first output in
// its own colour, and a mark at the first output. Returns {height, plot,
// lanes: [{name, y}], bands: [{x, y, w, h, color}], marks: [{x, y, h}],
// ticks: [{x, text}], hidden}.
export function turnBands(w, turns, end) {
  const shown = list(turns).slice(0, MAX_LANES);
  const plot = { x: WS_PAD.left, y: WS_PAD.top, w: Math.max(1, w - WS_PAD.left - WS_PAD.right),
    h: Math.max(1, shown.length) * WS_LANE_PX };
  let last = isNum(end) ? end : 0;
  for (const t of shown) last = Math.max(last, t.ended_ms ?? 0, t.last_ms ?? 0, t.started_ms ?? 0);
  const span = Math.max(1, last);
  const x = (t) => plot.x + (Math.min(Math.max(t, 0), span) / span) * plot.w;
  const lanes = [];
  const bands = [];
  const marks = [];
  shown.forEach((t, i) => {
    const y = plot.y + i * WS_LANE_PX;
    lanes.push({ name: 'response ' + (i + 1), y });
    const from = isNum(t.asked_ms) ? t.asked_ms : t.started_ms;
    const to = isNum(t.ended_ms) ? t.ended_ms : isNum(t.last_ms) ? t.last_ms : isNum(end) ? end : t.started_ms;
    const bandY = y + 4;
    const bandH = WS_LANE_PX - 8;
    const first = isNum(t.ttft_ms) ? from + t.ttft_ms : null;
    const waitTo = first === null ? to : first;
    if (waitTo > from || first === null) {
      bands.push({ x: x(from), y: bandY, w: Math.max(1, x(waitTo) - x(from)), h: bandH, color: 'wait' });
    }
    if (first !== null) {
      bands.push({ x: x(first), y: bandY, w: Math.max(1, x(to) - x(first)), h: bandH, color: 'text' });
      marks.push({ x: x(first), y, h: WS_LANE_PX });
    }
  });
  const ticks = axisTicks(0, span, plot.w).map((tk) => ({ x: x(tk.t), text: tk.text }));
  return { height: plot.y + plot.h + WS_PAD.bottom, plot, lanes, bands, marks, ticks,
    hidden: list(turns).length - shown.length };
}
