// The list of exchanges: a header and one row per summary, newest first,
// both drawn from the COLUMNS table, and the filter and Clear controls above
// it. Reads the model's state; a click on a row calls the model's select.
//
// Only the rows in view (and a few on either side) exist in the page; two
// spacer rows above and below stand in for the rest, so a list of hundreds
// of live exchanges costs what a screenful does. A frame that only changed
// some summaries rewrites just those rows' changed cells.
import { isNum } from './fold.js';
import { COLUMNS, rowTexts } from './list-texts.js';
import { DASH, count } from './units.js';
import { clampColumn, visibleColumns } from './layout.js';
import { elementMaker, setText } from './dom.js';
import { createTotalsView } from './view-totals.js';
import { refusedLine } from './totals.js';
import { FILTER_HELP } from './filter.js';

const DEFAULT_ROW_PX = 27; // until a drawn row has been measured
const FALLBACK_VIEW_PX = 1200; // the list's height before it has one
const OVERSCAN_ROWS = 8; // rows kept beyond each edge of the view

export function createListView(window, document, page) {
  const $ = (id) => document.getElementById(id);
  const el = elementMaker(document);
  const state = page.state;
  // 24-hour times: one width for every row.
  const timeFormat = (t) => (isNum(t) ? new Date(t).toLocaleTimeString('en-GB', { hour12: false }) : DASH);
  // id -> { tr, cells, texts, titles, startedAt, timeText }. A row out of view
  // keeps its element (brought up to date when it comes back) but is not
  // in the page and not drawn.
  const rows = new Map();
  let inView = new Set(); // ids whose rows are in the page
  const tbody = $('rows');
  const scroller = $('list');
  const totals = createTotalsView(window, document, page);

  let shown = []; // ids passing the filter, newest first
  let from = 0; // shown[from, to) have rows in the page
  let to = 0;
  let rowPx = DEFAULT_ROW_PX;
  let measured = false;
  let scrollTop = 0;
  let viewPx = 0; // read when first needed and on resize

  // The header: one cell per column, each but the flexible one with a grip
  // that resizes it; the widths go to the colgroup. Columns that do not fit
  // the list's width are left out, the lowest priorities first.
  const colgroup = $('list-cols');
  const cols = COLUMNS.map((c) => el('col'));
  const heads = COLUMNS.map((c) => {
    const th = el('th', c.cls || '');
    th.appendChild(el('span', 'label', c.label));
    if (!c.flex) {
      const grip = th.appendChild(el('span', 'grip'));
      grip.setAttribute('aria-hidden', 'true');
      grip.addEventListener('pointerdown', (e) => startResize(e, c, th));
    }
    return th;
  });
  $('list-head').replaceChildren(...heads);
  let shownCols = COLUMNS.map((c) => c.label).join('\n');
  const hiddenCol = COLUMNS.map(() => false);

  const widthOf = (c) => {
    const saved = state.layout && state.layout.columns ? state.layout.columns[c.label] : undefined;
    return saved !== undefined ? saved : c.width;
  };

  // Applies the column widths and which columns fit; rows in view are
  // brought up to date, rows made later start so.
  function layoutColumns() {
    const widths = (state.layout && state.layout.columns) || {};
    const visible = visibleColumns(COLUMNS, scroller.clientWidth || 0, widths);
    const key = visible.join('\n');
    COLUMNS.forEach((c, i) => {
      hiddenCol[i] = !visible.includes(c.label);
      heads[i].classList.toggle('hidden', hiddenCol[i]);
      cols[i].style.width = c.flex ? '' : widthOf(c) + 'px';
    });
    if (colgroup) colgroup.replaceChildren(...cols.filter((_, i) => !hiddenCol[i]));
    if (key !== shownCols) {
      shownCols = key;
      for (const r of rows.values()) hideCells(r);
    }
    above.colSpan = visible.length;
    below.colSpan = visible.length;
  }

  function hideCells(r) {
    r.cells.forEach((td, i) => td.classList.toggle('hidden', hiddenCol[i]));
  }

  // Dragging a grip sets its column's width; the layout is saved once the
  // drag ends.
  function startResize(e, c, th) {
    e.preventDefault();
    if (e.stopPropagation) e.stopPropagation();
    const x0 = e.clientX;
    const w0 = th.offsetWidth || widthOf(c);
    const move = (ev) => {
      const columns = { ...((state.layout && state.layout.columns) || {}) };
      columns[c.label] = clampColumn(w0 + ev.clientX - x0);
      page.setWindow({ columns }, false);
      layoutColumns();
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      page.setWindow({}, true);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }
  $('filter').addEventListener('input', (e) => page.setFilter(e.target.value));
  $('clear-filter').addEventListener('click', () => {
    $('filter').value = '';
    page.setFilter('');
  });
  // The filter's terms, in a popover beside the field.
  $('filter-terms').replaceChildren(
    ...FILTER_HELP.map(([term, what]) => {
      const tr = el('tr');
      tr.appendChild(el('td', 'k', term));
      tr.appendChild(el('td', 'v', what));
      return tr;
    }),
  );
  $('filter-help').addEventListener('click', () => {
    if ($('filter-popover').classList.contains('hidden') && page.openOverlay) page.openOverlay('filter-popover', $('filter-help'));
    else if (page.closeOverlay) page.closeOverlay();
  });
  // A refusal fixed by a route: the link opens Setup.
  $('refused-setup').addEventListener('click', () => {
    if ($('setup').classList.contains('hidden')) $('toggle-setup').click();
    if ($('routes-body').scrollIntoView) $('routes-body').scrollIntoView();
  });
  $('clear').addEventListener('click', () => page.clearExchanges());
  $('clear-undo').addEventListener('click', () => page.undoClear());

  function spacer(id) {
    const td = el('td', 'spacer');
    td.colSpan = COLUMNS.length;
    const tr = el('tr', 'spacer');
    tr.appendChild(td);
    $(id).replaceChildren(tr);
    return td;
  }
  const above = spacer('rows-above');
  const below = spacer('rows-below');
  let abovePx = -1;
  let belowPx = -1;

  scroller.addEventListener('scroll', () => {
    scrollTop = scroller.scrollTop;
    const [a, b] = windowRange();
    if (a !== from || b !== to) page.schedule(true, false);
  });
  window.addEventListener('resize', () => {
    viewPx = 0;
    layoutColumns();
    page.schedule(true, false);
  });

  function makeRow(id) {
    const tr = document.createElement('tr');
    const cells = COLUMNS.map((c) => {
      const td = document.createElement('td');
      if (c.cls) td.className = c.cls;
      return tr.appendChild(td);
    });
    cells.forEach((td, i) => {
      if (hiddenCol[i]) td.classList.add('hidden');
    });
    tr.setAttribute('role', 'row');
    tr.setAttribute('aria-selected', 'false');
    tr.addEventListener('click', (ev) => {
      // Ctrl- or Cmd-click picks a second request to compare with.
      if ((ev.ctrlKey || ev.metaKey) && page.onPick) page.onPick(id);
      else page.select(id);
    });
    return {
      tr, cells, texts: new Array(COLUMNS.length).fill(null), titles: new Array(COLUMNS.length).fill(null),
      startedAt: null, timeText: '',
    };
  }

  // Writes the cells whose text changed, and the selection highlight.
  function updateRow(r, s) {
    const texts = rowTexts(s, (t) => {
      if (r.startedAt !== t) {
        r.startedAt = t; // formatting dates is slow; a row's start never changes
        r.timeText = timeFormat(t);
      }
      return r.timeText;
    }, state.prices);
    COLUMNS.forEach((col, c) => {
      if (r.texts[c] !== texts[c]) {
        r.texts[c] = texts[c];
        if (col.badge) r.cells[c].replaceChildren(el('span', 'badge s-' + s.state, texts[c]));
        else r.cells[c].textContent = texts[c];
      }
      if (col.title) {
        const title = col.title(s);
        if (r.titles[c] !== title) {
          r.titles[c] = title;
          r.cells[c].title = title;
        }
      }
    });
    // A call that missed the prompt cache (model-threads.js) is marked.
    const missed = !!state.threads && state.threads.flagged.has(s.id);
    if (r.tr.classList.contains('missed-cache') !== missed) r.tr.classList.toggle('missed-cache', missed);
    const selected = s.id === state.selected;
    if (r.tr.classList.contains('sel') !== selected) {
      r.tr.classList.toggle('sel', selected);
      r.tr.setAttribute('aria-selected', selected ? 'true' : 'false');
    }
  }

  function filterShown() {
    shown = [];
    for (let i = state.order.length - 1; i >= 0; i--) {
      const s = state.summaries.get(state.order[i]);
      if (s && page.matches(s)) shown.push(s.id);
    }
  }

  // The part of `shown` that is in view, with the overscan on either side.
  function windowRange() {
    if (viewPx === 0) viewPx = scroller.clientHeight; // 0 until the page is laid out
    const view = viewPx || FALLBACK_VIEW_PX;
    const first = Math.max(0, Math.floor(scrollTop / rowPx) - OVERSCAN_ROWS);
    const last = Math.min(shown.length, Math.ceil((scrollTop + view) / rowPx) + OVERSCAN_ROWS);
    return [Math.min(first, last), last];
  }

  function setSpacers() {
    const a = from * rowPx;
    const b = (shown.length - to) * rowPx;
    if (a !== abovePx) above.style.height = (abovePx = a) + 'px';
    if (b !== belowPx) below.style.height = (belowPx = b) + 'px';
  }

  // Puts the rows of shown[from, to) in the page, in order, reusing the ones
  // already there and moving only those out of place.
  function placeRows() {
    [from, to] = windowRange();
    const keep = new Set();
    inView = keep;
    let prev = null;
    for (let i = from; i < to; i++) {
      const id = shown[i];
      keep.add(id);
      let r = rows.get(id);
      if (!r) {
        r = makeRow(id);
        rows.set(id, r);
      }
      updateRow(r, state.summaries.get(id));
      const want = prev ? prev.nextSibling : tbody.firstChild;
      if (want !== r.tr) tbody.insertBefore(r.tr, want);
      prev = r.tr;
    }
    let rest = prev ? prev.nextSibling : tbody.firstChild;
    while (rest) {
      const next = rest.nextSibling;
      tbody.removeChild(rest);
      rest = next;
    }
    for (const id of rows.keys()) if (!state.summaries.has(id)) rows.delete(id);
    if (!measured && prev && typeof prev.getBoundingClientRect === 'function') {
      const h = prev.getBoundingClientRect().height;
      measured = h > 0;
      if (measured && Math.abs(h - rowPx) > 0.5) {
        rowPx = h;
        placeRows();
        return;
      }
    }
    setSpacers();
  }

  // changes: { all, rows } from the model; without it, everything.
  function draw(changes) {
    page.indexForFilter();
    if (!changes || changes.all) layoutColumns();
    const all = !changes || changes.all;
    if (all || (state.filter && changes.rows.size > 0)) {
      filterShown();
      placeRows();
    } else {
      for (const id of changes.rows) {
        const s = state.summaries.get(id);
        if (s && inView.has(id)) updateRow(rows.get(id), s);
      }
    }
    $('empty').classList.toggle('hidden', state.order.length > 0);
    const none = state.order.length > 0 && shown.length === 0;
    $('no-matches').classList.toggle('hidden', !none);
    if (none) setText($('no-matches-text'), `No requests match \u201c${state.filter}\u201d.`);
    const errors = state.query ? state.query.errors : [];
    setText($('filter-error'), errors.join('; '));
    $('filter-error').classList.toggle('hidden', errors.length === 0);
    $('filter').classList.toggle('bad', errors.length > 0);
    drawRefused();
    drawClearNote();
    totals.request(() => shown.map((id) => state.summaries.get(id)).filter(Boolean));
  }

  // The line about refused requests, over every request kept (not only the
  // filter's): they are what leaves a newcomer's window empty.
  let refusedShown = null;
  function drawRefused() {
    const line = refusedLine(state.summaries.values());
    const text = line ? line.text : '';
    if (text === refusedShown) return;
    refusedShown = text;
    $('refused-note').classList.toggle('hidden', !line);
    setText($('refused-text'), text);
    $('refused-setup').classList.toggle('hidden', !line || !line.setup);
  }

  // "Cleared N — Undo" while a Clear can be undone; why the last one failed.
  function drawClearNote() {
    const c = state.clearing;
    const undoable = !!c && !c.sending;
    const text = undoable ? `Cleared ${count(c.order.length)} \u2014` : state.clearError || '';
    $('clear-note').classList.toggle('hidden', !text);
    $('clear-note').classList.toggle('err', !undoable && !!text);
    setText($('clear-text'), text);
    $('clear-undo').classList.toggle('hidden', !undoable);
  }

  // Scrolls the list so that the row of `id` is in view (keyboard selection).
  function reveal(id) {
    const i = shown.indexOf(id);
    if (i < 0) return;
    if (viewPx === 0) viewPx = scroller.clientHeight || FALLBACK_VIEW_PX;
    const head = $('list-head').offsetHeight || 0; // the sticky header covers the top
    const top = i * rowPx;
    if (top < scroller.scrollTop) scroller.scrollTop = top;
    else if (top + rowPx + head > scroller.scrollTop + viewPx) scroller.scrollTop = top + rowPx + head - viewPx;
  }

  return { draw, reveal, layoutColumns };
}
