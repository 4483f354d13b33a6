// The page model: its state, the live events folded into it, and the
// actions the views call (select, tab, filter, clear, status, port, routes,
// saving, opening and resending captures).
// Views read `state` and never change it; every change goes through an
// action here. Pure apart from env, which supplies the outside world:
//   invoke(command, args) -> Promise   the shell's bridge
//   requestFrame(callback)              one animation-frame callback
//   drawList(), drawDetail()            redraws, run from the frame callback
//   buildDetail()                       rebuilds the detail structure
import { OUTPUT_KINDS, isNum, applyToDetail, advanceTiming, completeSnapshot } from './fold.js';
import { DEFAULT_PRICES } from './cost.js';
import { createSearchIndex, matchesWithText } from './search.js';

export const MAX_ROWS = 500; // most summaries the page keeps from live events
// Frames asked for per get_exchange: the detail starts with the first page
// and the raw events tab asks for the next ones. The reply may hold fewer
// when it reaches the bridge's size bound.
export const FRAMES_PAGE = 2000;

export function newState() {
  return {
    summaries: new Map(),
    order: [],
    selected: null,
    detail: null,
    loading: null,
    pending: [],
    tab: 'conversation',
    filter: '',
    status: null,
    // The price table costs are computed with: the saved one, or the shipped
    // defaults while pricesSaved is false.
    prices: DEFAULT_PRICES,
    pricesSaved: false,
  };
}

function validId(v) {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0;
}

