// The list filter's grammar: free words, matched anywhere in a request's
// summary and (once fetched) its bodies, and structured terms that test
// one member of the summary. Pure: no DOM, no bridge.
//
//   status:429   status:4xx     the response status (x: any digit)
//   model:claude*               the model, * for any run of characters
//   state:error                 pending, streaming, done, error, cancelled, refused
//   route:openai                the route prefix
//   path:/v1/chat               a part of the path
//   tokens>1000                 output tokens (also <, >=, <=, =)
//   ttft>500ms   total>2s       times in ms or s (ms when no unit); also ttfb
//
// Terms and words all have to match. A term that does not parse is named
// in `errors` and left out; the rest still filters.
import { isNum, liveTokens } from './fold.js';

// Each structured term in the help popover: [example, what it keeps].
export const FILTER_HELP = [
  ['status:429', 'the response status; status:4xx for any 4xx'],
  ['model:claude*', 'the model; * stands for any characters'],
  ['state:error', 'pending, streaming, done, error, cancelled or refused'],
  ['route:openai', 'the route the request took'],
  ['path:/v1/chat', 'a part of the request path'],
  ['tokens>1000', 'output tokens; also <, >=, <= and ='],
  ['ttft>500ms', 'time to first token; also ttfb and total, in ms or s'],
  ['any words', 'found in the model, path, status or the bodies'],
];

const STATES = new Set(['pending', 'streaming', 'done', 'error', 'cancelled', 'refused']);
const MEMBER_TERM = /^(status|model|state|route|path):(.*)$/;
const COMPARE_TERM = /^(tokens|ttft|ttfb|total)(>=|<=|>|<|=)(.*)$/;
const TIMES = { ttft: 'ttft_ms', ttfb: 'ttfb_ms', total: 'total_ms' };

function globRegex(pattern) {
  const escaped = pattern.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*');
  return new RegExp('^' + escaped + '$');
}

// A number with an optional time unit, in milliseconds; null if it is not one.
function parseTime(text) {
  const m = /^(\d+(?:\.\d+)?)(ms|s)?$/.exec(text);
  if (!m) return null;
  return Number(m[1]) * (m[2] === 's' ? 1000 : 1);
}

function parseTerm(word) {
  let m = MEMBER_TERM.exec(word);
  if (m) {
    const [, key, arg] = m;
    if (arg === '') return { error: `${key}: needs a value, as in ${key === 'status' ? 'status:429' : key + ':…'}` };
    if (key === 'status') {
      if (!/^[1-5][0-9x]{2}$/.test(arg)) return { error: `status:${arg}: expects a code like 429 or 4xx` };
      const re = new RegExp('^' + arg.replace(/x/g, '\\d') + '$');
      return { key, test: (s) => isNum(s.status) && re.test(String(s.status)) };
    }
    if (key === 'state') {
      if (!STATES.has(arg)) return { error: `state:${arg}: expects one of ${[...STATES].join(', ')}` };
      return { key, test: (s) => s.state === arg };
    }
    if (key === 'model') {
      const re = globRegex(arg);
      return { key, test: (s) => typeof s.model === 'string' && re.test(s.model.toLowerCase()) };
    }
    if (key === 'route') return { key, test: (s) => typeof s.route === 'string' && s.route.toLowerCase() === arg };
    return { key, test: (s) => typeof s.path === 'string' && s.path.toLowerCase().includes(arg) };
  }
  m = COMPARE_TERM.exec(word);
  if (m) {
    const [, key, op, arg] = m;
    const limit = key === 'tokens' ? (/^\d+$/.test(arg) ? Number(arg) : null) : parseTime(arg);
    if (limit === null) {
      return { error: `${key}${op}${arg}: expects ${key === 'tokens' ? 'a whole number' : 'a time like 500ms or 2s'}` };
    }
    const get = key === 'tokens'
      ? (s) => { const t = liveTokens(s); return t ? t.n : null; }
      : (s) => (s.timing && isNum(s.timing[TIMES[key]]) ? s.timing[TIMES[key]] : null);
    const cmp = { '>': (a, b) => a > b, '<': (a, b) => a < b, '>=': (a, b) => a >= b, '<=': (a, b) => a <= b, '=': (a, b) => a === b }[op];
    return { key, test: (s) => { const v = get(s); return v !== null && cmp(v, limit); } };
  }
  return null; // a free word
}

// The filter text parsed: {terms, words, errors}. Matching ignores case and
// outer blanks; words are lower-cased.
export function parseFilter(text) {
  const terms = [];
  const words = [];
  const errors = [];
  for (const word of String(text || '').trim().toLowerCase().split(/\s+/).filter(Boolean)) {
    const term = parseTerm(word);
    if (term === null) words.push(word);
    else if (term.error) errors.push(term.error);
    else terms.push(term);
  }
  return { terms, words, errors };
}

// Whether a filter has anything to test.
export function isEmptyFilter(q) {
  return !q || (q.terms.length === 0 && q.words.length === 0);
}

// The summary's own searchable members, lower-cased.
export function summaryHay(s) {
  return [s.model, s.path, s.upstream_url, s.status, s.state, s.route, s.stop_reason, s.error]
    .map((v) => (v === null || v === undefined ? '' : String(v)))
    .join(' ')
    .toLowerCase();
}

// Whether summary `s` passes the parsed filter `q`; `text` is the
// exchange's lower-cased body text, when fetched.
export function matchesFilter(q, s, text) {
  if (isEmptyFilter(q)) return true;
  if (!q.terms.every((t) => t.test(s))) return false;
  if (q.words.length === 0) return true;
  const hay = summaryHay(s);
  return q.words.every((w) => hay.includes(w) || (typeof text === 'string' && text.includes(w)));
}
