// The exchange list: the summaries kept from live events and from the
// bridge's list snapshot, the filter over them, and the live events folded
// in. Reads and changes state.summaries, state.order, state.filter and
// state.query; the events of the selected exchange go on to the selection,
// and the selection follows the filter.
import { OUTPUT_KINDS, isNum, advanceTiming } from './fold.js';
import { isEmptyFilter, matchesFilter, parseFilter } from './filter.js';
import { exchangeText } from './search.js';

export const MAX_ROWS = 500; // most summaries the page keeps from live events

function validId(v) {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0;
}

// state: the page's state; env: {invoke}; frames: {schedule, scheduleRow};
// search: the filter's text index; selection: the selected exchange
// (model-selection.js).
export function createList(state, env, frames, search, selection) {
  const { schedule, scheduleRow } = frames;
  // One list per resync waiting for its snapshot: the list events delivered
  // meanwhile, which the snapshot may predate.
  const unseenBySnapshot = new Set();

  function putSummary(s) {
    const known = state.summaries.has(s.id);
    if (!known) {
      state.order.push(s.id);
      while (state.order.length > MAX_ROWS) state.summaries.delete(state.order.shift());
    }
    state.summaries.set(s.id, s);
    if (known) scheduleRow(s.id);
    schedule(!known, s.id === state.selected);
  }

  function handleStreamEvent(ev) {
    if (!validId(ev.id) || !isNum(ev.seq)) return;
    if (ev.type === 'delta' && !ev.delta) return;
    if (ev.type === 'frame' && !ev.frame) return;
    if (ev.type === 'delta' && OUTPUT_KINDS.has(ev.delta.kind) && isNum(ev.t_ms)) {
      const s = state.summaries.get(ev.id);
      if (s) {
        advanceTiming(s, ev.t_ms, ev.delta);
        scheduleRow(ev.id);
      }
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
        search.clear();
        state.summaries.clear();
        state.order = [];
        selection.forget();
        schedule(true, true);
        break;
      case 'started':
      case 'updated':
        if (ev.summary && validId(ev.summary.id)) putSummary(ev.summary);
        break;
      case 'frame':
      case 'delta':
        handleStreamEvent(ev);
        break;
      default:
        break;
    }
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
      if (!s || !validId(s.id)) continue;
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
        state.summaries.clear();
        state.order = [];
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

  // Asks the proxy to forget every exchange; the Cleared event that follows
  // empties the page. A failed call changes nothing.
  function clearExchanges() {
    return env.invoke('clear_exchanges', {}).catch(() => {});
  }

  return { handleEvents, handleEvent, resync, setFilter, matches, visibleIds, indexForFilter, clearExchanges, followFilter };
}
