// Long text shown a window of rows at a time: the text is cut into display
// rows (at each line break, and every `cols` characters within a long line,
// so every row has the same height), and only the rows in view plus a margin
// are put in the page. Pure: no DOM. Offsets are UTF-16 indexes into the text.

// Texts shorter than this are shown whole; longer ones a window at a time.
export const VIRTUAL_MIN_CHARS = 64 * 1024;
// Rows drawn above and below the ones in view.
export const ROW_MARGIN = 40;

// The index of `text`'s rows: {starts, cols, length}, where starts[i] is the
// offset of row i. `prev`, an index of a text this one starts with (a live
// body that grew) at the same width, is taken over and extended instead of
// built again: its last row, which may have been cut short by the text's
// end, is cut again.
export function indexRows(text, cols, prev = null) {
  const width = Math.max(1, Math.floor(cols));
  let starts;
  let from;
  if (prev && prev.cols === width && prev.length <= text.length && prev.starts.length > 0) {
    starts = prev.starts;
    from = starts.pop();
  } else {
    starts = [];
    from = 0;
  }
  const n = text.length;
  let at = from;
  for (;;) {
    starts.push(at);
    const nl = text.indexOf('\n', at);
    const lineEnd = nl < 0 ? n : nl;
    if (lineEnd - at > width) {
      const rowStart = at;
      at += width;
      // Keep a surrogate pair together (on a row of one, the pair is the row).
      const c = text.charCodeAt(at - 1);
      if (c >= 0xd800 && c <= 0xdbff) at += at - 1 > rowStart ? -1 : 1;
      if (at < lineEnd) continue;
      // That pair ended the line.
      if (nl < 0) break;
      at = nl + 1;
      continue;
    }
    if (nl < 0) break;
    at = nl + 1;
  }
  return { starts, cols: width, length: n };
}

// The text of row i, without its line break.
export function rowText(text, index, i) {
  const start = index.starts[i];
  let end = i + 1 < index.starts.length ? index.starts[i + 1] : index.length;
  if (end > start && text.charCodeAt(end - 1) === 0x0a) end -= 1;
  return text.slice(start, end);
}

// The row holding offset `at` (the last row for an offset past the end).
export function rowOf(index, at) {
  const s = index.starts;
  let lo = 0;
  let hi = s.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (s[mid] <= at) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// The rows to put in the page for a view of `viewPx` scrolled to
// `scrollTop`, rows of `rowPx` each: {first, end} (end exclusive), and the
// empty space above and below them that keeps the scroll height true.
export function rowWindow(rows, rowPx, scrollTop, viewPx, margin = ROW_MARGIN) {
  const px = Math.max(1, rowPx);
  const top = Math.max(0, scrollTop);
  const inView = Math.max(1, Math.ceil(Math.max(0, viewPx) / px));
  const firstSeen = Math.min(Math.max(0, rows - 1), Math.floor(top / px));
  const first = Math.max(0, firstSeen - margin);
  const end = Math.min(rows, firstSeen + inView + margin);
  return { first, end, above: first * px, below: Math.max(0, rows - end) * px };
}

// Whether a shown window still covers what a new scroll position needs:
// the rows in view lie inside it, at least `slack` rows from an edge that is
// not the text's own.
export function windowCovers(shown, rows, rowPx, scrollTop, viewPx, slack = ROW_MARGIN / 4) {
  if (!shown) return false;
  const need = rowWindow(rows, rowPx, scrollTop, viewPx, 0);
  const lowOk = shown.first === 0 || need.first - shown.first >= slack;
  const highOk = shown.end >= rows || shown.end - need.end >= slack;
  return need.first >= shown.first && need.end <= shown.end && lowOk && highOk;
}

// Every place `query` occurs in `text`, ignoring case: [{at, end}], at most
// `limit` of them. Lower-casing that changes the text's length falls back
// to an exact match, so offsets stay true.
export function findAll(text, query, limit = 10000) {
  const out = [];
  if (!query) return out;
  let hay = text.toLowerCase();
  let needle = query.toLowerCase();
  if (hay.length !== text.length || needle.length !== query.length) {
    hay = text;
    needle = query;
  }
  for (let i = hay.indexOf(needle); i >= 0 && out.length < limit; i = hay.indexOf(needle, i + needle.length)) {
    out.push({ at: i, end: i + needle.length });
  }
  return out;
}

// The pieces of row i to draw with a match marked: [{text, mark}], or null
// when the match does not touch the row.
export function rowPieces(text, index, i, match) {
  const row = rowText(text, index, i);
  if (!match) return null;
  const start = index.starts[i];
  const from = Math.max(match.at, start) - start;
  const to = Math.min(match.end, start + row.length) - start;
  if (to <= from) return null;
  return [
    { text: row.slice(0, from), mark: false },
    { text: row.slice(from, to), mark: true },
    { text: row.slice(to), mark: false },
  ].filter((p) => p.text !== '');
}
