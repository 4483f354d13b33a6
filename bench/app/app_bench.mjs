// The real application with its window, under load (run by bench/app/run,
// inside dbus-run-session):
//
//   node app_bench.mjs BUILD_DIR WORK_DIR UPSTREAM_PORT NGINX_PORT PACED_PORT
//
// 1. Paced streams (vantora_load, upstream and callers in one process):
//    BENCH_STREAMS (100; a list like 100,500,1000 runs each) streams at once,
//    one server-sent event every 20 ms each, out of phase (5,000 events/s per
//    100 streams), each event's delay from the upstream's write to the
//    caller's read; direct, through nginx and through the app (recording, a
//    live row selected, its Stream tab open). Alongside, the window's main
//    thread: its CPU share during the app's run and the time from the last
//    event to idle. Each app run checks that every stream was recorded (its
//    list, read every two seconds, showed each one) and ended (none left in
//    flight, the ended ones kept all done with every event).
//    Then quiet streams: BENCH_QUIET_STREAMS (5,000; 0 skips) at once, one
//    event a second for 60 s, the same three paths, and the app's VmRSS with
//    every stream open against before.
// 2. wrk (32 connections; BENCH_SKIP_WRK=1 leaves it out) on a 241-byte JSON answer and a 67 KB event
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
const loadBin = path.join(build, 'bench/load/vantora_load');

// One or more stream counts, run one after another: "100,500,1000".
const STREAMS = (process.env.BENCH_STREAMS ?? '100').split(',').map(Number);
const EVENTS = Number(process.env.BENCH_EVENTS ?? 250);  // 5 s at 20 ms
const INTERVAL_MS = 20;
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const DURATION = process.env.BENCH_DURATION ?? '5s';
// Many quiet streams: one event a second each; 0 skips them.
const QUIET_STREAMS = Number(process.env.BENCH_QUIET_STREAMS ?? 5000);
const QUIET_EVENTS = Number(process.env.BENCH_QUIET_EVENTS ?? 61);  // 60 s
const SKIP_WRK = process.env.BENCH_SKIP_WRK === '1';
// A command run (by sh) beside the app's first paced round of each stream
// count, with {pid} replaced by the app's process id and {streams} by the
// count; e.g. 'perf sched record -o /tmp/sched.{streams} -- sleep 3'.
const PROFILE = process.env.BENCH_PROFILE ?? '';
// The ended exchanges the app keeps (store::kAppCapacity).
const KEPT_ENDED = 500;
const FINAL = new Set(['done', 'error', 'cancelled', 'refused']);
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

// One run of the paced load against `url` (vantora_load is the upstream on
// the paced port and every caller); delays in microseconds.
async function pacedRun(name, url, {streams, events, intervalMs, rssPid = 0}) {
  const args = ['--listen', String(pacedPort), '--streams', String(streams), '--events', String(events),
                '--interval-ms', String(intervalMs)];
  if (rssPid) args.push('--rss-pid', String(rssPid));
  const {stdout} = await run(loadBin, [...args, `${name}=${url}`]);
  const lines = stdout.trim().split('\n').map((l) => l.split(' '));
  const [, p50, p90, p99, max, count, slip, cpuMs] = lines[0];
  const result = {p50: +p50, p90: +p90, p99: +p99, max: +max, count: +count, slip: +slip, cpuMs: +cpuMs};
  const rss = lines.find((l) => l[1] === 'rss');
  if (rss) result.rss = {before: +rss[2], open: +rss[3], delta: +rss[4], perStream: +rss[5]};
  return result;
}

// Selects a live exchange other than the selected one and answers the
// milliseconds from the selection to the frame after the one that drew its
// detail; null when no other exchange is live.
const SELECT_LIVE = `
  const done = arguments[arguments.length - 1];
  const p = window.vantoraPage;
  const live = Array.from(p.state.summaries.values())
                   .filter((s) => s.state === 'streaming' && s.id !== p.state.selected);
  if (live.length === 0) return done('null');
  const id = live[Math.floor(live.length / 2)].id;
  const t0 = performance.now();
  p.select(id).then(() => requestAnimationFrame(() => requestAnimationFrame(() =>
    done(JSON.stringify(p.state.detail && p.state.detail.id === id ? performance.now() - t0 : -1)))));`;

function selectionLine(selections) {
  const sorted = [...selections].sort((a, b) => a - b);
  return `a live row selected during the app's run, selection to its detail drawn: median ` +
         `${median(sorted).toFixed(0)} ms, slowest ${sorted.at(-1).toFixed(0)} ms ` +
         `(${sorted.length} selections${sorted[0] < 0 ? '; some showed another exchange' : ''})`;
}

