// The threads in the page, run against the fake DOM and a scripted bridge:
// the grouped list follows live changes on a coalesced schedule, the
// missed-cache flag reaches the call's own row, and the thread view draws
// its waterfall, cache view and breakdown.
import test from 'node:test';
import assert from 'node:assert/strict';
import { app, summary, ev } from './helpers.mjs';
import { fakePage, fakeBridge, settle } from './fakedom.mjs';
import { createThreads, THREADS_REFRESH_MS } from '../../ui/model-threads.js';

const T0 = 1700000000000;

// Three calls of one agent run (1, 2, 4: the third missed the cache) and one
// lone call (3) on another thread.
function callSummary(id, thread, start, usage = {}) {
  return summary(id, {
    thread_id: thread, started_at: T0 + start, state: 'complete', path: '/anthropic/v1/messages',
    model: 'claude-sonnet-4-5', timing: { ttfb_ms: 100, ttft_ms: 200, total_ms: 800 }, usage,
  });
}
const SUMMARIES = [
  callSummary(1, 1, 0, { input_tokens: 3000, cache_write_tokens: 2000 }),
  callSummary(2, 1, 1000, { input_tokens: 100, cache_read_tokens: 2000 }),
  callSummary(3, 2, 1500, { input_tokens: 50 }),
  callSummary(4, 1, 2000, { input_tokens: 2500, cache_read_tokens: 0 }),
];
const TOTALS = { calls: 3, input_tokens: 5600, output_tokens: 90, cache_read_tokens: 2000, cache_write_tokens: 2000, wall_ms: 2800, missed_cache: 1 };
const LIST = [
  { id: 1, title: 'Fix the failing test', route: '/anthropic', dialect: 'anthropic', calls: [1, 2, 4], totals: TOTALS, partial: false, cost: { usd: 0.03, estimated: false } },
  { id: 2, title: 'Say hi', route: '/anthropic', dialect: 'anthropic', calls: [3], totals: { ...TOTALS, calls: 1, missed_cache: 0 }, partial: true, cost: null },
];

function analysis(over = {}) {
  return {
    previous: null, prompt_chars: 12000, prompt_tokens: 3000, shared_chars: 0, shared_tokens: 0, cacheable_tokens: 0,
    difference: null, gap_ms: null, missed_cache: false,
    breakdown: { system: 1000, tools: 500, earlier_turns: 0, tool_results: 0, newest_input: 1500 }, ...over,
  };
}
const THREAD = {
  thread: LIST[0],
  cost: { usd: 0.03, estimated: false },
  cost_with_reuse: { usd: 0.02, estimated: false },
  calls: [
    { id: 1, summary: SUMMARIES[0], analysis: analysis() },
    { id: 2, summary: SUMMARIES[1], analysis: analysis({ previous: 1, shared_chars: 12000, shared_tokens: 3000, gap_ms: 200,
      breakdown: { system: 1000, tools: 500, earlier_turns: 1500, tool_results: 400, newest_input: 100 } }) },
    { id: 4, summary: SUMMARIES[3], analysis: analysis({ previous: 2, shared_chars: 4100, shared_tokens: 1025, gap_ms: 200, missed_cache: true,
      difference: { path: 'tools[3].description', offset: 27, exact: true, before: 'Run a shell command in the repository.', after: 'Run a shell command in the sandbox.' },
      breakdown: { system: 1000, tools: 500, earlier_turns: 2000, tool_results: 800, newest_input: 100 } }) },
  ],
};

function status() {
  return { running: true, address: '127.0.0.1:8787', error: null, config: { bind: '127.0.0.1', port: 8787, routes: [] } };
}

async function start(handlers = {}) {
  const bridge = fakeBridge({
    get_status: status(), list_exchanges: SUMMARIES, list_threads: LIST,
    get_thread: ({ id }) => (id === 1 ? THREAD : null), ...handlers,
  });
  const dom = fakePage(bridge);
  const page = app.startPage(dom.window, dom.document);
  await settle();
  dom.runFrames();
  return { bridge, dom, page, $: dom.$ };
}