export function createPage(env) {
  const state = newState();
  // What the next frame redraws: the whole list (rows added, removed,
  // reordered, filtered or selected), the rows whose summary changed, and
  // the detail.
  const redraw = { dirtyList: false, dirtyRows: new Set(), dirtyDetail: false, requested: false };
  let fetchSerial = 0; // the latest select call; older answers are dropped
  // One list per resync waiting for its snapshot: the list events delivered
  // meanwhile, which the snapshot may predate.
  const unseenBySnapshot = new Set();
  // Text of ended exchanges for the filter, fetched once each, only while a
  // filter is typed.
  // (The search needs no frames.)
  const search = createSearchIndex(
    (id) => env.invoke('get_exchange', { id, frames_limit: 0 }),
    () => schedule(true, false),
  );

  function frame() {
    redraw.requested = false;
    const list = redraw.dirtyList;
    const rows = redraw.dirtyRows;
    const detail = redraw.dirtyDetail;
    redraw.dirtyList = false;
    redraw.dirtyRows = new Set();
    redraw.dirtyDetail = false;
    if (list || rows.size > 0) env.drawList({ all: list, rows });
    if (detail) env.drawDetail();
  }

  function request() {
    if (!redraw.requested) {
      redraw.requested = true;
      env.requestFrame(frame);
    }
  }

  // Asks for a redraw of the whole list and/or the detail in the next frame.
  function schedule(list, detail) {
    if (list) redraw.dirtyList = true;
    if (detail) redraw.dirtyDetail = true;
    request();
  }

  // Asks for a redraw of one list row (its summary changed).
  function scheduleRow(id) {
    redraw.dirtyRows.add(id);
    request();
  }

  // --- live events ---------------------------------------------------------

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
    if (ev.id === state.loading) {
      state.pending.push(ev);
      return;
    }
    const d = state.detail;
    // Equal seq: the snapshot already holds that batch. Compare with the
    // snapshot's seq only; every event of a batch carries the same value.
    if (!d || d.id !== ev.id || !(ev.seq > d.seq)) return;
    applyToDetail(d, ev);
    schedule(false, true);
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
        state.selected = null;
        state.detail = null;
        state.loading = null;
        state.pending = [];
        env.buildDetail();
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

  // --- list and detail -----------------------------------------------------

  // Selects the exchange `id` and loads its detail; null selects nothing.
  async function select(id) {
    const serial = ++fetchSerial;
    if (id === null) {
      state.selected = null;
      state.loading = null;
      state.pending = [];
      state.detail = null;
      env.buildDetail();
      schedule(true, true);
      return;
    }
    state.selected = id;
    state.loading = id;
    state.pending = [];
    schedule(true, false);
    let ex;
    try {
      // follow: the pump then keeps every live event of this exchange.
      ex = await env.invoke('get_exchange', { id, follow: true, frames_from: 0, frames_limit: FRAMES_PAGE });
    } catch (_) {
      // Nothing is shown; the detail keeps what it showed.
      if (serial === fetchSerial) {
        state.loading = null;
        state.pending = [];
      }
      return;
    }
    if (state.selected !== id || serial !== fetchSerial) return;
    state.loading = null;
    const snapshot = ex && typeof ex === 'object' ? completeSnapshot(ex) : null;
    if (snapshot) {
      for (const ev of state.pending) if (ev.seq > snapshot.seq) applyToDetail(snapshot, ev);
    }
    state.pending = [];
    state.detail = snapshot;
    search.offer(snapshot);
    env.buildDetail();
    schedule(false, true);
  }

  // Fetches the next page of the shown detail's frames, unless every frame
  // is at hand or a page is on its way. Resolves once it is folded in (or
  // dropped: another detail is shown by then, or the fetch failed).
  let framesLoading = null;
  function loadMoreFrames() {
    const d = state.detail;
    if (!d || d.frames.length >= d.frames_total) return Promise.resolve();
    if (framesLoading && framesLoading.detail === d) return framesLoading.done;
    const from = d.frames.length;
    const done = (async () => {
      let page;
      try {
        page = await env.invoke('get_exchange', { id: d.id, frames_from: from, frames_limit: FRAMES_PAGE });
      } catch (_) {
        return; // the tab keeps what it shows; a later click tries again
      } finally {
        if (framesLoading && framesLoading.detail === d) framesLoading = null;
      }
      if (state.detail !== d || d.frames.length !== from) return;
      const got = page && Array.isArray(page.frames) && page.frames_from === from ? page.frames : [];
      for (const f of got) d.frames.push(f);
      if (page && isNum(page.frames_total) && page.frames_total > d.frames_total) d.frames_total = page.frames_total;
      // An empty page: the record holds no more than this (it dropped the rest).
      if (got.length === 0) d.frames_total = d.frames.length;
      schedule(false, true);
    })();
    framesLoading = { detail: d, done };
    return done;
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
    if (state.selected !== null) select(state.selected);
  }

  function setTab(name) {
    state.tab = name;
    env.buildDetail();
    schedule(false, true);
  }

  // The filter field's text; matching ignores case and outer blanks. The
  // detail is redrawn too: it marks the filter's words.
  function setFilter(text) {
    state.filter = String(text).trim().toLowerCase();
    schedule(true, true);
  }

  // Whether the list shows a summary: its members or, once fetched, its
  // request body and answer hold every word of the filter.
  function matches(s) {
    if (!state.filter) return true;
    return matchesWithText(s, state.filter, search.text(s.id));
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
    if (state.filter) search.ensure(state.summaries);
  }

  // --- prices -----------------------------------------------------------------
  // The saved table, or null while the defaults apply. A failed load keeps
  // the defaults; a failed save rejects and changes nothing.

  function takePrices(table) {
    state.pricesSaved = Array.isArray(table);
    state.prices = state.pricesSaved ? table : DEFAULT_PRICES;
    schedule(true, true);
    return state.prices;
  }

  async function loadPrices() {
    return takePrices(await env.invoke('get_prices', {}));
  }
  async function setPrices(table) {
    return takePrices(await env.invoke('set_prices', { prices: table }));
  }
  async function resetPrices() {
    return takePrices(await env.invoke('reset_prices', {}));
  }

  // Asks the proxy to forget every exchange; the Cleared event that follows
  // empties the page. A failed call changes nothing.
  function clearExchanges() {
    return env.invoke('clear_exchanges', {}).catch(() => {});
  }

  // --- status and setup ----------------------------------------------------
  // Each resolves with the new status (also in state.status) or rejects with
  // the bridge's error and changes nothing.

  async function statusCommand(command, args) {
    const status = await env.invoke(command, args);
    state.status = status;
    return status;
  }

  const loadStatus = () => statusCommand('get_status', {});
  const setPort = (port) => statusCommand('set_port', { port });
  const setRoutes = (routes) => statusCommand('set_routes', { routes });
  const resetRoutes = () => statusCommand('reset_routes', {});
  const dismissConfigNotice = () => statusCommand('dismiss_config_notice', {});

  // --- capture files, curl and resend ----------------------------------------
  // `session` is true while the views show an opened session file: the
  // command then reads the exchanges from that file. Each resolves with the
  // bridge's answer or rejects with its error.

  const saveSession = (session) => env.invoke('save_session_file', { ids: null, session });
  const exportHar = (session) => env.invoke('save_har_file', { ids: null, session });
  // Resolves with {name, count} of the opened file, or null when none was chosen.
  const openSession = () => env.invoke('open_session_file', {});
  const curlCommand = (id, session) => env.invoke('as_curl', { id, session });
  // args: {id, session, body?, allow_new_target?}; resolves with the new record's
  // {id, credentials, credentials_note}.
  const resend = (args) => env.invoke('resend', args);
  // The whole record without its frames, for the comparison.
  const fetchExchange = (id, session) => env.invoke('get_exchange', { id, frames_limit: 0, session });

  return {
    state,
    redraw,
    schedule,
    handleEvents,
    handleEvent,
    select,
    loadMoreFrames,
    resync,
    setTab,
    setFilter,
    matches,
    visibleIds,
    indexForFilter,
    search,
    loadPrices,
    setPrices,
    resetPrices,
    clearExchanges,
    loadStatus,
    setPort,
    setRoutes,
    resetRoutes,
    dismissConfigNotice,
    saveSession,
    exportHar,
    openSession,
    curlCommand,
    resend,
    fetchExchange,
  };
}
