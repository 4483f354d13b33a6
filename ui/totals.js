// Session totals of the listed exchanges (those the filter shows): counts,
// tokens and cost, overall and by model.
import { liveTokens } from './fold.js';
import { summaryCost, fmtCost } from './cost.js';
import { count } from './units.js';

function add(t, s, prices) {
  t.exchanges += 1;
  // A request the proxy refused itself failed as well.
  if (s.state === 'error' || s.state === 'refused') t.errors += 1;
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
    model, exchanges: 0, errors: 0, input: 0, output: 0, outputEstimated: false,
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
    n(t.input) + ' in',
    (t.outputEstimated ? '~' : '') + n(t.output) + ' out',
    t.cost === null ? 'cost –' : fmtCost({ usd: t.cost, estimated: t.costEstimated }),
  ];
  if (t.unpriced > 0) parts.push(n(t.unpriced) + ' without a price');
  return parts.join(' · ');
}
