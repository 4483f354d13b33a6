// The page's layout: the split between the list and the detail, the list's
// column widths, which columns fit the list's width, and how many items of
// a bar fit before the rest go into its overflow menu. Pure: no DOM, no
// bridge. The layout is kept in config.json as
//   {"split": 0.5, "columns": {"Cost": 62, ...}}
// (split: the list's share of the main area; columns: widths in CSS pixels
// by column label, only those the user resized).

export const DEFAULT_SPLIT = 0.5;
export const MIN_SPLIT = 0.1; // as config.json accepts
export const MAX_SPLIT = 0.9;
export const MIN_COLUMN_PX = 16;
export const MAX_COLUMN_PX = 2000;

// Below this width of the page the detail stacks under the list.
export const STACK_BELOW_PX = 900;

// A split within the accepted range; anything else gives the default.
export function clampSplit(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return DEFAULT_SPLIT;
  return Math.min(MAX_SPLIT, Math.max(MIN_SPLIT, v));
}

// A column width within the accepted range, rounded to a whole pixel.
export function clampColumn(px) {
  return Math.round(Math.min(MAX_COLUMN_PX, Math.max(MIN_COLUMN_PX, px)));
}

// The layout from what get_window answered (null, or the saved object):
// {split, columns}, with bad members replaced by defaults.
export function layoutFrom(saved) {
  const obj = saved && typeof saved === 'object' && !Array.isArray(saved) ? saved : {};
  const columns = {};
  if (obj.columns && typeof obj.columns === 'object') {
    for (const [k, v] of Object.entries(obj.columns)) {
      if (typeof v === 'number' && Number.isFinite(v)) columns[k] = clampColumn(v);
    }
  }
  return { split: clampSplit(obj.split), columns };
}

// The split after dragging the divider to `pos` (pixels from the main area's
// start) in a main area `size` pixels long.
export function splitAt(pos, size) {
  if (!(size > 0)) return DEFAULT_SPLIT;
  return Math.round(clampSplit(pos / size) * 1000) / 1000;
}

// Which columns the list shows in `available` pixels: every column has a
// width (its saved one, else its default) and a priority (1 is kept
// longest); the lowest priorities drop out first until the rest fit. A
// column with `flex` takes what is left and counts with its minimum.
// `available` 0 (not laid out yet) shows every column.
// columns: [{label, width, min, priority, flex}] -> [label, ...] in order.
export function visibleColumns(columns, available, widths = {}) {
  const width = (c) => (c.flex ? c.min : widths[c.label] !== undefined ? widths[c.label] : c.width);
  const shown = new Set(columns.map((c) => c.label));
  if (!(available > 0)) return [...shown];
  let total = columns.reduce((sum, c) => sum + width(c), 0);
  const byDrop = [...columns].sort((a, b) => b.priority - a.priority);
  for (const c of byDrop) {
    if (total <= available) break;
    if (c.priority <= 1) break; // the columns no list goes without
    shown.delete(c.label);
    total -= width(c);
  }
  return columns.filter((c) => shown.has(c.label)).map((c) => c.label);
}

// How many of a bar's items (their widths, in order) fit in `available`
// pixels, leaving room for the overflow button (`moreWidth`) when not all
// fit. `gap`: the space between items. Always at least 0; all when
// `available` is 0 (not laid out yet).
export function itemsThatFit(widths, available, moreWidth, gap = 0) {
  if (!(available > 0)) return widths.length;
  const total = widths.reduce((sum, w) => sum + w, 0) + gap * Math.max(0, widths.length - 1);
  if (total <= available) return widths.length;
  let used = moreWidth;
  for (let i = 0; i < widths.length; i++) {
    used += widths[i] + gap;
    if (used > available) return i;
  }
  return widths.length;
}
