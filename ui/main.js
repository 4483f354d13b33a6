// Vantora page: wires the model (model.js) to the shell's bridge and to the
// views of the list, the detail and the setup panel. Runs only inside the
// web view; tests start it against a fake DOM.
//
// Recorded text (paths, models, bodies, headers, stream output) always
// reaches the DOM through textContent or canvas text, never as markup.
import { errorText } from './setup-texts.js';
import { createPage } from './model.js';
import { createListView } from './view-list.js';
import { createLayoutView } from './view-layout.js';
import { createDetailView } from './view-detail.js';
import { createSetupView } from './view-setup.js';
import { createPricesView } from './view-prices.js';
import { wireKeys } from './keys.js';
import { createOverlays } from './overlay.js';
import { createCaptureView, createSource } from './capture.js';
import { createThreads } from './model-threads.js';
import { createThreadsView } from './view-threads.js';
import { createExportView } from './view-export.js';

export function startPage(window, document) {
  const bridge = window.vantora;
  // Which capture the views read: live, or an opened session file.
  const source = createSource();
  const invoke = (command, args) => {
    if (!bridge || typeof bridge.invoke !== 'function') {
      return Promise.reject(new Error('the bridge window.vantora is missing'));
    }
    return bridge.invoke(command, source.route(command, args || {}));
  };

  const setTimer = (ms, fn) => {
    const t = window.setTimeout(fn, ms);
    return () => window.clearTimeout(t);
  };
  let list = null;
  let detail = null;
  let setup = null;
  let threadsView = null;
  const page = createPage({
    invoke,
    requestFrame: (cb) => window.requestAnimationFrame(cb),
    drawList: (changes) => {
      list.draw(changes);
      if (threadsView) threadsView.drawList(changes);
    },
    drawDetail: () => detail.draw(),
    buildDetail: () => detail.build(),
    setTimer,
  });

  async function init() {
    try {
      const overlays = createOverlays(window, document);
      page.openOverlay = overlays.openOverlay;
      page.closeOverlay = overlays.closeOverlay;
      const helpOpen = () => overlays.openOverlay('help-panel');
      document.getElementById('help').addEventListener('click', helpOpen);
      document.getElementById('help-close').addEventListener('click', () => overlays.closeOverlay());
      list = createListView(window, document, page);
      const layout = createLayoutView(window, document, page, { list });
      layout.overflowBar(document.getElementById('top-bar'));
      layout.overflowBar(document.getElementById('capture-bar'));
      detail = createDetailView(window, document, page, layout);
      setup = createSetupView(window, document, page);
      const prices = createPricesView(window, document, page);
      wireKeys(window, document, page, { list, detail, overlays });
      createCaptureView(window, document, page, source);
      // Threads: the grouped list and the thread view. A change of the
      // flagged calls redraws the list's rows (they carry the flag).
      let flagged = '';
      const threads = createThreads(page.state, { invoke, setTimer, scope: () => (source.viewing ? 'session' : 'live') }, () => {
        const now = [...page.state.threads.flagged].join(',');
        if (now !== flagged) {
          flagged = now;
          page.schedule(true, false);
        }
        threadsView.draw();
      });
      threadsView = createThreadsView(window, document, page, threads);
      page.threads = threads;
      page.showThread = threadsView.show;
      window.addEventListener('resize', () => page.schedule(false, true));
      if (!bridge || typeof bridge.listen !== 'function') {
        throw new Error('the bridge window.vantora is missing');
      }
      await bridge.listen('proxy-events', (event) => {
        const events = event && event.payload;
        // An opened session does not change; live events wait for "Live".
        if (Array.isArray(events) && !source.viewing) page.handleEvents(events);
      });
      await bridge.listen('proxy-resync', () => {
        page.resync().catch(() => {});
      });
      // Without a saved layout (or an answer) the default one applies.
      await page.loadWindow().catch(() => {});
      layout.applySplit();
      await page.loadStatus();
      setup.drawFirstStatus();
      // Without a saved table (or an answer) the shipped defaults apply.
      await page.loadPrices().catch(() => {});
      prices.draw();
      await page.resync();
      // Trace export's counts and settings: nothing else waits for them.
      createExportView(window, document, invoke).start().catch(() => {});
    } catch (e) {
      const line = document.getElementById('status');
      line.className = 'status err';
      line.textContent = 'UI failed to start: ' + errorText(e);
    }
  }

  init();
  return page;
}

if (typeof document !== 'undefined' && typeof window !== 'undefined') {
  window.vantoraPage = startPage(window, document);
}
