// A WebSocket connection in the page: its message rows, its turns folded
// from the messages of each protocol, the band picture of its responses,
// and the tabs drawn against the fake DOM.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  connectionNote, foldTurns, isWebSocket, messageRow, turnBands, turnLine, WS_LANE_PX, WS_PAD,
} from '../../ui/ws-turns.js';
import { app, summary, exchange, ev } from './helpers.mjs';
import { fakePage, fakeBridge, settle } from './fakedom.mjs';

const J = JSON.stringify;
let clock = 0;
const client = (body, t = (clock += 10)) => ({ t_ms: t, direction: 'client', opcode: 'text', size: J(body).length,
  text: J(body), cut: false, close_code: null });
const server = (body, t = (clock += 10)) => ({ t_ms: t, direction: 'server', opcode: 'text', size: J(body).length,
  text: J(body), cut: false, close_code: null });

// An OpenAI Realtime session: instructions, a typed question, a response
// with text, a transcript and a function call, then a second question.
function realtimeSession() {
  clock = 0;
  return [
    client({ type: 'session.update', session: { instructions: 'Be brief.' } }, 1),
    server({ type: 'session.updated', session: { model: 'gpt-realtime' } }, 5),
    client({ type: 'conversation.item.create', item: { type: 'message', role: 'user',
      content: [{ type: 'input_text', text: 'Weather in Paris?' }] } }, 10),
    client({ type: 'response.create' }, 20),
    server({ type: 'response.created', response: { id: 'resp_1' } }, 30),
    server({ type: 'response.output_text.delta', delta: 'Let me ' }, 120),
    server({ type: 'response.output_audio_transcript.delta', delta: 'check.' }, 150),
    server({ type: 'response.output_item.added', item: { type: 'function_call', id: 'item_1', call_id: 'call_1',
      name: 'weather' } }, 160),
    server({ type: 'response.function_call_arguments.delta', item_id: 'item_1', delta: '{"city":' }, 170),
    server({ type: 'response.function_call_arguments.delta', item_id: 'item_1', delta: '"Paris"}' }, 180),
    server({ type: 'response.done', response: { status: 'completed', usage: { input_tokens: 40, output_tokens: 12,
      input_token_details: { cached_tokens: 8 } } } }, 200),
    client({ type: 'conversation.item.create', item: { type: 'function_call_output', call_id: 'call_1',
      output: '{"c":18}' } }, 300),
    client({ type: 'response.create' }, 310),
    server({ type: 'response.created', response: { id: 'resp_2' } }, 320),
    server({ type: 'response.output_text.delta', delta: '18 degrees.' }, 400),
  ];
}

test('message rows: direction, time, type, size and what each opens to', () => {
  const binary = { t_ms: 1234.4, direction: 'client', opcode: 'binary', size: 3000,
    text: '000102ff'.repeat(16), cut: true, close_code: null };
  const cases = [
    [client({ type: 'response.create' }, 3), { arrow: '→', dir: 'client', time: '+3ms', type: 'response.create', json: true }],
    [server({ type: 'response.output_text.delta', delta: 'x' }, 12000), { arrow: '←', time: '+12.0s', type: 'response.output_text.delta' }],
    [server({ serverContent: { modelTurn: { parts: [] } }, usageMetadata: {} }, 1), { type: 'serverContent' }],
    [client({ setup: { model: 'models/gemini' } }, 1), { type: 'setup' }],
    [binary, { arrow: '→', time: '+1,234ms', type: 'binary', size: '2.9 KiB', json: false,
      body: '2.9 KiB binary: 00 01 02 ff 00 01 02 ff 00 01 02 ff 00 01 02 ff …' }],
    [{ t_ms: 9, direction: 'server', opcode: 'close', size: 5, text: 'bye', cut: false, close_code: 1000 },
      { type: 'close 1000', body: 'bye', size: '5 B' }],
    [{ t_ms: 9, direction: 'client', opcode: 'ping', size: 2, text: 'hi', cut: false, close_code: null }, { type: 'ping' }],
    [{ t_ms: 9, direction: 'server', opcode: 'text', size: 5, text: 'hello', cut: false, close_code: null },
      { type: 'text', json: false, body: 'hello' }],
    // Cut: not parsed, yet a leading type still names it.
    [{ t_ms: 9, direction: 'server', opcode: 'text', size: 900000, text: '{"type":"response.output_audio.delta","delta":"AAA',
      cut: true, close_code: null }, { type: 'response.output_audio.delta', json: false, cut: true }],
  ];
  for (const [m, want] of cases) {
    const row = messageRow(m);
    for (const [k, v] of Object.entries(want)) assert.equal(row[k], v, `${k} of ${m.text.slice(0, 40)}`);
  }
});

