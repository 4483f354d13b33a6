// WebSocket traffic through the real `vantora serve`, with the `ws` package
// on both ends: a server standing in for the upstream and a client, both
// with permessage-deflate. What each end receives is what the other sent;
// the session file holds the connection's messages and its turns.
import {once} from 'node:events';
import {mkdtempSync, readFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import test from 'node:test';
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';

import {startServe as serve} from '../support/serve.mjs';

const require = createRequire(import.meta.url);
let ws;
try {
  ws = require('ws');
} catch (e) {
  throw new Error(`the ws package is not installed: run scripts/install-deps (npm ci in tests/ws): ${e.message}`);
}
const {WebSocket, WebSocketServer} = ws;

const BINARY = process.env.VANTORA_BINARY;
if (!BINARY) throw new Error('VANTORA_BINARY must name the vantora binary to test');

function startServe(record) {
  return serve(BINARY, {config: {bind: '127.0.0.1', port: 0, routes: []}, args: ['--record', record],
                        prefix: 'vantora-ws-'});
}

// A Realtime-like upstream: each response.create is answered with a
// response, text deltas and a done with usage; anything else is echoed.
async function startUpstream() {
  const server = new WebSocketServer({host: '127.0.0.1', port: 0, perMessageDeflate: true});
  await once(server, 'listening');
  const received = [];
  server.on('connection', (socket) => {
    socket.on('message', (data, isBinary) => {
      received.push(isBinary ? Buffer.from(data) : data.toString());
      if (isBinary) return socket.send(data, {binary: true});
      const msg = JSON.parse(data.toString());
      if (msg.type !== 'response.create') return socket.send(data.toString());
      socket.send(JSON.stringify({type: 'response.created', response: {id: 'resp_1'}}));
      for (const piece of ['Hel', 'lo']) {
        socket.send(JSON.stringify({type: 'response.output_text.delta', delta: piece}));
      }
      socket.send(JSON.stringify({type: 'response.done', response: {
        status: 'completed', usage: {input_tokens: 7, output_tokens: 2}}}));
    });
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    received,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

test('a ws client and server talk through the proxy, compressed, and the record keeps the turns', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vantora-ws-record-'));
  const record = join(dir, 'session.jsonl');
  const big = 'x'.repeat(200_000);
  const upstream = await startUpstream();
  const serve = await startServe(record);
  try {
    const client = new WebSocket(serve.url.replace('http', 'ws') + '/v1/realtime?model=m', {
      headers: {'x-upstream-base': upstream.url},
      perMessageDeflate: true,
    });
    await once(client, 'open');
    assert.match(client.extensions, /permessage-deflate/);
    const got = [];
    client.on('message', (data, isBinary) => got.push(isBinary ? Buffer.from(data) : data.toString()));
    client.send(JSON.stringify({type: 'session.update', text: big}));
    client.send(Buffer.from([0, 1, 2, 255]));
    client.ping('still there');
    await once(client, 'pong');
    client.send(JSON.stringify({type: 'response.create'}));
    while (got.length < 6) await once(client, 'message');
    client.close(1000, 'bye');
    await once(client, 'close');

    assert.deepEqual(upstream.received[0], JSON.stringify({type: 'session.update', text: big}));
    assert.deepEqual(upstream.received[1], Buffer.from([0, 1, 2, 255]));
    assert.equal(got[0], JSON.stringify({type: 'session.update', text: big}));
    assert.deepEqual(got[1], Buffer.from([0, 1, 2, 255]));
    assert.equal(JSON.parse(got[3]).delta, 'Hel');
  } finally {
    const {code, stderr} = await serve.stop();
    await upstream.close();
    assert.equal(code, 0, stderr);
  }
  const lines = readFileSync(record, 'utf8').trim().split('\n');
  const exchange = JSON.parse(lines[lines.length - 1]);
  const e = exchange.exchange ?? exchange;
  assert.equal(e.status, 101);
  assert.equal(e.state, 'done');
  assert.equal(e.assembled.text, 'Hello');
  assert.equal(e.turns.length, 1);
  assert.equal(e.turns[0].usage.output_tokens, 2);
  assert.ok(e.turns[0].ttft_ms >= 0);
  const side = (d) => e.messages.filter((m) => m.direction === d).map((m) => m.opcode);
  assert.deepEqual(side('client'), ['text', 'binary', 'ping', 'text', 'close']);
  assert.deepEqual(side('server'),
                   ['text', 'binary', 'pong', 'text', 'text', 'text', 'text', 'close']);
  assert.equal(e.messages[0].size, JSON.stringify({type: 'session.update', text: big}).length);
  assert.equal(e.messages.find((m) => m.opcode === 'binary').text, '000102ff');
});
