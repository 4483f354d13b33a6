// Page responsiveness in the real window while many paced streams run at once
// through the real proxy. The app runs on a private Xvfb display under
// WebKitWebDriver (the real-window test harness); a local upstream answers
// every request with chat-completion chunks released on a timer.
//
// Measured inside the page, from an executed script:
//   - script time spent folding live events: the page's handleEvents, timed
//     per delivered batch;
//   - script time spent redrawing: the page's animation-frame callbacks;
//   - frame pacing: the gaps between animation frames of a separate
//     requestAnimationFrame loop (the longest one is the worst stall a user
//     would see; WebKit here reports no long-task entries).
//
//   node page_bench.mjs APP_BINARY
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import {mkdir, writeFile} from 'node:fs/promises';

const here = path.dirname(fileURLToPath(import.meta.url));
const h = await import(path.join(here, '../../tests/e2e/harness.mjs'));

const binary = process.argv[2];
const STREAMS = Number(process.env.BENCH_PAGE_STREAMS ?? 20);
const CHUNKS = Number(process.env.BENCH_PAGE_CHUNKS ?? 240);
const INTERVAL_MS = Number(process.env.BENCH_PAGE_INTERVAL_MS ?? 25);
// Goals per round: a fifth of the script thread at most, and 99 in 100
// frames within 100 ms. Keeping up is checked by every round ending with all
// requests shown done.
const SCRIPT_GOAL_MS = 200;
const GAP_GOAL_MS = 100;
const WORDS = ['the ', 'proxy ', 'records ', 'every ', 'streamed ', 'answer ', 'while ', 'it ', 'flows, '];

// Every request gets CHUNKS text chunks (or the request's `chunks`), one per
// INTERVAL_MS, then a usage chunk and [DONE].
async function startUpstream() {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const chunks = JSON.parse(body).chunks ?? CHUNKS;
      res.writeHead(200, {'content-type': 'text/event-stream'});
      const send = (o) => res.write(`data: ${JSON.stringify(o)}\n\n`);
      let i = 0;
      const timer = setInterval(() => {
        if (i < chunks) {
          send({model: 'bench-model', choices: [{index: 0, delta: {content: WORDS[i % WORDS.length]}, finish_reason: null}]});
          i++;
          return;
        }
        clearInterval(timer);
        send({model: 'bench-model', choices: [{index: 0, delta: {}, finish_reason: 'stop'}],
              usage: {prompt_tokens: 12, completion_tokens: chunks, total_tokens: chunks + 12}});
        res.end('data: [DONE]\n\n');
      }, INTERVAL_MS);
      res.on('close', () => clearInterval(timer));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {base: `http://127.0.0.1:${server.address().port}`,
          close: () => new Promise((r) => server.close(r))};
}

function ask(port, n, chunks = undefined) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, path: '/local/v1/chat/completions', method: 'POST',
                              headers: {'content-type': 'application/json'}}, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end(JSON.stringify({model: `bench-model-${n}`, stream: true, chunks,
                            messages: [{role: 'user', content: 'hi'}]}));
  });
}

// Installed in the page before each round; wraps the model's handleEvents and
// the animation-frame callbacks the page requests.
const INSTRUMENT = `
  const page = window.vantoraPage;
  if (!window.__benchOriginal) {
    window.__benchOriginal = {handleEvents: page.handleEvents, raf: window.requestAnimationFrame.bind(window)};
  }
  const orig = window.__benchOriginal;
  const m = window.__bench = {start: performance.now(), end: null, events: 0, batches: 0, handleMs: 0,
                              maxBatchMs: 0, frames: 0, frameMs: 0, maxFrameMs: 0, layoutMs: 0,
                              gaps: [], stop: false};
  // Geometry reads lay the page out synchronously when it changed: time them.
  if (!orig.getters) {
    orig.getters = true;
    for (const name of ['scrollHeight', 'scrollTop', 'clientHeight', 'clientWidth']) {
      const d = Object.getOwnPropertyDescriptor(Element.prototype, name);
      Object.defineProperty(Element.prototype, name, {...d, get() {
        const t0 = performance.now();
        try {
          return d.get.call(this);
        } finally {
          if (window.__bench) window.__bench.layoutMs += performance.now() - t0;
        }
      }});
    }
  }
  page.handleEvents = function (events) {
    const t0 = performance.now();
    try {
      return orig.handleEvents.call(this, events);
    } finally {
      const d = performance.now() - t0;
      m.batches++;
      m.events += events.length;
      m.handleMs += d;
      m.maxBatchMs = Math.max(m.maxBatchMs, d);
    }
  };
  window.requestAnimationFrame = (cb) => orig.raf((ts) => {
    const t0 = performance.now();
    try {
      cb(ts);
    } finally {
      const d = performance.now() - t0;
      m.frames++;
      m.frameMs += d;
      m.maxFrameMs = Math.max(m.maxFrameMs, d);
    }
  });
  let last = null;
  const loop = (ts) => {
    if (last !== null) m.gaps.push(ts - last);
    last = ts;
    if (!m.stop) orig.raf(loop);
  };
  orig.raf(loop);
  return true;`;