test('realtime turns: the client input, then text, transcript, a tool call and usage per response', () => {
  const { turns, pending, unread } = foldTurns(realtimeSession(), 'realtime');
  assert.equal(turns.length, 2);
  const [first, second] = turns;
  assert.deepEqual(first.input.map((p) => [p.kind, p.text]),
    [['setup', 'Be brief.'], ['text', 'Weather in Paris?']]);
  assert.equal(first.asked_ms, 20);
  assert.equal(first.started_ms, 30);
  assert.equal(first.ttft_ms, 100, 'counted from the response.create that asked');
  assert.equal(first.text, 'Let me check.');
  assert.deepEqual(first.tools, [{ id: 'call_1', name: 'weather', args: '{"city":"Paris"}' }]);
  assert.deepEqual(first.usage, { input_tokens: 40, output_tokens: 12, cache_read_tokens: 8 });
  assert.equal(first.ended_ms, 200);
  assert.equal(first.open, false);
  assert.equal(turnLine(first), 'TTFT 100ms · 180ms · 40 in / 12 out (8 cached) · completed');
  assert.deepEqual(second.input.map((p) => [p.kind, p.text]), [['tool_result', '{"c":18}']]);
  assert.equal(second.ttft_ms, 90);
  assert.equal(second.open, true, 'no response.done yet');
  assert.equal(turnLine(second), 'TTFT 90ms · streaming…');
  assert.deepEqual(pending, []);
  assert.equal(unread, 0);
});

test('gemini live and responses turns: usage after the turn ends still belongs to it', () => {
  clock = 0;
  const live = foldTurns([
    client({ setup: { model: 'models/gemini-live', systemInstruction: { parts: [{ text: 'Answer in French.' }] } } }),
    server({ setupComplete: {} }),
    client({ clientContent: { turns: [{ role: 'user', parts: [{ text: 'Hi' }] }], turnComplete: true } }, 100),
    server({ serverContent: { modelTurn: { parts: [{ text: 'Bon' }] } } }, 130),
    server({ serverContent: { modelTurn: { parts: [{ text: 'jour' }] } } }, 150),
    server({ serverContent: { turnComplete: true } }, 160),
    server({ usageMetadata: { promptTokenCount: 9, responseTokenCount: 3 } }, 161),
    client({ realtimeInput: { text: 'call it' } }, 200),
    server({ toolCall: { functionCalls: [{ id: 'f1', name: 'lookup', args: { q: 1 } }] } }, 260),
    client({ clientContent: { turns: [{ role: 'user', parts: [{ text: 'later' }] }] } }, 300),
  ], 'live');
  assert.equal(live.turns.length, 2);
  assert.equal(live.turns[0].text, 'Bonjour');
  assert.equal(live.turns[0].ttft_ms, 30);
  assert.deepEqual(live.turns[0].usage, { input_tokens: 9, output_tokens: 3 });
  assert.equal(live.turns[0].stop, 'turn_complete');
  assert.deepEqual(live.turns[1].tools, [{ id: 'f1', name: 'lookup', args: '{"q":1}' }]);
  assert.equal(live.turns[1].ended_ms, 260, 'a tool call ends the turn');
  assert.deepEqual(live.pending.map((p) => p.text), ['later'], 'input no response followed yet');

  const responses = foldTurns([
    client({ type: 'response.create', model: 'gpt-5', input: [{ role: 'user', content: [{ type: 'input_text', text: 'Q?' }] }] }, 0),
    server({ type: 'response.created', response: { id: 'r' } }, 5),
    server({ type: 'response.output_text.delta', delta: 'A.' }, 40),
    server({ type: 'response.completed', response: { status: 'completed', usage: { input_tokens: 4, output_tokens: 2 } } }, 50),
    { t_ms: 60, direction: 'server', opcode: 'text', size: 1, text: 'not json', cut: false, close_code: null },
  ], 'responses');
  assert.equal(responses.turns.length, 1);
  assert.deepEqual(responses.turns[0].input.map((p) => p.text), ['Q?']);
  assert.equal(responses.turns[0].text, 'A.');
  assert.equal(responses.turns[0].ttft_ms, 40);
  assert.equal(responses.turns[0].ended_ms, 50);
  assert.equal(responses.unread, 1);
});

