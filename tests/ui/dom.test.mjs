// The drawing and wiring half of the page script, run against a minimal fake
// DOM and a scripted bridge.
import test from 'node:test';
import assert from 'node:assert/strict';
import { app, summary, exchange, ev } from './helpers.mjs';
import { fakePage, fakeBridge, settle } from './fakedom.mjs';
import { sessionTotals, totalsLine } from '../../ui/totals.js';

const ROUTES = [
  { prefix: 'openai', upstream: 'https://api.openai.test' },
  { prefix: 'mistral', upstream: 'https://api.mistral.test' },
];

function status(over = {}) {
  return { running: true, address: '127.0.0.1:8787', error: null, config: { bind: '127.0.0.1', port: 8787, routes: ROUTES }, ...over };
}

async function start(handlers = {}) {
  const bridge = fakeBridge({ get_status: status(), list_exchanges: [], clear_exchanges: null, ...handlers });
  const dom = fakePage(bridge);
  const page = app.startPage(dom.window, dom.document);
  await settle();
  dom.runFrames();
  return { bridge, dom, page, $: dom.$ };
}

const rowIds = ($) => $('rows').rows.map((tr) => tr.cells[0].textContent);

test('start-up: listens to both events before fetching, then fills the page', async () => {
  const { bridge, $ } = await start({ list_exchanges: [summary(1), summary(2)] });
  assert.deepEqual(bridge.log.map((e) => e.slice(0, 2)), [
    ['listen', 'proxy-events'],
    ['listen', 'proxy-resync'],
    ['invoke', 'get_window'],
    ['invoke', 'get_status'],
    ['invoke', 'get_prices'],
    ['invoke', 'list_exchanges'],
    ['invoke', 'otlp_status'],
  ]);
  assert.equal($('status').className, 'status ok');
  assert.equal($('status').textContent, 'Proxy listening on http://127.0.0.1:8787');
  assert.equal($('port').value, '8787');
  assert.ok($('setup').classList.contains('hidden'), 'the setup panel stays closed while running');
  assert.equal($('routes-body').rows.length, 2);
  assert.deepEqual($('snippets').children.map((g) => g.children[0].children[0].textContent),
    ['bash/zsh', 'fish', 'PowerShell', 'Python', 'JavaScript', 'Containers', 'Other routes (keep the provider path after the prefix)']);
  assert.deepEqual(rowIds($), ['2', '1']);
  assert.ok($('empty').classList.contains('hidden'));
});

test('the list header and every row follow the one column table', async () => {
  const { dom, $ } = await start({ list_exchanges: [summary(4, { model: 'gpt-4o' })] });
  assert.deepEqual($('list-head').children.map((th) => th.textContent),
                   ['#', 'Time', 'Model', 'Status', 'TTFT', 'Total', 'Tokens', 'tok/s', 'Cost']);
  assert.deepEqual(app.COLUMNS.map((c) => c.label), $('list-head').children.map((th) => th.textContent));
  const cells = $('rows').rows[0].cells;
  assert.equal(cells.length, app.COLUMNS.length);
  assert.equal(cells[2].className, 'model');
  assert.equal(cells[2].title, 'https://api.example.test/v1/chat/completions');
  assert.equal(cells[3].children[0].className, 'badge s-streaming');
  assert.ok(dom);
});

test('start-up waits until each listener is in place', async () => {
  const bridge = fakeBridge({ get_status: status(), list_exchanges: [] });
  bridge.holdListen = true;
  const dom = fakePage(bridge);
  app.startPage(dom.window, dom.document);
  await settle();
  assert.deepEqual(bridge.log, [['listen', 'proxy-events']]);
  bridge.held.shift()();
  await settle();
  assert.deepEqual(bridge.log.map((e) => e[1]), ['proxy-events', 'proxy-resync']);
  bridge.held.shift()();
  await settle();
  assert.deepEqual(bridge.log.map((e) => e[1]), ['proxy-events', 'proxy-resync', 'get_window', 'get_status', 'get_prices', 'list_exchanges',
                                                  'otlp_status']);
});

test('start-up with the proxy stopped opens the setup panel and shows the error', async () => {
  const { $ } = await start({ get_status: status({ running: false, address: null, error: 'Address in use' }) });
  assert.equal($('status').className, 'status err');
  assert.equal($('status').textContent, 'Address in use');
  assert.equal($('setup').classList.contains('hidden'), false);
  assert.equal($('empty').classList.contains('hidden'), false);
});

test('an unusable configuration file is named in the status bar and the setup panel until dismissed', async () => {
  const message = 'Could not use /home/u/.config/dev.vantora.Vantora/config.json (invalid JSON: syntax error); ' +
    'the default configuration is in use.';
  const notice = { file: '/c/config.json', set_aside_as: '/c/config.json.unusable-1', reason: 'invalid JSON',
                   moved: false, message };
  const { bridge, $ } = await start({
    get_status: status({ config_notice: notice }),
    dismiss_config_notice: status({ config_notice: null }),
  });
  assert.equal($('status').textContent, 'Proxy listening on http://127.0.0.1:8787');
  assert.equal($('status-notice').textContent, message);
  assert.equal($('status-notice').classList.contains('hidden'), false);
  assert.equal($('config-notice-text').textContent, message);
  assert.equal($('config-notice').classList.contains('hidden'), false);
  assert.equal($('setup').classList.contains('hidden'), false, 'the setup panel opens to show it');

  $('dismiss-notice').click();
  await settle();
  assert.deepEqual(bridge.log.at(-1), ['invoke', 'dismiss_config_notice', {}]);
  assert.ok($('status-notice').classList.contains('hidden'));
  assert.ok($('config-notice').classList.contains('hidden'));
  assert.equal($('status-notice').textContent, '');
});

test('a failed start-up step shows its error in the status line', async () => {
  const cases = [
    [{ get_status: () => { throw 'no state'; } }, 'UI failed to start: no state'],
    [{ list_exchanges: () => { throw 'store gone'; } }, 'UI failed to start: store gone'],
  ];
  for (const [handlers, want] of cases) {
    const { $ } = await start(handlers);
    assert.equal($('status').className, 'status err');
    assert.equal($('status').textContent, want);
  }
  const dom = fakePage(undefined);
  app.startPage(dom.window, dom.document);
  await settle();
  assert.equal(dom.$('status').textContent, 'UI failed to start: the bridge window.vantora is missing');
});

