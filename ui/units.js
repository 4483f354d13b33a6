// Time and number formats shared by every view: counts, milliseconds, token
// counts, rates, byte sizes and costs, and the marks shown for a missing or
// pending value. Every whole number has thousands separators ("500,954"),
// every time and size its unit. Pure: no DOM, no bridge.
import { isNum, liveTokens, tokensPerSec } from './fold.js';
import { DEFAULT_PRICES, summaryCost, fmtCost } from './cost.js';

export const DASH = '–'; // a value that is absent
export const ELLIPSIS = '…'; // a value still to come

const grouped = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
const oneDecimal = new Intl.NumberFormat('en-US', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// A count: "1,234", "–" when absent.
export function count(v) {
  return isNum(v) ? grouped.format(v) : DASH;
}

// A count or any other value as text ("–" when absent): the form of a table
// cell that may hold a number or a word.
export function value(v) {
  if (isNum(v)) return count(v);
  return v === null || v === undefined || v === '' ? DASH : String(v);
}

// A time in milliseconds: "850ms", "9,999ms", "12.3s", "2m 05s", or "–"
// when absent.
export function ms(v) {
  if (!isNum(v)) return DASH;
  if (v < 10000) return grouped.format(Math.round(v)) + 'ms';
  if (v < 60000) return (v / 1000).toFixed(1) + 's';
  const s = Math.round(v / 1000);
  return Math.floor(s / 60) + 'm ' + String(s % 60).padStart(2, '0') + 's';
}

// A signed difference of times: "+120ms", "−14ms" (a true minus sign), "0ms".
export function msDelta(v) {
  if (!isNum(v)) return DASH;
  if (Math.round(v) === 0) return '0ms';
  return (v > 0 ? '+' : '\u2212') + ms(Math.abs(v));
}

// A signed difference of counts: "+1,200", "−14", "0".
export function countDelta(v) {
  if (!isNum(v)) return DASH;
  if (Math.round(v) === 0) return '0';
  return (v > 0 ? '+' : '\u2212') + count(Math.abs(v));
}

// A size: "512 B", "1.5 KiB", "2.0 MiB".
export function bytes(v) {
  if (!isNum(v)) return DASH;
  if (v < 1024) return grouped.format(v) + ' B';
  if (v < 1024 * 1024) return oneDecimal.format(v / 1024) + ' KiB';
  if (v < 1024 * 1024 * 1024) return oneDecimal.format(v / (1024 * 1024)) + ' MiB';
  return oneDecimal.format(v / (1024 * 1024 * 1024)) + ' GiB';
}

export function fmtTokens(s) {
  const tok = liveTokens(s);
  if (!tok) return DASH;
  return (tok.estimated ? '~' : '') + count(tok.n);
}

export function fmtTps(s) {
  const r = tokensPerSec(s);
  return r === null ? DASH : oneDecimal.format(r);
}

// "$0.0123", "~$0.0123" for an estimate, "–" for a model without a price.
export function fmtSummaryCost(s, prices = DEFAULT_PRICES) {
  return fmtCost(summaryCost(s, prices, liveTokens(s)));
}