const invoked = (bridge, name) => bridge.log.filter((e) => e[0] === 'invoke' && e[1] === name);
const cls = (e) => e.getAttribute('class') || '';

// Runs the timers and frames until the page is quiet.
async function settleAll(dom) {
  for (let i = 0; i < 5; i++) {
    dom.runTimers();
    await settle();
    dom.runFrames();
  }
}

test('grouped list: a row per thread with its totals and marks, expanding to its calls', async () => {
  const { bridge, dom, $ } = await start();
  const toggle = $('group-threads');
  toggle.checked = true;
  toggle.dispatchEvent({ type: 'change' });
  await settle();
  dom.runFrames();
  assert.ok($('list').classList.contains('grouped'));
  assert.ok(!$('thread-list').classList.contains('hidden'));
  const body = () => $('thread-list').querySelectorAll('tbody')[0];
  const texts = (tr) => tr.cells.map((td) => td.textContent);
  let rows = body().rows;
  // Newest activity first: thread 1 (call 4), then thread 2 (call 3).
  assert.equal(rows.length, 2);
  assert.deepEqual(texts(rows[0]).slice(1), ['3', '5,600 / 90', '2,000 / 2,000', '$0.0300', '2,800ms', '\u2691 1']);
  assert.ok(rows[0].cells[0].textContent.includes('Fix the failing test'));
  assert.ok(rows[0].classList.contains('missed-cache'));
  assert.ok(rows[1].classList.contains('partial'));
  assert.equal(texts(rows[1])[1], '1\u2026');

  rows[0].click();
  await settle();
  rows = body().rows;
  assert.deepEqual(rows.map((r) => r.className.split(' ')[0]), ['thread-row', 'call-row', 'call-row', 'call-row', 'thread-row']);
  assert.deepEqual(rows.slice(1, 4).map((r) => r.cells[0].textContent.split(' ')[0]), ['#1', '#2', '#4']);
  assert.ok(rows[3].classList.contains('missed-cache'), 'the flagged call is marked in its thread');
  assert.ok(!rows[2].classList.contains('missed-cache'));
  rows[2].click();
  await settle();
  assert.equal(invoked(bridge, 'get_exchange').at(-1)[2].id, 2, 'a call row selects its exchange');

  // The flag is on the call's own row in the plain list too.
  toggle.checked = false;
  toggle.dispatchEvent({ type: 'change' });
  await settleAll(dom);
  assert.ok($('thread-list').classList.contains('hidden'));
  const plain = $('rows').rows;
  assert.deepEqual(plain.map((tr) => tr.classList.contains('missed-cache')), [true, false, false, false]);
  assert.equal(plain[0].cells[0].textContent, '4');
});

test('live changes ask for the threads once per interval, never per event, and a failure keeps what was shown', async () => {
  const { bridge, dom, $ } = await start();
  $('group-threads').checked = true;
  $('group-threads').dispatchEvent({ type: 'change' });
  await settleAll(dom);
  const before = invoked(bridge, 'list_threads').length;
  // A burst of live events: one refresh after the interval.
  for (let i = 0; i < 30; i++) bridge.emit([ev.updated(callSummary(4, 1, 2000, { input_tokens: 2500 + i }))]);
  dom.runFrames();
  assert.deepEqual([...dom.timers.values()].filter((t) => t.ms === THREADS_REFRESH_MS).length, 1);
  await settleAll(dom);
  assert.equal(invoked(bridge, 'list_threads').length, before + 1);
  // The thread's calls did not change: its calls are not fetched again.
  const fetched = invoked(bridge, 'get_thread').length;
  bridge.emit([ev.started(callSummary(5, 1, 3000))]);
  bridge.handlers.list_threads = () => {
    throw new Error('the store is busy');
  };
  dom.runFrames();
  await settleAll(dom);
  assert.equal(invoked(bridge, 'get_thread').length, fetched);
  assert.match($('thread-list').textContent, /Threads: the store is busy/);
  assert.equal($('thread-list').querySelectorAll('tbody')[0].rows.length, 2, 'the threads shown stay');
  // A thread whose calls changed is fetched again.
  bridge.handlers.list_threads = [{ ...LIST[0], calls: [1, 2, 4, 5] }, LIST[1]];
  bridge.emit([ev.updated(callSummary(5, 1, 3000))]);
  dom.runFrames();
  await settleAll(dom);
  assert.equal(invoked(bridge, 'get_thread').length, fetched + 1);
});

