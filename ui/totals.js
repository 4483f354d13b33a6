// Session totals of the listed exchanges (those the filter shows): counts,
// tokens and cost, overall and by model.
import { liveTokens } from './fold.js';
import { summaryCost, fmtCost } from './cost.js';
import { count } from './units.js';

function add(t, s, prices) {
  t.exchanges += 1;
  if (s.state === 'error') t.errors += 1;
  // A request the proxy refused itself: one record folds repeats.
  if (s.state === 'refused') t.refused += refusalCount(s);
  const u = s.usage || {};
  if (typeof u.input_tokens === 'number') t.input += u.input_tokens;
  const out = liveTokens(s);
  if (out) {
    t.output += out.n;
    if (out.estimated) t.outputEstimated = true;
  }
  const c = summaryCost(s, prices, out);
  if (c) {
    t.cost = (t.cost || 0) + c.usd;
    if (c.estimated) t.costEstimated = true;
  } else if (out || typeof u.input_tokens === 'number') {
    t.unpriced += 1;
  }
}

function empty(model) {
  return {
    model, exchanges: 0, errors: 0, refused: 0, input: 0, output: 0, outputEstimated: false,
    cost: null, costEstimated: false, unpriced: 0,
  };
}

// Totals over `summaries` (an iterable), with the rows by model sorted by
// cost, then by count.
export function sessionTotals(summaries, prices) {
  const all = empty(null);
  const byModel = new Map();
  for (const s of summaries) {
    add(all, s, prices);
    const name = s.model !== null && s.model !== undefined ? String(s.model) : '(no model)';
    if (!byModel.has(name)) byModel.set(name, empty(name));
    add(byModel.get(name), s, prices);
  }
  const rows = [...byModel.values()].sort((a, b) => (b.cost || 0) - (a.cost || 0) || b.exchanges - a.exchanges);
  return { all, byModel: rows };
}

const n = count;

// One line of totals: "12 exchanges · 1 error · 10,234 in · ~2,345 out · $0.0123".
export function totalsLine(t) {
  const parts = [
    n(t.exchanges) + (t.exchanges === 1 ? ' exchange' : ' exchanges'),
    n(t.errors) + (t.errors === 1 ? ' error' : ' errors'),
    ...(t.refused > 0 ? [n(t.refused) + ' refused'] : []),
    n(t.input) + ' in',
    (t.outputEstimated ? '~' : '') + n(t.output) + ' out',
    t.cost === null ? 'cost –' : fmtCost({ usd: t.cost, estimated: t.costEstimated }),
  ];
  if (t.unpriced > 0) parts.push(n(t.unpriced) + ' without a price');
  return parts.join(' · ');
}

// How many requests a refused record stands for (it folds repeats).
export function refusalCount(s) {
  return typeof s.refusals === 'number' && s.refusals > 1 ? s.refusals : 1;
}

// What the user can do about a refusal, by its status: a short cause and
// the fix, from the record's status, path and reason.
function refusalCause(s) {
  const reason = typeof s.error === 'string' ? s.error : '';
  switch (s.status) {
    case 404:
      return `no route for ${s.path || '/'} \u2014 add the route prefix`;
    case 421: {
      const host = /^Host '([^']*)'/.exec(reason);
      return `host ${host ? host[1] : 'name'} not served \u2014 add it to allowed_hosts`;
    }
    case 403:
      return 'a web page\u2019s origin not allowed \u2014 add it to allowed_origins';
    case 413:
      return 'request body too large';
    default: {
      const first = reason.split(/[.:;]/)[0].trim();
      return first ? first.charAt(0).toLowerCase() + first.slice(1) : 'refused by the proxy';
    }
  }
}

// The line the summary strip and the empty list show about the requests
// the proxy refused itself, or null when there are none: "3 requests
// refused: no route for /v1/chat/completions — add the route prefix", the
// most frequent cause first, then how many more had other causes.
// `setup`: whether the cause is fixed in Setup (routes).
export function refusedLine(summaries) {
  const causes = new Map();
  let total = 0;
  for (const s of summaries) {
    if (!s || s.state !== 'refused') continue;
    const n = refusalCount(s);
    const cause = refusalCause(s);
    const c = causes.get(cause) || { n: 0, status: s.status };
    c.n += n;
    causes.set(cause, c);
    total += n;
  }
  if (total === 0) return null;
  const [cause, top] = [...causes.entries()].sort((a, b) => b[1].n - a[1].n)[0];
  let text = `${n(top.n)} ${top.n === 1 ? 'request' : 'requests'} refused: ${cause}`;
  if (total > top.n) text += ` (${n(total - top.n)} more for other reasons)`;
  return { text, setup: top.status === 404 };
}
