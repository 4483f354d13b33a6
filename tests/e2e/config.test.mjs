// A configuration file the app cannot use, in the real window: the user is
// told which file it is and why, and the first save keeps it under another
// name instead of overwriting it. Run inside dbus-run-session.
import assert from 'node:assert/strict';
import {mkdir, readdir, readFile, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';

import * as h from './harness.mjs';

const binary = process.env.VANTORA_APP_BINARY;
const artifacts = process.env.VANTORA_E2E_ARTIFACTS ?? path.resolve('e2e-artifacts');

// What the page shows of the notice: the texts and whether each part is visible.
async function noticeOnPage(app) {
  return h.inPage(app, `
    const $ = (id) => document.getElementById(id);
    return {
      bar: $('status-notice').textContent,
      barShown: !$('status-notice').classList.contains('hidden'),
      panel: $('config-notice-text').textContent,
      panelShown: !$('config-notice').classList.contains('hidden'),
      setupOpen: !$('setup').classList.contains('hidden'),
    };`);
}

test('an unusable config.json is named in the window and set aside by the next save', async (t) => {
  assert.ok(binary, 'VANTORA_APP_BINARY names the built app');
  const display = await h.startDisplay();
  t.after(() => display.stop());
  const configHome = await h.freshConfigHome();
  const dir = h.appConfigDir(configHome);
  const configFile = path.join(dir, 'config.json');
  const port = await h.freePort();
  // One trailing comma: the user's own routes must not be lost.
  const mine = `{"bind": "127.0.0.1", "port": ${port}, "routes": [{"prefix": "mine", "upstream": "http://127.0.0.1:1"},]}`;
  await mkdir(dir, {recursive: true});
  await writeFile(configFile, mine);

  const app = await h.launchApp({binary, display, configHome});
  t.after(() => app.close());

  const status = await app.invoke('get_status');
  assert.equal(status.config_notice.file, configFile);
  assert.match(status.config_notice.reason, /^invalid JSON/);
  assert.equal(status.config_notice.moved, false);

  const shown = await h.waitFor(async () => {
    const n = await noticeOnPage(app);
    return n.barShown && n.panelShown ? n : null;
  }, {what: 'the notice in the window'});
  for (const text of [shown.bar, shown.panel]) {
    assert.ok(text.includes(configFile), text);
    assert.ok(text.includes(status.config_notice.reason), text);
    assert.ok(text.includes(status.config_notice.set_aside_as), text);
  }
  assert.equal(shown.setupOpen, true, 'the setup panel is open to show it');
  await h.screenshot(display, path.join(artifacts, 'config-notice.png'));
  assert.equal(await readFile(configFile, 'utf8'), mine, 'starting leaves the file alone');

  // Dismissed with the panel's button: gone from both places.
  await app.session.execute(`document.getElementById('dismiss-notice').click();`);
  const hidden = await h.waitFor(async () => {
    const n = await noticeOnPage(app);
    return !n.barShown && !n.panelShown ? n : null;
  }, {what: 'the notice to go'});
  assert.equal(hidden.bar, '');
  assert.equal((await app.invoke('get_status')).config_notice, null);

  // The first save keeps the user's file whole under the name it was given.
  await app.invoke('set_routes', {routes: [{prefix: 'new', upstream: 'http://127.0.0.1:2'}]});
  assert.equal(await readFile(status.config_notice.set_aside_as, 'utf8'), mine);
  const saved = JSON.parse(await readFile(configFile, 'utf8'));
  assert.deepEqual(saved.routes, [{prefix: 'new', upstream: 'http://127.0.0.1:2'}]);
  const names = (await readdir(dir)).sort();
  assert.deepEqual(names, ['config.json', path.basename(status.config_notice.set_aside_as)]);
});

test('the port the app started on is free again once it moves to another', async (t) => {
  assert.ok(binary, 'VANTORA_APP_BINARY names the built app');
  const display = await h.startDisplay();
  t.after(() => display.stop());
  const configHome = await h.freshConfigHome();
  const dir = h.appConfigDir(configHome);
  const first = await h.freePort();
  await mkdir(dir, {recursive: true});
  await writeFile(path.join(dir, 'config.json'), `{"bind": "127.0.0.1", "port": ${first}, "routes": []}`);

  // The window's web processes start after the proxy's first listener is open.
  const app = await h.launchApp({binary, display, configHome});
  t.after(() => app.close());
  assert.equal((await app.invoke('get_status')).address, `127.0.0.1:${first}`);

  const second = await h.freePort();
  assert.equal((await app.invoke('set_port', {port: second})).address, `127.0.0.1:${second}`);
  // No other process of the app's keeps the old listener open.
  await h.waitForPortFree(first, {timeoutMs: 5000});
});