test('timeline bands: one lane per response from its asking message to its end, the first output marked', () => {
  const { turns } = foldTurns(realtimeSession(), 'realtime');
  const w = WS_PAD.left + 400 + WS_PAD.right; // 1 px per ms over [0, 400]
  const g = turnBands(w, turns, 400);
  assert.deepEqual(g.lanes.map((l) => l.name), ['response 1', 'response 2']);
  assert.equal(g.height, WS_PAD.top + 2 * WS_LANE_PX + WS_PAD.bottom);
  const x = (t) => WS_PAD.left + t;
  const [wait1, text1, wait2, text2] = g.bands;
  assert.deepEqual([wait1.color, wait1.x, wait1.w], ['wait', x(20), 100]);
  assert.deepEqual([text1.color, text1.x, text1.w], ['text', x(120), 80]);
  assert.deepEqual([wait2.x, wait2.w, text2.x, text2.w], [x(310), 90, x(400), 1], 'an open response reaches its last output');
  assert.deepEqual(g.marks.map((m) => m.x), [x(120), x(400)]);
  assert.ok(text2.y > text1.y, 'each response in its own lane');
  // Still waiting: the band runs to the connection's end, with no mark.
  const waiting = turnBands(w, [{ asked_ms: 100, started_ms: 150, ttft_ms: null, last_ms: null, ended_ms: null }], 400);
  assert.deepEqual(waiting.bands.map((b) => [b.color, b.x, b.w]), [['wait', x(100), 300]]);
  assert.deepEqual(waiting.marks, []);
});

test('detail header of a connection: its messages as events, the usage summed over its responses', () => {
  const d = app.completeSnapshot(exchange(3, { status: 101, messages: realtimeSession(), messages_dropped: 2,
    assembled: { usage: { input_tokens: 30, output_tokens: 3 } } }));
  const s = summary(3, { status: 101, state: 'done', turns: 2, messages: 17, usage: { input_tokens: 70, output_tokens: 12 } });
  const m = Object.fromEntries(app.METRIC_LABELS.map((l, i) => [l, app.detailTexts(d, s).metrics[i]]));
  assert.equal(m.events, '17');
  assert.equal(m['input tokens'], '70');
});

test('list note and detection: a connection names its turns and messages; HTTP exchanges none', () => {
  assert.equal(connectionNote(summary(1, { status: 101, messages: 31, turns: 2 })), '2 turns, 31 messages');
  assert.equal(connectionNote(summary(1, { status: 101, messages: 1, turns: 1 })), '1 turn, 1 message');
  assert.equal(connectionNote(summary(1, { status: 200, messages: 0, turns: 0 })), '');
  assert.equal(isWebSocket(exchange(1, { status: 101, messages: [] })), true);
  assert.equal(isWebSocket(exchange(1)), false);
  assert.equal(app.rowTexts(summary(1, { model: 'gpt-realtime', status: 101, messages: 31, turns: 2 }), () => '')[2],
    'gpt-realtime · 2 turns, 31 messages');
});

