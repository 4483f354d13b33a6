// The totals strip under the list: the listed exchanges (the filter's) in
// one line, and by model in its tooltip and, after a click, in a table.
// Redrawn at most every TOTALS_EVERY_MS, not on every frame of a stream.
import { sessionTotals, totalsLine } from './totals.js';
import { elementMaker, setText } from './dom.js';

const TOTALS_EVERY_MS = 250;

export function createTotalsView(window, document, page) {
  const el = elementMaker(document);
  const strip = document.getElementById('totals');
  if (!strip) return { draw() {}, request() {} };
  const line = strip.appendChild(el('div', 'line', ''));
  const table = strip.appendChild(el('table', 'kv by-model hidden'));
  strip.setAttribute('role', 'button');
  strip.setAttribute('tabindex', '0');
  strip.setAttribute('aria-expanded', 'false');
  const toggle = () => {
    const open = table.classList.contains('hidden');
    table.classList.toggle('hidden', !open);
    strip.setAttribute('aria-expanded', open ? 'true' : 'false');
  };
  strip.addEventListener('click', toggle);
  strip.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      toggle();
    }
  });
  let shownRows = null;

  function draw(summaries) {
    const t = sessionTotals(summaries, page.state.prices);
    setText(line, totalsLine(t.all));
    const rows = t.byModel.map((m) => [m.model, totalsLine(m)]);
    const key = JSON.stringify(rows);
    if (key === shownRows) return;
    shownRows = key;
    strip.title = rows.map(([m, text]) => m + ': ' + text).join('\n');
    table.replaceChildren(
      ...rows.map(([m, text]) => {
        const tr = el('tr');
        tr.appendChild(el('td', 'k', m));
        tr.appendChild(el('td', 'v', text));
        return tr;
      }),
    );
  }

  // Asks for a redraw from `listed()` (the summaries the list shows) soon.
  let timer = null;
  function request(listed) {
    if (timer !== null) return;
    timer = window.setTimeout(() => {
      timer = null;
      draw(listed());
    }, TOTALS_EVERY_MS);
  }

  return { draw, request };
}
