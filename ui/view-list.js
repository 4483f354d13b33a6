// The list of exchanges: a header and one row per summary, newest first,
// both drawn from the COLUMNS table, and the filter and Clear controls above
// it. Reads the model's state; a click on a row calls the model's select.
import { isNum } from './fold.js';
import { COLUMNS, DASH, matches, rowTexts } from './format.js';
import { elementMaker } from './dom.js';

export function createListView(window, document, page) {
  const $ = (id) => document.getElementById(id);
  const el = elementMaker(document);
  const state = page.state;
  const timeFormat = (t) => (isNum(t) ? new Date(t).toLocaleTimeString() : DASH);
  const rows = new Map(); // id -> { tr, cells, texts, title, startedAt, timeText }
  const tbody = $('rows');

  $('list-head').replaceChildren(...COLUMNS.map((c) => el('th', '', c.label)));
  $('filter').addEventListener('input', (e) => page.setFilter(e.target.value));
  $('clear').addEventListener('click', () => page.clearExchanges());

  function makeRow(id) {
    const tr = document.createElement('tr');
    const cells = COLUMNS.map((c) => {
      const td = document.createElement('td');
      if (c.cls) td.className = c.cls;
      return tr.appendChild(td);
    });
    tr.addEventListener('click', () => page.select(id));
    return {
      tr, cells, texts: new Array(COLUMNS.length).fill(null), titles: new Array(COLUMNS.length).fill(null),
      startedAt: null, timeText: '',
    };
  }

  function updateRow(r, s) {
    const texts = rowTexts(s, (t) => {
      if (r.startedAt !== t) {
        r.startedAt = t; // formatting dates is slow; a row's start never changes
        r.timeText = timeFormat(t);
      }
      return r.timeText;
    });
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
    r.tr.classList.toggle('sel', s.id === state.selected);
  }

  function draw() {
    let prev = null;
    for (let i = state.order.length - 1; i >= 0; i--) {
      const id = state.order[i];
      const s = state.summaries.get(id);
      if (!s || !matches(s, state.filter)) continue;
      let r = rows.get(id);
      if (!r) {
        r = makeRow(id);
        rows.set(id, r);
      }
      updateRow(r, s);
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
    $('empty').classList.toggle('hidden', state.order.length > 0);
  }

  return { draw };
}