test('list rows are reused, only out-of-place rows move, filtered rows come back unchanged', async () => {
  const { bridge, dom, $ } = await start();
  bridge.emit([1, 2, 3].map((id) => ev.started(summary(id, { model: id === 2 ? 'claude' : 'gpt-4o' }))));
  dom.runFrames();
  assert.deepEqual(rowIds($), ['3', '2', '1']);
  const [row3, row2, row1] = $('rows').rows;

  dom.stats.moves = 0;
  bridge.emit([ev.updated(summary(2, { model: 'claude', state: 'done' })), ev.started(summary(4))]);
  dom.runFrames();
  assert.deepEqual(rowIds($), ['4', '3', '2', '1']);
  assert.deepEqual($('rows').rows.slice(1), [row3, row2, row1], 'the same elements');
  assert.equal(dom.stats.moves, 1, 'only the new row was placed');

  row2.click();
  await settle();
  dom.runFrames();
  assert.ok(row2.classList.contains('sel'));

  $('filter').value = '  CLAUDE ';
  $('filter').dispatchEvent({ type: 'input' });
  dom.runFrames();
  assert.deepEqual($('rows').rows, [row2]);
  $('filter').value = '';
  $('filter').dispatchEvent({ type: 'input' });
  dom.runFrames();
  assert.deepEqual(rowIds($), ['4', '3', '2', '1']);
  assert.equal($('rows').rows[2], row2);
  assert.ok(row2.classList.contains('sel'), 'the selected row keeps its highlight');
  assert.equal($('rows').rows.filter((r) => r.classList.contains('sel')).length, 1);
});

test('list cells: badge element replaced only when status or state change; cells written on change', async () => {
  const { bridge, dom, $ } = await start();
  bridge.emit([ev.started(summary(1, { state: 'pending', status: null, model: null }))]);
  dom.runFrames();
  const row = $('rows').rows[0];
  const badge = row.cells[3].firstChild;
  assert.equal(badge.className, 'badge s-pending');
  assert.equal(badge.textContent, '… · pending');
  assert.equal(row.cells[2].className, 'model');
  assert.equal(row.cells[2].textContent, '/openai/v1/chat/completions');
  assert.equal(row.cells[2].title, 'https://api.example.test/v1/chat/completions');

  bridge.emit([ev.text(1, 1, 100, 'x')]); // live timing moves, badge stays
  dom.runFrames();
  assert.equal(row.cells[3].firstChild, badge);
  assert.equal(row.cells[4].textContent, '100ms');
  const writes = dom.stats.textWrites;
  bridge.emit([ev.delta(1, 1, 100, { kind: 'usage', usage: { input_tokens: 1 } }), ev.frame(1, 1, 100, 'x')]);
  dom.runFrames();
  assert.equal(dom.stats.textWrites, writes, 'nothing rewritten when nothing changed');

  bridge.emit([ev.updated(summary(1, { state: 'error', status: null }))]);
  dom.runFrames();
  assert.notEqual(row.cells[3].firstChild, badge);
  assert.equal(row.cells[3].firstChild.className, 'badge s-error');
  assert.equal(row.cells[3].firstChild.textContent, 'ERR · error');
});

async function selectRow(ctx, id, snapshot) {
  ctx.bridgeExchange = snapshot;
  const row = ctx.$('rows').rows.find((tr) => tr.cells[0].textContent === String(id));
  row.click();
  await settle();
  ctx.dom.runFrames();
}

async function startWithDetail(snapshot, summaryFields = {}) {
  const ctx = {};
  // The snapshot, or a function of the fetch's arguments.
  const bridgeExchange = (args) => (typeof ctx.bridgeExchange === 'function' ? ctx.bridgeExchange(args) : ctx.bridgeExchange);
  const started = await start({ get_exchange: bridgeExchange });
  Object.assign(ctx, started);
  ctx.bridge.emit([ev.started(summary(snapshot.id, summaryFields))]);
  ctx.dom.runFrames();
  await selectRow(ctx, snapshot.id, snapshot);
  return ctx;
}

const tabButton = ($, label) => $('detail').querySelectorAll('button').find((b) => b.textContent === label);

test('detail: header metrics, live stream with cursor, tool cards, end of stream', async () => {
  const snap = exchange(5, {
    seq: 2, assembled: { reasoning: 'hmm', text: 'Hel', tool_calls: [{ index: 0, id: null, name: null, arguments: '{"a":' }] },
  });
  const { bridge, dom, $ } = await startWithDetail(snap, { state: 'streaming', timing: { ttfb_ms: 40 } });
  const d = $('detail');
  assert.equal(d.byClass('title')[0].textContent, 'POST /openai/v1/chat/completions');
  const metrics = d.byClass('metric').map((m) => `${m.children[1].textContent}=${m.children[0].textContent}`);
  assert.deepEqual(metrics.slice(0, 4), ['status=200 streaming', 'TTFB=40ms', 'TTFT=–', 'total=…']);
  assert.deepEqual(d.byClass('tabs')[0].children.filter((b) => b.getAttribute('role') === 'tab').map((b) => b.textContent), ['Conversation', 'Stream', 'Timeline', 'Raw events', 'Request', 'Response']);
  assert.equal(tabButton($, 'Conversation').className, 'active', 'the conversation opens first');
  tabButton($, 'Stream').click();
  dom.runFrames();
  assert.equal(tabButton($, 'Stream').className, 'active');
  assert.equal(tabButton($, 'Stream').getAttribute('aria-selected'), 'true');

  const [reasoning, output] = d.querySelectorAll('pre');
  assert.equal(reasoning.textContent, 'hmm');
  assert.equal(output.textContent, 'Hel');
  assert.ok(output.classList.contains('cursor'));
  const card = d.byClass('tool')[0];
  assert.equal(card.byClass('name')[0].textContent, '(unnamed)');
  assert.ok(card.querySelectorAll('pre')[0].classList.contains('cursor'));

  bridge.emit([
    ev.text(5, 2, 50, 'IGNORED'),
    ev.text(5, 3, 60, 'lo <b>'),
    ev.delta(5, 3, 60, { kind: 'tool_start', index: 0, id: 'call_9', name: 'lookup' }),
    ev.delta(5, 3, 60, { kind: 'tool_args', index: 0, text: '1}' }),
  ]);
  dom.runFrames();
  assert.equal(output.textContent, 'Hello <b>');
  assert.equal(d.byClass('tool').length, 1, 'the card is reused');
  assert.equal(card.byClass('name')[0].textContent, 'lookup');
  assert.equal(card.byClass('muted')[0].textContent, '  call_9');
  assert.equal(card.querySelectorAll('pre')[0].textContent, '{\n  "a": 1\n}');

  bridge.emit([ev.updated(summary(5, { state: 'done', timing: { total_ms: 80 } }))]);
  dom.runFrames();
  assert.equal(output.classList.contains('cursor'), false);
  assert.equal(card.querySelectorAll('pre')[0].classList.contains('cursor'), false);
  assert.equal(d.byClass('metric')[3].children[0].textContent, '80ms');
});

