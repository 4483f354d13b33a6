// The official openai SDK's Realtime clients through the real `vantora serve`,
// pointed at it by their base URL as a user would, against a scripted
// Realtime upstream of the `ws` package. The SDK always turns the base URL
// into a wss:// address, while the proxy listens in plain text; so the
// clients are given a plain connection to it: OpenAIRealtimeWS through the
// `createConnection` option it hands to `ws`, and OpenAIRealtimeWebSocket
// (written for a browser's WebSocket) through a WebSocket class of `ws`
// that opens the same address as ws://. Everything above the socket is the
// SDK's own: the address it builds, its credentials, its events.
import {once} from 'node:events';
import {mkdtempSync, readFileSync} from 'node:fs';
import net from 'node:net';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import test from 'node:test';
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';

import {startServe as serve} from '../support/serve.mjs';

const require = createRequire(import.meta.url);
let ws;
let OpenAI;
let OpenAIRealtimeWS;
let OpenAIRealtimeWebSocket;
try {
  ws = require('ws');
  ({OpenAI} = require('openai'));
  ({OpenAIRealtimeWS} = require('openai/realtime/ws'));
  ({OpenAIRealtimeWebSocket} = require('openai/realtime/websocket'));
} catch (e) {
  throw new Error(`the ws and openai packages are not installed: run scripts/install-deps (npm ci in tests/ws): ${e.message}`);
}

const BINARY = process.env.VANTORA_BINARY;
if (!BINARY) throw new Error('VANTORA_BINARY must name the vantora binary to test');

const KEY = 'sk-realtime-sdk-secret-0123456789';

// A Realtime upstream: session.created on connect; each response.create is
// answered with a response, two text deltas and a done with usage. Keeps
// what each connection's upgrade carried.
async function startUpstream() {
  const server = new WebSocketServer();
  await once(server, 'listening');
  const upgrades = [];
  server.on('connection', (socket, req) => {
    upgrades.push({url: req.url, authorization: req.headers.authorization ?? null,
                   protocol: req.headers['sec-websocket-protocol'] ?? null});
    const send = (o) => socket.send(JSON.stringify(o));
    send({type: 'session.created', session: {model: 'gpt-realtime-sdk'}});
    socket.on('message', (data) => {
      if (JSON.parse(data.toString()).type !== 'response.create') return;
      send({type: 'response.created', response: {id: 'resp_sdk'}});
      send({type: 'response.output_text.delta', delta: 'Hello from '});
      send({type: 'response.output_text.delta', delta: 'the upstream.'});
      send({type: 'response.done', response: {status: 'completed', usage: {input_tokens: 21, output_tokens: 4}}});
    });
  });
  return {url: `http://127.0.0.1:${server.address().port}`, upgrades,
          close: () => new Promise((resolve) => server.close(resolve))};
}

function WebSocketServer() {
  return new ws.WebSocketServer({host: '127.0.0.1', port: 0});
}

// A browser-style WebSocket class of `ws` that opens the SDK's wss:// address
// in plain text.
class PlainWebSocket extends ws.WebSocket {
  constructor(url, protocols) {
    super(String(url).replace(/^wss:/, 'ws:'), protocols);
  }
}

const clients = [
  {
    name: 'OpenAIRealtimeWS (ws)',
    open: (client) => new OpenAIRealtimeWS({model: 'gpt-realtime-sdk',
      options: {createConnection: (opts) => net.connect(opts.port, opts.host)}}, client),
    opened: (rt) => once(rt.socket, 'open'),
    credential: (u) => u.authorization,
  },
  {
    name: 'OpenAIRealtimeWebSocket (browser WebSocket)',
    open: (client) => {
      globalThis.WebSocket = PlainWebSocket;
      try {
        return new OpenAIRealtimeWebSocket({model: 'gpt-realtime-sdk'}, client);
      } finally {
        delete globalThis.WebSocket;
      }
    },
    opened: (rt) => once(rt.socket, 'open'),
    credential: (u) => u.protocol,
  },
];

test('the openai SDK\'s Realtime clients talk through the proxy by their base URL; the record keeps the turn, the key masked', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vantora-ws-sdk-'));
  const record = join(dir, 'session.jsonl');
  const upstream = await startUpstream();
  const proxy = await serve(BINARY, {config: {bind: '127.0.0.1', port: 0, routes: [{prefix: 'openai', upstream: upstream.url}]},
                                     args: ['--record', record], prefix: 'vantora-ws-sdk-'});
  try {
    for (const c of clients) {
      const client = new OpenAI({apiKey: KEY, baseURL: `${proxy.url}/openai/v1`});
      const rt = c.open(client);
      assert.match(String(rt.url), new RegExp(`^wss://127\\.0\\.0\\.1:\\d+/openai/v1/realtime\\?model=gpt-realtime-sdk$`));
      const errors = [];
      rt.on('error', (e) => errors.push(e));
      const text = [];
      rt.on('response.output_text.delta', (e) => text.push(e.delta));
      const created = new Promise((resolve) => rt.on('session.created', resolve));
      const done = new Promise((resolve) => rt.on('response.done', resolve));
      await c.opened(rt);
      assert.equal((await created).session.model, 'gpt-realtime-sdk', c.name);
      rt.send({type: 'conversation.item.create', item: {type: 'message', role: 'user',
        content: [{type: 'input_text', text: 'Say hello.'}]}});
      rt.send({type: 'response.create'});
      const last = await done;
      assert.equal(text.join(''), 'Hello from the upstream.', c.name);
      assert.equal(last.response.usage.output_tokens, 4);
      rt.close();
      await once(rt.socket, 'close');
      assert.deepEqual(errors, [], c.name);
      // The upstream got the SDK's own upgrade, its credential included.
      const up = upstream.upgrades.at(-1);
      assert.equal(up.url, '/v1/realtime?model=gpt-realtime-sdk');
      assert.match(c.credential(up), new RegExp(KEY), c.name);
    }
  } finally {
    const {code, stderr} = await proxy.stop();
    await upstream.close();
    assert.equal(code, 0, stderr);
  }
  const text = readFileSync(record, 'utf8');
  assert.doesNotMatch(text, new RegExp(KEY), 'no key in the record');
  const records = text.trim().split('\n').map((l) => JSON.parse(l)).map((r) => r.exchange ?? r)
    .filter((e) => e.path === '/openai/v1/realtime');
  assert.equal(records.length, clients.length);
  for (const e of records) {
    assert.equal(e.status, 101);
    assert.equal(e.state, 'done');
    assert.equal(e.assembled.text, 'Hello from the upstream.');
    assert.equal(e.assembled.model, 'gpt-realtime-sdk');
    assert.equal(e.turns.length, 1);
    assert.equal(e.turns[0].usage.input_tokens, 21);
    assert.ok(e.turns[0].ttft_ms >= 0);
  }
  const header = (e, name) => e.request_headers.find(([n]) => n.toLowerCase() === name)?.[1] ?? null;
  assert.match(header(records[0], 'authorization'), /^\S*•+6789$/);
  assert.match(header(records[1], 'sec-websocket-protocol'), /^realtime, ?openai-insecure-api-key\.•+6789$/);
});
