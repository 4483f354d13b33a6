// The window exports as `serve` does: the real app on a private Xvfb display,
// its configuration file naming a local receiver. Its exit gives the exporter
// its flush, so a span still waiting for its batch when the window is told to
// close (SIGTERM, as a session's end sends) arrives before the process ends.
// Run inside dbus-run-session.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import {mkdtempSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {test} from 'node:test';

import {freePort, startDisplay, waitFor, writeConfig} from '../e2e/harness.mjs';
import {BINARY, attributes, startReceiver, startUpstream} from './harness.mjs';

test('a span queued when the window closes is sent before the process ends', async (t) => {
  const receiver = await startReceiver();
  const upstream = await startUpstream();
  const display = await startDisplay();
  t.after(() => Promise.all([receiver.close(), upstream.close(), display.stop()]));

  const home = mkdtempSync(join(tmpdir(), 'vantora-otlp-window-'));
  const port = await freePort();
  await writeConfig(home, {bind: '127.0.0.1', port, routes: [], otlp: {endpoint: receiver.url}});
  const child = spawn(BINARY, [], {
    env: {...process.env, ...display.env, XDG_CONFIG_HOME: home, HOME: home},
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (c) => { stderr += c; });
  const exited = once(child, 'exit');
  t.after(() => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); });

  const proxy = `http://127.0.0.1:${port}`;
  // The proxy starts before the window appears; polling only bounds how long
  // a failing start takes to show.
  await waitFor(() => fetch(`${proxy}/v1/models`, {headers: {'x-upstream-base': upstream.url}})
                          .then(() => true, () => false),
                {what: `the window's proxy on port ${port}`, timeoutMs: 120000});
  const res = await fetch(`${proxy}/v1/chat/completions`, {
    method: 'POST',
    headers: {'content-type': 'application/json', 'x-upstream-base': upstream.url},
    body: JSON.stringify({model: 'deepseek-reasoner', stream: true, messages: []}),
  });
  assert.equal(res.status, 200);
  await res.arrayBuffer();
  // At once: the span waits for its batch (a second) inside the exporter.
  child.kill('SIGTERM');
  const [code, signal] = await exited;
  assert.equal(signal, null, `the window ended by ${signal}: ${stderr}`);
  assert.equal(code, 0, stderr);
  // The receiver answered before the exporter let the process go.
  assert.equal(receiver.accepted.length, 1, `spans received: ${receiver.accepted.length}\n${stderr}`);
  const span = receiver.accepted[0];
  assert.equal(span.name, 'chat deepseek-reasoner');
  assert.equal(attributes(span.attributes)['gen_ai.request.model'], 'deepseek-reasoner');
});