test('stream tab: a long output is a window of rows that follows the text as it grows', async () => {
  const line = (i) => `line ${i} ${'word '.repeat(12)}\n`;
  const text = Array.from({ length: 1500 }, (_, i) => line(i)).join('');
  const { bridge, dom, $ } = await startWithDetail(exchange(5, { seq: 1, assembled: { text } }), { state: 'streaming' });
  tabButton($, 'Stream').click();
  dom.runFrames();
  const view = $('detail').byClass('line-view')[0];
  const pre = view.byClass('virtual')[0];
  const rows = () => pre.children.filter((c) => c.className !== 'pad');
  assert.ok(view.classList.contains('long'), 'find and copy are offered');
  assert.ok(rows().length < 200);
  // A reader at the end follows the text: the new rows are drawn.
  Object.assign(pre, { clientHeight: 320, scrollHeight: 1501 * 16, scrollTop: 1501 * 16 - 320 });
  bridge.emit([ev.text(5, 2, 10, line(1500) + 'the end')]);
  dom.runFrames();
  assert.equal(rows().at(-1).textContent, 'the end');
  assert.ok(pre.scrollTop >= 1501 * 16 - 320);
  const pads = pre.children.filter((c) => c.className === 'pad').map((p) => parseInt(p.style.height, 10));
  assert.equal(pads[0] + rows().length * 16 + pads[1], 1502 * 16);
});

test('conversation: an answer that grows long becomes a window of rows in its place', async () => {
  const line = (i) => `line ${i} ${'word '.repeat(12)}\n`;
  const { bridge, dom, $ } = await startWithDetail(exchange(5, { seq: 1, assembled: { text: 'Short at first\n' } }), { state: 'streaming' });
  dom.runFrames();
  const answer = () => $('detail').byClass('answer')[0];
  assert.equal(answer().children[1].className, 'text cursor');
  bridge.emit([ev.text(5, 2, 10, Array.from({ length: 1500 }, (_, i) => line(i)).join(''))]);
  dom.runFrames();
  const part = answer().children[1];
  assert.equal(part.className, 'line-view long');
  const pre = part.byClass('text')[0];
  assert.ok(pre.classList.contains('virtual') && pre.classList.contains('cursor'));
  assert.ok(pre.children.length < 200);
  assert.equal(pre.children[1].textContent, 'Short at first');
});

test('detail: a finished request without output says so', async () => {
  const { dom, $ } = await startWithDetail(exchange(3, { state: 'done' }), { state: 'done' });
  tabButton($, 'Stream').click();
  dom.runFrames();
  const pane = $('detail').byClass('pane')[0];
  const lines = pane.children.filter((c) => c.className === 'muted');
  assert.equal(lines[0].textContent, 'No decoded output. Check the Raw events and Response tabs.');
  assert.ok(pane.byClass('block').every((b) => b.classList.contains('hidden')));
});

test('raw events: rows appended as frames arrive up to 5000, the rest on demand', async () => {
  const frames = Array.from({ length: 4990 }, (_, i) => ({ t_ms: i, raw: `data: ${i}` }));
  const { bridge, dom, $ } = await startWithDetail(exchange(9, { seq: 1, frames }));
  tabButton($, 'Raw events').click();
  dom.runFrames();
  const box = $('detail').byClass('frames')[0];
  const count = $('detail').byClass('count')[0];
  const more = $('detail').byClass('more')[0];
  assert.equal(box.children.length, 4990);
  assert.equal(count.textContent, '4990 events.');
  assert.equal(more.classList.contains('hidden'), true);
  const first = box.children[0];
  assert.equal(first.byClass('t')[0].textContent, '+0ms');
  assert.equal(first.byClass('raw')[0].textContent, 'data: 0');

  bridge.emit(Array.from({ length: 20 }, (_, i) => ev.frame(9, 2, 5000 + i, `late ${i}`)));
  dom.runFrames();
  assert.equal(box.children.length, 5000);
  assert.equal(box.children[0], first, 'rows once shown stay');
  assert.equal(box.children[4999].byClass('raw')[0].textContent, 'late 9');
  assert.equal(count.textContent, 'Showing 5000 of 5010 events.');
  assert.equal(more.classList.contains('hidden'), false);

  bridge.emit([ev.frame(9, 3, 6000, 'more')]);
  dom.runFrames();
  assert.equal(box.children.length, 5000, 'no more rows until asked');
  const fetches = bridge.log.filter((e) => e[1] === 'get_exchange').length;
  more.click();
  await settle();
  dom.runFrames();
  assert.equal(box.children.length, 5011, 'the frames at hand, without a fetch');
  assert.equal(bridge.log.filter((e) => e[1] === 'get_exchange').length, fetches);
  assert.equal(box.children[5010].byClass('raw')[0].textContent, 'more');
  assert.equal(count.textContent, '5011 events.');
  assert.equal(more.classList.contains('hidden'), true);
});

