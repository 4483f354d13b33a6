// The proxy's settings as the page holds them: the status (address, port,
// routes, the configuration notice) and the price table costs are computed
// with. Reads and changes state.status, state.prices and state.pricesSaved.
import { DEFAULT_PRICES } from './cost.js';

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

  return { loadStatus, setPort, setRoutes, resetRoutes, dismissConfigNotice, loadPrices, setPrices, resetPrices };
}
