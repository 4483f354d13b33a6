// The request list's texts: the columns (the COLUMNS table), a row's cell
// texts and the plain filter over a summary's members. Pure: no DOM, no
// bridge.
import { ms, fmtTokens, fmtTps, fmtSummaryCost } from './units.js';
import { DEFAULT_PRICES } from './cost.js';
import { badgeText } from './http-texts.js';

// The filter is already trimmed and lower-cased; every word must occur in
// the haystack of the summary's searchable members.
export function matches(s, filter) {
  if (!filter) return true;
  const hay = [s.model, s.path, s.upstream_url, s.status, s.state, s.route, s.stop_reason]
    .map((v) => (v === null || v === undefined ? '' : String(v)))
    .join(' ')
    .toLowerCase();
  return filter.split(/\s+/).filter(Boolean).every((w) => hay.includes(w));
}

// The list's model cell: the model, else the path; a request the proxy
// refused shows its reason instead.
function modelCell(s) {
  if (s.state === 'refused' && typeof s.error === 'string' && s.error !== '') return s.error;
  return s.model !== null && s.model !== undefined ? s.model : s.path;
}

// The list's columns, in order: the header label and the cell text of a
// summary (timeOfDay formats the start time). `cls` is the cell's class,
// `badge` draws the text as a state badge, `title` gives the cell's tooltip.
// A new column is one more entry here.
export const COLUMNS = [
  { label: '#', text: (s) => String(s.id) },
  { label: 'Time', text: (s, timeOfDay) => timeOfDay(s.started_at) },
  {
    label: 'Model',
    cls: 'model',
    text: modelCell,
    title: (s) => s.upstream_url || s.path || '',
  },
  { label: 'Status', badge: true, text: badgeText },
  { label: 'TTFT', text: (s) => ms((s.timing || {}).ttft_ms) },
  { label: 'Total', text: (s) => ms((s.timing || {}).total_ms) },
  { label: 'Tokens', text: fmtTokens },
  { label: 'tok/s', text: fmtTps },
  { label: 'Cost', text: (s, timeOfDay, prices) => fmtSummaryCost(s, prices) },
];

// The texts of a list row's cells, in column order, with costs at `prices`.
export function rowTexts(s, timeOfDay, prices = DEFAULT_PRICES) {
  return COLUMNS.map((c) => c.text(s, timeOfDay, prices));
}
