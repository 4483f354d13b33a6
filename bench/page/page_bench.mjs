// Page responsiveness in the real window while many paced streams run at once
// through the real proxy. The app runs on a private Xvfb display under
// WebKitWebDriver (the real-window test harness); a local upstream answers
// every request with chat-completion chunks released on a timer.
//
// The paced rounds (100 streams, one chunk every 20 ms each, out of phase)
// measure from /proc the CPU share of the two main threads that draw the
// window: the app's (GTK, the bridge) and its web process's (the page's
// script, layout and painting); and, after the last event, when the list
// shows every exchange final and when both main threads fall idle.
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
import {readdirSync, readFileSync} from 'node:fs';
import {execSync} from 'node:child_process';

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
let lastWrite = 0; // when the upstream last ended a stream (Date.now())

async function startUpstream() {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const ask = JSON.parse(body);
      const chunks = ask.chunks ?? CHUNKS;
      const interval = ask.interval_ms ?? INTERVAL_MS;
      // chunk_chars: each chunk carries that many characters of text instead
      // of one word (the large answer of the tab-switch case).
      const word = (i) => {
        const w = WORDS[i % WORDS.length];
        return ask.chunk_chars ? w.repeat(Math.ceil(ask.chunk_chars / w.length)).slice(0, ask.chunk_chars - 1) + '\n' : w;
      };
      res.writeHead(200, {'content-type': 'text/event-stream'});
      const send = (o) => res.write(`data: ${JSON.stringify(o)}\n\n`);
      let i = 0;
      let timer = null;
      const tick = () => {
        if (i < chunks) {
          send({model: 'bench-model', choices: [{index: 0, delta: {content: word(i)}, finish_reason: null}]});
          i++;
          return;
        }
        clearInterval(timer);
        send({model: 'bench-model', choices: [{index: 0, delta: {}, finish_reason: 'stop'}],
              usage: {prompt_tokens: 12, completion_tokens: chunks, total_tokens: chunks + 12}});
        res.end('data: [DONE]\n\n');
        lastWrite = Date.now();
      };
      // The first chunk waits `phase_ms`, so that streams started together
      // still send out of phase.
      const start = setTimeout(() => (timer = setInterval(tick, interval)), ask.phase_ms ?? 0);
      res.on('close', () => {
        clearTimeout(start);
        clearInterval(timer);
      });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {base: `http://127.0.0.1:${server.address().port}`,
          close: () => new Promise((r) => server.close(r))};
}

function ask(port, n, chunks = undefined, extra = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, path: '/local/v1/chat/completions', method: 'POST',
                              headers: {'content-type': 'application/json'}}, (res) => {
      res.resume();
      res.on('end', resolve);
    });
    req.on('error', reject);
    req.end(JSON.stringify({model: `bench-model-${n}`, stream: true, chunks, ...extra,
                            messages: [{role: 'user', content: 'hi'}]}));
  });
}

