// The real application's memory under large answers (run by bench/memory/run,
// inside dbus-run-session):
//
//   node memory_bench.mjs UPSTREAM_PORT NAME=BUILD_DIR [NAME=BUILD_DIR]
//
// For every load, and for every build in turn, a fresh app with its window
// open (Xvfb) forwards the load from the local upstream (load.py serve) to
// callers (load.py fetch) while its resident memory (VmRSS) is sampled every
// SAMPLE_MS. Reported per load and build: the app process's RSS before the
// load, its peak during it, once every stream has ended and after
// clear_exchanges (each "after" figure once two samples a second apart agree
// within SETTLE_KIB), the web process's peak and post-clear RSS, the
// exchanges recorded and their states, and whether every caller got its
// whole answer.
import {spawn} from 'node:child_process';
import {readFileSync} from 'node:fs';
import path from 'node:path';

import * as h from '../../tests/e2e/harness.mjs';

const [upPort, ...builds] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const loadPy = path.join(here, 'load.py');

const LINE_BYTES = Number(process.env.MEM_LINE_BYTES ?? 20_000_000);
const LINE_STREAMS = (process.env.MEM_LINE_STREAMS ?? '30,60').split(',').filter(Boolean).map(Number);
const EVENT_STREAMS = Number(process.env.MEM_EVENT_STREAMS ?? 500);
const EVENTS = Number(process.env.MEM_EVENTS ?? 20_000);
const SAMPLE_MS = 100;
const SETTLE_KIB = 1024;
const SETTLE_CAP_MS = 30_000;
const END_CAP_MS = 600_000;
const LOAD_CAP_MS = Number(process.env.MEM_LOAD_CAP_S ?? 900) * 1000;
// The load is stopped (its callers killed) once the app holds this much;
// by default half of the memory available when the benchmark starts.
const CAP_KIB = Number(process.env.MEM_CAP_MB ?? 0) * 1024 ||
    Math.floor(Number(readFileSync('/proc/meminfo', 'utf8').match(/MemAvailable:\s+(\d+)/)[1]) / 2);

function rssKib(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
  } catch {
    return 0;
  }
}

// The web processes among `pid`'s descendants.
function webPids(pid) {
  const out = [];
  const walk = (p) => {
    for (const c of h.childPids(p)) {
      try {
        if (readFileSync(`/proc/${c}/comm`, 'utf8').startsWith('WebKitWebProces')) out.push(c);
      } catch {
        continue;
      }
      walk(c);
    }
  };
  walk(pid);
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// RSS once two samples a second apart agree within SETTLE_KIB (or the cap).
async function settled(read) {
  let last = read();
  const deadline = Date.now() + SETTLE_CAP_MS;
  for (;;) {
    await sleep(1000);
    const now = read();
    if (Math.abs(now - last) <= SETTLE_KIB || Date.now() > deadline) return now;
    last = now;
  }
}

function states(list) {
  const count = {};
  for (const e of list) count[e.state] = (count[e.state] ?? 0) + 1;
  return count;
}

// Samples the app's RSS and its web processes' every SAMPLE_MS and keeps
// the peaks; past CAP_KIB, or LOAD_CAP_MS after the start, calls `stop`
// (true if it stopped a running load).
function startSampler(pid, webs, stop) {
  const s = {peak: 0, webPeak: 0, capped: null};
  const started = Date.now();
  s.sample = () => {
    const rss = rssKib(pid);
    s.peak = Math.max(s.peak, rss);
    s.webPeak = Math.max(s.webPeak, webs.reduce((sum, w) => sum + rssKib(w), 0));
    if (!s.capped && (rss > CAP_KIB || Date.now() - started > LOAD_CAP_MS) && stop()) {
      s.capped = rss > CAP_KIB ? `load stopped at ${mib(rss)} MiB (cap ${mib(CAP_KIB)})`
                               : `load stopped after ${LOAD_CAP_MS / 1000} s`;
    }
  };
  const timer = setInterval(s.sample, SAMPLE_MS);
  s.stop = () => {
    clearInterval(timer);
    s.sample();
  };
  return s;
}

// Runs `load.py fetch`; resolves with the callers' report (null if they
// gave none) and the time it took.
function runLoad(streams, url, started) {
  const child = spawn('python3', [loadPy, 'fetch', String(streams), url],
                      {stdio: ['ignore', 'pipe', 'inherit']});
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const t0 = Date.now();
  const done = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', () => {
      let callers = null;
      try {
        callers = JSON.parse(out);
      } catch {
        callers = null;
      }
      resolve({callers, seconds: (Date.now() - t0) / 1000});
    });
  });
  started(() => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'));
  return done;
}

