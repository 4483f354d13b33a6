// The status line, the port field and the setup panel (snippets and the
// routes editor). Reads the model's state; Apply, Save and Reset call the
// model's actions and redraw from the status they leave in state.
//
// A new setup field: its element in index.html's setup panel, its drawing in
// drawStatus (from state.status.config) and its action in model.js.
import { isNum } from './fold.js';
import {
  AZURE_PLACEHOLDER, AZURE_ROUTE, collectRoutes, configNoticeText, connectGroups, connectState, errorText,
  parsePort, portError, routesError, statusView,
} from './setup-texts.js';
import { copyText } from './capture.js';
import { elementMaker, setText } from './dom.js';

const MESSAGE_MS = 4000; // how long "Saved." or a routes error stays shown

export function createSetupView(window, document, page) {
  const $ = (id) => document.getElementById(id);
  const el = elementMaker(document);
  const state = page.state;

  function drawStatus() {
    const view = statusView(state.status);
    if (!view) return;
    const line = $('status');
    line.className = view.cls;
    setText(line, view.text);
    const port = $('port');
    const cfg = state.status.config || {};
    if (document.activeElement !== port && isNum(cfg.port)) port.value = String(cfg.port);
    drawConnect();
    drawConfigNotice();
  }

  // The snippets, each group with its copy button, on the address the proxy
  // listens on; while it does not, a line above them says so.
  function drawConnect() {
    const why = connectState(state.status);
    $('connect-state').classList.toggle('hidden', why === null);
    setText($('connect-state'), why || '');
    const boxes = connectGroups(state.status).map((g) => {
      const box = el('div', 'snippet');
      const head = box.appendChild(el('div', 'snippet-head'));
      head.appendChild(el('span', 'name', g.name));
      const copy = head.appendChild(el('button', 'copy', 'Copy'));
      const text = g.lines.join('\n');
      copy.addEventListener('click', () => {
        copyText(window, document, text);
        setText(copy, 'Copied');
        window.setTimeout(() => setText(copy, 'Copy'), MESSAGE_MS);
      });
      box.appendChild(el('pre', '', text));
      return box;
    });
    $('snippets').replaceChildren(...boxes);
  }

  // A configuration file start-up could not use: named, with the reason, in
  // the status bar and at the top of the setup panel until dismissed.
  function drawConfigNotice() {
    const text = configNoticeText(state.status);
    for (const id of ['status-notice', 'config-notice']) $(id).classList.toggle('hidden', text === null);
    setText($('status-notice'), text || '');
    $('status-notice').title = text || '';
    setText($('config-notice-text'), text || '');
  }

  async function dismissConfigNotice() {
    try {
      await page.dismissConfigNotice();
      drawStatus();
    } catch (_) {
      // A rejected call changes nothing on the page.
    }
  }

  function addRouteRow(prefix, upstream) {
    const tr = document.createElement('tr');
    const p = el('input');
    p.type = 'text';
    p.placeholder = 'myapi';
    p.value = prefix || '';
    const u = el('input');
    u.type = 'text';
    u.placeholder = 'https://host:port';
    u.value = upstream || '';
    const remove = el('button', '', '✕');
    remove.title = 'Remove';
    remove.addEventListener('click', () => tr.remove());
    for (const child of [p, u, remove]) tr.appendChild(document.createElement('td')).appendChild(child);
    $('routes-body').appendChild(tr);
    return u;
  }

  // The routes editor, filled from the status's configuration.
  function drawRoutes() {
    $('routes-body').replaceChildren();
    for (const r of state.status.config.routes || []) addRouteRow(String(r.prefix), String(r.upstream));
  }

  function readRouteRows() {
    return Array.from($('routes-body').rows, (tr) => {
      const inputs = tr.querySelectorAll('input');
      return { prefix: inputs[0].value, upstream: inputs[1].value };
    });
  }

  let msgTimer = null;
  async function routesAction(action) {
    const msg = $('routes-msg');
    try {
      await action();
      drawRoutes();
      drawStatus();
      msg.textContent = 'Saved.';
    } catch (e) {
      msg.textContent = errorText(e);
    }
    window.clearTimeout(msgTimer);
    msgTimer = window.setTimeout(() => {
      msg.textContent = '';
    }, MESSAGE_MS);
  }

  // An invalid port, or a port the proxy could not take, is named beside
  // the field.
  function showPortError(text) {
    $('port-error').classList.toggle('hidden', !text);
    setText($('port-error'), text || '');
    $('port').classList.toggle('bad', !!text);
  }

  async function applyPort() {
    const bad = portError($('port').value);
    showPortError(bad);
    if (bad) return;
    try {
      await page.setPort(parsePort($('port').value));
      drawStatus();
      showPortError(state.status && !state.status.running ? state.status.error : null);
    } catch (e) {
      showPortError(errorText(e));
    }
  }

  $('apply-port').addEventListener('click', applyPort);
  $('port').addEventListener('input', () => showPortError(null));
  $('dismiss-notice').addEventListener('click', dismissConfigNotice);
  $('toggle-setup').addEventListener('click', () => $('setup').classList.toggle('hidden'));
  $('add-route').addEventListener('click', () => addRouteRow('', ''));
  // The Azure template: a row with the resource name selected, to be typed over.
  $('add-azure-route').addEventListener('click', () => {
    const upstream = addRouteRow(AZURE_ROUTE.prefix, AZURE_ROUTE.upstream);
    const at = AZURE_ROUTE.upstream.indexOf(AZURE_PLACEHOLDER);
    upstream.focus();
    upstream.setSelectionRange(at, at + AZURE_PLACEHOLDER.length);
  });
  $('save-routes').addEventListener('click', () => {
    const routes = collectRoutes(readRouteRows());
    const bad = routesError(routes);
    if (bad) {
      $('routes-msg').textContent = bad;
      return;
    }
    routesAction(() => page.setRoutes(routes));
  });
  $('reset-routes').addEventListener('click', () => routesAction(() => page.resetRoutes()));

  // The first status: the routes editor filled, and the setup panel opened
  // when the proxy is not running.
  function drawFirstStatus() {
    drawStatus();
    drawRoutes();
    if (!state.status.running || configNoticeText(state.status) !== null) {
      $('setup').classList.remove('hidden');
    }
  }

  return { drawStatus, drawFirstStatus };
}
