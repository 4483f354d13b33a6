// Time and number formats shared by every view: milliseconds, token counts,
// rates and costs, and the marks shown for a missing or pending value. Pure:
// no DOM, no bridge.
import { isNum, liveTokens, tokensPerSec } from './fold.js';
import { DEFAULT_PRICES, summaryCost, fmtCost } from './cost.js';

export const DASH = '–'; // a value that is absent
export const ELLIPSIS = '…'; // a value still to come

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

// "$0.0123", "~$0.0123" for an estimate, "–" for a model without a price.
export function fmtSummaryCost(s, prices = DEFAULT_PRICES) {
  return fmtCost(summaryCost(s, prices, liveTokens(s)));
}
