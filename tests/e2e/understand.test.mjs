// Understanding an exchange in the real window: the conversation tab of a
// tool round trip, the cost column at the shipped and at edited prices (kept
// across a restart), search in request bodies and keyboard selection. The
// built app and its proxy in front of a local upstream that answers every
// chat request with a short stream and a usage count.
import assert from 'node:assert/strict';
import {readFile} from 'node:fs/promises';
import path from 'node:path';
import {test} from 'node:test';

import * as h from './harness.mjs';

const binary = process.env.VANTORA_APP_BINARY;
const PATH = '/local/v1/chat/completions';
// One million tokens each way: the cost is then the sum of the two prices.
const USAGE = {prompt_tokens: 1000000, completion_tokens: 1000000, total_tokens: 2000000};

// Answers every chat request with a short stream and the usage count.
function startUpstream() {
  return h.startUpstream((req, body, res) => {
    const model = JSON.parse(body).model;
    const chunk = (o) => `data: ${JSON.stringify({model, ...o})}\n\n`;
    res.writeHead(200, {'content-type': 'text/event-stream'});
    res.end(chunk({choices: [{index: 0, delta: {content: 'Sunny, 3°C.'}, finish_reason: null}]}) +
            chunk({choices: [{index: 0, delta: {}, finish_reason: 'stop'}]}) +
            chunk({choices: [], usage: USAGE}) + 'data: [DONE]\n\n');
  });
}

// Sends a streamed chat request through the proxy and waits for its end.
async function ask(port, body) {
  return (await h.post(port, PATH, {stream: true, ...body})).status;
}

const ROUND_TRIP = {
  model: 'gpt-4o',
  messages: [
    {role: 'system', content: 'You report the weather.'},
    {role: 'user', content: 'Weather in Oslo?'},
    {role: 'assistant', content: null,
     tool_calls: [{id: 'call_1', type: 'function', function: {name: 'get_weather', arguments: '{"city":"Oslo"}'}}]},
    {role: 'tool', tool_call_id: 'call_1', content: '{"temp":3,"sky":"clear"}'},
  ],
  tools: [{type: 'function', function: {name: 'get_weather', description: 'Current weather',
                                         parameters: {type: 'object', properties: {city: {type: 'string'}}}}}],
};

function launch(display, configHome, port) {
  return h.launchListening({binary, display, configHome, port});
}

// The list as shown: id, model and cost cell of each row, top to bottom.
function listRows(app) {
  return h.inPage(app, `
    const cost = Array.from(document.querySelectorAll('#list-head th')).findIndex((th) => th.textContent === 'Cost');
    return Array.from(document.querySelectorAll('#rows tr'), (tr) => ({
      id: tr.cells[0].textContent, model: tr.cells[2].textContent, cost: tr.cells[cost]?.textContent ?? null,
      selected: tr.getAttribute('aria-selected'),
    }));`);
}

function waitRows(app, check, what, timeoutMs = 20000) {
  return h.waitValue(() => listRows(app), check, {what, timeoutMs});
}

