// Keyboard use of the page: ↑/↓ move the selection through the listed
// requests, Home/End go to the first/last, "/" focuses the filter, Esc clears
// it, 1 to 6 open the detail tabs.

// What a key does: { move: -1 | 1 | 'first' | 'last' }, { focusFilter },
// { clearFilter }, { tab: index } or null. `inField`: the focus is in a text
// field, where keys type text (only Esc, for the filter, acts there).
export function keyCommand(key, { inField = false, inFilter = false, modifiers = false } = {}) {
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

export function wireKeys(window, document, page, { list, detail }) {
  const filter = document.getElementById('filter');
  document.addEventListener('keydown', (e) => {
    const target = e.target || document.activeElement;
    const tag = target && target.tagName ? String(target.tagName).toUpperCase() : '';
    const inField = tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || !!(target && target.isContentEditable);
    const cmd = keyCommand(e.key, {
      inField,
      inFilter: target === filter,
      modifiers: e.ctrlKey || e.metaKey || e.altKey,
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
