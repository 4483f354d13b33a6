// A body of text in a `pre`, with a find box and a copy button that both use
// the whole text. A short text is one text node; a long one (line-window.js)
// is cut into rows of equal height and only the rows in view, plus a margin,
// are in the page: scrolling draws the others. The pre then scrolls within
// a bounded height. Recorded text enters the page through textContent only.
import {
  findAll, indexRows, rowOf, rowPieces, rowText, rowWindow, VIRTUAL_MIN_CHARS, windowCovers,
} from './line-window.js';
import { setGrowingText, setText } from './dom.js';
import { count } from './units.js';
import { copyText } from './capture.js';

export const ROW_PX = 16; // one row's height in a long text (style.css: .line-view pre.virtual > div)
const FALLBACK_COLS = 120; // columns when the pre has no width yet (hidden, or not laid out)
const MIN_COLS = 20;
// One character's width in the pres' monospace font, once measured.
let charPx = 0;

// el: elementMaker(document); cls: the pre's class; toolsWhenLong: the find
// box and the copy button only for a long text. Returns {root, pre,
// set(text), text()}; put root in the page, call set on every draw.
export function createLineView(window, document, el, cls, { toolsWhenLong = false } = {}) {
  const root = el('div', toolsWhenLong ? 'line-view tools-long' : 'line-view');
  const tools = root.appendChild(el('div', 'row line-tools'));
  const find = tools.appendChild(el('input', 'find'));
  find.setAttribute('type', 'search');
  find.setAttribute('placeholder', 'Find in body');
  find.setAttribute('aria-label', 'Find in body');
  const found = tools.appendChild(el('span', 'muted found', ''));
  const copy = tools.appendChild(el('button', 'copy', 'Copy'));
  const pre = root.appendChild(el('pre', cls, ''));

  // The shown text; the long text's row index, the rows in the page, the
  // matches of the find box and the current one.
  const v = { text: '', index: null, shown: null, matches: [], at: -1, query: '' };

  function virtual() {
    return v.text.length >= VIRTUAL_MIN_CHARS;
  }

  // Characters per row: the pre's width over one character's (measured once
  // per page from a probe of the pres' font).
  function cols() {
    const width = pre.clientWidth || 0;
    if (!charPx && width > 0 && pre.getBoundingClientRect) {
      const probe = pre.appendChild(el('span', 'probe', '0'.repeat(100)));
      const r = probe.getBoundingClientRect();
      probe.remove();
      if (r && r.width > 0) charPx = r.width / 100;
    }
    if (!(width > 0) || !charPx) return FALLBACK_COLS;
    return Math.max(MIN_COLS, Math.floor((width - 16) / charPx));
  }

  function rowElement(i) {
    const match = v.at >= 0 ? v.matches[v.at] : null;
    const pieces = match ? rowPieces(v.text, v.index, i, match) : null;
    if (!pieces) return el('div', '', rowText(v.text, v.index, i));
    const row = el('div', '');
    for (const p of pieces) row.appendChild(el(p.mark ? 'mark' : 'span', '', p.text));
    return row;
  }

  // Puts the rows of the current scroll position in the pre, unless those
  // shown still cover it (force: draw them anyway).
  function drawRows(force) {
    const rows = v.index.starts.length;
    const view = pre.clientHeight || ROW_PX * 40;
    if (!force && windowCovers(v.shown, rows, ROW_PX, pre.scrollTop, view)) return;
    const w = rowWindow(rows, ROW_PX, pre.scrollTop, view);
    const above = el('div', 'pad');
    above.style.height = w.above + 'px';
    const below = el('div', 'pad');
    below.style.height = w.below + 'px';
    const batch = document.createDocumentFragment();
    batch.appendChild(above);
    for (let i = w.first; i < w.end; i++) batch.appendChild(rowElement(i));
    batch.appendChild(below);
    pre.replaceChildren(batch);
    v.shown = w;
  }

  function drawShort() {
    const match = v.at >= 0 ? v.matches[v.at] : null;
    if (!match) {
      setGrowingText(pre, v.text);
      return;
    }
    const t = v.text;
    const mark = el('mark', '', t.slice(match.at, match.end));
    pre.replaceChildren(el('span', '', t.slice(0, match.at)), mark, el('span', '', t.slice(match.end)));
    if (mark.scrollIntoView) mark.scrollIntoView({ block: 'center' });
  }

  // Shows `text`: a grown text extends the rows it has; another is cut anew.
  function set(text) {
    const t = String(text ?? '');
    const grew = t.length >= v.text.length && t.startsWith(v.text);
    if (t === v.text && (v.index || !virtual())) {
      if (v.index && v.index.cols !== cols()) {
        v.index = indexRows(t, cols());
        drawRows(true);
      }
      return;
    }
    const wasVirtual = v.index !== null;
    const atBottom = wasVirtual && pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 2 * ROW_PX;
    v.text = t;
    if (v.query) research(grew);
    pre.classList.toggle('virtual', virtual());
    root.classList.toggle('long', virtual());
    if (!virtual()) {
      v.index = null;
      v.shown = null;
      drawShort();
      return;
    }
    const c = cols();
    v.index = grew && wasVirtual ? indexRows(t, c, v.index) : indexRows(t, c);
    if (atBottom && grew) pre.scrollTop = v.index.starts.length * ROW_PX;
    else if (!grew) pre.scrollTop = 0; // another text starts at its top
    drawRows(true);
  }

  // Finds the box's text in the whole text again; keeps the current match
  // when the text only grew.
  function research(keep) {
    const before = keep && v.at >= 0 ? v.matches[v.at].at : null;
    v.matches = findAll(v.text, v.query);
    v.at = v.matches.length === 0 ? -1 : Math.max(0, before === null ? 0 : v.matches.findIndex((m) => m.at === before));
    showCount();
  }

  function showCount() {
    if (!v.query) setText(found, '');
    else if (v.matches.length === 0) setText(found, 'No match');
    else setText(found, `${count(v.at + 1)} of ${count(v.matches.length)}`);
  }

  // Brings the current match into view and marks it.
  function reveal() {
    showCount();
    if (!virtual()) {
      drawShort();
      return;
    }
    if (v.at >= 0) {
      const row = rowOf(v.index, v.matches[v.at].at);
      const view = pre.clientHeight || ROW_PX * 40;
      pre.scrollTop = Math.max(0, row * ROW_PX - Math.floor(view / 3));
    }
    drawRows(true);
  }

  pre.addEventListener('scroll', () => {
    if (v.index) drawRows(false);
  });
  find.addEventListener('input', () => {
    v.query = find.value;
    research(false);
    reveal();
  });
  // Enter: the next match; Shift+Enter: the one before.
  find.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || v.matches.length === 0) return;
    e.preventDefault();
    const n = v.matches.length;
    v.at = (v.at + (e.shiftKey ? n - 1 : 1)) % n;
    reveal();
  });
  copy.addEventListener('click', () => {
    copyText(window, document, v.text);
    setText(copy, 'Copied');
    window.setTimeout(() => setText(copy, 'Copy'), 1500);
  });

  return { root, pre, set, text: () => v.text };
}