// Installed in the page before each round; wraps the model's handleEvents and
// the animation-frame callbacks the page requests.
const INSTRUMENT = `
  const page = window.vantoraPage;
  if (!window.__benchOriginal) {
    window.__benchOriginal = {handleEvents: page.handleEvents, handleEvent: page.handleEvent,
                              raf: window.requestAnimationFrame.bind(window)};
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
  m.expect = 0;
  m.allFinalAt = null;
  // The first moment, after a frame, that the list holds the expected
  // number of exchanges, all final, and no row in the page shows a live badge.
  const checkFinal = () => {
    const s = page.state;
    const final = m.expect > 0 && s.order.length === m.expect &&
        s.order.every((id) => { const x = s.summaries.get(id); return x && x.state !== 'pending' && x.state !== 'streaming'; }) &&
        document.querySelector('#rows .badge.s-streaming, #rows .badge.s-pending') === null;
    if (final && m.allFinalAt === null) m.allFinalAt = Date.now();
    if (!final) m.allFinalAt = null;
  };
  m.checkFinal = checkFinal;
  if (!orig.handleEvents) {
    // A page that folds event by event: time each delivered batch from its
    // first call to the microtask after it.
    let batchStart = null;
    page.handleEvent = function (ev) {
      if (batchStart === null) {
        batchStart = performance.now();
        queueMicrotask(() => {
          const d = performance.now() - batchStart;
          batchStart = null;
          m.batches++;
          m.handleMs += d;
          m.maxBatchMs = Math.max(m.maxBatchMs, d);
        });
      }
      m.events++;
      return orig.handleEvent.call(this, ev);
    };
  } else page.handleEvents = function (events) {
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
      if (m.expect > 0) checkFinal();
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
    maxFrameMs: m.maxFrameMs, rafFrames: gaps.length, gapP50: q(0.5), gapP99: q(0.99), allFinalAt: m.allFinalAt,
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
  if (tab) await selectTab(app, tab);
  await Promise.all(replies);
  const streamed = (Date.now() - sent) / 1000;
  await allDone(app);
  return {...JSON.parse(await app.session.execute(COLLECT)), streamed};
}

// Selects the first request and opens the tab under test while it streams.
async function selectTab(app, tab) {
  await h.waitFor(() => app.session.execute(`
    const row = document.querySelector('#rows tr');
    if (!row) return false;
    row.click();
    return true;`), {what: 'the first row'});
  await h.waitFor(() => app.session.execute(`
    const b = Array.from(document.querySelectorAll('#detail .tabs button')).find((b) => b.textContent === arguments[0]);
    if (!b) return false;
    b.click();
    return true;`, [tab]), {what: `the ${tab} tab`});
}

async function idle(app) {
  await app.session.execute(INSTRUMENT);
  const start = Date.now();
  await h.waitFor(() => Date.now() - start > 2000, {what: 'two idle seconds', timeoutMs: 5000, intervalMs: 250});
  return JSON.parse(await app.session.execute(COLLECT));
}

// --- Tab switches on a large answer -----------------------------------------

const SWITCH_CHUNKS = Number(process.env.BENCH_PAGE_SWITCH_CHUNKS ?? 1000);
const SWITCH_CHUNK_CHARS = Number(process.env.BENCH_PAGE_SWITCH_CHUNK_CHARS ?? 2000);
const SWITCH_TABS = ['Response', 'Stream', 'Conversation', 'Timeline', 'Raw events'];
const SWITCH_GOAL_MS = 100;

// One click on a detail tab, timed in the page from just before the click
// to the frame after the one that drew it: the second requestAnimationFrame
// callback runs once the first frame (the page's redraw, its layout and
// paint) is done. Also counts the get_exchange calls the switch made.
const SWITCH = `
  const done = arguments[arguments.length - 1];
  const b = Array.from(document.querySelectorAll('#detail .tabs button')).find((b) => b.textContent === arguments[0]);
  if (!b) return done(JSON.stringify({error: 'no tab ' + arguments[0]}));
  const fetches = window.__benchFetches.n;
  const t0 = performance.now();
  b.click();
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const ms = performance.now() - t0;
    const pane = document.querySelector('#detail .pane');
    done(JSON.stringify({ms, fetches: window.__benchFetches.n - fetches, nodes: pane ? pane.querySelectorAll('*').length : 0}));
  }));`;

// A streamed answer of SWITCH_CHUNKS chunks of SWITCH_CHUNK_CHARS characters
// (2 MB of text by default) through the real proxy, selected; then ten
// switches among its tabs, each timed from the click to the painted frame.
async function switchRound(app, port) {
  await app.invoke('clear_exchanges');
  await h.waitFor(() => app.session.execute('return window.vantoraPage.state.order.length === 0;'),
                  {what: 'an empty list'});
  await ask(port, 'large', SWITCH_CHUNKS, {chunk_chars: SWITCH_CHUNK_CHARS, interval_ms: 1});
  await h.waitFor(() => app.session.execute(`
    const s = window.vantoraPage.state;
    return s.order.length === 1 && s.summaries.get(s.order[0]).state === 'done';`), {what: 'the large answer done'});
  // Counts the page's get_exchange calls through its bridge.
  await app.session.execute(`
    if (!window.__benchFetches) {
      const bridge = window.vantora;
      const invoke = bridge.invoke.bind(bridge);
      window.__benchFetches = {n: 0};
      bridge.invoke = (command, args) => {
        if (command === 'get_exchange') window.__benchFetches.n++;
        return invoke(command, args);
      };
    }
    document.querySelector('#rows tr').click();
    return true;`);
  await h.waitFor(() => app.session.execute(`
    const d = window.vantoraPage.state.detail;
    return d !== null && d.assembled.text.length >= arguments[0];`, [SWITCH_CHUNKS * SWITCH_CHUNK_CHARS]),
  {what: 'the large answer in the detail'});
  const chars = await app.session.execute('return window.vantoraPage.state.detail.assembled.text.length;');
  const runs = [];
  for (let i = 0; i < 10; i++) {
    const tab = SWITCH_TABS[i % SWITCH_TABS.length];
    const r = JSON.parse(await app.session.executeAsync(SWITCH, [tab]));
    if (r.error) throw new Error(r.error);
    runs.push({tab, ...r});
  }
  return {chars, runs};
}

function printSwitch({chars, runs}) {
  const sorted = runs.map((r) => r.ms).sort((a, b) => a - b);
  const median = (sorted[4] + sorted[5]) / 2;
  const fetches = runs.reduce((n, r) => n + r.fetches, 0);
  console.log(`tab switches on a ${(chars / 1e6).toFixed(1)} MB streamed answer (${SWITCH_CHUNKS} chunks), ` +
              `click to painted frame: median ${f1(median)} ms of 10, slowest ${f1(sorted[9])} ms, ` +
              `${fetches} fetches of the exchange`);
  console.log('  ' + runs.map((r) => `${r.tab} ${f1(r.ms)} ms (${r.nodes} nodes)`).join(', '));
  console.log(`  goal: median under ${SWITCH_GOAL_MS} ms ${median < SWITCH_GOAL_MS ? 'met' : 'MISSED'}`);
}

// --- The paced load: the window's main threads, measured from /proc -------

const PACED_STREAMS = Number(process.env.BENCH_PAGE_PACED_STREAMS ?? 100);
const PACED_CHUNKS = Number(process.env.BENCH_PAGE_PACED_CHUNKS ?? 250);
const PACED_INTERVAL_MS = Number(process.env.BENCH_PAGE_PACED_INTERVAL_MS ?? 20);
const SAMPLE_MS = 50; // how often the threads' CPU times are read
const BUSY_WINDOW_MS = 250; // a main thread is busy while a window this long ...
const BUSY_SHARE = 0.1; // ... holds more than this share of a CPU
const SETTLE_MS = 3000; // how long the threads are watched after the last event
const TICK_MS = 1000 / Number(execSync('getconf CLK_TCK').toString().trim());

function cpuTicks(statPath) {
  try {
    const text = readFileSync(statPath, 'utf8');
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]); // utime + stime
  } catch (_) {
    return null;
  }
}

function procField(pid, file) {
  try {
    return readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch (_) {
    return '';
  }
}

// The app's process (started from `binary`) and its web process, which runs
// the page's script on its main thread.
function findProcesses(binaryPath) {
  const pids = readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const app = pids.find((p) => procField(p, 'cmdline').split('\0')[0] === binaryPath);
  if (!app) throw new Error(`no process runs ${binaryPath}`);
  const ppid = (p) => procField(p, 'stat').slice(procField(p, 'stat').lastIndexOf(')') + 2).split(' ')[1];
  const web = pids.find((p) => ppid(p) === app && procField(p, 'comm').startsWith('WebKitWebProces'));
  if (!web) throw new Error('no web process under the app');
  return {app, web};
}

function sample(procs) {
  return {
    t: Date.now(),
    appMain: cpuTicks(`/proc/${procs.app}/task/${procs.app}/stat`),
    appAll: cpuTicks(`/proc/${procs.app}/stat`),
    webMain: cpuTicks(`/proc/${procs.web}/task/${procs.web}/stat`),
    webAll: cpuTicks(`/proc/${procs.web}/stat`),
  };
}

// Share of one CPU that `key` used between the samples nearest to t0 and t1.
function share(samples, key, t0, t1) {
  const at = (t) => samples.reduce((best, x) => (Math.abs(x.t - t) < Math.abs(best.t - t) ? x : best));
  const a = at(t0);
  const b = at(t1);
  return b.t > a.t ? ((b[key] - a[key]) * TICK_MS) / (b.t - a.t) : 0;
}

// When `key` last ran inside a busy window (one of BUSY_WINDOW_MS holding
// more than BUSY_SHARE of a CPU) that ends after `from`; `from` if none.
// Later stray ticks (timers, a cursor blink) do not count as work.
function idleAfter(samples, key, from) {
  let idle = from;
  for (let i = 0; i < samples.length; i++) {
    let j = i;
    while (j < samples.length && samples[j].t - samples[i].t < BUSY_WINDOW_MS) j++;
    if (j >= samples.length) break;
    const s = ((samples[j][key] - samples[i][key]) * TICK_MS) / (samples[j].t - samples[i].t);
    if (s <= BUSY_SHARE || samples[j].t <= from) continue;
    for (let k = j; k > i; k--) {
      if (samples[k][key] > samples[k - 1][key]) {
        idle = Math.max(idle, samples[k].t);
        break;
      }
    }
  }
  return idle;
}

// PACED_STREAMS streams at once, each one chunk every PACED_INTERVAL_MS, out
// of phase; with `tab`, the first request is selected and that tab open.
async function pacedRound(app, port, procs, tab) {
  await app.invoke('clear_exchanges');
  await h.waitFor(() => app.session.execute('return window.vantoraPage.state.order.length === 0;'),
                  {what: 'an empty list'});
  await app.session.execute(INSTRUMENT);
  await app.session.execute('window.__bench.expect = arguments[0]; return true;', [PACED_STREAMS]);
  const samples = [sample(procs)];
  const sampler = setInterval(() => samples.push(sample(procs)), SAMPLE_MS);
  const sent = Date.now();
  const replies = Array.from({length: PACED_STREAMS}, (_, i) => ask(port, i, PACED_CHUNKS,
      {interval_ms: PACED_INTERVAL_MS, phase_ms: Math.round((i * PACED_INTERVAL_MS) / PACED_STREAMS)}));
  if (tab) await selectTab(app, tab);
  await Promise.all(replies);
  const last = lastWrite;
  // The frame-gap loop would keep both main threads drawing: it ends with
  // the load, so that what follows is the page's own work.
  await app.session.execute('window.__bench.stop = true; window.__bench.end = performance.now(); return true;');
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  clearInterval(sampler);
  const page = JSON.parse(await app.session.execute(COLLECT.replace('m.end = performance.now();', '')));
  // The steady part of the load: from a second after the start to the end.
  const from = sent + 1000;
  const r = {
    seconds: (last - sent) / 1000,
    events: page.events,
    batches: page.batches,
    frames: page.frames,
    pageScriptMsPerSec: (page.handleMs + page.frameMs) / page.seconds,
    appMain: share(samples, 'appMain', from, last),
    appAll: share(samples, 'appAll', from, last),
    webMain: share(samples, 'webMain', from, last),
    webAll: share(samples, 'webAll', from, last),
    allFinalMs: page.allFinalAt === null ? null : page.allFinalAt - last,
    appIdleMs: idleAfter(samples, 'appMain', last) - last,
    webIdleMs: idleAfter(samples, 'webMain', last) - last,
    gapP99: page.gapP99,
    gapMax: page.gapMax,
  };
  return r;
}

function printPaced(label, r) {
  const pct = (v) => (100 * v).toFixed(0) + ' %';
  const final = r.allFinalMs === null ? `not all final within ${SETTLE_MS} ms` : `${r.allFinalMs} ms`;
  console.log(`${label}: ${r.seconds.toFixed(1)} s of load, ${Math.round(r.events / r.seconds)} events/s to the page ` +
              `in ${Math.round(r.batches / r.seconds)} batches/s, ${Math.round(r.frames / r.seconds)} redraws/s`);
  console.log(`  main threads' CPU under load: window ${pct(r.appMain)} (its process ${pct(r.appAll)}), ` +
              `page ${pct(r.webMain)} (its process ${pct(r.webAll)}); page script ${f1(r.pageScriptMsPerSec)} ms/s`);
  console.log(`  after the last event: list all final ${final}; window main thread idle ${r.appIdleMs} ms, ` +
              `page main thread idle ${r.webIdleMs} ms; frame gap p99 ${f1(r.gapP99)} ms, longest ${f1(r.gapMax)} ms`);
  const worst = Math.max(r.allFinalMs ?? Infinity, r.appIdleMs, r.webIdleMs);
  console.log(`  goal: final and idle within 1 s of the last event ${worst <= 1000 ? 'met' : 'MISSED'}`);
}