test('understanding exchanges in the real window', async (t) => {
  assert.ok(binary, 'VANTORA_APP_BINARY names the built app');
  const display = await h.startDisplay();
  t.after(() => display.stop());
  const upstream = await startUpstream();
  t.after(() => upstream.close());
  const port = await h.freePort();
  const configHome = await h.freshConfigHome();
  const dir = h.appConfigDir(configHome);
  await h.writeConfig(configHome, {bind: '127.0.0.1', port, routes: [{prefix: 'local', upstream: upstream.base}],
                                    defaults_version: 2});
  let app = await launch(display, configHome, port);
  t.after(() => app.close());

  await t.test('the conversation tab shows the roles of a tool round trip', async () => {
    assert.equal(await ask(port, ROUND_TRIP), 200);
    await waitRows(app, (rows) => rows.length === 1, 'the row');
    await app.session.execute(`document.querySelector('#rows tr').click(); return true;`);
    const view = await h.waitFor(() => h.inPage(app, `
      const pane = document.querySelector('#detail .pane.conversation');
      if (!pane || !window.vantoraPage.state.detail) return null;
      return {
        active: document.querySelector('#detail .tabs button.active').textContent,
        roles: Array.from(pane.querySelectorAll('.turn > .role'), (r) => r.textContent),
        call: pane.querySelector('.turn.role-assistant .tool .name')?.textContent ?? null,
        result: pane.querySelector('.turn.role-tool pre')?.textContent ?? null,
        answer: pane.querySelector('.turn.answer pre.text')?.textContent ?? null,
        tools: pane.querySelector('details.tools > summary')?.textContent ?? null,
      };`).then((v) => (v && v.answer ? v : null)), {what: 'the conversation tab'});
    assert.deepEqual(view, {
      active: 'Conversation',
      roles: ['system', 'user', 'assistant', 'tool', 'assistant · answer'],
      call: 'get_weather',
      result: '{\n  "temp": 3,\n  "sky": "clear"\n}',
      answer: 'Sunny, 3°C.',
      tools: 'Tools offered (1)',
    });
    await h.screenshot(display, path.join(process.env.VANTORA_E2E_ARTIFACTS ?? 'e2e-artifacts', 'understand-conversation.png'));
  });

  await t.test('a cost appears in the list for a priced model, none for an unknown one', async () => {
    assert.equal(await ask(port, {model: 'no-such-model-x', messages: [{role: 'user', content: 'hi'}]}), 200);
    const rows = await waitRows(app, (r) => r.length === 2 && r.every((x) => x.cost !== '…'), 'two rows');
    // gpt-4o at the shipped prices: $2.50 in + $10.00 out per million.
    assert.deepEqual(rows.map((r) => [r.model, r.cost]), [['no-such-model-x', '–'], ['gpt-4o', '$12.50']]);
  });

  await t.test('search finds a word only present in a request body', async () => {
    assert.equal(await ask(port, {model: 'gpt-4o', messages: [{role: 'user', content: 'Tell me about the Platypus'}]}), 200);
    await waitRows(app, (r) => r.length === 3, 'three rows');
    await h.typeInto(app, display, '#filter', 'platypus');
    const rows = await waitRows(app, (r) => r.length === 1, 'only the request whose body holds the word');
    assert.equal(rows[0].id, '3');
    await app.session.execute(`const f = document.getElementById('filter');
      f.value = ''; f.dispatchEvent(new Event('input', {bubbles: true})); f.blur(); return true;`);
    await waitRows(app, (r) => r.length === 3, 'all rows again');
  });

  await t.test('the keyboard moves the selection', async () => {
    await h.pointerClick(app, display, '#status');
    await h.onDisplay(display, 'xdotool', ['key', 'Home']);
    await waitRows(app, (r) => r[0].selected === 'true', 'the newest row selected');
    await h.onDisplay(display, 'xdotool', ['key', 'Down']);
    let rows = await waitRows(app, (r) => r[1].selected === 'true', 'the next row selected');
    assert.deepEqual(rows.map((r) => r.selected), ['false', 'true', 'false']);
    await h.onDisplay(display, 'xdotool', ['key', 'End']);
    rows = await waitRows(app, (r) => r[2].selected === 'true', 'the last row selected');
    await h.onDisplay(display, 'xdotool', ['key', '2']);
    await h.waitFor(() => app.session.execute(
        `return document.querySelector('#detail .tabs button.active')?.textContent === 'Stream';`),
    {what: 'key 2 opening the stream tab'});
    await h.onDisplay(display, 'xdotool', ['key', '1']);
  });

  await t.test('editing a price in setup changes the shown cost and survives a restart', async () => {
    await app.session.execute(`document.getElementById('toggle-setup').click(); return true;`);
    // gpt-4o's output price: 10 -> 20 per million.
    const field = await h.waitFor(() => app.session.execute(`
      const row = Array.from(document.querySelectorAll('#prices-body tr')).find((tr) => tr.querySelector('input').value === 'gpt-4o');
      if (!row) return null;
      row.querySelectorAll('input')[2].id = 'e2e-gpt-4o-output';
      return true;`), {what: 'the gpt-4o price row'});
    assert.ok(field);
    await h.typeInto(app, display, '#e2e-gpt-4o-output', '20');
    await h.pointerClick(app, display, '#save-prices');
    await h.waitFor(() => app.session.execute(`return document.getElementById('prices-msg').textContent === 'Saved.';`),
                    {what: 'Saved.'});
    const rows = await waitRows(app, (r) => r.some((x) => x.cost === '$22.50'), 'the cost at the new price');
    assert.deepEqual(rows.filter((r) => r.model === 'gpt-4o').map((r) => r.cost), ['$22.50', '$22.50']);
    const saved = JSON.parse(await readFile(path.join(dir, 'config.json'), 'utf8'));
    assert.deepEqual(Object.keys(saved), ['bind', 'port', 'routes', 'allowed_hosts', 'allowed_origins', 'defaults_version',
                                              'prices']);
    assert.equal(saved.prices.find((p) => p.model === 'gpt-4o').output, 20);

    await app.close();
    await h.waitForPortFree(port);
    app = await launch(display, configHome, port);
    assert.equal(await ask(port, {model: 'gpt-4o', messages: [{role: 'user', content: 'again'}]}), 200);
    const after = await waitRows(app, (r) => r.length === 1 && r[0].cost !== '–', 'the row after the restart');
    assert.equal(after[0].cost, '$22.50');
    const note = await app.session.execute(`return document.getElementById('prices-note').textContent;`);
    assert.equal(note, 'Your prices (saved in config.json).');
  });
});