const mib = (kib) => Math.round(kib / 1024);

async function measure(binary, load, display) {
  const configHome = await h.freshConfigHome();
  const app = await h.launchApp({binary, display, configHome});
  try {
    const pid = h.childPids(app.driver.pid)[0];
    const webs = webPids(pid);
    const port = await h.freePort();
    await app.invoke('set_routes', {routes: [{prefix: 'up', upstream: `http://127.0.0.1:${upPort}`}]});
    await app.invoke('set_port', {port});
    const base = `http://127.0.0.1:${port}/up/v1/chat/completions`;
    // One small answer through the proxy, then a clear: the app is warm.
    await h.waitFor(async () => (await fetch(`${base}?events=10`, {method: 'POST', body: '{}'})).ok,
                    {what: 'the app to forward'});
    await app.invoke('clear_exchanges');
    const before = await settled(() => rssKib(pid));
    let sampler;
    const run = await runLoad(load.streams, `${base}?${load.query}`,
                              (stop) => (sampler = startSampler(pid, webs, stop)));
    // The page may be busy with the events for minutes; the list comes
    // through it.
    let list = null;
    await h.waitFor(async () => {
      list = await app.invoke('list_exchanges');
      return !list.some((e) => e.state === 'pending' || e.state === 'streaming');
    }, {what: 'every exchange to end', timeoutMs: END_CAP_MS, intervalMs: 500}).catch((e) => {
      console.error(`${binary}: ${e.message}`);
    });
    const ended = await settled(() => rssKib(pid));
    sampler.stop();
    await app.invoke('clear_exchanges');
    const left = (await app.invoke('list_exchanges')).length;
    const cleared = await settled(() => rssKib(pid));
    const webCleared = webs.reduce((sum, w) => sum + rssKib(w), 0);
    return {before, ...run, peak: sampler.peak, webPeak: sampler.webPeak, capped: sampler.capped,
            ended, cleared, webCleared, recorded: list?.length ?? '?', states: states(list ?? []), left};
  } finally {
    await app.close();
  }
}

const loads = [
  ...LINE_STREAMS.map((streams) => ({
    streams, query: `line=${LINE_BYTES}`,
    title: `${streams} streams at once, each one ${LINE_BYTES.toLocaleString('en')}-byte line ` +
           'without a newline',
  })),
  {streams: EVENT_STREAMS, query: `events=${EVENTS}`,
   title: `${EVENT_STREAMS} streams at once, each ${EVENTS.toLocaleString('en')} chat-completion ` +
          'chunks (as fast as the callers read)'},
];

const display = await h.startDisplay();
const report = [
  `RSS in MiB of the app's process (it holds the store) and of its web process; ` +
  `load stopped if the app passes ${mib(CAP_KIB)} MiB`,
];
try {
  for (const load of loads) {
    const rows = {};
    for (const spec of builds) {
      const [name, dir] = spec.split('=');
      rows[name] = await measure(path.join(dir, 'vantora'), load, display);
    }
    report.push('', `${load.title}:`);
    report.push(['build', 'before', 'peak', 'ended', 'cleared', 'web peak', 'web clr', 'load s']
                    .map((s, i) => (i ? s.padStart(9) : s.padEnd(8))).join('') +
                '  recorded (states) / after clear; callers');
    for (const [name, r] of Object.entries(rows)) {
      const c = r.callers;
      const callers = c ? `${c.whole}/${c.streams} whole, ${c.bytes_received.toLocaleString('en')} of ` +
                          `${c.bytes_expected.toLocaleString('en')} bytes` +
                          (Object.keys(c.faults).length ? ` ${JSON.stringify(c.faults)}` : '')
                        : 'no report from the callers';
      report.push(name.padEnd(8) +
                  [r.before, r.peak, r.ended, r.cleared, r.webPeak, r.webCleared]
                      .map((k) => String(mib(k)).padStart(9)).join('') +
                  r.seconds.toFixed(0).padStart(9) +
                  `  ${r.recorded} (${Object.entries(r.states).map(([s, n]) => `${n} ${s}`).join(', ')})` +
                  ` / ${r.left}; ${callers}` + (r.capped ? `; ${r.capped}` : ''));
    }
    const names = Object.keys(rows);
    if (names.length === 2) {
      const [b, a] = names.map((n) => rows[n]);
      const ratio = (k) => (a[k] / b[k]).toFixed(2);
      report.push(`${names[1]}/${names[0]}: peak ${ratio('peak')}x, ended ${ratio('ended')}x, ` +
                  `cleared ${ratio('cleared')}x`);
    }
    console.log(report.splice(0).join('\n'));
  }
} finally {
  await display.stop();
}
