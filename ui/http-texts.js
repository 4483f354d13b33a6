// An exchange's HTTP facts as the page shows them: the status badge (status
// code, state, folded refusals) and the request and response tabs' key-value
// rows. Pure: no DOM, no bridge.
import { isNum } from './fold.js';
import { DASH, ELLIPSIS, count } from './units.js';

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
