// A capture leaving the real window and coming back: resending a request
// with a body edited in the page, comparing two rows picked with ctrl-click,
// saving the session through the Save button and opening it again through
// the Open button, where a resend goes without credentials. The file dialogs
// are answered by the test-only VANTORA_TEST_FILE_CHOICE (honoured only
// under automation). The built app's proxy sits in front of a local upstream
// that records every request and answers with a short stream echoing the
// question.
import assert from 'node:assert/strict';
import {mkdtemp, readFile} from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';

import * as h from './harness.mjs';

const binary = process.env.VANTORA_APP_BINARY;
const artifacts = process.env.VANTORA_E2E_ARTIFACTS ?? path.resolve('e2e-artifacts');
const PATH = '/local/v1/chat/completions';
const SECRET = 'Bearer sk-capture-e2e-secret-5678';

// Records each request (headers and body) and answers with a stream whose
// text repeats the last message's content.
async function startUpstream() {
  const requests = [];
  const server = await h.startUpstream((req, body, res) => {
    requests.push({headers: req.headers, body});
    const {model, messages} = JSON.parse(body);
    const chunk = (o) => `data: ${JSON.stringify({model, ...o})}\n\n`;
    res.writeHead(200, {'content-type': 'text/event-stream'});
    res.end(chunk({choices: [{index: 0, delta: {content: `About ${messages.at(-1).content}.`}, finish_reason: null}]}) +
            chunk({choices: [{index: 0, delta: {}, finish_reason: 'stop'}]}) +
            chunk({choices: [], usage: {prompt_tokens: 7, completion_tokens: 3, total_tokens: 10}}) +
            'data: [DONE]\n\n');
  });
  return {...server, requests};
}

// The body as a client wrote it, with literals a JavaScript number would
// change (a seed past 2^53, 1.0): a resend must carry them byte for byte.
function ask(port, content) {
  const body = '{"model":"gpt-4o","stream":true,"seed":12345678901234567891,"top_p":1.0,' +
               `"messages":[{"role":"user","content":${JSON.stringify(content)}}]}`;
  return h.post(port, PATH, body, {authorization: SECRET});
}

// The list as shown: id, model, status and the selection of each row.
function listRows(app) {
  return h.inPage(app, `return Array.from(document.querySelectorAll('#rows tr'), (tr) => ({
    id: tr.cells[0].textContent, model: tr.cells[2].textContent, status: tr.cells[3].textContent,
    selected: tr.getAttribute('aria-selected'),
  }));`);
}

function waitRows(app, check, what) {
  return h.waitValue(() => listRows(app), check, {what});
}

// Gives the row of exchange `id` a DOM id for a real click and returns its selector.
async function rowSelector(app, id) {
  await h.waitFor(() => app.session.execute(`
    const row = Array.from(document.querySelectorAll('#rows tr')).find((tr) => tr.cells[0].textContent === arguments[0]);
    if (!row) return false;
    row.id = 'e2e-row-' + arguments[0];
    return true;`, [String(id)]), {what: `the row of #${id}`});
  return `#e2e-row-${id}`;
}

// Selects the row of exchange `id` with a real click and waits for its detail.
async function selectRow(app, display, id) {
  await h.pointerClick(app, display, await rowSelector(app, id));
  await h.waitFor(() => app.session.execute(`return window.vantoraPage.state.detail?.id === arguments[0];`, [id]),
                  {what: `the detail of #${id}`});
}

function message(app) {
  return app.session.execute(`return document.getElementById('capture-msg').textContent;`);
}

async function waitMessage(app, text) {
  return h.waitValue(() => message(app), (m) => m === text, {what: `the message "${text}"`});
}

