// The proxy's settings as the page holds them: the status (address, port,
// routes, the configuration notice), the price table costs are computed
// with, and the page's layout. Reads and changes state.status,
// state.prices, state.pricesSaved and state.layout.
import { DEFAULT_PRICES } from './cost.js';
import { layoutFrom } from './layout.js';

// state: the page's state; env: {invoke}; schedule(list, detail): asks for
// a redraw.
export function createSettings(state, env, schedule) {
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

  // --- the page's layout -----------------------------------------------------
  // Loaded once at start; a failed load keeps the defaults.

  async function loadWindow() {
    state.layout = layoutFrom(await env.invoke('get_window', {}));
    schedule(true, true);
    return state.layout;
  }

  // Changes members of the layout ({split} or {columns}) at once; with
  // `save`, the whole layout goes to config.json too. Resolves with the
  // saved layout, rejects with the bridge's error (the layout stays as set).
  function setWindow(change, save) {
    state.layout = layoutFrom({ ...state.layout, ...change });
    if (!save) return Promise.resolve(state.layout);
    return env.invoke('set_window', { layout: state.layout });
  }

  return { loadWindow, setWindow, loadStatus, setPort, setRoutes, resetRoutes, dismissConfigNotice, loadPrices, setPrices, resetPrices };
}