// --- the tabs in the fake DOM ---------------------------------------------------

function wsExchange(id, messages, over = {}) {
  return exchange(id, { path: '/openai/v1/realtime?model=gpt-realtime', status: 101, content_type: null,
    request_body: '', messages, messages_dropped: 0, turns: [], ...over });
}

// The page with an HTTP exchange (id 1) and the connection `snapshot` listed,
// the connection selected.
async function openDetail(snapshot, summaryFields) {
  const http = exchange(1, { state: 'done' });
  const bridge = fakeBridge({ get_status: { running: true, address: '127.0.0.1:1', error: null,
    config: { bind: '127.0.0.1', port: 1, routes: [] } },
  list_exchanges: [summary(1, { state: 'done' }), summary(snapshot.id, summaryFields)],
  get_exchange: (args) => (args.id === snapshot.id ? snapshot : http) });
  const dom = fakePage(bridge);
  const page = app.startPage(dom.window, dom.document);
  await settle();
  dom.runFrames();
  const ctx = { bridge, dom, page, $: dom.$ };
  await selectRow(ctx, snapshot.id);
  return ctx;
}

async function selectRow(ctx, id) {
  ctx.$('rows').rows.find((tr) => tr.cells[0].textContent === String(id)).click();
  await settle();
  ctx.dom.runFrames();
}

const tabButton = ($, label) => $('detail').querySelectorAll('button').find((b) => b.textContent === label);
const tabLabels = ($) => $('detail').byClass('tabs')[0].children.filter((b) => b.getAttribute('role') === 'tab')
  .map((b) => b.textContent);

