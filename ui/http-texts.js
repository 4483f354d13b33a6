// An exchange's HTTP facts as the page shows them: the status badge (status
// code, state, folded refusals) and the request and response tabs' key-value
// rows. Pure: no DOM, no bridge.
import { isNum } from './fold.js';
import { DASH, ELLIPSIS, count } from './units.js';
import { isJsonText, prettyJson } from './json-text.js';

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
  const got = (x) => (x && isNum(x.bytes) ? x.bytes : 0);
  const bytes = Math.max(got(s.timing), got(ex.timing));
  const status = s.status !== null && s.status !== undefined ? s.status : ex.status;
  return [
    ['status', status !== null && status !== undefined ? String(status) : DASH],
    ['content-type', ex.content_type !== null && ex.content_type !== undefined ? ex.content_type : DASH],
    ['bytes', count(bytes)],
  ];
}

// The response body as the Response tab shows it, from the recorded frames:
// a whole body is one frame; a stream's events are joined as they arrived
// (SSE events apart by a blank line, NDJSON lines by a line break).
// {raw, pretty, json, streamed, shown, total}: `pretty` is the JSON
// re-indented with every number and key as written, else the raw text;
// `shown` of `total` events are at hand.
export function responseBody(ex) {
  const frames = Array.isArray(ex.frames) ? ex.frames : [];
  const total = Math.max(isNum(ex.frames_total) ? ex.frames_total : 0, frames.length)
    + (isNum(ex.frames_dropped) ? ex.frames_dropped : 0);
  const type = String(ex.content_type || '').toLowerCase();
  const sse = type.includes('event-stream');
  const streamed = sse || type.includes('ndjson') || frames.length > 1;
  const raw = frames.map((f) => (f && f.raw !== undefined && f.raw !== null ? String(f.raw) : '')).join(sse ? '\n\n' : '\n');
  const json = !streamed && raw !== '' && isJsonText(raw);
  return { raw, pretty: json ? prettyJson(raw) : raw, json, streamed, shown: frames.length, total };
}

// The line above a response body: what it is, and how much is at hand.
export function responseBodyNote(b) {
  if (b.shown === 0) return 'No response body recorded.';
  const what = b.streamed ? `${count(b.shown)} ${b.shown === 1 ? 'event' : 'events'} joined as they arrived` : b.json ? 'JSON' : 'Text';
  return b.shown < b.total ? `${what}: the first ${count(b.shown)} of ${count(b.total)} events` : what;
}

// The mark masking leaves in a credential's recorded value.
export const MASK_MARK = '\u2022\u2022\u2022\u2022';
// Headers a resend sets afresh: editing them would change nothing.
const SET_AFRESH = new Set(['host', 'content-length', 'expect', 'connection', 'keep-alive', 'proxy-connection',
  'transfer-encoding', 'te', 'trailer', 'upgrade', 'x-vantora-resend', 'x-vantora-credential-origin']);

// The resend editor's headers: `text`, one "name: value" line per header the
// user may edit, and `kept`, the names of the credential headers, which stay
// hidden and go as recorded.
export function resendHeaders(headers) {
  const lines = [];
  const kept = [];
  for (const pair of Array.isArray(headers) ? headers : []) {
    if (!Array.isArray(pair) || typeof pair[0] !== 'string') continue;
    const [name, value] = [pair[0], String(pair[1] ?? '')];
    if (value.includes(MASK_MARK)) kept.push(name);
    else if (!SET_AFRESH.has(name.toLowerCase()) && !name.startsWith(':')) lines.push(name + ': ' + value);
  }
  return { text: lines.join('\n'), kept };
}

// The editor's header lines as [name, value] pairs, or {error} naming the
// first line that is not "name: value". Blank lines are skipped.
export function parseHeaderLines(text) {
  const pairs = [];
  const lines = String(text).split(/\r?\n/);
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.trim() === '') continue;
    const colon = line.indexOf(':');
    const name = colon > 0 ? line.slice(0, colon).trim() : '';
    if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(name)) {
      return { error: `Header line ${i + 1} is not "name: value"` };
    }
    pairs.push([name, line.slice(colon + 1).trim()]);
  }
  return { pairs };
}