async function listRows(app) {
  const v = await app.invoke('list_exchanges');
  return typeof v === 'string' ? JSON.parse(v) : v;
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

  // Every stream recorded: the app's list, read every two seconds while the
  // streams run, shows each of them (by id; nothing else goes through the
  // app meanwhile). Call it as the streams start; it returns a function that
  // stops the watch once they have ended and reports what it saw. Nothing
  // else may use the driver meanwhile: it takes one command at a time.
  // Each read also selects another live row and times, in the page, from the
  // selection to the frame after the one that drew its detail (the second
  // requestAnimationFrame callback); the times go into `selections`.
  const watchRecorded = (streams, selections) => {
    const seen = new Set();
    let most = 0;
    let watching = true;
    const watch = (async () => {
      while (watching) {
        const rows = await listRows(app);
        for (const r of rows) seen.add(r.id);
        most = Math.max(most, rows.filter((r) => !FINAL.has(r.state)).length);
        const ms = JSON.parse(await app.session.executeAsync(SELECT_LIVE));
        if (ms !== null) selections.push(ms);
        await new Promise((r) => setTimeout(r, 2000));
      }
    })();
    return async () => {
      watching = false;
      await watch;
      for (const r of await listRows(app)) seen.add(r.id);
      if (seen.size !== streams) {
        throw new Error(`the app's list showed ${seen.size} of ${streams} exchanges (most in flight ` +
                        `at once: ${most})`);
      }
      return `${seen.size} recorded, up to ${most} in flight at once`;
    };
  };
  // ... and every one ended: none left in flight, and the ended ones the app
  // keeps all done with every event.
  const allEnded = async (streams, events) => {
    const rows = await h.waitFor(async () => {
      const r = await listRows(app);
      return r.every((x) => FINAL.has(x.state)) ? r : false;
    }, {what: 'every exchange to end', intervalMs: 250, timeoutMs: 60000});
    const whole = rows.filter((r) => r.state === 'done' && r.timing.events === events).length;
    const expected = Math.min(streams, KEPT_ENDED);
    if (whole !== expected || rows.length !== expected) {
      throw new Error(`the app holds ${rows.length} exchanges, ${whole} done with ${events} events; ` +
                      `expected ${expected}`);
    }
    return `${whole} kept, all done with ${events} events, none in flight`;
  };

  // --- 1. paced streams -------------------------------------------------
  const targets = {
    direct: `http://127.0.0.1:${pacedPort}/paced`,
    nginx: `http://127.0.0.1:${ngxPort}/paced/paced`,
    vantora: `${appBase}/paced/paced`,
  };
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
  for (const streams of STREAMS) {
    const lat = {direct: [], nginx: [], vantora: []};
    const mainShare = [];
    const processShare = {app: [], web: [], xvfb: []};
    const toIdle = [];
    const recorded = [];
    const selections = [];
    for (let round = 0; round < ROUNDS; ++round) {
      for (const [name, url] of Object.entries(targets)) {
        if (name === 'vantora') await app.invoke('clear_exchanges');
        const before = cpuTicks(pid);
        const processesBefore = processTicks(processes);
        const started = Date.now();
        const measuring = pacedRun(name, url, {streams, events: EVENTS, intervalMs: INTERVAL_MS});
        let recordedCheck;
        let profiling;
        if (name === 'vantora' && PROFILE && round === 0) {
          profiling = run('sh', ['-c', PROFILE.replaceAll('{pid}', String(pid))
                                           .replaceAll('{streams}', String(streams))]);
        }
        if (name === 'vantora') {
          // A live row selected, its Stream tab open, while the streams run.
          await h.waitFor(() => app.session.execute(`
            const p = window.vantoraPage;
            const live = Array.from(p.state.summaries?.values?.() ?? []).find((s) => s.state === 'streaming');
            if (!live) return false;
            p.select(live.id);
            p.setTab('stream');
            return true;`), {what: 'a live row to select', intervalMs: 20});
          // After the selection: the driver takes one command at a time.
          recordedCheck = watchRecorded(streams, selections);
        }
        const result = await measuring;
        const ended = Date.now();
        if (profiling) await profiling;
        lat[name].push(result);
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
          const seen = await recordedCheck();
          recorded.push(`${seen}; ${await allEnded(streams, EVENTS)}`);
          await app.session.execute('window.vantoraPage.select(null); return true;');
          await app.invoke('clear_exchanges');
        }
      }
    }
    const pick = (name, key) => median(lat[name].map((r) => r[key])) / 1000;
    report.push(`paced: ${streams} streams at once, one event every ${INTERVAL_MS} ms each, out of phase ` +
                `(${Math.round(streams * 1000 / INTERVAL_MS)} events/s), ${EVENTS} events per stream, ` +
                `${ROUNDS} rounds (median of rounds); delay per event in ms (vantora_load)`);
    report.push(`${'path'.padEnd(10)} ${['p50', 'p90', 'p99', 'max'].map((k) => k.padStart(8)).join(' ')}` +
                ` ${'added p50'.padStart(10)} ${'added p99'.padStart(10)} ${'added max'.padStart(10)}` +
                ` ${'gen slip p99'.padStart(13)} ${'gen CPU'.padStart(8)}`);
    for (const name of ['direct', 'nginx', 'vantora']) {
      const row = ['p50', 'p90', 'p99', 'max'].map((k) => pick(name, k));
      const added = ['p50', 'p99', 'max'].map((k) => pick(name, k) - pick('direct', k));
      report.push(`${name.padEnd(10)} ${row.map((v) => v.toFixed(2).padStart(8)).join(' ')} ` +
                  `${added.map((v) => v.toFixed(2).padStart(10)).join(' ')} ` +
                  `${pick(name, 'slip').toFixed(2).padStart(13)} ` +
                  `${(median(lat[name].map((r) => r.cpuMs)) / 1000).toFixed(2).padStart(7)}s`);
    }
    report.push(`p99 added by round, ms: nginx ${lat.nginx.map((r, i) => ((r.p99 - lat.direct[i].p99) / 1000).toFixed(2)).join(', ')}; ` +
                `vantora ${lat.vantora.map((r, i) => ((r.p99 - lat.direct[i].p99) / 1000).toFixed(2)).join(', ')}`);
    report.push(`recorded by the app, per round: ${recorded.join(' | ')}`);
    report.push(`window main thread during the app's run: ${(median(mainShare) * 100).toFixed(0)}% of a CPU ` +
                `(rounds: ${mainShare.map((s) => (s * 100).toFixed(0) + '%').join(', ')}); ` +
                `last event to idle: ${median(toIdle)} ms (rounds: ${toIdle.join(', ')} ms)`);
    if (selections.length > 0) report.push(selectionLine(selections));
    const share = (name) => `${(median(processShare[name]) * 100).toFixed(0)}%`;
    report.push(`whole processes during the app's run, % of a CPU: the app ${share('app')} ` +
                `(the proxy and the main thread included), its web process ${share('web')}, ` +
                `Xvfb ${share('xvfb')}`);
    report.push('');
    process.stderr.write(report.slice(selections.length > 0 ? -10 : -9).join('\n') + '\n');
  }

  // --- Quiet streams: many open, one event a second each -----------------
  if (QUIET_STREAMS > 0) {
    const got = {};
    let recordedQuiet = '';
    const quietSelections = [];
    for (const [name, url] of Object.entries(targets)) {
      if (name === 'vantora') await app.invoke('clear_exchanges');
      const measuring = pacedRun(name, url, {streams: QUIET_STREAMS, events: QUIET_EVENTS,
                                             intervalMs: 1000, rssPid: name === 'vantora' ? pid : 0});
      const recordedCheck = name === 'vantora' ? watchRecorded(QUIET_STREAMS, quietSelections) : null;
      got[name] = await measuring;
      if (name === 'vantora') {
        const seen = await recordedCheck();
        recordedQuiet = `${seen}; ${await allEnded(QUIET_STREAMS, QUIET_EVENTS)}`;
        await app.invoke('clear_exchanges');
      }
    }
    report.push(`quiet: ${QUIET_STREAMS} streams at once, one event a second each, ${QUIET_EVENTS} events ` +
                `per stream; delay per event in ms`);
    report.push(`${'path'.padEnd(10)} ${['p50', 'p99', 'max'].map((k) => k.padStart(8)).join(' ')} ` +
                `${'added p99'.padStart(10)}`);
    for (const name of ['direct', 'nginx', 'vantora']) {
      const r = got[name];
      report.push(`${name.padEnd(10)} ${[r.p50, r.p99, r.max].map((v) => (v / 1000).toFixed(2).padStart(8)).join(' ')} ` +
                  `${((r.p99 - got.direct.p99) / 1000).toFixed(2).padStart(10)}`);
    }
    const rss = got.vantora.rss;
    report.push(`the app's VmRSS: ${rss.before} kB before, ${rss.open} kB with every stream open ` +
                `(last reading before the first ended): +${rss.delta} kB, ${(rss.perStream / 1024).toFixed(1)} KiB per stream`);
    report.push(`recorded by the app: ${recordedQuiet}`);
    if (quietSelections.length > 0) report.push(selectionLine(quietSelections));
    report.push('');
    process.stderr.write(report.slice(quietSelections.length > 0 ? -8 : -7).join('\n') + '\n');
  }

  // --- 2. wrk -----------------------------------------------------------
  if (!SKIP_WRK) {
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
  }
} finally {
  await app.close();
  await display.stop();
}
console.log(report.join('\n'));
await mkdir(work, {recursive: true});
await writeFile(path.join(work, 'report.txt'), report.join('\n') + '\n');
