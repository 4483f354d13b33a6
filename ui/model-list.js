// The exchange list: the summaries kept from live events and from the
// bridge's list snapshot, the filter over them, and the live events folded
// in. Reads and changes state.summaries, state.order, state.filter and
// state.query; the events of the selected exchange go on to the selection,
// and the selection follows the filter.
import { OUTPUT_KINDS, isLive, isNum, advanceTiming } from './fold.js';
import { isEmptyFilter, matchesFilter, parseFilter } from './filter.js';
import { exchangeText } from './search.js';

export const MAX_ROWS = 500; // most summaries the page keeps from live events
export const UNDO_CLEAR_MS = 10000; // how long a Clear can be undone

function validId(v) {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0;
}

// state: the page's state; env: {invoke, setTimer(ms, fn) -> cancel};
// frames: {schedule, scheduleRow}; search: the filter's text index;
// selection: the selected exchange (model-selection.js).
export function createList(state, env, frames, search, selection) {
  const { schedule, scheduleRow } = frames;
  // One list per resync waiting for its snapshot: the list events delivered
  // meanwhile, which the snapshot may predate.
  const unseenBySnapshot = new Set();
  const setTimer = env.setTimer || ((ms, fn) => {
    const t = setTimeout(fn, ms);
    return () => clearTimeout(t);
  });
  let cancelClear = null; // stops the pending clear's timer

  // A Clear waiting for its time to run out (state.clearing) holds the rows
  // it hid: {up_to_id, summaries, order, selected, sending}. What arrives
  // meanwhile about them is kept there, so Undo brings them back current.
  // Once the proxy has cleared them, what still arrives about ids up to
  // state.clearedUpTo is dropped (ids only grow).
  function stashFor(id) {
    const c = state.clearing;
    return c && id <= c.up_to_id ? c : null;
  }

  function putSummary(s) {
    if (s.id <= state.clearedUpTo) return;
    const stash = stashFor(s.id);
    if (stash) {
      if (!stash.summaries.has(s.id)) stash.order.push(s.id);
      stash.summaries.set(s.id, s);
      return;
    }
    const known = state.summaries.has(s.id);
    if (!known) {
      state.order.push(s.id);
      while (state.order.length > MAX_ROWS) state.summaries.delete(state.order.shift());
    }
    state.summaries.set(s.id, s);
    // Live messages may have come cut: once the connection ended, its
    // record holds them whole.
    const d = state.detail;
    if (d && d.id === s.id && d.liveCut && !isLive(s)) selection.select(s.id);
    if (known) scheduleRow(s.id);
    schedule(!known, s.id === state.selected);
  }

  function handleStreamEvent(ev) {
    if (!validId(ev.id) || !isNum(ev.seq)) return;
    if (ev.type === 'delta' && !ev.delta) return;
    if (ev.type === 'frame' && !ev.frame) return;
    if (ev.id <= state.clearedUpTo) return;
    const stash = stashFor(ev.id);
    if (ev.type === 'delta' && OUTPUT_KINDS.has(ev.delta.kind) && isNum(ev.t_ms)) {
      const s = (stash ? stash.summaries : state.summaries).get(ev.id);
      if (s) {
        advanceTiming(s, ev.t_ms, ev.delta);
        scheduleRow(ev.id);
      }
    }
    selection.foldLive(ev);
  }

  // A WebSocket message of the shown connection: counted in its row and
  // folded into the detail.
  function handleMessage(ev) {
    if (!validId(ev.id) || !isNum(ev.index) || !ev.message || ev.id <= state.clearedUpTo) return;
    const s = state.summaries.get(ev.id);
    if (s && isNum(s.messages) && ev.index >= s.messages) {
      s.messages = ev.index + 1;
      scheduleRow(ev.id);
    }
    selection.foldLive(ev);
  }

  // Folds one delivered batch of live events, in order, in one pass; the
  // redraw they need happens once, in the next animation frame.
  function handleEvents(events) {
    for (const ev of events) handleEvent(ev);
  }

  // Folds one live event. Malformed events change nothing.
  function handleEvent(ev) {
    if (!ev || typeof ev !== 'object') return;
    if (ev.type === 'cleared' || ev.type === 'started' || ev.type === 'updated') {
      for (const seen of unseenBySnapshot) seen.push(ev);
    }
    switch (ev.type) {
      case 'cleared':
        dropCleared(ev.up_to_id);
        break;
      case 'started':
      case 'updated':
        if (ev.summary && validId(ev.summary.id)) putSummary(ev.summary);
        break;
      case 'frame':
      case 'delta':
        handleStreamEvent(ev);
        break;
      case 'message':
        handleMessage(ev);
        break;
      default:
        break;
    }
  }

  // Drops what the proxy cleared: every exchange, or with `upTo` those whose
  // id is at most that.
  function dropCleared(upTo) {
    const some = validId(upTo);
    if (some) state.clearedUpTo = Math.max(state.clearedUpTo, upTo);
    if (state.clearing && (!some || state.clearing.up_to_id <= upTo)) endClearing();
    if (!some) {
      search.clear();
      state.summaries.clear();
      state.order = [];
      selection.forget();
    } else {
      for (const id of state.order) if (id <= upTo) state.summaries.delete(id);
      state.order = state.order.filter((id) => id > upTo);
      if (state.selected !== null && state.selected <= upTo) selection.forget();
    }
    schedule(true, true);
  }

  function endClearing() {
    if (cancelClear) cancelClear();
    cancelClear = null;
    state.clearing = null;
  }

  // Replaces the list from a fresh snapshot and reloads the selected request.
  // Rejects when the list cannot be fetched; the page keeps what it showed.
  async function resync() {
    const later = [];
    unseenBySnapshot.add(later);
    let list;
    try {
      list = await env.invoke('list_exchanges', {});
    } finally {
      unseenBySnapshot.delete(later);
    }
    if (!Array.isArray(list)) throw new Error('list_exchanges answered ' + JSON.stringify(list));
    const summaries = new Map();
    const order = [];
    for (const s of list) {
      if (!s || !validId(s.id) || s.id <= state.clearedUpTo) continue;
      const stash = stashFor(s.id);
      if (stash) {
        if (!stash.summaries.has(s.id)) stash.order.push(s.id);
        stash.summaries.set(s.id, s);
        continue;
      }
      if (!summaries.has(s.id)) order.push(s.id);
      summaries.set(s.id, s);
    }
    state.summaries = summaries;
    state.order = order;
    // Events delivered while the snapshot was on its way are laid over it
    // again, in order: one it already held only repeats an older state, which
    // the events still to come bring forward, as they would have anyway.
    for (const ev of later) {
      if (ev.type === 'cleared') {
        dropCleared(ev.up_to_id);
      } else if (ev.summary && validId(ev.summary.id)) {
        putSummary(ev.summary);
      }
    }
    schedule(true, false);
    if (state.selected !== null) selection.select(state.selected);
  }

  // The filter field's text; matching ignores case and outer blanks. The
  // detail is redrawn too: it marks the filter's words. A selection the
  // filter hides moves to the first request listed, or to none.
  function setFilter(text) {
    state.filter = String(text).trim().toLowerCase();
    state.query = parseFilter(state.filter);
    schedule(true, true);
    followFilter();
  }

  // Whether the list shows a summary: it passes the filter's terms, and its
  // members or, once fetched, its request body and answer hold every word.
  function matches(s) {
    if (isEmptyFilter(state.query)) return true;
    return matchesFilter(state.query, s, search.text(s.id));
  }

  // Keeps the selection among the listed requests: when the filter hides
  // the selected one, the first listed is selected instead (none when
  // nothing matches). One whose words may still be in its bodies, not yet
  // fetched, stays until they are.
  function followFilter() {
    if (state.selected === null) {
      env.buildDetail(); // its placeholder says whether anything matches
      return;
    }
    if (isEmptyFilter(state.query)) return;
    const s = state.summaries.get(state.selected);
    if (s && matches(s)) return;
    const shown = state.detail && state.detail.id === state.selected ? state.detail : null;
    if (s && shown && matchesFilter(state.query, s, exchangeText(shown))) return;
    if (s && !shown && state.query.words.length > 0 && search.text(s.id) === undefined) return;
    const ids = visibleIds();
    selection.select(ids.length > 0 ? ids[0] : null);
  }

  // The ids the list shows, newest first.
  function visibleIds() {
    const ids = [];
    for (let i = state.order.length - 1; i >= 0; i--) {
      const s = state.summaries.get(state.order[i]);
      if (s && matches(s)) ids.push(s.id);
    }
    return ids;
  }

  // Called by the list on each draw: with a filter typed, the text of ended
  // exchanges not yet indexed is fetched in the background.
  function indexForFilter() {
    if (state.query && state.query.words.length > 0) search.ensure(state.summaries);
  }

  // Hides every listed request at once; only when UNDO_CLEAR_MS have passed
  // without Undo is the proxy asked to forget them (clear_exchanges up to
  // the newest id hidden), so requests that come meanwhile stay. A second
  // Clear meanwhile hides those too and starts the time again.
  function clearExchanges() {
    if (state.order.length === 0) return;
    const c = state.clearing || { up_to_id: 0, summaries: new Map(), order: [], selected: null, sending: false };
    if (c.sending) return;
    for (const id of state.order) {
      c.up_to_id = Math.max(c.up_to_id, id);
      c.order.push(id);
      c.summaries.set(id, state.summaries.get(id));
    }
    if (state.selected !== null) c.selected = state.selected;
    state.summaries = new Map();
    state.order = [];
    state.clearing = c;
    state.clearError = null;
    selection.forget();
    if (cancelClear) cancelClear();
    cancelClear = setTimer(UNDO_CLEAR_MS, () => {
      cancelClear = null;
      sendClear();
    });
    schedule(true, true);
  }

  // Brings the hidden requests back, with the selection they had.
  function undoClear() {
    const c = state.clearing;
    if (!c || c.sending) return;
    endClearing();
    restore(c);
  }

  function restore(c) {
    for (const id of c.order) state.summaries.set(id, c.summaries.get(id));
    state.order = c.order.concat(state.order.filter((id) => !c.summaries.has(id)));
    schedule(true, true);
    if (c.selected !== null && state.selected === null && state.summaries.has(c.selected)) selection.select(c.selected);
  }

  // The time ran out: the proxy forgets the hidden requests. A refused call
  // brings them back with a line saying why.
  function sendClear() {
    const c = state.clearing;
    if (!c) return Promise.resolve();
    c.sending = true;
    schedule(true, false);
    return env.invoke('clear_exchanges', { up_to_id: c.up_to_id }).then(
      () => {
        if (state.clearing === c) endClearing();
        state.clearedUpTo = Math.max(state.clearedUpTo, c.up_to_id);
        schedule(true, false);
      },
      (e) => {
        if (state.clearing !== c) return;
        endClearing();
        state.clearError = 'Clear failed: ' + (e && e.message ? e.message : String(e));
        restore(c);
      },
    );
  }

  return { handleEvents, handleEvent, resync, setFilter, matches, visibleIds, indexForFilter, clearExchanges,
    undoClear, sendClear, followFilter };
}
