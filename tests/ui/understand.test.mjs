// The conversation tab, costs and prices, session totals, search in bodies
// and the keyboard: pure parts directly, the drawing against the fake DOM.
import test from 'node:test';
import assert from 'node:assert/strict';
import { app, summary, exchange, ev } from './helpers.mjs';
import { fakePage, fakeBridge, settle } from './fakedom.mjs';
import { markPieces } from '../../ui/view-conversation.js';
import { collectPrices } from '../../ui/view-prices.js';
import { keyCommand, nextSelection } from '../../ui/keys.js';
import { sessionTotals, totalsLine } from '../../ui/totals.js';
import { createSearchIndex, exchangeText, matchesWithText, MAX_INDEXED_CHARS } from '../../ui/search.js';

const STATUS = {
  running: true, address: '127.0.0.1:8787', error: null,
  config: { bind: '127.0.0.1', port: 8787, routes: [] },
};

async function start(handlers = {}) {
  const bridge = fakeBridge({ get_status: STATUS, list_exchanges: [], ...handlers });
  const dom = fakePage(bridge);
  const page = app.startPage(dom.window, dom.document);
  await settle();
  dom.runFrames();
  return { bridge, dom, page, $: dom.$ };
}

const TOOL_ROUND_TRIP = JSON.stringify({
  model: 'gpt-4o',
  messages: [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: 'Weather in Oslo?' },
    { role: 'assistant', content: null, tool_calls: [{ id: 'c1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } }] },
    { role: 'tool', tool_call_id: 'c1', content: '{"temp":3}' },
  ],
  tools: [{ type: 'function', function: { name: 'get_weather', description: 'Weather', parameters: { type: 'object' } } }],
});

test('markPieces: the words marked case-insensitively, overlaps merged', () => {
  const show = (text, words) => markPieces(text, words).map((p) => (p.mark ? `[${p.text}]` : p.text)).join('');
  assert.equal(show('Hello World', ['world']), 'Hello [World]');
  assert.equal(show('abcabc', ['bc', 'ca']), 'a[bcabc]');
  assert.equal(show('nothing', ['zz']), 'nothing');
  assert.equal(show('', ['a']), '');
});

test('conversation tab: roles of a tool round trip, tools, the answer growing as the last turn', async () => {
  let snapshot = exchange(4, {
    path: '/openai/v1/chat/completions', request_body: TOOL_ROUND_TRIP, seq: 1,
    assembled: { reasoning: 'Cold.', text: 'It is', tool_calls: [] },
  });
  const ctx = await start({ get_exchange: () => snapshot });
  ctx.bridge.emit([ev.started(summary(4, { model: 'gpt-4o', state: 'streaming' }))]);
  ctx.dom.runFrames();
  ctx.$('rows').rows[0].click();
  await settle();
  ctx.dom.runFrames();
  const pane = ctx.$('detail').byClass('pane')[0];
  assert.ok(pane.classList.contains('conversation'), 'the conversation is the tab that opens');
  const turns = pane.byClass('turn');
  assert.deepEqual(turns.map((t) => t.byClass('role')[0].textContent),
                   ['system', 'user', 'assistant', 'tool', 'assistant · streaming']);
  assert.equal(turns[2].byClass('name')[0].textContent, 'get_weather');
  assert.equal(turns[2].querySelectorAll('pre')[0].textContent, '{\n  "city": "Oslo"\n}');
  assert.equal(pane.byClass('tools')[0].querySelectorAll('summary')[0].textContent, 'Tools offered (1)');
  const answer = turns[4];
  const reasoning = answer.querySelectorAll('details')[0];
  assert.equal(reasoning.getAttribute('open'), null, 'reasoning starts collapsed');
  const text = answer.byClass('text')[0];
  assert.equal(text.textContent, 'It is');
  assert.ok(text.classList.contains('cursor'));

  ctx.bridge.emit([ev.text(4, 2, 10, ' 3°C <b>')]);
  ctx.dom.runFrames();
  assert.equal(text.textContent, 'It is 3°C <b>', 'the same element grows');
  ctx.bridge.emit([ev.updated(summary(4, { model: 'gpt-4o', state: 'done' }))]);
  ctx.dom.runFrames();
  assert.equal(answer.byClass('role')[0].textContent, 'assistant · answer');
  assert.equal(text.classList.contains('cursor'), false);

  // The filter's words are marked in the open conversation.
  ctx.page.setFilter('OSLO');
  ctx.dom.runFrames();
  ctx.dom.runFrames();
  const marks = ctx.$('detail').querySelectorAll('mark').map((m) => m.textContent);
  assert.ok(marks.includes('Oslo'), JSON.stringify(marks));
  ctx.page.setTab('request');
  ctx.dom.runFrames();
  const body = ctx.$('detail').byClass('block').at(-1).querySelectorAll('pre')[0];
  assert.deepEqual(body.querySelectorAll('mark').map((m) => m.textContent), ['Oslo', 'Oslo'], 'marked in the request body too');
  assert.ok(body.textContent.includes('"content": "Weather in Oslo?"'));
  snapshot = null;
});

test('cost: a column in the list and a metric in the detail, at the edited prices', async () => {
  const usage = { input_tokens: 1000000, output_tokens: 1000000 };
  const ctx = await start({
    get_prices: [{ model: 'my-model', input: 1, output: 2, cache_read: null, cache_write: null }],
    set_prices: ({ prices }) => prices,
    get_exchange: () => exchange(2, { request_model: 'my-model', state: 'done' }),
  });
  ctx.bridge.emit([
    ev.started(summary(1, { model: 'unknown-model', state: 'done', usage, output_tokens: 1000000 })),
    ev.started(summary(2, { model: 'my-model-2025', state: 'done', usage, output_tokens: 1000000 })),
  ]);
  ctx.dom.runFrames();
  const costCell = (id) => ctx.$('rows').rows.find((r) => r.cells[0].textContent === String(id)).cells.at(-1).textContent;
  assert.equal(costCell(1), '–', 'unknown model: no cost, not zero');
  assert.equal(costCell(2), '$3.00');
  const priceRows = ctx.$('prices-body').rows;
  assert.equal(priceRows.length, 1);
  assert.equal(ctx.$('prices-note').textContent, 'Your prices (saved in config.json).');

  // Editing the price in setup changes the shown cost.
  priceRows[0].querySelectorAll('input')[2].value = '4';
  ctx.$('save-prices').click();
  await settle();
  ctx.dom.runFrames();
  assert.equal(costCell(2), '$5.00');
  assert.deepEqual(ctx.bridge.log.filter((e) => e[1] === 'set_prices')[0][2],
                   { prices: [{ model: 'my-model', input: 1, output: 4, cache_read: null, cache_write: null }] });
  assert.equal(ctx.$('prices-msg').textContent, 'Saved.');

  // A bad field says so and sends nothing.
  ctx.$('prices-body').rows[0].querySelectorAll('input')[1].value = '-1';
  ctx.$('save-prices').click();
  await settle();
  assert.equal(ctx.$('prices-msg').textContent, "Price for 'my-model': input must be a number of 0 or more.");
  assert.equal(ctx.bridge.log.filter((e) => e[1] === 'set_prices').length, 1);
});

test('collectPrices: numbers, empty cache prices as null, empty rows skipped, errors named', () => {
  const row = (model, input, output, cr = '', cw = '') => ({ model, input, output, cache_read: cr, cache_write: cw });
  assert.deepEqual(collectPrices([row(' gpt-4o ', '2.5', '10', '1.25'), row('', '', '')]), {
    table: [{ model: 'gpt-4o', input: 2.5, output: 10, cache_read: 1.25, cache_write: null }],
  });
  assert.match(collectPrices([row('', '1', '1')]).error, /needs a model/);
  assert.match(collectPrices([row('m', '', '1')]).error, /input must be/);
  assert.match(collectPrices([row('m', '1', 'x')]).error, /output must be/);
  assert.match(collectPrices([row('m', '1', '1', '-2')]).error, /cache read must be/);
});

test('session totals: counts, tokens and cost, by model, estimates marked', () => {
  const prices = [{ model: 'a', input: 1, output: 1, cache_read: null, cache_write: null }];
  const list = [
    summary(1, { model: 'a', state: 'done', usage: { input_tokens: 100, output_tokens: 10 }, output_tokens: 10 }),
    summary(2, { model: 'a', state: 'error', usage: { input_tokens: 50 } }),
    summary(3, { model: 'b', state: 'streaming', timing: { output_chars: 40 } }),
  ];
  const t = sessionTotals(list, prices);
  assert.equal(totalsLine(t.all), '3 exchanges · 1 error · 150 in · ~20 out · $0.0002 · 1 without a price');
  assert.deepEqual(t.byModel.map((m) => [m.model, m.exchanges]), [['a', 2], ['b', 1]]);
  assert.equal(totalsLine(sessionTotals([], prices).all), '0 exchanges · 0 errors · 0 in · 0 out · cost –');
});

test('totals strip follows the filter; a click shows the rows by model', async () => {
  const ctx = await start();
  ctx.bridge.emit([
    ev.started(summary(1, { model: 'gpt-4o', state: 'done' })),
    ev.started(summary(2, { model: 'claude-x', state: 'error' })),
  ]);
  ctx.dom.runFrames();
  const line = () => ctx.$('totals').byClass('line')[0].textContent;
  assert.deepEqual(ctx.dom.runTimers(), [250], 'drawn a moment later, once per burst');
  assert.match(line(), /^2 exchanges · 1 error/);
  ctx.page.setFilter('claude');
  ctx.dom.runFrames();
  ctx.dom.runTimers();
  assert.match(line(), /^1 exchange · 1 error/);
  const table = ctx.$('totals').byClass('by-model')[0];
  assert.ok(table.classList.contains('hidden'));
  ctx.$('totals').click();
  assert.equal(table.classList.contains('hidden'), false);
  assert.equal(table.rows[0].cells[0].textContent, 'claude-x');
});

test('search text: request body and answer, lower-cased, cut at the limit', () => {
  const ex = exchange(1, { request_body: '{"q":"Zebra"}', state: 'done', assembled: { text: 'Okapi', tool_calls: [{ index: 0, name: 'Find', arguments: '{"x":"Gnu"}' }] } });
  const text = exchangeText(ex);
  for (const w of ['zebra', 'okapi', 'find', 'gnu']) assert.ok(text.includes(w), w);
  assert.equal(exchangeText(exchange(2, { request_body: 'x'.repeat(MAX_INDEXED_CHARS + 10) })).length, MAX_INDEXED_CHARS);
  const s = summary(1, { model: 'gpt-4o', state: 'done' });
  assert.equal(matchesWithText(s, 'gpt zebra', text), true, 'words may come from either');
  assert.equal(matchesWithText(s, 'zebra', undefined), false, 'not yet indexed');
  assert.equal(matchesWithText(s, 'lion', text), false);
});

test('search index: each ended exchange fetched once, live ones not, evicted ones forgotten', async () => {
  const fetched = [];
  let changes = 0;
  const index = createSearchIndex(async (id) => {
    fetched.push(id);
    return exchange(id, { state: 'done', request_body: `body ${id}` });
  }, () => changes++);
  const summaries = new Map([
    [1, summary(1, { state: 'done' })],
    [2, summary(2, { state: 'streaming' })],
    [3, summary(3, { state: 'error' })],
  ]);
  index.ensure(summaries);
  index.ensure(summaries);
  await settle();
  await settle();
  assert.deepEqual(fetched, [1, 3]);
  assert.ok(changes > 0);
  index.ensure(summaries);
  await settle();
  assert.deepEqual(fetched, [1, 3], 'once per exchange, not per call');
  assert.ok(index.text(3).startsWith('body 3'));
  summaries.delete(1);
  index.ensure(summaries);
  assert.equal(index.text(1), undefined);
});

test('filter finds a word only present in a request body, once that body is indexed', async () => {
  const bodies = { 1: '{"messages":[{"role":"user","content":"find the platypus"}]}', 2: '{"messages":[]}' };
  const ctx = await start({ get_exchange: ({ id }) => exchange(id, { state: 'done', request_body: bodies[id] }) });
  ctx.bridge.emit([ev.started(summary(1, { state: 'done' })), ev.started(summary(2, { state: 'done' }))]);
  ctx.dom.runFrames();
  ctx.page.setFilter('Platypus');
  ctx.dom.runFrames();
  for (let i = 0; i < 4; i++) {
    await settle();
    ctx.dom.runFrames();
  }
  assert.deepEqual(ctx.$('rows').rows.map((r) => r.cells[0].textContent), ['1']);
  const fetches = ctx.bridge.log.filter((e) => e[1] === 'get_exchange').length;
  ctx.page.setFilter('platypus find');
  ctx.dom.runFrames();
  await settle();
  assert.equal(ctx.bridge.log.filter((e) => e[1] === 'get_exchange').length, fetches, 'no fetch per keystroke');
});

test('keyCommand and nextSelection', () => {
  assert.deepEqual(keyCommand('ArrowDown'), { move: 1 });
  assert.deepEqual(keyCommand('ArrowUp'), { move: -1 });
  assert.deepEqual(keyCommand('Home'), { move: 'first' });
  assert.deepEqual(keyCommand('End'), { move: 'last' });
  assert.deepEqual(keyCommand('/'), { focusFilter: true });
  assert.deepEqual(keyCommand('3'), { tab: 2 });
  assert.equal(keyCommand('7'), null);
  assert.equal(keyCommand('ArrowDown', { inField: true }), null, 'typing in a field');
  assert.deepEqual(keyCommand('Escape', { inField: true, inFilter: true }), { clearFilter: true });
  assert.equal(keyCommand('Escape', { inField: true }), null, 'Esc in another field is its own');
  assert.equal(keyCommand('1', { modifiers: true }), null);
  const letters = [
    // key, options, command
    ['?', {}, { action: 'help' }],
    ['r', {}, { action: 'resend' }],
    ['c', {}, { action: 'copyCurl' }],
    ['p', {}, { action: 'pick' }],
    ['X', {}, { action: 'clear' }],
    ['u', {}, { action: 'undoClear' }],
    ['x', {}, null], // clearing everything takes Shift
    ['r', { inField: true }, null],
    ['f', { modifiers: true, ctrl: true, inField: true }, { focusFilter: true }],
    ['c', { modifiers: true, ctrl: true }, null], // Ctrl+C copies text as usual
  ];
  for (const [k, opts, want] of letters) assert.deepEqual(keyCommand(k, opts), want, `${k} ${JSON.stringify(opts)}`);
  const ids = [9, 7, 5];
  assert.equal(nextSelection(ids, null, 1), 9);
  assert.equal(nextSelection(ids, null, -1), 5);
  assert.equal(nextSelection(ids, 9, 1), 7);
  assert.equal(nextSelection(ids, 5, 1), 5, 'stays at the end');
  assert.equal(nextSelection(ids, 9, -1), 9);
  assert.equal(nextSelection(ids, 7, 'last'), 5);
  assert.equal(nextSelection([], 7, 1), null);
});

test('keyboard: arrows move the selection through the listed rows, digits open tabs, Esc clears the filter', async () => {
  const ctx = await start({ get_exchange: ({ id }) => exchange(id, { state: 'done' }) });
  ctx.bridge.emit([1, 2, 3].map((id) => ev.started(summary(id, { state: 'done' }))));
  ctx.dom.runFrames();
  const key = async (k, target = ctx.dom.document.body) => {
    for (const fn of ctx.dom.document.listeners.keydown) fn({ key: k, target, preventDefault() {} });
    await settle();
    ctx.dom.runFrames();
  };
  await key('ArrowDown');
  assert.equal(ctx.page.state.selected, 3, 'the newest first');
  await key('ArrowDown');
  assert.equal(ctx.page.state.selected, 2);
  const row2 = ctx.$('rows').rows.find((r) => r.cells[0].textContent === '2');
  assert.equal(row2.getAttribute('aria-selected'), 'true');
  await key('End');
  assert.equal(ctx.page.state.selected, 1);
  await key('Home');
  assert.equal(ctx.page.state.selected, 3);
  await key('2');
  assert.equal(ctx.page.state.tab, 'stream');
  await key('1');
  assert.equal(ctx.page.state.tab, 'conversation');
  await key('/');
  assert.equal(ctx.dom.document.activeElement, ctx.$('filter'));
  ctx.$('filter').value = 'zzz';
  ctx.page.setFilter('zzz');
  await key('Escape', ctx.$('filter'));
  assert.equal(ctx.$('filter').value, '');
  assert.equal(ctx.page.state.filter, '');
});

test('overlays: "?" opens the shortcut sheet over a backdrop; Esc closes it first, then clears the filter', async () => {
  const ctx = await start({ get_exchange: ({ id }) => exchange(id, { state: 'done' }) });
  const doc = ctx.dom.document;
  const key = async (k, target = doc.body, more = {}) => {
    for (const fn of doc.listeners.keydown) fn({ key: k, target, preventDefault() {}, ...more });
    await settle();
    ctx.dom.runFrames();
  };
  ctx.$('filter').value = 'zzz';
  ctx.page.setFilter('zzz');
  const before = ctx.$('list');
  before.focus();
  await key('?');
  assert.equal(ctx.$('help-panel').classList.contains('hidden'), false);
  assert.equal(ctx.$('backdrop').classList.contains('hidden'), false);
  assert.ok(ctx.$('help-keys').rows.length >= 10, 'the sheet lists the keys');
  assert.equal(ctx.$('help-keys').rows[0].cells[1].textContent, 'Select the previous or next request');
  assert.equal(doc.activeElement, ctx.$('help-panel'), 'the focus moves into the sheet');
  await key('Tab', doc.activeElement);
  assert.equal(doc.activeElement, ctx.$('help-panel'), 'and stays there');
  await key('Escape', doc.activeElement);
  assert.ok(ctx.$('help-panel').classList.contains('hidden'));
  assert.ok(ctx.$('backdrop').classList.contains('hidden'));
  assert.equal(doc.activeElement, before, 'the focus goes back');
  assert.equal(ctx.page.state.filter, 'zzz', 'that Esc only closed the sheet');
  await key('Escape', ctx.$('filter'));
  assert.equal(ctx.page.state.filter, '');

  // The filter's terms open beside it; a click on the backdrop closes them.
  ctx.$('filter-help').click();
  assert.equal(ctx.$('filter-popover').classList.contains('hidden'), false);
  assert.ok(ctx.$('filter-terms').rows.some((r) => r.cells[0].textContent === 'status:429'));
  ctx.$('backdrop').click();
  assert.ok(ctx.$('filter-popover').classList.contains('hidden'));
  assert.equal(doc.activeElement, ctx.$('filter-help'));
});

test('tabs: arrow keys move between them, wrapping at the ends', async () => {
  const ctx = await start({ get_exchange: ({ id }) => exchange(id, { state: 'done' }) });
  ctx.bridge.emit([ev.started(summary(1, { state: 'done' }))]);
  ctx.dom.runFrames();
  await ctx.page.select(1);
  ctx.dom.runFrames();
  const tab = (label) => ctx.$('detail').querySelectorAll('button').find((b) => b.textContent === label);
  const press = (label, k) => tab(label).listeners.keydown[0]({ key: k, preventDefault() {} });
  press('Conversation', 'ArrowRight');
  assert.equal(ctx.page.state.tab, 'stream');
  press('Stream', 'ArrowLeft');
  assert.equal(ctx.page.state.tab, 'conversation');
  press('Conversation', 'ArrowLeft');
  assert.equal(ctx.page.state.tab, 'response', 'from the first to the last');
  press('Response', 'Home');
  assert.equal(ctx.page.state.tab, 'conversation');
});
