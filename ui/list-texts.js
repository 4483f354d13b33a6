// The request list's texts: the columns (the COLUMNS table), a row's cell
// texts and the plain filter over a summary's members. Pure: no DOM, no
// bridge.
import { ms, fmtTokens, fmtTps, fmtSummaryCost } from './units.js';
import { DEFAULT_PRICES } from './cost.js';
import { badgeText } from './http-texts.js';
import { connectionNote } from './ws-turns.js';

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
  const name = s.model !== null && s.model !== undefined ? s.model : s.path;
  const ws = connectionNote(s);
  return ws ? name + ' \u00b7 ' + ws : name;
}

// The list's columns, in order: the header label and the cell text of a
// summary (timeOfDay formats the start time). `cls` is the cell's class,
// `badge` draws the text as a state badge, `title` gives the cell's tooltip.
// `width` is the default width in CSS pixels (padding included); the one
// `flex` column takes what the others leave, at least `min`. `priority`:
// at narrow widths the highest numbers drop out first, 1 never. A new column
// is one more entry here. Together the defaults fit the list's default share
// of a screen 1280 pixels wide.
export const COLUMNS = [
  { label: '#', cls: 'num', width: 40, priority: 6, text: (s) => String(s.id) },
  { label: 'Time', cls: 'num', width: 68, priority: 8, text: (s, timeOfDay) => timeOfDay(s.started_at) },
  {
    label: 'Model',
    cls: 'model',
    flex: true,
    min: 90,
    priority: 1,
    text: modelCell,
    title: (s) => s.upstream_url || s.path || '',
  },
  { label: 'Status', badge: true, width: 104, priority: 1, text: badgeText },
  { label: 'TTFT', cls: 'num', width: 60, priority: 7, text: (s) => ms((s.timing || {}).ttft_ms) },
  { label: 'Total', cls: 'num', width: 64, priority: 5, text: (s) => ms((s.timing || {}).total_ms) },
  { label: 'Tokens', cls: 'num', width: 56, priority: 3, text: fmtTokens },
  { label: 'tok/s', cls: 'num', width: 52, priority: 9, text: fmtTps },
  { label: 'Cost', cls: 'num', width: 62, priority: 4, text: (s, timeOfDay, prices) => fmtSummaryCost(s, prices) },
];

// The texts of a list row's cells, in column order, with costs at `prices`.
export function rowTexts(s, timeOfDay, prices = DEFAULT_PRICES) {
  return COLUMNS.map((c) => c.text(s, timeOfDay, prices));
}