test('raw events: large events become lines of one text, a window of them in the page, find and copy over all', async () => {
  const frames = Array.from({ length: 400 }, (_, i) => ({ t_ms: i, raw: `data: {"n":${i},"pad":"${'x'.repeat(1000)}"}` }));
  frames[390].raw = 'event: last\ndata: {"needle":true}';
  const { bridge, dom, $ } = await startWithDetail(exchange(9, { seq: 1, frames }));
  tabButton($, 'Raw events').click();
  dom.runFrames();
  assert.ok($('detail').byClass('frames')[0].classList.contains('hidden'));
  assert.equal($('detail').byClass('count')[0].textContent, '400 events.');
  const text = $('detail').byClass('frames-text')[0];
  const rows = () => text.children.filter((c) => c.className !== 'pad');
  assert.ok(text.classList.contains('virtual'));
  assert.ok(rows().length < 200, `${rows().length} rows in the page`);
  const head = '+0ms  data: {"n":0,"pad":"';
  assert.equal(rows()[0].textContent, head + 'x'.repeat(120 - head.length), 'rows of one width');
  // A frame of two lines: its second one indented under the first.
  const find = $('detail').byClass('find')[0];
  find.value = 'needle';
  find.dispatchEvent({ type: 'input' });
  assert.equal($('detail').byClass('found')[0].textContent, '1 of 1');
  const at = rows().findIndex((r) => r.textContent.includes('needle'));
  assert.equal(rows()[at - 1].textContent, '+390ms  event: last');
  assert.equal(rows()[at].textContent, '    data: {"needle":true}');
  // Live frames extend the text.
  bridge.emit([ev.frame(9, 2, 5000, 'data: late')]);
  dom.runFrames();
  assert.equal($('detail').byClass('count')[0].textContent, '401 events.');
  let copied = null;
  dom.window.navigator = { clipboard: { writeText: (t) => { copied = t; return Promise.resolve(); } } };
  $('detail').byClass('copy')[0].click();
  assert.equal(copied.split('\n+').length, 401);
  assert.ok(copied.endsWith('  data: late'), copied.slice(-40));
});

test('raw events: a record with more frames than one page is fetched page by page', async () => {
  const frame = (i) => ({ t_ms: i, raw: `data: ${i}` });
  const held = Array.from({ length: 4500 }, (_, i) => frame(i));
  // The record as the proxy holds it: any page of its frames.
  const pageOf = (args) => {
    const from = args.frames_from ?? 0;
    const frames = held.slice(from, from + (args.frames_limit ?? held.length));
    return exchange(9, { seq: 1, frames, frames_from: from, frames_total: held.length });
  };
  const ctx = await startWithDetail(pageOf({ frames_from: 0, frames_limit: app.FRAMES_PAGE }));
  ctx.bridgeExchange = pageOf;
  const { bridge, dom, $ } = ctx;
  const fetches = () => bridge.log.filter((e) => e[1] === 'get_exchange').map((e) => e[2]);
  assert.deepEqual(fetches(), [{ id: 9, follow: true, frames_from: 0, frames_limit: app.FRAMES_PAGE }]);
  tabButton($, 'Raw events').click();
  dom.runFrames();
  const box = $('detail').byClass('frames')[0];
  const count = $('detail').byClass('count')[0];
  const more = $('detail').byClass('more')[0];
  assert.equal(box.children.length, 2000);
  assert.equal(count.textContent, 'Showing 2000 of 4500 events.');
  assert.equal($('detail').byClass('head')[0].byClass('v')[9].textContent, '4,500', 'the events metric counts them all');

  // A live frame past the pages at hand is counted; it comes with its page.
  held.push(frame(4500));
  bridge.emit([ev.frame(9, 2, 4500, 'data: 4500')]);
  dom.runFrames();
  assert.equal(box.children.length, 2000);
  assert.equal(count.textContent, 'Showing 2000 of 4501 events.');

  for (const [from, rows] of [[2000, 4000], [4000, 4501]]) {
    // Only the fetch for the next page; the record answers from its frames.
    const before = fetches().length;
    more.click();
    more.click(); // a second click while the page is on its way fetches nothing more
    await settle();
    dom.runFrames();
    assert.deepEqual(fetches().slice(before), [{ id: 9, frames_from: from, frames_limit: app.FRAMES_PAGE }]);
    assert.equal(box.children.length, rows);
  }
  assert.deepEqual(box.children.map((r) => r.byClass('raw')[0].textContent), held.map((f) => f.raw),
    'every frame once, in order');
  assert.equal(count.textContent, '4501 events.');
  assert.equal(more.classList.contains('hidden'), true);

  // Everything at hand: live frames are shown as they come.
  bridge.emit([ev.frame(9, 3, 4501, 'data: 4501')]);
  dom.runFrames();
  assert.equal(box.children.length, 4502);
  assert.equal(count.textContent, '4502 events.');
});

test('request and response tabs: tables of recorded text', async () => {
  const snap = exchange(4, {
    request_headers: [['authorization', 'Bearer sk-…abcd'], ['x-note', '<script>']],
    request_body: '{"model":"m","seed":12345678901234567890}',
    response_headers: [['content-type', 'text/event-stream']], timing: { bytes: 99 },
  });
  const { dom, $ } = await startWithDetail(snap);
  tabButton($, 'Request').click();
  dom.runFrames();
  const pane = $('detail').byClass('pane')[0];
  const kv = pane.byClass('kv');
  assert.equal(kv.length, 2);
  assert.deepEqual(kv[1].rows.map((r) => r.cells.map((c) => c.textContent)), snap.request_headers);
  assert.equal(pane.querySelectorAll('pre')[0].textContent, '{\n  "model": "m",\n  "seed": 12345678901234567890\n}');
  tabButton($, 'Response').click();
  dom.runFrames();
  const tables = $('detail').byClass('kv');
  assert.deepEqual(tables[0].rows.map((r) => r.cells.map((c) => c.textContent)), [['status', '200'], ['content-type', 'text/event-stream'], ['bytes', '99']]);
  assert.deepEqual(tables[1].rows.map((r) => r.cells.map((c) => c.textContent)), [['content-type', 'text/event-stream']]);
});

