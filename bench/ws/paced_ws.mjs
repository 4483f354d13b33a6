// Paced messages over WebSocket and over HTTP server-sent events: servers
// that send each connection one message every few milliseconds, each
// stamped with its send time, and a client that opens many connections at
// once and measures when each message arrives, directly or through a proxy.
// Both sides stamp with the monotonic clock, which every process on the
// machine shares. The SSE side is bench/proxy/paced.py's wire format, served
// and read by the same event loop code as the WebSocket side, so the two
// figures differ only in the protocol.
//
//   paced_ws.mjs serve WS_PORT SSE_PORT
//   paced_ws.mjs many CONNECTIONS MESSAGES INTERVAL_MS ROUNDS NAME=URL...
//
// `many` opens CONNECTIONS connections per URL (ws:// for WebSocket, http://
// for a stream), their messages spread evenly over the interval (out of
// phase), and prints NAME p50 p99 max in microseconds over every message of
// every connection. URLs are measured in turn, round after round, so that
// they share the machine's state.
import http from 'node:http';
import {createRequire} from 'node:module';

const require = createRequire(new URL('../../tests/ws/package.json', import.meta.url));
let ws;
try {
  ws = require('ws');
} catch (e) {
  console.error(`paced_ws: the ws package is missing: run scripts/install-deps (npm ci in tests/ws): ${e.message}`);
  process.exit(2);
}

const now = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, in ns

// Each connection's query names its pace: n messages, ms apart, the first
// after offset ms. `send(text)` writes one; `end()` closes after the last.
function pace(query, send, end, open) {
  const q = new URL(query, 'http://x').searchParams;
  const n = Number(q.get('n') ?? 200);
  const interval = Number(q.get('ms') ?? 20);
  const start = performance.now() + Number(q.get('offset') ?? 0);
  let i = 0;
  const tick = () => {
    if (!open()) return;
    send(`{"type":"response.output_text.delta","t":${now()},"i":${i}}`);
    i += 1;
    if (i === n) return end();
    setTimeout(tick, Math.max(0, start + i * interval - performance.now()));
  };
  setTimeout(tick, Math.max(0, start - performance.now()));
}

function serve(wsPort, ssePort) {
  const server = new ws.WebSocketServer({host: '127.0.0.1', port: wsPort, perMessageDeflate: false});
  server.on('connection', (socket, req) => {
    socket._socket.setNoDelay(true);
    pace(req.url, (text) => socket.send(text), () => socket.close(1000),
         () => socket.readyState === ws.WebSocket.OPEN);
  });
  const sse = http.createServer((req, res) => {
    req.socket.setNoDelay(true);
    res.writeHead(200, {'content-type': 'text/event-stream', 'connection': 'close'});
    pace(req.url, (text) => res.write(`data: ${text}\n\n`), () => res.end(), () => !res.destroyed);
  });
  sse.listen(ssePort, '127.0.0.1');
}

const STAMP = /"t":(\d+)/g;

function connection(url, n, interval, offset) {
  const target = `${url}?n=${n}&ms=${interval}&offset=${offset.toFixed(3)}`;
  const latencies = [];
  const stamp = (text, at) => {
    for (const m of text.matchAll(STAMP)) latencies.push(Number(at - BigInt(m[1])) / 1000);
  };
  if (url.startsWith('http:')) {
    return new Promise((resolve, reject) => {
      const req = http.get(target, {agent: false}, (res) => {
        let pending = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          const at = now();
          pending += chunk;
          const cut = pending.lastIndexOf('\n\n');
          if (cut < 0) return;
          stamp(pending.slice(0, cut), at);
          pending = pending.slice(cut + 2);
        });
        res.on('end', () => resolve(latencies));
        res.on('error', reject);
      });
      req.on('socket', (s) => s.setNoDelay(true));
      req.on('error', reject);
    });
  }
  return new Promise((resolve, reject) => {
    const socket = new ws.WebSocket(target, {perMessageDeflate: false});
    socket.on('open', () => socket._socket.setNoDelay(true));
    socket.on('message', (data) => stamp(data.toString(), now()));
    socket.on('close', () => resolve(latencies));
    socket.on('error', reject);
  });
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.round((p / 100) * (sorted.length - 1)))];
}

async function many(count, n, interval, rounds, targets) {
  const results = new Map(targets.map(([name]) => [name, []]));
  const step = interval / count;
  // A short round first, not counted: connection set-up, the first
  // messages' code paths and the proxy's first exchanges warm up.
  for (const [, url] of targets) {
    await Promise.all(Array.from({length: count}, (_, i) => connection(url, Math.min(n, 25), interval, i * step)));
  }
  for (let r = 0; r < rounds; r++) {
    for (const [name, url] of targets) {
      const got = (await Promise.all(Array.from({length: count}, (_, i) => connection(url, n, interval, i * step)))).flat();
      if (got.length !== count * n) {
        console.error(`${name}: got ${got.length} of ${count * n} messages`);
        process.exit(1);
      }
      results.get(name).push(...got);
    }
  }
  for (const [name] of targets) {
    const v = results.get(name).sort((a, b) => a - b);
    console.log(`${name} ${pct(v, 50).toFixed(1)} ${pct(v, 99).toFixed(1)} ${v[v.length - 1].toFixed(1)}`);
  }
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'serve') {
  serve(Number(args[0]), Number(args[1]));
} else if (mode === 'many') {
  const targets = args.slice(4).map((a) => [a.slice(0, a.indexOf('=')), a.slice(a.indexOf('=') + 1)]);
  await many(Number(args[0]), Number(args[1]), Number(args[2]), Number(args[3]), targets);
} else {
  console.error('usage: paced_ws.mjs serve WS_PORT SSE_PORT | many CONNECTIONS MESSAGES INTERVAL_MS ROUNDS NAME=URL...');
  process.exit(2);
}
