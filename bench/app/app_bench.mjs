// The real application with its window, under load (run by bench/app/run,
// inside dbus-run-session):
//
//   node app_bench.mjs BUILD_DIR WORK_DIR UPSTREAM_PORT NGINX_PORT PACED_PORT
//
// 1. Paced streams: STREAMS (100) streams at once, one server-sent event every
//    20 ms each, out of phase (about 5,000 events/s), each event's delay from
//    the upstream's write to the caller's read; direct, through nginx and
//    through the app (recording, a live row selected, its Stream tab open).
//    Alongside, the window's main thread: its CPU share during the app's run
//    and the time from the last event to idle.
// 2. wrk (32 connections) on a 241-byte JSON answer and a 67 KB event
//    stream: direct, nginx, the app (recording, window open), and the proxy
//    core alone (vantora_bench_proxy, recording) with 1 and 2 workers.
import {spawn, execFile} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {mkdir, writeFile} from 'node:fs/promises';
import path from 'node:path';
import {promisify} from 'node:util';

import * as h from '../../tests/e2e/harness.mjs';

const execFileP = promisify(execFile);
const [build, work, upPort, ngxPort, pacedPort] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const paced = path.join(here, '..', 'proxy', 'paced.py');

const STREAMS = Number(process.env.BENCH_STREAMS ?? 100);
const EVENTS = Number(process.env.BENCH_EVENTS ?? 250);  // 5 s at 20 ms
const INTERVAL_MS = 20;
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const DURATION = process.env.BENCH_DURATION ?? '5s';
const CONNECTIONS = 32;
// The main thread counts as idle once it uses less than this share of a CPU
// over one sampling period.
const IDLE_SHARE = 0.05;
const SAMPLE_MS = 100;
const HZ = 100;  // clock ticks per second of /proc stat times (getconf CLK_TCK)

// utime + stime of a /proc stat file: one thread's, or a whole process's.
function statTicks(file) {
  const stat = readFileSync(file, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

function cpuTicks(pid, tid = pid) {
  return statTicks(`/proc/${pid}/task/${tid}/stat`);
}

// CPU ticks of whole processes (every thread), by name; a process that is
// gone counts nothing.
function processTicks(pids) {
  const ticks = {};
  for (const [name, pid] of Object.entries(pids)) {
    try {
      ticks[name] = statTicks(`/proc/${pid}/stat`);
    } catch {
      ticks[name] = 0;
    }
  }
  return ticks;
}

function run(program, args, env = {}) {
  return execFileP(program, args, {env: {...process.env, ...env}, maxBuffer: 1 << 24});
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor((v.length - 1) / 2)];
}

async function wrk(url) {
  const {stdout} = await run('wrk', ['-t2', `-c${CONNECTIONS}`, `-d${DURATION}`, url]);
  const m = stdout.match(/Requests\/sec:\s+([\d.]+)/);
  const errors = stdout.match(/Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)/);
  if (errors) process.stderr.write(`wrk ${url}: ${errors[0]}\n`);
  return m ? Number(m[1]) : 0;
}