test('response tab: a JSON error body formatted with a raw toggle, a text body as it came, a stream joined', async () => {
  const json = '{"error":{"type":"rate_limit_error","message":"slow down","retry":1.50}}';
  const snap = exchange(7, {
    state: 'done', status: 429, content_type: 'application/json', request_stream: false,
    frames: [{ t_ms: 40, raw: json }], frames_total: 1,
  });
  const { dom, $, bridge } = await startWithDetail(snap, { state: 'done', status: 429 });
  tabButton($, 'Response').click();
  dom.runFrames();
  const body = () => $('detail').byClass('body')[0];
  const note = () => $('detail').byClass('body-bar')[0].children[0];
  assert.equal(body().textContent, '{\n  "error": {\n    "type": "rate_limit_error",\n    "message": "slow down",\n    "retry": 1.50\n  }\n}');
  assert.equal(note().textContent, 'JSON');
  tabButton($, 'Show raw').click();
  dom.runFrames();
  assert.equal(body().textContent, json);
  assert.equal(tabButton($, 'Show formatted').classList.contains('hidden'), false);

  // Saved through the native dialog: the program writes the file, only its
  // path and size come back.
  bridge.handlers.save_body_file = (args) => ({ path: `/tmp/response-${args.id}.txt`, bytes: json.length });
  tabButton($, 'Save raw body\u2026').click();
  await settle();
  assert.deepEqual(bridge.log.at(-1), ['invoke', 'save_body_file', { id: 7 }]);
  assert.equal($('detail').byClass('body-bar')[0].children[4].textContent, 'Saved /tmp/response-7.txt (72 B)');

  const cases = [
    // content type, frames, body, note
    ['text/plain', ['upstream exploded'], 'upstream exploded', 'Text'],
    ['text/event-stream', ['data: {"a":1}', 'data: [DONE]'], 'data: {"a":1}\n\ndata: [DONE]', '2 events joined as they arrived'],
    ['application/x-ndjson', ['{"a":1}', '{"b":2}'], '{"a":1}\n{"b":2}', '2 events joined as they arrived'],
    ['application/json', [], '', 'No response body recorded.'],
    ['application/json', ['{"cut": '], '{"cut": ', 'Text'], // not JSON: shown as it came
  ];
  for (const [type, raws, want, wantNote] of cases) {
    const b = app.responseBody({ content_type: type, frames: raws.map((raw, i) => ({ t_ms: i, raw })), frames_total: raws.length });
    assert.equal(b.json ? b.pretty : b.raw, want, type);
    assert.equal(app.responseBodyNote(b), wantNote, type);
  }
  const partial = app.responseBody({ content_type: 'text/event-stream', frames: [{ raw: 'data: 1' }], frames_total: 3000 });
  assert.equal(app.responseBodyNote(partial), '1 event joined as they arrived: the first 1 of 3,000 events');
});

test('response tab: a long body keeps only the rows in view in the page; scroll, find and copy reach the whole text', async () => {
  // 6,000 lines of JSON, the word to find only on the last ones.
  const items = Array.from({ length: 3000 }, (_, i) => `{"n":${i},"word":"${i === 2990 ? 'needle' : 'hay'}"}`);
  const json = `{"items":[${items.join(',')}]}`;
  const snap = exchange(8, {
    state: 'done', status: 200, content_type: 'application/json', request_stream: false,
    frames: [{ t_ms: 40, raw: json }], frames_total: 1,
  });
  const { dom, $ } = await startWithDetail(snap, { state: 'done', status: 200 });
  tabButton($, 'Response').click();
  dom.runFrames();
  const body = $('detail').byClass('body')[0];
  const pretty = app.prettyJson(json);
  assert.ok(pretty.length > 64 * 1024 && body.classList.contains('virtual'));
  const rows = () => body.children.filter((c) => c.className !== 'pad');
  const pads = () => body.children.filter((c) => c.className === 'pad').map((p) => parseInt(p.style.height, 10));
  const total = pretty.split('\n').length;
  // Only the first rows and a margin; the spacers hold the height of the rest.
  assert.ok(rows().length > 10 && rows().length < 200, `${rows().length} rows in the page`);
  assert.equal(rows()[0].textContent, '{');
  assert.deepEqual(pads(), [0, (total - rows().length) * 16]);

  // Scrolled to the middle: the rows there, the first ones gone.
  Object.assign(body, { clientHeight: 480, scrollTop: 16 * 4000 });
  body.dispatchEvent({ type: 'scroll' });
  const lines = pretty.split('\n');
  assert.ok(rows().some((r) => r.textContent === lines[4000]));
  assert.ok(!rows().some((r) => r.textContent === '{'));
  assert.equal(pads()[0] + rows().length * 16 + pads()[1], total * 16);

  // Find searches the whole text, scrolls to the match and marks it.
  const find = $('detail').byClass('find')[0];
  find.value = 'NEEDLE';
  find.dispatchEvent({ type: 'input' });
  const found = $('detail').byClass('found')[0];
  assert.equal(found.textContent, '1 of 1');
  const marks = body.all((e) => e.tagName === 'MARK');
  assert.deepEqual(marks.map((m) => m.textContent), ['needle']);
  assert.ok(body.scrollTop > 16 * 5000, 'scrolled near the end');
  find.value = 'absent';
  find.dispatchEvent({ type: 'input' });
  assert.equal(found.textContent, 'No match');

  // Copy takes the whole text, not the rows in the page.
  let copied = null;
  dom.window.navigator = { clipboard: { writeText: (t) => { copied = t; return Promise.resolve(); } } };
  tabButton($, 'Copy').click();
  assert.equal(copied, pretty);
  // The raw body, one long line, is cut into rows of one width.
  tabButton($, 'Show raw').click();
  dom.runFrames();
  assert.equal(rows().map((r) => r.textContent).join(''), json.slice(0, rows().length * 120));
  $('detail').byClass('copy')[0].click();
  assert.equal(copied, json);
});

test('cleared: list emptied, detail back to its placeholder', async () => {
  const { bridge, dom, $ } = await startWithDetail(exchange(2));
  bridge.emit([ev.cleared()]);
  dom.runFrames();
  assert.equal($('rows').rows.length, 0);
  assert.equal($('empty').classList.contains('hidden'), false);
  assert.deepEqual($('detail').children.map((c) => [c.className, c.textContent]), [['placeholder', 'Select a request']]);
});

