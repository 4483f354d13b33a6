// Keyboard use of the page: ↑/↓ move the selection through the listed
// requests, Home/End go to the first/last, "/" or Ctrl+F focuses the
// filter, Esc clears it, 1 to 6 open the detail tabs, "?" opens the sheet
// of these keys, and single letters act on the selected request. While an
// overlay is open, Esc closes it and Tab stays inside it.

// The shortcut sheet: [keys, what they do], in the order shown.
export const SHORTCUTS = [
  ['\u2191 \u2193', 'Select the previous or next request'],
  ['Home End', 'Select the newest or oldest request'],
  ['1 \u2013 6', 'Open a tab of the detail'],
  ['\u2190 \u2192', 'Move between the tabs, once one has the focus'],
  ['/  Ctrl+F', 'Filter the list'],
  ['Esc', 'Close the open overlay, or clear the filter'],
  ['R', 'Resend the selected request'],
  ['C', 'Copy the selected request as cURL'],
  ['P', 'Pick the selected request to compare; press again on another'],
  ['Shift+X', 'Clear every request'],
  ['U', 'Undo the Clear, within 10 s'],
  ['?', 'Show these keys'],
];

const LETTERS = { r: 'resend', c: 'copyCurl', p: 'pick', X: 'clear', u: 'undoClear', '?': 'help' };

// What a key does: { move: -1 | 1 | 'first' | 'last' }, { focusFilter },
// { clearFilter }, { tab: index }, { action: name } or null. `inField`: the
// focus is in a text field, where keys type text (only Esc, for the
// filter, and Ctrl+F act there). `ctrl`: Ctrl or Cmd is held.
export function keyCommand(key, { inField = false, inFilter = false, modifiers = false, ctrl = false } = {}) {
  if (ctrl && (key === 'f' || key === 'F')) return { focusFilter: true };
  if (modifiers) return null;
  if (key === 'Escape') return inField && !inFilter ? null : { clearFilter: true };
  if (inField) return null;
  switch (key) {
    case 'ArrowDown':
      return { move: 1 };
    case 'ArrowUp':
      return { move: -1 };
    case 'Home':
      return { move: 'first' };
    case 'End':
      return { move: 'last' };
    case '/':
      return { focusFilter: true };
    default:
      if (/^[1-6]$/.test(key)) return { tab: Number(key) - 1 };
      if (Object.hasOwn(LETTERS, key)) return { action: LETTERS[key] };
      return null;
  }
}

// The id to select after a move, among the listed ids (newest first); the
// first or last when nothing listed is selected.
export function nextSelection(ids, selected, move) {
  if (ids.length === 0) return null;
  if (move === 'first') return ids[0];
  if (move === 'last') return ids[ids.length - 1];
  const at = ids.indexOf(selected);
  if (at < 0) return move > 0 ? ids[0] : ids[ids.length - 1];
  return ids[Math.min(ids.length - 1, Math.max(0, at + move))];
}

// The actions of single letters: the buttons they stand for, and the pick
// for a comparison.
function letterActions(document, page) {
  const click = (id) => () => {
    const b = document.getElementById(id);
    if (b) b.click();
  };
  const say = (text) => {
    const msg = document.getElementById('capture-msg');
    if (msg) msg.textContent = text;
  };
  let picked = null;
  return {
    resend: click('resend'),
    copyCurl: click('copy-curl'),
    clear: () => page.clearExchanges(),
    undoClear: () => page.undoClear(),
    help: () => page.openOverlay && page.openOverlay('help-panel'),
    pick() {
      const id = page.state.selected;
      if (id === null) return say('Select a request first');
      if (picked === null || picked === id || !page.state.summaries.has(picked)) {
        picked = id;
        return say(`Picked #${id}: select another request and press P to compare`);
      }
      const other = picked;
      picked = null;
      if (page.onPick) page.onPick(other);
      return undefined;
    },
  };
}

export function wireKeys(window, document, page, { list, detail, overlays }) {
  const filter = document.getElementById('filter');
  const actions = letterActions(document, page);
  const sheet = document.getElementById('help-keys');
  if (sheet) {
    sheet.replaceChildren(
      ...SHORTCUTS.map(([keys, what]) => {
        const tr = document.createElement('tr');
        const k = tr.appendChild(document.createElement('td'));
        k.className = 'k';
        k.textContent = keys;
        const v = tr.appendChild(document.createElement('td'));
        v.className = 'v';
        v.textContent = what;
        return tr;
      }),
    );
  }
  document.addEventListener('keydown', (e) => {
    // An open overlay takes Esc and Tab; other keys act inside it.
    if (overlays && overlays.openId() !== null) {
      if (e.key === 'Escape') {
        e.preventDefault();
        overlays.closeOverlay();
      } else if (e.key === 'Tab') {
        overlays.trapTab(e);
      }
      return;
    }
    const target = e.target || document.activeElement;
    const tag = target && target.tagName ? String(target.tagName).toUpperCase() : '';
    const inField = tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || !!(target && target.isContentEditable);
    const cmd = keyCommand(e.key, {
      inField,
      inFilter: target === filter,
      modifiers: e.ctrlKey || e.metaKey || e.altKey,
      ctrl: (e.ctrlKey || e.metaKey) && !e.altKey,
    });
    if (!cmd) return;
    e.preventDefault();
    if (cmd.clearFilter) {
      if (filter.value !== '') {
        filter.value = '';
        page.setFilter('');
      }
      if (target === filter) filter.blur();
    } else if (cmd.focusFilter) {
      filter.focus();
      if (typeof filter.select === 'function') filter.select();
    } else if (cmd.action) {
      actions[cmd.action]();
    } else if (cmd.tab !== undefined) {
      const name = detail.tabNames[cmd.tab];
      if (name && page.state.detail) page.setTab(name);
    } else if (cmd.move !== undefined) {
      const id = nextSelection(page.visibleIds(), page.state.selected, cmd.move);
      if (id !== null && id !== page.state.selected) {
        page.select(id);
        list.reveal(id);
      }
    }
  });
}
