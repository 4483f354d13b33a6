// The selected exchange: its detail snapshot fetched from the bridge, the
// live events folded into it, its raw frames fetched page by page, and the
// detail's tab. Reads and changes state.selected, state.detail,
// state.loading, state.pending and state.tab.
import { isLive, isNum, applyToDetail, completeSnapshot } from './fold.js';

// Frames asked for per get_exchange: the detail starts with the first page
// and the raw events tab asks for the next ones. The reply may hold fewer
// when it reaches the bridge's size bound.
export const FRAMES_PAGE = 2000;
// Ended exchanges whose detail the page keeps, the most recently shown.
export const DETAILS_KEPT = 8;

// state: the page's state; env: {invoke, buildDetail}; schedule(list,
// detail): asks for a redraw; search: the filter's text index, offered each
// fetched snapshot.
export function createSelection(state, env, schedule, search) {
  let fetchSerial = 0; // the latest select call; older answers are dropped
  // id -> {summary, detail}: the details of ended exchanges already fetched,
  // each with the summary it was fetched under. A summary is replaced, never
  // changed, when the proxy says the exchange changed; so while it is the
  // same object the detail is current and selecting it again fetches nothing.
  const kept = new Map();

  function keep(id, detail) {
    const summary = state.summaries.get(id);
    if (!detail || !summary || isLive(detail) || isLive(summary)) return;
    kept.delete(id);
    kept.set(id, { summary, detail });
    while (kept.size > DETAILS_KEPT) kept.delete(kept.keys().next().value);
  }

  function keptDetail(id) {
    const k = kept.get(id);
    if (!k) return null;
    if (k.summary !== state.summaries.get(id)) {
      kept.delete(id);
      return null;
    }
    kept.delete(id); // now the most recent
    kept.set(id, k);
    return k.detail;
  }

  // Selects the exchange `id` and loads its detail; null selects nothing.
  async function select(id) {
    const serial = ++fetchSerial;
    const held = id === null ? null : keptDetail(id);
    if (held) {
      state.selected = id;
      state.loading = null;
      state.pending = [];
      state.detail = held;
      env.buildDetail();
      schedule(true, true);
      return;
    }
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
      // A message event carries its place in the record instead of a seq.
      for (const ev of state.pending) if (ev.type === 'message' || ev.seq > snapshot.seq) applyToDetail(snapshot, ev);
    }
    state.pending = [];
    state.detail = snapshot;
    keep(id, snapshot);
    search.offer(snapshot);
    env.buildDetail();
    schedule(false, true);
  }

  // Folds a live delta or frame event (already checked) into the detail:
  // kept aside while the detail is being fetched, dropped when it belongs to
  // another exchange or the snapshot already holds it.
  function foldLive(ev) {
    if (ev.id === state.loading) {
      state.pending.push(ev);
      return;
    }
    const d = state.detail;
    // Equal seq: the snapshot already holds that batch. Compare with the
    // snapshot's seq only; every event of a batch carries the same value.
    if (!d || d.id !== ev.id || !(ev.type === 'message' || ev.seq > d.seq)) return;
    applyToDetail(d, ev);
    schedule(false, true);
  }

  // Forgets the selection after every exchange was cleared.
  function forget() {
    kept.clear();
    state.selected = null;
    state.detail = null;
    state.loading = null;
    state.pending = [];
    env.buildDetail();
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

  function setTab(name) {
    state.tab = name;
    env.buildDetail();
    schedule(false, true);
  }

  return { select, foldLive, forget, loadMoreFrames, setTab };
}