test('routes: save sends the collected rows, shows the answer or the error, clears after 4 s', async () => {
  const sent = [];
  const { bridge, dom, $ } = await start({
    set_routes: ({ routes }) => {
      sent.push(routes);
      if (routes.some((r) => r.prefix === '')) throw "Invalid route prefix '': use a single path segment";
      return status({ config: { bind: '127.0.0.1', port: 8787, routes } });
    },
    reset_routes: status(),
  });
  const body = $('routes-body');
  const fill = (row, p, u) => {
    const [pi, ui] = row.querySelectorAll('input');
    pi.value = p;
    ui.value = u;
  };
  $('add-route').click();
  $('add-route').click();
  $('add-route').click();
  fill(body.rows[2], ' /myapi/ ', '  https://my.host  ');
  fill(body.rows[4], '', 'https://only.upstream');
  $('save-routes').click();
  await settle();
  assert.deepEqual(sent[0].slice(2), [{ prefix: 'myapi', upstream: 'https://my.host' }, { prefix: '', upstream: 'https://only.upstream' }]);
  assert.equal($('routes-msg').textContent, "Invalid route prefix '': use a single path segment");
  assert.equal(body.rows.length, 5, 'the editor keeps the user rows');
  // (250: the totals strip under the list, drawn after the start-up list.)
  assert.deepEqual(dom.runTimers().filter((ms) => ms !== 250), [4000]);
  assert.equal($('routes-msg').textContent, '');

  body.rows[4].querySelectorAll('button')[0].click();
  assert.equal(body.rows.length, 4, 'remove takes the row out of the editor only');
  assert.equal(bridge.log.filter((e) => e[1] === 'set_routes').length, 1);
  $('save-routes').click();
  await settle();
  assert.equal($('routes-msg').textContent, 'Saved.');
  assert.deepEqual(body.rows.map((r) => r.querySelectorAll('input')[0].value), ['openai', 'mistral', 'myapi']);
  assert.ok($('snippets').children.at(-1).children[1].textContent.endsWith('http://127.0.0.1:8787/myapi/…  →  https://my.host/…'));

  $('reset-routes').click();
  await settle();
  assert.equal($('routes-msg').textContent, 'Saved.');
  assert.deepEqual(body.rows.map((r) => r.querySelectorAll('input')[0].value), ['openai', 'mistral']);
  assert.equal(dom.timers.size, 1, 'one pending clear of the message');
});

test('port: only whole numbers from 1 to 65535 are sent; focus keeps the typed value', async () => {
  const { bridge, $, dom } = await start({
    set_port: ({ port }) => status({ address: `127.0.0.1:${port}`, config: { bind: '127.0.0.1', port, routes: ROUTES } }),
    reset_routes: status(),
  });
  const portError = () => ($('port-error').classList.contains('hidden') ? null : $('port-error').textContent);
  for (const v of ['0', '70000', '8080.5', '', 'abc']) {
    $('port').value = v;
    $('apply-port').click();
    assert.equal(portError(), 'A port is a whole number from 1 to 65535', v);
  }
  await settle();
  assert.equal(bridge.log.filter((e) => e[1] === 'set_port').length, 0);
  $('port').value = '8788';
  $('apply-port').click();
  await settle();
  assert.deepEqual(bridge.log.at(-1), ['invoke', 'set_port', { port: 8788 }]);
  assert.equal($('status').textContent, 'Proxy listening on http://127.0.0.1:8788');
  assert.equal(portError(), null);

  // A port the proxy cannot take: named beside the field, and the snippets
  // say that nothing answers there.
  bridge.handlers.set_port = ({ port }) => status({ running: false, address: null, error: `port ${port} is taken`,
    config: { bind: '127.0.0.1', port, routes: ROUTES } });
  $('port').value = '8789';
  $('apply-port').click();
  await settle();
  assert.equal(portError(), 'port 8789 is taken');
  assert.equal($('connect-state').classList.contains('hidden'), false);
  assert.match($('connect-state').textContent, /^Not listening \(port 8789 is taken\): the snippets below name port 8789/);
  assert.equal($('snippets').children[0].children[1].textContent.split('\n')[0],
    'export OPENAI_BASE_URL=http://127.0.0.1:8789/openai/v1');
  bridge.handlers.set_port = ({ port }) => status({ address: `127.0.0.1:${port}`, config: { bind: '127.0.0.1', port, routes: ROUTES } });
  $('port').value = '8788';
  $('apply-port').click();
  await settle();
  assert.equal($('connect-state').classList.contains('hidden'), true);

  dom.document.activeElement = $('port');
  $('port').value = '90';
  $('reset-routes').click();
  await settle();
  assert.equal($('routes-msg').textContent, 'Saved.');
  assert.equal($('status').textContent, 'Proxy listening on http://127.0.0.1:8787');
  assert.equal($('port').value, '90', 'a status update while typing does not overwrite the field');
  dom.document.activeElement = null;
  $('reset-routes').click();
  await settle();
  assert.equal($('port').value, '8787');
});

