// The built desktop app in a real window on a private X display, driven by
// WebKitWebDriver through its page bridge (window.vantora), with a real local
// upstream behind the proxy. Run inside dbus-run-session; see CMakeLists.txt.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {existsSync, readFileSync} from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {test} from 'node:test';

import * as h from './harness.mjs';

const binary = process.env.VANTORA_APP_BINARY;
const artifacts = process.env.VANTORA_E2E_ARTIFACTS ?? path.resolve('e2e-artifacts');

// A local upstream answering every request with a short OpenAI-style stream.
async function startUpstream() {
  const requests = [];
  const server = await h.startUpstream((req, body, res) => {
    requests.push({method: req.method, url: req.url, body});
    res.writeHead(200, {'content-type': 'text/event-stream'});
    const chunk = (text) => ({choices: [{index: 0, delta: {content: text}}]});
    for (const text of ['Hello', ' world']) res.write(`data: ${JSON.stringify(chunk(text))}\n\n`);
    res.end('data: [DONE]\n\n');
  });
  return {...server, requests};
}

// Holds a port of its own and makes it the app's default (VANTORA_DEFAULT_PORT),
// so the first start fails on a taken port without touching 8787, where the
// user's own Vantora may be listening.
async function holdDefaultPort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {port: server.address().port, release: () => new Promise((r) => server.close(r))};
}

// Installs a recorder for both events in the page; resolves once listening.
async function recordEvents(app) {
  await app.session.executeAsync(`
    const done = arguments[arguments.length - 1];
    window.__e2e = {batches: [], resyncs: 0};
    Promise.all([
      window.vantora.listen('proxy-events', (e) => window.__e2e.batches.push(e.payload)),
      window.vantora.listen('proxy-resync', () => window.__e2e.resyncs++),
    ]).then(() => done(true));`);
}

async function recordedBatches(app) {
  return JSON.parse(await app.session.execute('return JSON.stringify(window.__e2e.batches);'));
}

// The size of the one visible window titled Vantora, and the minimum size it
// asks the window manager for.
async function windowSizes(display) {
  const ids = (await h.onDisplay(display, 'xdotool', ['search', '--onlyvisible', '--name', '^Vantora$']))
                  .trim().split('\n').filter(Boolean);
  assert.equal(ids.length, 1, 'one visible window titled Vantora');
  const geometry = await h.onDisplay(display, 'xdotool', ['getwindowgeometry', ids[0]]);
  const hints = await h.onDisplay(display, 'xprop', ['-id', ids[0], 'WM_NORMAL_HINTS']);
  return {
    size: geometry.match(/Geometry: (\d+x\d+)/)[1],
    minimum: hints.match(/minimum size: (\d+) by (\d+)/)?.slice(1).join('x'),
  };
}

test('without a display the app prints one error line and fails', async () => {
  assert.ok(binary, 'VANTORA_APP_BINARY names the built app');
  const env = {...process.env};
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(binary, [], {env, stdio: ['ignore', 'pipe', 'pipe']});
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const code = await new Promise((r) => child.on('exit', (c) => r(c)));
  assert.notEqual(code, 0);
  assert.equal(stderr, 'error while running Vantora: cannot open the display\n');
  assert.equal(stdout, '');
});