test('model: one list_threads in flight at a time; a change meanwhile asks once more after it', async () => {
  const state = {};
  const pending = [];
  const timers = [];
  const env = {
    invoke: (command) => new Promise((resolve) => pending.push({ command, resolve })),
    setTimer: (ms, fn) => {
      timers.push(fn);
      return () => {};
    },
  };
  let notified = 0;
  const threads = createThreads(state, env, () => notified++);
  threads.noteSummaries([summary(1)]); // no thread named, not grouped: nothing
  assert.equal(timers.length, 0);
  threads.noteSummaries([summary(1, { thread_id: 1 })]);
  threads.noteSummaries([summary(1, { thread_id: 1 })]);
  assert.equal(timers.length, 1);
  timers.shift()();
  assert.deepEqual(pending.map((p) => p.command), ['list_threads']);
  threads.noteSummaries([summary(2, { thread_id: 1 })]);
  assert.equal(timers.length, 0, 'no second call while one is in flight');
  pending.shift().resolve([{ id: 1, calls: [1], totals: { missed_cache: 0 } }]);
  await settle();
  assert.equal(state.threads.list.length, 1);
  assert.equal(notified, 1);
  assert.equal(timers.length, 1, 'the change that came meanwhile is asked for after it');
});

test('thread view: the waterfall, the cache view of the flagged call and the breakdown', async () => {
  const { bridge, dom, $, page } = await start();
  await page.showThread(1);
  dom.runFrames();
  assert.ok(!$('thread-panel').classList.contains('hidden'));
  assert.equal($('thread-title').textContent, 'Fix the failing test');
  const body = $('thread-body');
  assert.match(body.textContent, /cost as run \$0\.0300, had every call reused its shared prefix \$0\.0200 \(the breaks cost \$0\.0100\)/);

  const svgs = body.all((e) => e.tagName === 'SVG');
  assert.deepEqual(svgs.map(cls), ['waterfall', 'breakdown', 'growth']);
  const bars = svgs[0].all((e) => cls(e).startsWith('bar'));
  assert.deepEqual(bars.map((b) => Number(b.getAttribute('x')) < Number(bars.at(-1).getAttribute('x'))), [true, true, false]);
  assert.deepEqual(bars.map(cls), ['bar', 'bar', 'bar missed sel']);
  // Each call's TTFB and TTFT marks sit inside its bar.
  assert.equal(svgs[0].all((e) => cls(e) === 'mark ttfb').length, 3);
  assert.equal(svgs[0].all((e) => cls(e) === 'mark ttft').length, 3);

  // The cache view shows the flagged call: the difference with the change marked on both sides.
  const cache = body.byClass('cache-view')[0];
  assert.ok(cache.classList.contains('missed-cache'));
  assert.match(cache.textContent, /tools\[3\]\.description at character 27/);
  assert.match(cache.textContent, /4,100 chars \(~1,025 tokens\) of 12,000/);
  assert.deepEqual(cache.querySelectorAll('mark').map((m) => m.textContent), ['repository', 'sandbox']);

  // A segment per part with tokens, and the reported input beside each bar.
  const rows = svgs[1].all((e) => e.tagName === 'G');
  assert.deepEqual(rows.map((g) => g.all((e) => cls(e).startsWith('seg')).map((s) => cls(s).slice(8))), [
    ['system', 'tools', 'newest_input'],
    ['system', 'tools', 'earlier_turns', 'tool_results', 'newest_input'],
    ['system', 'tools', 'earlier_turns', 'tool_results', 'newest_input'],
  ]);
  assert.deepEqual(rows.map((g) => g.all((e) => cls(e) === 'input')[0].textContent), ['~3,000 / 5,000', '~3,500 / 2,100', '~4,400 / 2,500']);
  assert.equal(svgs[2].all((e) => cls(e) === 'growth-line')[0].getAttribute('points').split(' ').length, 3);

  // Picking another call shows its cache view.
  bars[1].parentNode.click();
  await settle();
  assert.match(body.byClass('cache-view')[0].textContent, /no difference/);
  assert.equal(body.byClass('cache-view')[0].querySelectorAll('mark').length, 0);
  assert.ok(invoked(bridge, 'get_thread').length >= 1);
});