const f1 = (v) => (v === null || v === undefined ? '–' : v.toFixed(1));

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
  if (!process.env.BENCH_PAGE_PACED_ONLY) printSwitch(await switchRound(app, port));
  if (!process.env.BENCH_PAGE_SWITCH_ONLY) print('idle window', await idle(app));
  if (!process.env.BENCH_PAGE_SKIP_PACED && !process.env.BENCH_PAGE_SWITCH_ONLY) {
    const procs = findProcesses(binary);
    const a = sample(procs);
    await new Promise((r) => setTimeout(r, 2000));
    const b = sample(procs);
    const pct = (k) => (100 * ((b[k] - a[k]) * TICK_MS) / (b.t - a.t)).toFixed(0) + ' %';
    console.log(`idle main threads (2 s, nothing running): window ${pct('appMain')}, page ${pct('webMain')}`);
    console.log(`paced: ${PACED_STREAMS} streams at once, ${PACED_CHUNKS} chunks each, one every ` +
                `${PACED_INTERVAL_MS} ms, out of phase (${Math.round(PACED_STREAMS * 1000 / PACED_INTERVAL_MS)} chunks/s)`);
    for (const [tab, label] of [[null, 'paced, nothing selected'], ['Stream', 'paced, stream tab open']]) {
      printPaced(label, await pacedRound(app, port, procs, tab));
    }
  }
  const rounds = process.env.BENCH_PAGE_PACED_ONLY || process.env.BENCH_PAGE_SWITCH_ONLY ? [] : [
    [null, 'nothing selected'], ['Conversation', 'conversation tab open'], ['Stream', 'stream tab open'],
    ['Timeline', 'timeline tab open'], ['Raw events', 'raw events tab open']];
  for (const [tab, label] of rounds) print(label, await round(app, port, tab));
} finally {
  await app.close();
  await upstream.close();
  await display.stop();
}