test('the app in a real window, driven through its page bridge', async (t) => {
  assert.ok(binary, 'VANTORA_APP_BINARY names the built app');
  const display = await h.startDisplay();
  t.after(() => display.stop());
  const upstream = await startUpstream();
  t.after(() => upstream.close());
  const held = await holdDefaultPort();
  t.after(held.release);
  const DEFAULT_PORT = held.port;
  const configHome = await h.freshConfigHome();
  const configFile = path.join(h.appConfigDir(configHome), 'config.json');
  const port = await h.freePort();
  const routes = [{prefix: 'local', upstream: upstream.base}];

  const app = await h.launchApp({binary, display, configHome,
                                 env: {VANTORA_DEFAULT_PORT: String(DEFAULT_PORT)}});
  let closed = false;
  t.after(() => closed || app.close());

  await t.test('one window titled Vantora, 1280 × 820, never smaller than 760 × 500', async () => {
    assert.deepEqual(await windowSizes(display), {size: '1280x820', minimum: '760x500'});
    assert.equal(await app.session.url(), 'vantora://app/index.html');
  });

  await t.test('frames drawn one after another go through one shared-memory segment', async () => {
    // Each frame reaches the X server through a System V segment; a new one
    // per frame would fault its pages in anew, here and in the server.
    const [pid] = h.childPids(app.driver.pid);
    const seen = new Set();
    for (let frame = 0; frame < 20; ++frame) {
      await app.session.executeAsync(`
        const done = arguments[arguments.length - 1];
        document.body.style.outline = arguments[0] % 2 ? '3px solid red' : '';
        requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`, [frame]);
      for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
        if (line.includes('/SYSV')) seen.add(line.trim().split(/\s+/)[4]);
      }
    }
    assert.equal(seen.size, 1, `segments seen: ${[...seen].join(', ')}`);
  });

  await t.test('a first start on a taken port: defaults, not running, the reason kept', async () => {
    const status = await app.invoke('get_status');
    assert.equal(status.running, false);
    assert.equal(status.address, null);
    assert.equal(status.error, `Could not listen on 127.0.0.1:${DEFAULT_PORT}: Address already in use`);
    assert.equal(status.config.bind, '127.0.0.1');
    assert.equal(status.config.port, DEFAULT_PORT);
    assert.equal(status.config.routes.length, 20);
    assert.equal(existsSync(configFile), false, 'starting writes no configuration file');
  });

  await t.test('bad calls are rejected with a plain string and change nothing', async () => {
    const cases = [
      ['set_port', {port: 'x'},
       "invalid argument 'port' for command 'set_port': expected an integer from 0 to 65535"],
      ['set_port', {}, "missing argument 'port' for command 'set_port'"],
      ['get_exchange', {id: -1},
       "invalid argument 'id' for command 'get_exchange': expected a non-negative integer"],
      ['no_such_command', {}, "unknown command 'no_such_command'"],
      ['set_routes', {routes: [{prefix: 'a/b', upstream: 'http://x'}]},
       "Invalid route prefix 'a/b': use a single path segment"],
      ['set_routes', {routes: [{prefix: 'x', upstream: 'ftp://x'}]},
       "Upstream for 'x' must start with http:// or https://"],
    ];
    for (const [command, args, error] of cases) {
      const r = await app.call(command, args);
      assert.deepEqual(r, {ok: false, error, type: 'string'}, command);
    }
    assert.equal(existsSync(configFile), false);
  });

  await t.test('set_port starts the proxy and saves the configuration', async () => {
    const status = await app.invoke('set_port', {port});
    assert.equal(status.running, true);
    assert.equal(status.address, `127.0.0.1:${port}`);
    assert.equal(status.error, null);
    const text = readFileSync(configFile, 'utf8');
    assert.ok(text.startsWith('{\n  "bind": "127.0.0.1",\n  "port": ' + port + ',\n'), text);
    assert.ok(!text.endsWith('\n'));
  });

  await t.test('set_routes swaps the routes and saves them', async () => {
    const status = await app.invoke('set_routes', {routes});
    assert.deepEqual(status.config.routes, routes);
    assert.equal(status.address, `127.0.0.1:${port}`, 'no restart');
    assert.deepEqual(JSON.parse(readFileSync(configFile, 'utf8')).routes, routes);
  });

  await recordEvents(app);

  let id;
  await t.test('a request through the proxy reaches the upstream and its events the page', async () => {
    // Followed, as the page follows the exchange it shows in full: every event
    // of it travels. (Of the others, what a later summary of the same batch
    // replaces stays behind.) The first exchange of a fresh app is number 1.
    assert.equal(await app.invoke('get_exchange', {id: 1, follow: true}), null);
    const res = await fetch(`http://127.0.0.1:${port}/local/v1/chat/completions`, {
      method: 'POST',
      headers: {'content-type': 'application/json', 'authorization': 'Bearer sk-secret-e2e-0000'},
      body: JSON.stringify({model: 'e2e-model', stream: true}),
    });
    assert.equal(res.status, 200);
    assert.ok((await res.text()).includes('Hello'));
    assert.equal(upstream.requests.length, 1);
    assert.equal(upstream.requests[0].url, '/v1/chat/completions');

    const batches = await h.waitFor(async () => {
      const b = await recordedBatches(app);
      const done = b.flat().some((e) => e.type === 'updated' && e.summary.state === 'done');
      return done && b;
    }, {what: 'the final "updated" event in the page'});
    for (const batch of batches) {
      assert.ok(Array.isArray(batch) && batch.length > 0, 'each batch is a non-empty array');
    }
    const events = batches.flat();
    assert.equal(events[0].type, 'started');
    assert.equal(events[0].summary.path, '/local/v1/chat/completions');
    id = events[0].summary.id;
    assert.equal(id, 1);
    const types = new Set(events.map((e) => e.type));
    for (const type of ['started', 'updated', 'frame', 'delta']) assert.ok(types.has(type), type);
    await h.screenshot(display, path.join(artifacts, 'app-with-exchange.png'));
  });

  await t.test('list_exchanges, get_exchange and clear_exchanges answer', async () => {
    const list = await app.invoke('list_exchanges');
    assert.equal(list.length, 1);
    assert.equal(list[0].id, id);
    assert.equal(list[0].state, 'done');
    assert.equal(list[0].model, 'e2e-model');

    const exchange = await app.invoke('get_exchange', {id});
    assert.equal(exchange.id, id);
    assert.equal(exchange.route, 'local');
    assert.ok(exchange.frames.length >= 2);
    assert.ok(!JSON.stringify(exchange).includes('sk-secret-e2e-0000'), 'credentials masked');
    assert.equal(await app.invoke('get_exchange', {id: id + 1000}), null);

    assert.equal(await app.invoke('clear_exchanges'), null);
    assert.deepEqual(await app.invoke('list_exchanges'), []);
    await h.waitFor(async () => (await recordedBatches(app)).flat().some((e) => e.type === 'cleared'),
                    {what: 'the "cleared" event in the page'});
  });

  await t.test('the page can reach neither the proxy nor any other address', async () => {
    const fetched = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      fetch(arguments[0]).then(() => done('reached'), () => done('blocked'));`,
    [`http://127.0.0.1:${port}/local/from-page`]);
    assert.equal(fetched, 'blocked');
    await app.session.execute('location.href = arguments[0]; return true;',
                              [`http://127.0.0.1:${port}/local/navigated`]);
    assert.equal((await app.invoke('get_status')).running, true, 'the page still answers');
    assert.equal(await app.session.url(), 'vantora://app/index.html');
    assert.equal(upstream.requests.length, 1, 'nothing left the page');
  });

  await t.test('a screenshot of the window is kept', async () => {
    const file = await h.screenshot(display, path.join(artifacts, 'app.png'));
    assert.ok(existsSync(file));
    assert.ok(existsSync(path.join(artifacts, 'app-with-exchange.png')));
  });

  await app.close();
  closed = true;

  await t.test('a second launch uses the saved configuration', async () => {
    await h.waitForPortFree(port);
    const again = await h.launchApp({binary, display, configHome});
    try {
      const status = await h.waitFor(async () => {
        const s = await again.invoke('get_status');
        return s.running && s;
      }, {what: 'the second launch to listen'});
      assert.equal(status.address, `127.0.0.1:${port}`);
      assert.equal(status.error, null);
      assert.deepEqual(status.config, {bind: '127.0.0.1', port, routes, allowed_hosts: [], allowed_origins: [],
                                      defaults_version: 2});
      await h.screenshot(display, path.join(artifacts, 'app-second-launch.png'));
    } finally {
      await again.close();
    }
  });
});