test('thread view: a thread no longer held says so', async () => {
  const { dom, $, page } = await start();
  await page.showThread(7);
  dom.runFrames();
  assert.equal($('thread-body').textContent, 'Thread 7 is no longer held');
});

test('while the opened session is shown, the threads are read from it', async () => {
  const { createSource } = await import('../../ui/capture.js');
  const source = createSource();
  source.opened({ name: 'run.vantora', count: 3 });
  source.view(true);
  assert.deepEqual(source.route('list_threads', {}), { session: true });
  assert.deepEqual(source.route('get_thread', { id: 2 }), { id: 2, session: true });
  source.view(false);
  assert.deepEqual(source.route('get_thread', { id: 2 }), { id: 2 });
});

test("a call's detail opens its thread's view with that call picked", async () => {
  const { bridge, dom, $, page } = await start({ get_exchange: ({ id }) => ({ ...SUMMARIES[1], id, thread_id: 1, frames: [] }) });
  await page.select(2);
  dom.runFrames();
  const link = $('detail').byClass('thread-link')[0];
  assert.equal(link.textContent, 'Thread 1: waterfall and cache\u2026');
  link.click();
  await settle();
  dom.runFrames();
  assert.deepEqual(invoked(bridge, 'get_thread').at(-1)[2], { id: 1 });
  const bars = $('thread-body').all((e) => (e.getAttribute('class') || '').startsWith('bar'));
  assert.deepEqual(bars.map(cls), ['bar', 'bar sel', 'bar missed']);
});

test('thread view: closed with Esc, its thread is no longer followed', async () => {
  const { bridge, dom, $, page } = await start();
  await page.showThread(1);
  dom.runFrames();
  assert.ok(!$('thread-panel').classList.contains('hidden'));
  page.closeOverlay();
  page.threads.changed();
  await settleAll(dom);
  assert.equal(page.state.threads.open, null);
  assert.equal($('thread-body').children.length, 0);
  const asked = invoked(bridge, 'get_thread').length;
  bridge.handlers.list_threads = [{ ...LIST[0], calls: [1, 2, 4, 5] }, LIST[1]];
  page.threads.changed();
  await settleAll(dom);
  // Thread 1 is still fetched for its flags, once; not for the closed view.
  assert.equal(invoked(bridge, 'get_thread').length, asked + 1);
});

test('model: a session whose thread ids repeat the live capture\'s gets its own flags', async () => {
  const state = {};
  let scope = 'live';
  const answers = {
    live: { calls: [{ id: 2, analysis: { missed_cache: true } }, { id: 3, analysis: {} }] },
    session: { calls: [{ id: 2, analysis: {} }, { id: 3, analysis: { missed_cache: true } }] },
  };
  const env = {
    invoke: (command) => Promise.resolve(command === 'list_threads'
      ? [{ id: 1, calls: [2, 3], totals: { missed_cache: 1 } }]
      : answers[scope]),
    setTimer: () => () => {},
    scope: () => scope,
  };
  const threads = createThreads(state, env, () => {});
  await threads.refresh();
  assert.deepEqual([...state.threads.flagged], [2]);
  scope = 'session';
  await threads.refresh();
  assert.deepEqual([...state.threads.flagged], [3]);
});