const COLLECT = `
  const m = window.__bench;
  m.stop = true;
  m.end = performance.now();
  const gaps = m.gaps.slice().sort((a, b) => a - b);
  const q = (p) => gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(p * gaps.length))] : null;
  return JSON.stringify({seconds: (m.end - m.start) / 1000, events: m.events, batches: m.batches,
    handleMs: m.handleMs, maxBatchMs: m.maxBatchMs, frames: m.frames, frameMs: m.frameMs, layoutMs: m.layoutMs,
    maxFrameMs: m.maxFrameMs, rafFrames: gaps.length, gapP50: q(0.5), gapP99: q(0.99),
    gapMax: gaps.length ? gaps[gaps.length - 1] : null, over50: gaps.filter((g) => g > 50).length});`;

function allDone(app) {
  return h.waitFor(() => app.session.execute(`
    const s = window.vantoraPage.state;
    return s.order.length === arguments[0] && s.order.every((id) => s.summaries.get(id).state === 'done');`, [STREAMS]),
  {what: 'every request done in the page', timeoutMs: 30000});
}

// One round of STREAMS paced streams; with `tab`, the first request is
// selected and that detail tab open while they stream.
async function round(app, port, tab) {
  await app.invoke('clear_exchanges');
  await h.waitFor(() => app.session.execute('return window.vantoraPage.state.order.length === 0;'),
                  {what: 'an empty list'});
  await app.session.execute(INSTRUMENT);
  const sent = Date.now();
  const replies = Array.from({length: STREAMS}, (_, i) => ask(port, i));
  // Select the first request and open the tab under test while it streams.
  if (tab) await h.waitFor(() => app.session.execute(`
    const row = document.querySelector('#rows tr');
    if (!row) return false;
    row.click();
    return true;`), {what: 'the first row'});
  if (tab) await h.waitFor(() => app.session.execute(`
    const b = Array.from(document.querySelectorAll('#detail .tabs button')).find((b) => b.textContent === arguments[0]);
    if (!b) return false;
    b.click();
    return true;`, [tab]), {what: `the ${tab} tab`});
  await Promise.all(replies);
  const streamed = (Date.now() - sent) / 1000;
  await allDone(app);
  return {...JSON.parse(await app.session.execute(COLLECT)), streamed};
}

async function idle(app) {
  await app.session.execute(INSTRUMENT);
  const start = Date.now();
  await h.waitFor(() => Date.now() - start > 2000, {what: 'two idle seconds', timeoutMs: 5000, intervalMs: 250});
  return JSON.parse(await app.session.execute(COLLECT));
}

const f1 = (v) => (v === null ? '–' : v.toFixed(1));

function print(name, r) {
  const scriptPerSec = (r.handleMs + r.frameMs) / r.seconds;
  const streamed = r.streamed ? ` (streams done after ${r.streamed.toFixed(1)} s)` : '';
  console.log(`${name}: ${r.seconds.toFixed(1)} s${streamed}, ${Math.round(r.events / r.seconds)} events/s in ` +
              `${Math.round(r.batches / r.seconds)} batches/s, ${Math.round(r.frames / r.seconds)} redraws/s`);
  console.log(`  script time: ${f1(scriptPerSec)} ms per second ` +
              `(events ${f1(r.handleMs / r.seconds)}, redraws ${f1(r.frameMs / r.seconds)}, ` +
              `of which layout forced by geometry reads ${f1(r.layoutMs / r.seconds)}); ` +
              `longest batch ${f1(r.maxBatchMs)} ms, longest redraw ${f1(r.maxFrameMs)} ms`);
  console.log(`  frames: ${r.rafFrames}, gap p50 ${f1(r.gapP50)} ms, p99 ${f1(r.gapP99)} ms, ` +
              `longest ${f1(r.gapMax)} ms, ${r.over50} over 50 ms`);
  if (r.streamed) {
    const met = (ok) => (ok ? 'met' : 'MISSED');
    console.log(`  goals: script under ${SCRIPT_GOAL_MS} ms/s ${met(scriptPerSec < SCRIPT_GOAL_MS)}, ` +
                `frame gap p99 under ${GAP_GOAL_MS} ms ${met(r.gapP99 < GAP_GOAL_MS)}`);
  }
}

if (!binary) {
  console.error('usage: node page_bench.mjs APP_BINARY');
  process.exit(2);
}
const display = await h.startDisplay();
const upstream = await startUpstream();
const port = await h.freePort();
const configHome = await h.freshConfigHome();
await mkdir(path.join(configHome, 'dev.vantora.Vantora'), {recursive: true});
await writeFile(path.join(configHome, 'dev.vantora.Vantora', 'config.json'),
                JSON.stringify({bind: '127.0.0.1', port, routes: [{prefix: 'local', upstream: upstream.base}]}));
const app = await h.launchApp({binary, display, configHome});
try {
  await h.waitFor(async () => (await app.invoke('get_status')).running, {what: 'the proxy'});
  // Warm-up: every round starts with the upstream connections already open,
  // so the first one does not alone pay for connecting.
  await Promise.all(Array.from({length: STREAMS}, (_, i) => ask(port, i, 2)));
  await allDone(app);
  console.log(`load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} on ${os.cpus().length} CPUs`);
  console.log(`${STREAMS} streams at once, ${CHUNKS} chunks each, one every ${INTERVAL_MS} ms ` +
              `(${Math.round(STREAMS * 1000 / INTERVAL_MS)} chunks/s in all); one of them selected`);
  print('idle window', await idle(app));
  for (const [tab, label] of [[null, 'nothing selected'], ['Conversation', 'conversation tab open'],
                              ['Stream', 'stream tab open'],
                              ['Timeline', 'timeline tab open'], ['Raw events', 'raw events tab open']]) {
    print(label, await round(app, port, tab));
  }
} finally {
  await app.close();
  await upstream.close();
  await display.stop();
}