// Starts the proxy core alone (recording, drained like the app's pump).
async function startCore(workers) {
  const port = await h.freePort();
  const child = spawn(path.join(build, 'bench/proxy/vantora_bench_proxy'),
                      [String(port), `up=http://127.0.0.1:${upPort}`, '--record'],
                      {env: {...process.env, VANTORA_WORKERS: String(workers)},
                       stdio: ['ignore', 'ignore', 'inherit']});
  await h.waitFor(async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/up/v1/answer`)).ok;
    } catch {
      return false;
    }
  }, {what: `the proxy core with ${workers} workers`});
  return {port, stop: () => new Promise((r) => { child.once('exit', r); child.kill('SIGTERM'); })};
}

const display = await h.startDisplay();
const configHome = await h.freshConfigHome();
const app = await h.launchApp({binary: path.join(build, 'vantora'), display, configHome});
const report = [];
try {
  const pid = h.childPids(app.driver.pid)[0];  // the app: the driver's child
  const appPort = await h.freePort();
  await app.invoke('set_routes', {routes: [
    {prefix: 'up', upstream: `http://127.0.0.1:${upPort}`},
    {prefix: 'paced', upstream: `http://127.0.0.1:${pacedPort}`},
  ]});
  await app.invoke('set_port', {port: appPort});
  const appBase = `http://127.0.0.1:${appPort}`;
  await h.waitFor(async () => (await fetch(`${appBase}/up/v1/answer`)).ok, {what: 'the app to forward'});

  // --- 1. paced streams -------------------------------------------------
  const targets = {
    direct: `http://127.0.0.1:${pacedPort}/paced`,
    nginx: `http://127.0.0.1:${ngxPort}/paced/paced`,
    vantora: `${appBase}/paced/paced`,
  };
  const lat = {direct: [], nginx: [], vantora: []};
  const mainShare = [];
  // What drawing the window costs besides its main thread: the app process
  // as a whole (the proxy included), its web process and the X server.
  const webPid = h.childPids(pid).find((child) => {
    try {
      return readFileSync(`/proc/${child}/comm`, 'utf8').startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });
  const processes = {app: pid, web: webPid, xvfb: display.pid};
  const processShare = {app: [], web: [], xvfb: []};
  const toIdle = [];
  for (let round = 0; round < ROUNDS; ++round) {
    for (const [name, url] of Object.entries(targets)) {
      const before = cpuTicks(pid);
      const processesBefore = processTicks(processes);
      const started = Date.now();
      const measuring = run('python3', [paced, 'many', String(STREAMS), String(EVENTS),
                                        String(INTERVAL_MS), '1', `${name}=${url}`]);
      if (name === 'vantora') {
        // A live row selected, its Stream tab open, while the streams run.
        await h.waitFor(() => app.session.execute(`
          const p = window.vantoraPage;
          const live = Array.from(p.state.summaries?.values?.() ?? []).find((s) => s.state === 'streaming');
          if (!live) return false;
          p.select(live.id);
          p.setTab('stream');
          return true;`), {what: 'a live row to select', intervalMs: 20});
      }
      const {stdout} = await measuring;
      const ended = Date.now();
      const [, p50, p99, max] = stdout.trim().split(' ').map(Number);
      lat[name].push({p50, p99, max});
      if (name === 'vantora') {
        mainShare.push((cpuTicks(pid) - before) / HZ / ((ended - started) / 1000));
        const processesAfter = processTicks(processes);
        for (const name of Object.keys(processes)) {
          processShare[name].push((processesAfter[name] - processesBefore[name]) / HZ /
                                  ((ended - started) / 1000));
        }
        // Time from the last event to a main thread that stays idle.
        let last = cpuTicks(pid);
        for (;;) {
          await new Promise((r) => setTimeout(r, SAMPLE_MS));
          const now = cpuTicks(pid);
          if ((now - last) / HZ < IDLE_SHARE * SAMPLE_MS / 1000) break;
          last = now;
        }
        toIdle.push(Date.now() - ended - SAMPLE_MS);
        await app.session.execute('window.vantoraPage.select(null); return true;');
        await app.invoke('clear_exchanges');
      }
    }
  }
  const pick = (name, key) => median(lat[name].map((r) => r[key])) / 1000;
  report.push(`paced: ${STREAMS} streams at once, one event every ${INTERVAL_MS} ms each, out of phase ` +
              `(${Math.round(STREAMS * 1000 / INTERVAL_MS)} events/s), ${EVENTS} events per stream, ` +
              `${ROUNDS} rounds (median of rounds); delay per event in ms`);
  report.push(`${'path'.padEnd(10)} ${'p50'.padStart(8)} ${'p99'.padStart(8)} ${'max'.padStart(8)}` +
              ` ${'added p50'.padStart(10)} ${'added p99'.padStart(10)} ${'added max'.padStart(10)}`);
  for (const name of ['direct', 'nginx', 'vantora']) {
    const row = ['p50', 'p99', 'max'].map((k) => pick(name, k));
    const added = ['p50', 'p99', 'max'].map((k) => pick(name, k) - pick('direct', k));
    report.push(`${name.padEnd(10)} ${row.map((v) => v.toFixed(2).padStart(8)).join(' ')} ` +
                `${added.map((v) => v.toFixed(2).padStart(10)).join(' ')}`);
  }
  report.push(`window main thread during the app's run: ${(median(mainShare) * 100).toFixed(0)}% of a CPU ` +
              `(rounds: ${mainShare.map((s) => (s * 100).toFixed(0) + '%').join(', ')}); ` +
              `last event to idle: ${median(toIdle)} ms (rounds: ${toIdle.join(', ')} ms)`);
  const share = (name) => `${(median(processShare[name]) * 100).toFixed(0)}%`;
  report.push(`whole processes during the app's run, % of a CPU: the app ${share('app')} ` +
              `(the proxy and the main thread included), its web process ${share('web')}, ` +
              `Xvfb ${share('xvfb')}`);
  report.push('');

  // --- 2. wrk -----------------------------------------------------------
  const cores = {core1: await startCore(1), core2: await startCore(2)};
  const paths = {
    direct: (load) => `http://127.0.0.1:${upPort}/v1/${load}`,
    nginx: (load) => `http://127.0.0.1:${ngxPort}/up/v1/${load}`,
    app: (load) => `${appBase}/up/v1/${load}`,
    core1: (load) => `http://127.0.0.1:${cores.core1.port}/up/v1/${load}`,
    core2: (load) => `http://127.0.0.1:${cores.core2.port}/up/v1/${load}`,
  };
  report.push(`wrk -t2 -c${CONNECTIONS} -d${DURATION}, ${ROUNDS} interleaved rounds (median), requests/s; ` +
              'app: the real app recording with its window open; core1/core2: the proxy core alone, ' +
              'recording, with 1 and 2 workers');
  report.push(`${'load'.padEnd(8)} ${Object.keys(paths).map((n) => n.padStart(9)).join(' ')} ` +
              `${'app/nginx'.padStart(10)} ${'core1/ngx'.padStart(10)} ${'core2/ngx'.padStart(10)}`);
  for (const load of ['answer', 'stream']) {
    const got = Object.fromEntries(Object.keys(paths).map((n) => [n, []]));
    for (let round = 0; round < ROUNDS; ++round) {
      for (const [name, url] of Object.entries(paths)) got[name].push(await wrk(url(load)));
      await app.invoke('clear_exchanges');
    }
    const m = Object.fromEntries(Object.entries(got).map(([n, v]) => [n, median(v)]));
    report.push(`${(load === 'answer' ? 'json241' : 'sse67k').padEnd(8)} ` +
                `${Object.keys(paths).map((n) => m[n].toFixed(0).padStart(9)).join(' ')} ` +
                `${(m.app / m.nginx).toFixed(2).padStart(10)} ${(m.core1 / m.nginx).toFixed(2).padStart(10)} ` +
                `${(m.core2 / m.nginx).toFixed(2).padStart(10)}`);
  }
  for (const core of Object.values(cores)) await core.stop();
} finally {
  await app.close();
  await display.stop();
}
console.log(report.join('\n'));
await mkdir(work, {recursive: true});
await writeFile(path.join(work, 'report.txt'), report.join('\n') + '\n');
