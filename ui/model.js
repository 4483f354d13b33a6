// The page model: its state, the live events folded into it, and the
// actions the views call (select, tab, filter, clear, status, port, routes,
// prices, saving, opening and resending captures). Views read `state` and
// never change it; every change goes through an action. Pure apart from
// env, which supplies the outside world:
//   invoke(command, args) -> Promise   the shell's bridge
//   requestFrame(callback)              one animation-frame callback
//   drawList(), drawDetail()            redraws, run from the frame callback
//   buildDetail()                       rebuilds the detail structure
//   setTimer(ms, callback) -> cancel    a one-shot timer (setTimeout if absent)
//
// The actions live by role in model-*.js, each owning its part of state:
//   model-redraw.js     what the next animation frame redraws
//   model-list.js       the summaries, live events, resync and the filter
//   model-selection.js  the selected exchange, its frames and its tab
//   model-settings.js   the status (port, routes, notice) and the prices
//   model-captures.js   session and HAR files, curl, resend, comparison
import { DEFAULT_PRICES } from './cost.js';
import { layoutFrom } from './layout.js';
import { parseFilter } from './filter.js';
import { createSearchIndex } from './search.js';
import { createRedraw } from './model-redraw.js';
import { createList } from './model-list.js';
import { createSelection } from './model-selection.js';
import { createSettings } from './model-settings.js';
import { createCaptureActions } from './model-captures.js';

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
    // The filter parsed (filter.js): {terms, words, errors}.
    query: parseFilter(''),
    status: null,
    // The price table costs are computed with: the saved one, or the shipped
    // defaults while pricesSaved is false.
    prices: DEFAULT_PRICES,
    pricesSaved: false,
    // The page's layout: {split, columns} (layout.js).
    layout: layoutFrom(null),
    // A Clear that can still be undone (model-list.js), or null; the newest
    // id the proxy has cleared (0: none); why the last clear failed, or null.
    clearing: null,
    clearedUpTo: 0,
    clearError: null,
  };
}

export function createPage(env) {
  const state = newState();
  const frames = createRedraw(env);
  const { schedule } = frames;
  // Text of ended exchanges for the filter, fetched once each, only while a
  // filter is typed.
  // (The search needs no frames.)
  // As text arrives the selection follows the filter.
  let followFilter = () => {};
  const search = createSearchIndex(
    (id) => env.invoke('get_exchange', { id, frames_limit: 0 }),
    () => {
      schedule(true, false);
      followFilter();
    },
  );
  const selection = createSelection(state, env, schedule, search);
  const list = createList(state, env, frames, search, selection);
  followFilter = list.followFilter;
  const settings = createSettings(state, env, schedule);
  const captures = createCaptureActions((command, args) => env.invoke(command, args));

  return {
    state,
    redraw: frames.redraw,
    schedule,
    handleEvents: list.handleEvents,
    handleEvent: list.handleEvent,
    select: selection.select,
    loadMoreFrames: selection.loadMoreFrames,
    resync: list.resync,
    setTab: selection.setTab,
    setFilter: list.setFilter,
    matches: list.matches,
    visibleIds: list.visibleIds,
    indexForFilter: list.indexForFilter,
    search,
    loadWindow: settings.loadWindow,
    setWindow: settings.setWindow,
    loadPrices: settings.loadPrices,
    setPrices: settings.setPrices,
    resetPrices: settings.resetPrices,
    clearExchanges: list.clearExchanges,
    undoClear: list.undoClear,
    loadStatus: settings.loadStatus,
    setPort: settings.setPort,
    setRoutes: settings.setRoutes,
    resetRoutes: settings.resetRoutes,
    dismissConfigNotice: settings.dismissConfigNotice,
    ...captures,
  };
}
