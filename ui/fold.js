// Folding of live events into an exchange and its summary: the same rules
// the recorder applies to build the assembled message and the summary
// figures, repeated here so the page can move between Updated events. Pure:
// no DOM, no bridge. tests/ui/fold.test.mjs runs these over the recorder's
// own fixture sequences.

// Delta kinds that carry output (they move the token timing). A block start,
// citation or server tool result only describes output; audio is output that
// is counted, never shown as text.
export const OUTPUT_KINDS = new Set(['text', 'reasoning', 'tool_start', 'tool_args', 'audio']);

// What one message keeps at most, as the recorder does.
export const MAX_BLOCKS = 10000;
export const MAX_CITATIONS = 10000;
export const MAX_NOTES = 64;
const TIMING_KEYS = ['latency_ms', 'first_byte_ms', 'prompt_tokens', 'prompt_ms', 'prompt_per_sec',
  'predicted_tokens', 'predicted_ms', 'predicted_per_sec'];

export function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

export function isLive(s) {
  return !!s && (s.state === 'pending' || s.state === 'streaming');
}

// Unicode code points, not UTF-16 units: one emoji counts 1.
export function codePoints(text) {
  if (typeof text !== 'string') return 0;
  let n = 0;
  for (const _ of text) n++; // eslint-disable-line no-unused-vars
  return n;
}

// Output characters of one delta: the text of text, reasoning and tool_args.
export function outputChars(delta) {
  if (!delta) return 0;
  if (delta.kind === 'text' || delta.kind === 'reasoning' || delta.kind === 'tool_args') {
    return codePoints(delta.text);
  }
  return 0;
}

// A rate needs at least this many tokens over a span longer than this.
export const MIN_RATE_TOKENS = 2;
export const MIN_RATE_SPAN_MS = 1.0;
export const MAX_MARKS = 20000; // most timeline marks a record keeps

// Tokens per second of `tokens` over the output span of `timing` (first to
// latest output batch), or null when there are too few tokens or the span is
// too short to say.
export function tokenRate(tokens, timing) {
  const t = timing || {};
  if (!isNum(tokens) || tokens < MIN_RATE_TOKENS || !isNum(t.ttft_ms) || !isNum(t.last_token_ms)) return null;
  const span = t.last_token_ms - t.ttft_ms;
  return span > MIN_RATE_SPAN_MS ? tokens / (span / 1000) : null;
}

// The summary's token figures, by the recorder's rule: a reported output
// count is final once a stop reason is recorded. Until then it may be a
// provider's early placeholder (Anthropic's message_start says 1) or fall
// short of a cut answer, so the count is the larger of it and one token per
// four output characters, rounded up, marked estimated. Without a reported
// count the estimate alone; without either, none.
export function summaryTokens(timing, usage, stopReason) {
  const reported = usage && isNum(usage.output_tokens) ? usage.output_tokens : null;
  const chars = timing && isNum(timing.output_chars) ? timing.output_chars : 0;
  const estimate = Math.ceil(chars / 4);
  let tokens = null;
  let estimated = false;
  if (reported !== null && stopReason !== null && stopReason !== undefined) {
    tokens = reported;
  } else if (reported !== null) {
    tokens = Math.max(reported, estimate);
    estimated = true;
  } else if (chars > 0) {
    tokens = estimate;
    estimated = true;
  }
  return { output_tokens: tokens, tokens_estimated: estimated, tokens_per_sec: tokenRate(tokens, timing) };
}

// Token count shown for a summary: { n, estimated } or null. A finished
// summary shows its own figures; a live one folds them by the summary's rule
// from the timing, usage and stop reason it holds so far.
export function liveTokens(s) {
  if (!s) return null;
  if (!isLive(s)) {
    return isNum(s.output_tokens) ? { n: s.output_tokens, estimated: !!s.tokens_estimated } : null;
  }
  const figures = summaryTokens(s.timing, s.usage, s.stop_reason);
  return figures.output_tokens === null ? null : { n: figures.output_tokens, estimated: figures.tokens_estimated };
}

export function tokensPerSec(s) {
  if (!s) return null;
  if (!isLive(s) && isNum(s.tokens_per_sec)) return s.tokens_per_sec;
  const tok = liveTokens(s);
  return tok ? tokenRate(tok.n, s.timing) : null;
}

// Gives an exchange snapshot every member the fold and the views read, so
// nothing has to be filled in later. Called once, when the snapshot arrives.
// `frames` holds the first frames of the record, `frames_total` how many it
// held at the snapshot (the rest come page by page, see the model's
// loadMoreFrames).
export function completeSnapshot(ex) {
  ensureAssembled(ex);
  if (!Array.isArray(ex.frames)) ex.frames = [];
  if (!isNum(ex.frames_total) || ex.frames_total < ex.frames.length) ex.frames_total = ex.frames.length;
  if (!Array.isArray(ex.marks)) ex.marks = [];
  return ex;
}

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
  if (typeof a.cut_chars !== 'number') a.cut_chars = 0;
  if (a.response_id === undefined) a.response_id = null;
  if (!Array.isArray(a.notes)) a.notes = [];
  if (!a.timings || typeof a.timings !== 'object') a.timings = {};
  for (const k of TIMING_KEYS) if (a.timings[k] === undefined) a.timings[k] = null;
  if (!Array.isArray(a.blocks)) a.blocks = [];
  if (!a.audio || typeof a.audio !== 'object') a.audio = { bytes: 0, seconds: 0 };
  return a;
}