test('Clear hides the rows at once and Undo brings them back; when the time is up the proxy clears up to the newest hidden id', async () => {
  const { bridge, $, dom, page } = await start({ get_exchange: exchange(2), list_exchanges: [summary(1), summary(2)] });
  $('rows').rows[0].click();
  await settle();
  const invoked = () => bridge.log.filter((e) => e[1] === 'clear_exchanges').map((e) => e[2]);
  const note = () => ($('clear-note').classList.contains('hidden') ? null : $('clear-text').textContent);

  $('clear').click();
  dom.runFrames();
  assert.deepEqual(rowIds($), []);
  assert.equal(note(), 'Cleared 2 \u2014');
  assert.equal($('clear-undo').classList.contains('hidden'), false);
  assert.equal(page.state.selected, null);
  assert.deepEqual(invoked(), [], 'nothing is sent before the time is up');
  // A request that comes meanwhile is listed; one about a hidden row is kept for Undo.
  bridge.emit([ev.started(summary(3)), ev.updated(summary(1, { state: 'done', status: 201 }))]);
  dom.runFrames();
  assert.deepEqual(rowIds($), ['3']);

  $('clear-undo').click();
  await settle();
  dom.runFrames();
  assert.deepEqual(rowIds($), ['3', '2', '1']);
  assert.equal(page.state.summaries.get(1).status, 201);
  assert.equal(page.state.selected, 2, 'the selection comes back');
  assert.equal(note(), null);
  assert.ok(![...dom.timers.values()].some((t) => t.ms === app.UNDO_CLEAR_MS), 'the timer is stopped');

  $('clear').click();
  dom.runFrames();
  assert.equal(note(), 'Cleared 3 \u2014');
  assert.ok(dom.runTimers().includes(10000));
  await settle();
  assert.deepEqual(invoked(), [{ up_to_id: 3 }]);
  bridge.emit([ev.updated(summary(2)), { type: 'cleared', up_to_id: 3 }, ev.started(summary(4)), ev.updated(summary(3))]);
  dom.runFrames();
  assert.deepEqual(rowIds($), ['4'], 'what still comes about a cleared id is dropped');
  assert.equal(note(), null);
});

test('a Clear the proxy refuses brings the rows back with its reason', async () => {
  const { $, dom } = await start({
    list_exchanges: [summary(1)],
    clear_exchanges: () => { throw new Error('the store is busy'); },
  });
  $('clear').click();
  dom.runFrames();
  assert.deepEqual(rowIds($), []);
  dom.runTimers();
  await settle();
  dom.runFrames();
  assert.deepEqual(rowIds($), ['1']);
  assert.equal($('clear-text').textContent, 'Clear failed: the store is busy');
  assert.equal($('clear-undo').classList.contains('hidden'), true);
});

test('header controls: setup toggles, resync refetches', async () => {
  const { bridge, $, dom } = await start({ get_exchange: exchange(1), list_exchanges: [summary(1)] });
  $('toggle-setup').click();
  assert.equal($('setup').classList.contains('hidden'), false);
  $('toggle-setup').click();
  assert.equal($('setup').classList.contains('hidden'), true);

  $('rows').rows[0].click();
  await settle();
  const before = bridge.log.length;
  bridge.listeners['proxy-resync']({ payload: null });
  await settle();
  assert.deepEqual(bridge.log.slice(before).map((e) => e[1]), ['list_exchanges', 'get_exchange']);
  dom.window.listeners.resize[0]();
  dom.runFrames();
});

test('live stream: a reader at the end follows the text, one scrolled up stays put', async () => {
  const cases = [
    // scrollTop before, expected after (content 1000 high, 300 visible)
    [680, 1000],
    [0, 0],
    [650, 650],
  ];
  for (const [top, want] of cases) {
    const { bridge, dom, $ } = await startWithDetail(exchange(6, { seq: 1 }), { state: 'streaming' });
    const pane = $('detail').byClass('pane')[0];
    Object.assign(pane, { scrollHeight: 1000, clientHeight: 300, scrollTop: top });
    bridge.emit([ev.text(6, 2, 10, 'more')]);
    dom.runFrames();
    assert.equal(pane.scrollTop, want, `from ${top}`);
  }
});

test('the list keeps rows only for the view: spacers stand in for the rest, scrolling moves the window', async () => {
  const { bridge, dom, $ } = await start();
  $('list').clientHeight = 270; // ten rows of 27 px
  for (const fn of dom.window.listeners.resize) fn();
  bridge.emit(Array.from({ length: 300 }, (_, i) => ev.started(summary(i + 1))));
  dom.runFrames();
  // Rows 0..9 in view plus eight below: the newest eighteen.
  assert.deepEqual(rowIds($), Array.from({ length: 18 }, (_, i) => String(300 - i)));
  assert.equal($('rows-above').firstChild.firstChild.style.height, '0px');
  assert.equal($('rows-below').firstChild.firstChild.style.height, (300 - 18) * 27 + 'px');

  // An update to a row out of view writes nothing; one in view, its cells only.
  let writes = dom.stats.textWrites;
  bridge.emit([ev.text(5, 1, 250, 'hello'), ev.updated(summary(7, { state: 'done', status: 201 }))]);
  dom.runFrames();
  assert.equal(dom.stats.textWrites, writes, 'rows out of view cost nothing');
  writes = dom.stats.textWrites;
  bridge.emit([ev.text(295, 1, 250, 'hello')]);
  dom.runFrames();
  assert.equal(dom.stats.textWrites - writes, 2, 'TTFT and tokens of row 295, nothing else');
  assert.equal($('rows').rows[5].cells[4].textContent, '250ms');

  // Scrolled to rows 100..109: those and eight on either side.
  $('list').scrollTop = 100 * 27;
  $('list').dispatchEvent({ type: 'scroll' });
  dom.runFrames();
  assert.deepEqual(rowIds($), Array.from({ length: 26 }, (_, i) => String(300 - 92 - i)));
  assert.equal($('rows-above').firstChild.firstChild.style.height, 92 * 27 + 'px');
  assert.equal($('rows-below').firstChild.firstChild.style.height, (300 - 118) * 27 + 'px');
  const row7 = $('rows').rows.find((r) => r.cells[0].textContent === '7');
  assert.equal(row7, undefined);
});

test('a delivered batch is folded in one pass and drawn in one frame', async () => {
  const { bridge, dom, $ } = await start();
  bridge.emit([ev.started(summary(1)), ev.started(summary(2))]);
  dom.runFrames();
  let frames = 0;
  const raf = dom.window.requestAnimationFrame;
  dom.window.requestAnimationFrame = (cb) => {
    frames++;
    raf(cb);
  };
  const events = [];
  for (let i = 1; i <= 500; i++) events.push(ev.text(1 + (i % 2), i, i * 2, 'ab'));
  bridge.emit(events);
  assert.equal(frames, 1);
  dom.runFrames();
  assert.deepEqual($('rows').rows.map((r) => r.cells[6].textContent), ['~125', '~125']);
});