test('resend, compare, save and open in the real window', async (t) => {
  assert.ok(binary, 'VANTORA_APP_BINARY names the built app');
  const display = await h.startDisplay();
  t.after(() => display.stop());
  const upstream = await startUpstream();
  t.after(() => upstream.close());
  const port = await h.freePort();
  const configHome = await h.freshConfigHome();
  await h.writeConfig(configHome, {bind: '127.0.0.1', port, routes: [{prefix: 'local', upstream: upstream.base}],
                                    defaults_version: 2});
  const saved = path.join(await mkdtemp(path.join(os.tmpdir(), 'vantora-e2e-files-')), 'captured.json');
  const app = await h.launchListening({binary, display, configHome, port,
                                       env: {VANTORA_TEST_FILE_CHOICE: saved}});
  t.after(() => app.close());

  for (const question of ['the first question', 'the second question']) {
    assert.equal((await ask(port, question)).status, 200);
  }
  await waitRows(app, (r) => r.length === 2 && r.every((x) => x.status === '200 · done'), 'two finished rows');

  await t.test('resend with a body edited in the page reaches the upstream with the original credentials', async () => {
    await selectRow(app, display, 1);
    await h.pointerClick(app, display, '#resend');
    const prefilled = upstream.requests[0].body;
    await h.waitFor(() => app.session.execute(`
      return !document.getElementById('resend-panel').classList.contains('hidden') &&
             document.getElementById('resend-body').value === arguments[0];`, [prefilled]),
    {what: 'the editor prefilled with the body as recorded'});

    // Real typing over the word "first" in the editor.
    await h.pointerClick(app, display, '#resend-body');
    await app.session.execute(`const area = document.getElementById('resend-body');
      const at = area.value.indexOf('first');
      area.setSelectionRange(at, at + 'first'.length);
      return true;`);
    await h.onDisplay(display, 'xdotool', ['type', '--delay', '30', 'edited']);
    const edited = prefilled.replace('first', 'edited');
    await h.waitValue(() => app.session.execute(`return document.getElementById('resend-body').value;`),
                      (v) => v === edited, {what: 'the edited body in the editor'});
    await h.pointerClick(app, display, '#resend-send');

    const arrived = await h.waitValue(async () => upstream.requests.length, (n) => n === 3,
                                      {what: 'the resent request upstream'});
    assert.equal(arrived, 3);
    const resent = upstream.requests[2];
    assert.equal(resent.body, edited);
    assert.match(resent.body, /"seed":12345678901234567891,"top_p":1\.0,/);
    assert.equal(resent.headers.authorization, SECRET);
    await waitMessage(app, 'Resent as #3');
    const rows = await waitRows(app, (r) => r.length === 3 && r[0].status === '200 · done' && r[0].selected === 'true',
                                'the new row, selected');
    assert.deepEqual(rows.map((r) => r.id), ['3', '2', '1']);
    assert.equal(await app.session.execute(`return document.getElementById('resend-panel').classList.contains('hidden');`),
                 true);
    const detail = await app.invoke('get_exchange', {id: 3});
    assert.equal(detail.request_body, edited);
    assert.equal(detail.assembled.text, 'About the edited question.');
    assert.ok(!JSON.stringify(detail).includes('sk-capture-e2e-secret'), 'the new record masks the credential');
  });

  await t.test('ctrl-click on a second row compares the two', async () => {
    await selectRow(app, display, 2);
    await h.pointerClick(app, display, await rowSelector(app, 3), {modifiers: ['ctrl']});
    const shown = await h.waitFor(() => h.inPage(app, `
      const panel = document.getElementById('compare-panel');
      if (panel.classList.contains('hidden')) return null;
      const rows = (part) => Array.from(panel.querySelectorAll('table.diff[data-part="' + part + '"] tr'),
          (tr) => [tr.className, tr.cells[0].textContent, tr.cells[1].textContent]);
      return {
        titles: Array.from(panel.querySelectorAll('table.compare-numbers tr:first-child th'), (th) => th.textContent),
        differing: Array.from(panel.querySelectorAll('table.compare-numbers tr.differs td:first-child'), (td) => td.textContent),
        request: rows('request').filter((r) => r[0] !== 'diff-same'),
        output: rows('output').filter((r) => r[0] !== 'diff-same'),
      };`), {what: 'the comparison'});
    assert.deepEqual(shown.titles, ['', `#2 POST ${PATH}`, `#3 POST ${PATH}`, 'Difference']);
    assert.deepEqual(shown.request, [['diff-change', '      "content": "the second question"',
                                      '      "content": "the edited question"']]);
    assert.deepEqual(shown.output, [['diff-change', 'About the second question.', 'About the edited question.']]);
    // Same model, tokens and events; only the timings may differ.
    for (const label of shown.differing) assert.match(label, /^(TTFB|TTFT|Total|Max gap|Bytes)$/);
    assert.equal(await app.session.execute(`return window.vantoraPage.state.selected;`), 2,
                 'the first pick stays selected');
    await h.screenshot(display, path.join(artifacts, 'capture-compare.png'));
    await h.pointerClick(app, display, '#compare-close');
    await h.waitFor(() => app.session.execute(`return document.getElementById('compare-panel').classList.contains('hidden');`),
                    {what: 'the comparison closed'});
  });

  await t.test('Save writes the session to the chosen file and Open shows the same rows beside the live ones', async () => {
    const live = await listRows(app);
    await h.pointerClick(app, display, '#save-session');
    await waitMessage(app, `Saved ${saved}`);
    const text = await readFile(saved, 'utf8');
    assert.ok(!text.includes('sk-capture-e2e-secret'), 'the saved file holds no credential');
    // JSON Lines: the header, then one exchange per line.
    const [header, ...exchanges] = text.split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
    assert.equal(header.vantora_session, 2);
    assert.deepEqual(exchanges.map((e) => e.id), [1, 2, 3]);

    await h.pointerClick(app, display, '#open-session');
    await waitMessage(app, 'Opened captured.json: 3 requests');
    const source = await h.inPage(app, `const s = document.getElementById('source');
      return {value: s.value, options: Array.from(s.options, (o) => o.textContent)};`);
    assert.deepEqual(source, {value: 'session', options: ['Live', 'captured.json']});
    const opened = await waitRows(app, (r) => r.length === 3, 'the opened session\'s rows');
    assert.deepEqual(opened.map(({id, model, status}) => ({id, model, status})),
                     live.map(({id, model, status}) => ({id, model, status})));

    // Every view reads the opened file: the detail of a row, and nothing of
    // it entered the live capture.
    await selectRow(app, display, 3);
    const detail = await h.inPage(app, `return window.vantoraPage.state.detail;`);
    assert.equal(detail.assembled.text, 'About the edited question.');
    assert.equal((await app.invoke('list_exchanges')).length, 3);

    // A request resent from the file goes without credentials, which only
    // the live capture held, and the page says so; the view goes back to
    // Live, where the new exchange is recorded.
    await h.pointerClick(app, display, '#resend');
    await h.waitFor(() => app.session.execute(
        `return !document.getElementById('resend-panel').classList.contains('hidden');`), {what: 'the editor'});
    await h.pointerClick(app, display, '#resend-send');
    await waitMessage(app, 'Resent as #4 without the original credentials: they are no longer held');
    assert.equal(upstream.requests.length, 4);
    assert.equal(upstream.requests[3].body, upstream.requests[2].body);
    assert.equal(upstream.requests[3].headers.authorization, undefined);
    assert.equal(await app.session.execute(`return document.getElementById('source').value;`), 'live');
    await waitRows(app, (r) => r.length === 4 && r[0].id === '4' && r[0].status === '200 · done',
                   'the live rows with the resent one');

    // Back to the file and to Live again with the switch: a new request
    // shows up live, not in the file.
    const view = (value) => app.session.execute(`const s = document.getElementById('source');
      s.value = arguments[0]; s.dispatchEvent(new Event('change')); return true;`, [value]);
    await view('session');
    await waitRows(app, (r) => r.length === 3 && r[0].id === '3', 'the file\'s rows again');
    await view('live');
    assert.equal((await ask(port, 'a live question')).status, 200);
    await waitRows(app, (r) => r.length === 5 && r[0].id === '5', 'the live rows with the new one');
    await h.screenshot(display, path.join(artifacts, 'capture-live-after-open.png'));
  });
});