test('a connection\'s detail: Messages in the raw events\' place, rows that open to formatted JSON, the turns', async () => {
  const messages = realtimeSession();
  const ctx = await openDetail(wsExchange(4, messages), { status: 101, state: 'streaming', messages: 15, turns: 2 });
  const { dom, $, page } = ctx;
  assert.deepEqual(tabLabels($), ['Conversation', 'Stream', 'Timeline', 'Messages', 'Request', 'Response']);

  const pane = () => $('detail').byClass('pane')[0];
  const boxes = pane().byClass('ws-turn');
  assert.equal(boxes.length, 2);
  assert.deepEqual(boxes[0].querySelectorAll('pre').map((p) => p.textContent),
    ['instructions: Be brief.', 'Weather in Paris?', 'Let me check.', '{\n  "city": "Paris"\n}']);
  assert.equal(boxes[0].byClass('usage')[0].textContent, 'TTFT 100ms · 180ms · 40 in / 12 out (8 cached) · completed');
  assert.equal(boxes[1].byClass('role')[1].textContent, 'response 2 · streaming');

  tabButton($, 'Messages').click();
  dom.runFrames();
  const rows = pane().byClass('ws-msg');
  assert.equal(rows.length, messages.length);
  assert.equal(pane().byClass('count')[0].textContent, '15 messages.');
  const head = rows[2].byClass('ws-head')[0];
  assert.deepEqual(head.children.map((c) => c.textContent), ['→', '+10ms', 'conversation.item.create', `${messages[2].size} B`]);
  assert.equal(rows[2].querySelectorAll('pre').length, 0, 'folded until clicked');
  head.click();
  const body = rows[2].querySelectorAll('pre')[0];
  assert.match(body.textContent, /^\{\n {2}"type": "conversation.item.create",\n {2}"item": \{/);
  assert.equal(head.getAttribute('aria-expanded'), 'true');
  head.click();
  assert.ok(body.classList.contains('hidden'), 'a second click folds it again');

  tabButton($, 'Timeline').click();
  dom.runFrames();
  assert.equal(pane().byClass('ws-timeline')[0].style.height, WS_PAD.top + 2 * WS_LANE_PX + WS_PAD.bottom + 'px',
    'a lane for each response');

  // An HTTP exchange selected next opens the tab in the same place, and back.
  tabButton($, 'Messages').click();
  dom.runFrames();
  assert.equal(page.state.tab, 'messages');
  await selectRow(ctx, 1);
  assert.equal(tabButton($, 'Raw events').className, 'active');
  await selectRow(ctx, 4);
  assert.equal(tabButton($, 'Messages').className, 'active');
});

test('live: message events fill the open Messages tab and the turns; a cut live copy is fetched whole at the end', async () => {
  const messages = realtimeSession();
  const held = messages.slice(0, 5);
  const snapshot = wsExchange(6, held);
  const ctx = await openDetail(snapshot, { model: 'gpt-realtime', status: 101, state: 'streaming', messages: 5, turns: 1 });
  const { bridge, dom, $ } = ctx;
  const message = (index, m) => ({ type: 'message', id: 6, index, message: m });
  tabButton($, 'Messages').click();
  dom.runFrames();
  const pane = () => $('detail').byClass('pane')[0];
  assert.equal(pane().byClass('ws-msg').length, 5);

  // One the snapshot already holds, then two new ones.
  bridge.emit([message(4, messages[4]), message(5, messages[5]), message(6, messages[6])]);
  dom.runFrames();
  const rows = pane().byClass('ws-msg');
  assert.equal(rows.length, 7);
  assert.equal(rows[6].byClass('type')[0].textContent, 'response.output_audio_transcript.delta');
  assert.equal(pane().byClass('count')[0].textContent, '7 messages.');
  assert.equal($('rows').rows.find((tr) => tr.cells[0].textContent === '6').cells[2].textContent,
    'gpt-realtime · 1 turn, 7 messages', 'the row counts the live messages');

  tabButton($, 'Conversation').click();
  dom.runFrames();
  const cut = { ...messages[7], text: messages[7].text.slice(0, 20), cut: true };
  bridge.emit([message(7, cut)]);
  dom.runFrames();
  assert.equal(pane().byClass('ws-turn')[0].querySelectorAll('pre')[2].textContent, 'Let me check.');
  assert.match(pane().textContent, /1 text messages were too long or not JSON/);

  // The end: the record is fetched again and holds the message whole.
  const fetches = bridge.log.filter((e) => e[1] === 'get_exchange').length;
  snapshot.messages = messages.slice(0, 11);
  snapshot.state = 'done';
  bridge.emit([ev.updated(summary(6, { status: 101, state: 'done', messages: 11, turns: 1 }))]);
  await settle();
  dom.runFrames();
  assert.equal(bridge.log.filter((e) => e[1] === 'get_exchange').length, fetches + 1);
  const box = pane().byClass('ws-turn')[0];
  assert.equal(box.querySelectorAll('pre')[3].textContent, '{\n  "city": "Paris"\n}');
  assert.doesNotMatch(pane().textContent, /too long/);
});

test('messages: rows stop at 2000 until the user asks for more; dropped messages are named', async () => {
  const messages = Array.from({ length: 2005 }, (_, i) => server({ type: 'response.output_audio.delta', delta: 'AAAA' }, i));
  const { dom, $ } = await openDetail(wsExchange(8, messages, { messages_dropped: 7, state: 'done' }),
    { status: 101, state: 'done', messages: 2012, turns: 0 });
  tabButton($, 'Messages').click();
  dom.runFrames();
  const pane = $('detail').byClass('pane')[0];
  const more = pane.byClass('more')[0];
  assert.equal(pane.byClass('ws-msg').length, 2000);
  assert.equal(more.classList.contains('hidden'), false);
  assert.equal(pane.byClass('count')[0].textContent, '2005 messages. 7 more were relayed but not kept.');
  more.click();
  dom.runFrames();
  assert.equal(pane.byClass('ws-msg').length, 2005);
  assert.equal(more.classList.contains('hidden'), true);
});