test('a refused request: its reason and count in the list and the detail, every tab drawn', async () => {
  const reason = 'no route for /nowhere/v1/chat';
  const fields = {
    state: 'refused', status: 404, error: reason, refusals: 3, model: null, path: '/nowhere/v1/chat',
    upstream_url: null, route: null, content_type: null, request_stream: null,
  };
  const snap = exchange(6, {
    ...fields, request_model: null, request_body: '', request_headers: [], response_headers: [],
    assembled: { usage: {} }, frames: [], marks: [],
  });
  const { dom, $ } = await startWithDetail(snap, fields);
  const cells = $('rows').rows[0].cells;
  assert.equal(cells[2].textContent, reason);
  assert.equal(cells[2].title, '/nowhere/v1/chat');
  assert.equal(cells[3].children[0].className, 'badge s-refused');
  assert.equal(cells[3].textContent, '404 · refused ×3');
  assert.equal(totalsLine(sessionTotals([summary(6, fields)]).all), '1 exchange · 0 errors · 3 refused · 0 in · 0 out · cost –');
  assert.equal($('refused-text').textContent, '3 requests refused: no route for /nowhere/v1/chat \u2014 add the route prefix');
  assert.equal($('refused-note').classList.contains('hidden'), false);

  tabButton($, 'Stream').click();
  dom.runFrames();
  const head = $('detail').byClass('head')[0];
  assert.equal(head.byClass('v')[0].textContent, '404 refused ×3');
  assert.equal(head.byClass('error')[0].textContent, reason);
  const pane = $('detail').byClass('pane')[0];
  assert.equal(pane.children.filter((c) => c.className === 'muted')[0].textContent,
    'The proxy answered this request itself; nothing went upstream.');
  for (const label of ['Conversation', 'Timeline', 'Raw events', 'Request', 'Response']) {
    tabButton($, label).click();
    dom.runFrames();
    assert.ok($('detail').byClass('pane')[0], label);
  }

  // The filter finds it by its state; one refusal shows no count.
  $('filter').value = 'refused';
  $('filter').dispatchEvent({ type: 'input' });
  dom.runFrames();
  assert.equal($('rows').rows.length, 1);
  assert.equal(app.badgeText(summary(7, { ...fields, refusals: 1 })), '404 · refused');
});

test('an answer past the kept limit: the stream tab says how much was not kept', async () => {
  const snap = exchange(8, { state: 'done', assembled: { text: 'Hello', cut_chars: 1234567 } });
  const { dom, $ } = await startWithDetail(snap, { state: 'done' });
  tabButton($, 'Stream').click();
  dom.runFrames();
  const cut = $('detail').byClass('cut')[0];
  assert.equal(cut.textContent,
    'The answer passed the kept limit: 1,234,567 characters of text, reasoning and tool arguments were not kept.');
  assert.equal(cut.classList.contains('hidden'), false);
  assert.equal(app.cutText({ cut_chars: 0 }), '');
  assert.equal(app.cutText({}), '');
  assert.equal(app.cutText({ cut_chars: 1 }),
    'The answer passed the kept limit: 1 character of text, reasoning and tool arguments were not kept.');
});

test('the saved layout applies at start; the divider moved by key is saved, a failed save is named', async () => {
  const saved = { split: 0.3, columns: { Cost: 90 } };
  let fail = false;
  const { bridge, dom, $ } = await start({
    list_exchanges: [summary(1)],
    get_window: saved,
    set_window: (args) => {
      if (fail) throw new Error('Not a directory (os error 20)');
      return args.layout;
    },
  });
  const cols = $('list-cols').children;
  assert.equal(cols.length, app.COLUMNS.length);
  assert.equal(cols[app.COLUMNS.findIndex((c) => c.label === 'Cost')].style.width, '90px');
  assert.equal($('splitter').getAttribute('aria-valuenow'), '30');

  $('splitter').listeners.keydown[0]({ key: 'ArrowRight', preventDefault() {} });
  await settle();
  const sets = bridge.log.filter((e) => e[1] === 'set_window');
  assert.deepEqual(sets.map((e) => e[2]), [{ layout: { split: 0.32, columns: { Cost: 90 } } }]);
  assert.equal($('splitter').getAttribute('aria-valuenow'), '32');

  fail = true;
  $('splitter').listeners.keydown[0]({ key: 'ArrowLeft', preventDefault() {} });
  await settle();
  assert.equal($('capture-msg').textContent, 'The layout was not saved: Not a directory (os error 20)');
  assert.ok(dom);
});

test('the selection follows the filter; nothing matching says so in the list and the detail', async () => {
  const byId = { 1: exchange(1, { status: 200, state: 'done' }), 2: exchange(2, { status: 429, state: 'done' }) };
  const { bridge, dom, page, $ } = await start({
    list_exchanges: [summary(1, { status: 200, state: 'done' }), summary(2, { status: 429, state: 'done' })],
    get_exchange: (args) => byId[args.id],
  });
  await page.select(1);
  dom.runFrames();
  const typeFilter = async (text) => {
    $('filter').value = text;
    $('filter').dispatchEvent({ type: 'input' });
    await settle();
    dom.runFrames();
  };
  await typeFilter('status:429');
  assert.deepEqual(rowIds($), ['2']);
  assert.equal(page.state.selected, 2, 'the hidden selection moved to the one listed');
  assert.equal($('detail').byClass('title')[0].textContent, 'POST /openai/v1/chat/completions');
  assert.ok($('no-matches').classList.contains('hidden'));

  await typeFilter('status:503');
  assert.deepEqual(rowIds($), []);
  assert.equal(page.state.selected, null);
  assert.equal($('no-matches').classList.contains('hidden'), false);
  assert.equal($('no-matches-text').textContent, 'No requests match \u201cstatus:503\u201d.');
  assert.equal($('detail').byClass('placeholder')[0].textContent, 'No request matches the filter');

  await typeFilter('status:abc');
  assert.equal($('filter-error').textContent, 'status:abc: expects a code like 429 or 4xx');
  assert.deepEqual(rowIds($), ['2', '1'], 'a term that does not parse filters nothing');

  $('clear-filter').click();
  dom.runFrames();
  assert.equal($('filter').value, '');
  assert.ok($('filter-error').classList.contains('hidden'));
  assert.ok(bridge);
});
