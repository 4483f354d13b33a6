// The page's threads: whether the list is grouped by thread, the threads
// list_threads answered, which are expanded, the calls flagged for a missed
// cache, and the thread open in the thread view. Kept in state.threads;
// views read it and change it only through these actions.
//
// Live changes do not ask for the threads one event at a time: a change
// marks them stale, and list_threads is asked at most once per
// THREADS_REFRESH_MS, one call in flight at a time. A thread's calls
// (get_thread) are fetched again only when its calls or flags changed.
//   env: {invoke(command, args) -> Promise, setTimer(ms, fn) -> cancel,
//         scope() -> 'live' | 'session': which capture invoke reads}
//   notify(): the threads changed (redraw what shows them)
import { isNum } from './fold.js';

export const THREADS_REFRESH_MS = 500;

export function newThreadsState() {
  return {
    grouped: false,
    list: [], // list_threads' answer, oldest first
    expanded: new Set(), // thread ids whose calls the grouped list shows
    flagged: new Set(), // call ids whose call missed the cache
    details: new Map(), // thread id -> {key, calls: [{id, summary, analysis, ...}]}
    open: null, // the thread view: {id, data (get_thread's answer) | null, error, call}
    error: null, // why the last refresh failed
  };
}

// What has to change for a thread's calls to be fetched again: its calls,
// its flags, or the capture it is read from (a session's ids repeat the
// live capture's).
function detailKey(t, scope) {
  return scope + ':' + (t.calls || []).join(',') + ':' + ((t.totals && t.totals.missed_cache) || 0);
}

export function createThreads(state, env, notify) {
  const ts = (state.threads = newThreadsState());
  let cancelTimer = null;
  let inFlight = false;
  let stale = false;
  let seenThreads = false; // a summary named a thread: flags may need fetching

  // A change arrived: the threads are asked for again soon, once.
  function changed() {
    stale = true;
    if (cancelTimer || inFlight) return;
    cancelTimer = env.setTimer(THREADS_REFRESH_MS, () => {
      cancelTimer = null;
      refresh();
    });
  }

  // Called with the summaries the list redrew: whatever names a thread
  // (or, while grouped, any change at all) makes the threads stale.
  function noteSummaries(summaries) {
    for (const s of summaries) {
      if (s && isNum(s.thread_id)) {
        seenThreads = true;
        break;
      }
    }
    if (ts.grouped || seenThreads) changed();
  }

  async function refresh() {
    if (inFlight) {
      stale = true;
      return;
    }
    inFlight = true;
    stale = false;
    try {
      const list = await env.invoke('list_threads', {});
      if (!Array.isArray(list)) throw new Error('list_threads answered ' + JSON.stringify(list));
      ts.list = list;
      ts.error = null;
      await fetchDetails();
    } catch (e) {
      ts.error = e && e.message ? e.message : String(e);
    } finally {
      inFlight = false;
    }
    notify();
    if (stale) changed();
  }

  // The calls of the threads that need them: expanded, flagged, or open.
  async function fetchDetails() {
    const want = new Map();
    for (const t of ts.list) {
      const flagged = t.totals && t.totals.missed_cache > 0;
      const open = ts.open && ts.open.id === t.id;
      if (!ts.expanded.has(t.id) && !flagged && !open) continue;
      const key = detailKey(t, env.scope ? env.scope() : 'live');
      const had = ts.details.get(t.id);
      want.set(t.id, had && had.key === key ? had : { key, calls: null });
    }
    ts.details = want;
    for (const [id, d] of want) {
      if (d.calls) continue;
      const got = await env.invoke('get_thread', { id });
      d.calls = got && Array.isArray(got.calls) ? got.calls : [];
      if (ts.open && ts.open.id === id) ts.open.data = got;
    }
    const flagged = new Set();
    for (const d of want.values()) {
      for (const c of d.calls) if (c.analysis && c.analysis.missed_cache) flagged.add(c.id);
    }
    ts.flagged = flagged;
  }

  function setGrouped(on) {
    ts.grouped = !!on;
    notify();
    if (ts.grouped) return refresh();
    return Promise.resolve();
  }

  function toggleExpanded(id) {
    if (ts.expanded.has(id)) ts.expanded.delete(id);
    else ts.expanded.add(id);
    notify();
    if (!ts.details.has(id)) return refresh();
    return Promise.resolve();
  }

  // Opens the thread view on thread `id` (with call `call` picked, if given).
  async function openThread(id, call = null) {
    ts.open = { id, data: null, error: null, call };
    notify();
    try {
      const got = await env.invoke('get_thread', { id });
      if (!ts.open || ts.open.id !== id) return;
      if (!got) ts.open.error = `Thread ${id} is no longer held`;
      else ts.open.data = got;
    } catch (e) {
      if (ts.open && ts.open.id === id) ts.open.error = e && e.message ? e.message : String(e);
    }
    notify();
  }

  function pickCall(id) {
    if (!ts.open) return;
    ts.open.call = id;
    notify();
  }

  function closeThread() {
    ts.open = null;
    notify();
  }

  // The thread of a call, as its summary names it (null: none).
  function threadOf(summary) {
    if (summary && isNum(summary.thread_id)) return summary.thread_id;
    return null;
  }

  // The summary of a call shown in the grouped list.
  function callSummary(id, summaries) {
    const s = summaries.get(id);
    if (s) return s;
    for (const d of ts.details.values()) {
      const c = d.calls && d.calls.find((x) => x.id === id);
      if (c) return c.summary;
    }
    return null;
  }

  return { noteSummaries, refresh, setGrouped, toggleExpanded, openThread, pickCall, closeThread, threadOf,
    callSummary, changed };
}