// A new block at the current end of the text and reasoning (in characters).
function newBlock(a, index, type, id, name) {
  const b = { index, type, id: id ?? null, name: name ?? null, text_from: codePoints(a.text),
    reasoning_from: codePoints(a.reasoning), citations: [], result: '' };
  a.blocks.push(b);
  return b;
}

// The last block of this index, or a new one of `type` (null when full).
function blockAt(a, index, type) {
  for (let i = a.blocks.length - 1; i >= 0; i--) if (a.blocks[i].index === index) return a.blocks[i];
  return a.blocks.length < MAX_BLOCKS ? newBlock(a, index, type) : null;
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
export function applyDelta(ex, t, delta) {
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
    case 'response_id':
      a.response_id = delta.id;
      break;
    case 'timings':
      for (const k of TIMING_KEYS) {
        const v = delta.timings ? delta.timings[k] : null;
        if (v !== null && v !== undefined) a.timings[k] = v;
      }
      break;
    case 'note':
      if (a.notes.length < MAX_NOTES && !a.notes.includes(delta.text)) a.notes.push(delta.text);
      break;
    case 'block_start':
      if (a.blocks.length < MAX_BLOCKS) newBlock(a, delta.index, delta.type, delta.id, delta.name);
      break;
    case 'citation': {
      const held = a.blocks.reduce((n, b) => n + b.citations.length, 0);
      if (held >= MAX_CITATIONS) break;
      const b = blockAt(a, delta.index, 'text');
      if (b) {
        b.citations.push({ cited_text: delta.cited_text ?? null, url: delta.url ?? null, title: delta.title ?? null,
          at: codePoints(a.text) });
      }
      break;
    }
    case 'tool_result': {
      const b = blockAt(a, delta.index, 'tool_result');
      if (b) {
        if (delta.tool_use_id !== null && delta.tool_use_id !== undefined) b.id = delta.tool_use_id;
        b.result += delta.content || '';
      }
      break;
    }
    case 'audio':
      a.audio.bytes += isNum(delta.bytes) ? delta.bytes : 0;
      if (isNum(delta.seconds)) a.audio.seconds += delta.seconds;
      break;
    default:
      return; // unknown kind: nothing to fold
  }
  // One mark per output batch (the deltas of a batch share their time), as
  // the record keeps them: a tool_start-only batch has a mark of 0 chars.
  if (OUTPUT_KINDS.has(delta.kind)) {
    if (!Array.isArray(ex.marks)) ex.marks = [];
    const c = outputChars(delta);
    const last = ex.marks[ex.marks.length - 1];
    if (last && last.t_ms === t) last.chars += c;
    else if (ex.marks.length < MAX_MARKS) ex.marks.push({ t_ms: t, chars: c });
  }
}

// Folds one frame or delta event into an exchange snapshot.
export function applyToDetail(ex, ev) {
  if (ev.type === 'frame') {
    if (!Array.isArray(ex.frames)) ex.frames = [];
    // A copy that holds only the first pages counts the frame; a later page
    // brings it. One that holds every frame takes it at once.
    if (!isNum(ex.frames_total)) ex.frames.push(ev.frame);
    else {
      if (ex.frames.length >= ex.frames_total) ex.frames.push(ev.frame);
      ex.frames_total += 1;
    }
  } else if (ev.type === 'delta') {
    applyDelta(ex, ev.t_ms, ev.delta);
  } else if (ev.type === 'message') {
    // A WebSocket message at its place in the record: one the copy holds
    // already is skipped. A cut live copy marks the copy for a fetch once
    // the connection ends.
    if (!Array.isArray(ex.messages)) ex.messages = [];
    if (ev.index !== ex.messages.length) return;
    ex.messages.push(ev.message);
    if (ev.message.cut) ex.liveCut = true;
  }
}

// Moves a summary's timing forward for one output delta, so the list's live
// figures advance between Updated events.
export function advanceTiming(s, t, delta) {
  if (!s.timing) s.timing = {};
  const tm = s.timing;
  if (!isNum(tm.ttft_ms)) tm.ttft_ms = t;
  if (isNum(tm.last_token_ms) && t > tm.last_token_ms) {
    tm.max_gap_ms = Math.max(isNum(tm.max_gap_ms) ? tm.max_gap_ms : 0, t - tm.last_token_ms);
  }
  tm.last_token_ms = t;
  tm.output_chars = (isNum(tm.output_chars) ? tm.output_chars : 0) + outputChars(delta);
}
