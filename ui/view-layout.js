// The window's layout in the page: the divider between the list and the
// detail (dragged with the pointer, or moved with the arrow keys once
// focused), and the bars whose items go into a "More" menu when the window
// is too narrow for them. The split is saved once a drag ends.
import { clampSplit, itemsThatFit, splitAt, STACK_BELOW_PX } from './layout.js';
import { elementMaker } from './dom.js';

const KEY_STEP = 0.02; // the split's change per arrow key

export function createLayoutView(window, document, page, { list }) {
  const $ = (id) => document.getElementById(id);
  const el = elementMaker(document);
  const main = $('main');
  const splitter = $('splitter');
  const state = page.state;

  // Whether the detail is stacked under the list (a narrow window).
  const stacked = () => (window.innerWidth || STACK_BELOW_PX) < STACK_BELOW_PX;

  function applySplit() {
    const v = clampSplit(state.layout.split);
    if (main && main.style && typeof main.style.setProperty === 'function') {
      main.style.setProperty('--split', String(v));
    }
    if (splitter) splitter.setAttribute('aria-valuenow', String(Math.round(v * 100)));
  }

  function setSplit(v, save) {
    page.setWindow({ split: v }, save).catch((e) => say('The layout was not saved: ' + String(e && e.message ? e.message : e)));
    applySplit();
    list.layoutColumns();
    refit();
  }

  function say(text) {
    const msg = $('capture-msg');
    if (msg) msg.textContent = text;
  }

  if (splitter) {
    splitter.setAttribute('role', 'separator');
    splitter.setAttribute('tabindex', '0');
    splitter.setAttribute('aria-label', 'Resize the list and the detail');
    splitter.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      splitter.classList.add('dragging');
      const move = (ev) => {
        const box = main.getBoundingClientRect();
        const v = stacked() ? splitAt(ev.clientY - box.top, box.height) : splitAt(ev.clientX - box.left, box.width);
        setSplit(v, false);
      };
      const up = () => {
        splitter.classList.remove('dragging');
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', up);
        setSplit(state.layout.split, true);
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', up);
    });
    splitter.addEventListener('keydown', (e) => {
      const back = e.key === 'ArrowLeft' || e.key === 'ArrowUp';
      const on = e.key === 'ArrowRight' || e.key === 'ArrowDown';
      if (!back && !on) return;
      e.preventDefault();
      setSplit(Math.round(clampSplit(state.layout.split + (on ? KEY_STEP : -KEY_STEP)) * 1000) / 1000, true);
    });
  }

  // --- bars that overflow into a menu ------------------------------------------

  const bars = [];

  // Makes the items of `bar` (the element) that are buttons overflow into a
  // "More" menu at its end: each entry clicks the button it stands for. A
  // bar given a `name` replaces the one of that name (the detail's tab bar,
  // built again for each request).
  function overflowBar(bar, name = null) {
    if (name !== null) {
      const old = bars.findIndex((b) => b.name === name);
      if (old >= 0) bars.splice(old, 1);
    }
    if (!bar) return null;
    const more = el('div', 'more-menu hidden');
    const toggle = more.appendChild(el('button', 'more-toggle', 'More \u25be'));
    toggle.setAttribute('aria-haspopup', 'menu');
    toggle.setAttribute('aria-expanded', 'false');
    const menu = more.appendChild(el('div', 'menu hidden'));
    menu.setAttribute('role', 'menu');
    const close = () => {
      menu.classList.add('hidden');
      toggle.setAttribute('aria-expanded', 'false');
    };
    toggle.addEventListener('click', () => {
      const open = menu.classList.contains('hidden');
      menu.classList.toggle('hidden', !open);
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      if (open && menu.firstChild) menu.firstChild.focus();
    });
    menu.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close();
        toggle.focus();
      }
    });
    bar.appendChild(more);
    const entry = { name, bar, more, toggle, menu, close };
    bars.push(entry);
    fit(entry);
    return entry;
  }

  // The room an item that is not a button takes: what grows into the room
  // left (the filter, a message) counts with its minimum width only.
  function widthOf(c) {
    if (!c.classList.contains('grow')) return c.offsetWidth || 0;
    const style = typeof window.getComputedStyle === 'function' ? window.getComputedStyle(c) : null;
    const min = style ? parseFloat(style.minWidth) : NaN;
    return Number.isFinite(min) ? min : 0;
  }

  // Shows as many of the bar's items as fit; the rest go into the menu.
  function fit(entry) {
    const { bar, more, toggle, menu, close } = entry;
    const items = [...bar.children].filter((c) => c !== more && c.tagName === 'BUTTON');
    for (const item of items) item.classList.remove('overflowed');
    const widths = items.map((i) => i.offsetWidth || 0);
    const fixed = [...bar.children]
      .filter((c) => c !== more && c.tagName !== 'BUTTON' && !c.classList.contains('hidden'))
      .reduce((sum, c) => sum + widthOf(c), 0);
    const available = Math.max(0, (bar.clientWidth || 0) - fixed - 24);
    const n = bar.clientWidth ? itemsThatFit(widths, available, toggle.offsetWidth || 70, 8) : items.length;
    const out = items.slice(n);
    for (const item of out) item.classList.add('overflowed');
    more.classList.toggle('hidden', out.length === 0);
    menu.replaceChildren(
      ...out.map((item) => {
        const b = el('button', '', item.textContent || item.title || '');
        b.setAttribute('role', 'menuitem');
        b.addEventListener('click', () => {
          close();
          item.click();
        });
        return b;
      }),
    );
  }

  function refit() {
    for (const b of bars) fit(b);
  }
  window.addEventListener('resize', () => {
    applySplit();
    refit();
  });

  applySplit();
  return { applySplit, overflowBar, refit };
}
