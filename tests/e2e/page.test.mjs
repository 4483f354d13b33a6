// The page in the real window: the built app and its proxy, a local upstream
// whose streamed answers the test releases chunk by chunk, and the controls
// driven by real pointer and keyboard input (xdotool) or by DOM events from
// executed scripts (WebKitGTK's WebDriver has no element click). Screenshots
// of the light and dark appearance land in the artifacts directory.
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {promisify} from 'node:util';

import * as h from './harness.mjs';
import {threadsSteps} from './threads.steps.mjs';
import {appearanceSteps, longBodySteps} from './window.steps.mjs';
import {websocketSteps} from './websocket.steps.mjs';

const binary = process.env.VANTORA_APP_BINARY;
const artifacts = process.env.VANTORA_E2E_ARTIFACTS ?? path.resolve('e2e-artifacts');
const PATH = '/local/v1/chat/completions';
const execFileP = promisify(execFile);

// Answers still streaming, of every test upstream: a subtest that fails
// midway ends them, since an open stream would hold up a later port change
// (a restart waits for the requests in progress).
const openStreams = new Set();

function endOpenStreams() {
  for (const stream of openStreams) stream.end();
}

// An upstream whose answers stream only as the test releases them:
// `await upstream.next()` hands over the next request's stream, whose
// `send(text)` writes one chat-completion chunk and `end()` the final ones.
async function startUpstream() {
  const arrived = [];
  const waiting = [];
  const server = await h.startUpstream((req, body, res) => {
    res.writeHead(200, {'content-type': 'text/event-stream'});
    const model = JSON.parse(body).model;
    const chunk = (delta, finish = null) =>
      `data: ${JSON.stringify({model, choices: [{index: 0, delta, finish_reason: finish}]})}\n\n`;
    const stream = {
      body,
      send: (text) => res.write(chunk({content: text})),
      end: () => {
        openStreams.delete(stream);
        if (!res.writableEnded) res.end(chunk({}, 'stop') + 'data: [DONE]\n\n');
      },
    };
    openStreams.add(stream);
    const take = waiting.shift();
    if (take) take(stream);
    else arrived.push(stream);
  });
  return {
    ...server,
    next: () => (arrived.length ? Promise.resolve(arrived.shift())
                                : new Promise((r) => waiting.push(r))),
  };
}

// Sends a streamed chat request through the proxy; resolves at the end of the
// answer with its status and body.
function ask(port, model) {
  return h.post(port, PATH, {model, stream: true, messages: [{role: 'user', content: 'hi'}]},
                {'authorization': 'Bearer sk-page-e2e-secret-1234'});
}

// Starts the app with a configuration file that already names its port and
// the route to the upstream.
async function launch(display, {port, upstream, env = {}}) {
  const configHome = await h.freshConfigHome();
  await h.writeConfig(configHome, {bind: '127.0.0.1', port, routes: [{prefix: 'local', upstream: upstream.base}],
                                    defaults_version: 2});
  const app = await h.launchListening({binary, display, configHome, port, env});
  app.configHome = configHome;
  return app;
}

// The list as shown: one entry per table row, top to bottom.
function listRows(app) {
  return h.inPage(app, `
    return Array.from(document.querySelectorAll('#rows tr'), (tr) => ({
      cells: Array.from(tr.cells, (td) => td.textContent),
      badge: tr.cells[3].firstElementChild?.className ?? null,
      sel: tr.classList.contains('sel'),
      title: tr.cells[2].title,
    }));`);
}

// The detail area as shown.
function detailView(app) {
  return h.inPage(app, `
    const d = document.getElementById('detail');
    const q = (s) => d.querySelector(s);
    const pre = q('.pane .block:not(.reasoning) pre');
    return {
      placeholder: q('.placeholder')?.textContent ?? null,
      title: q('.head .title')?.textContent ?? null,
      metrics: Object.fromEntries(Array.from(d.querySelectorAll('.metric'),
          (m) => [m.querySelector('.l').textContent, m.querySelector('.v').textContent])),
      tabs: Array.from(d.querySelectorAll('.tabs button[role=tab]'), (b) => b.textContent + (b.classList.contains('active') ? '*' : '')),
      output: pre?.textContent ?? null,
      outputHidden: pre ? pre.parentElement.classList.contains('hidden') : null,
      cursor: pre ? pre.classList.contains('cursor') : null,
      cursorMark: pre ? getComputedStyle(pre, '::after').content : null,
    };`);
}

// Clicks the detail tab button labelled `label` (a DOM click event).
function openTab(app, label) {
  return app.session.execute(`
    const b = Array.from(document.querySelectorAll('#detail .tabs button')).find((b) => b.textContent === arguments[0]);
    b.click();
    return true;`, [label]);
}

// Puts the page in the state every subtest starts from: filter empty,
// nothing selected, setup closed, the stream tab chosen (these subtests read
// the streamed output; the conversation tab is the one that opens by
// default). Returns once the page shows that state.
async function resetPage(app) {
  await app.session.execute(`
    window.vantoraPage.setTab('stream');
    const f = document.getElementById('filter');
    if (f.value !== '') { f.value = ''; f.dispatchEvent(new Event('input', {bubbles: true})); }
    if (!document.getElementById('setup').classList.contains('hidden')) document.getElementById('toggle-setup').click();
    window.vantoraPage.select(null);
    return true;`);
  await h.waitFor(() => app.session.execute(`
    return window.vantoraPage.state.filter === '' && window.vantoraPage.state.selected === null &&
           document.getElementById('setup').classList.contains('hidden') &&
           document.querySelector('#rows tr.sel') === null &&
           document.querySelector('#detail .placeholder') !== null;`), {what: 'the page in its starting state'});
}

// A subtest that starts from the known state and leaves it behind whether it
// passes or fails, so one failure cannot cascade into the next subtests.
function step(t, app, name, body, {resetFirst = true} = {}) {
  return t.test(name, async () => {
    if (resetFirst) await resetPage(app);
    try {
      await body();
    } finally {
      endOpenStreams();
      await resetPage(app);
    }
  });
}

// Selects the row of the request for `model` by a click and waits until its
// detail is loaded.
async function selectRow(app, model) {
  await h.waitFor(() => app.session.execute(`
    const row = Array.from(document.querySelectorAll('#rows tr')).find((tr) => tr.cells[2].textContent === arguments[0]);
    if (!row) return false;
    row.click();
    return true;`, [model]), {what: `the row of ${model}`});
  await h.waitFor(() => app.session.execute(
      `return window.vantoraPage.state.detail?.request_model === arguments[0];`, [model]),
  {what: `the request of ${model} loaded`});
}

// Pixels of the timeline canvas: how many are drawn at all, how many have the
// page's accent colour (the bars, whole pixels wide), and how many are green
// (the first-token line, 1.5 pixels wide and so blended at its edges).
function timelinePixels(app) {
  return h.inPage(app, `
    const c = document.querySelector('#detail canvas.timeline');
    const hex = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
    const x = parseInt(hex.slice(1), 16);
    const [ar, ag, ab] = [x >> 16, (x >> 8) & 255, x & 255];
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const out = {width: c.width, height: c.offsetHeight, drawn: 0, accent: 0, green: 0};
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
      if (a === 0) continue;
      out.drawn++;
      if (a < 100) continue;
      if (Math.abs(r - ar) + Math.abs(g - ag) + Math.abs(b - ab) < 30) out.accent++;
      if (g > r + 40 && g > b + 20) out.green++;
    }
    return out;`);
}

// The colour of one screen pixel in a saved screenshot, as six hex digits.
async function screenPixel(file, x, y) {
  const {stdout} = await execFileP('convert', [file, '-format', `%[hex:u.p{${x},${y}}]`, 'info:']);
  return stdout.trim().toLowerCase();
}

async function appearance(app) {
  return h.inPage(app, `return {
    dark: matchMedia('(prefers-color-scheme: dark)').matches,
    bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
    body: getComputedStyle(document.body).backgroundColor,
  };`);
}

test('the page in a real window, live over the real proxy', async (t) => {
  assert.ok(binary, 'VANTORA_APP_BINARY names the built app');
  const display = await h.startDisplay();
  t.after(() => display.stop());
  const upstream = await startUpstream();
  t.after(() => upstream.close());
  let port = await h.freePort();
  const app = await launch(display, {port, upstream});
  // The last subtest closes it to start it again.
  t.after(() => (app.closed ? undefined : app.close()));

  await step(t, app, 'at start: light palette, setup hidden while the proxy runs, empty list', async () => {
    assert.deepEqual(await appearance(app), {dark: false, bg: '#ffffff', body: 'rgb(255, 255, 255)'});
    const v = await h.inPage(app, `return {
      setupHidden: document.getElementById('setup').classList.contains('hidden'),
      emptyHidden: document.getElementById('empty').classList.contains('hidden'),
      port: document.getElementById('port').value,
      statusClass: document.getElementById('status').className,
    };`);
    assert.deepEqual(v, {setupHidden: true, emptyHidden: false, port: String(port), statusClass: 'status ok'});
    assert.deepEqual(await detailView(app), {placeholder: 'Select a request', title: null, metrics: {},
                                            tabs: [], output: null, outputHidden: null, cursor: null,
                                            cursorMark: null});
  }, {resetFirst: false});

  await step(t, app, 'a streaming request: the row appears and updates, the output grows with the cursor', async () => {
    const first = ask(port, 'page-model-a');
    const firstStream = await upstream.next();
    firstStream.send('Hello');
    const [row] = await h.waitFor(async () => {
      const rows = await listRows(app);
      return rows.length === 1 && rows[0].badge === 'badge s-streaming' && rows[0].cells[6] !== '–' && rows;
    }, {what: 'a streaming row'});
    assert.equal(row.cells[2], 'page-model-a');
    assert.equal(row.title, `${upstream.base}/v1/chat/completions`);
    assert.equal(row.cells[3], '200 · streaming');
    assert.notEqual(row.cells[4], '–', 'TTFT shown while streaming');
    assert.equal(row.cells[5], '–', 'no total while streaming');
    assert.equal(row.cells[6], '~2', 'estimated tokens of "Hello"');
    assert.equal(row.sel, false);

    // A real click on the row while the stream runs selects it.
    await h.pointerClick(app, display, '#rows tr');
    let d = await h.waitFor(async () => {
      const v = await detailView(app);
      return v.output === 'Hello' && v;
    }, {what: 'the selected stream in the detail'});
    assert.equal(d.title, `POST ${PATH}`);
    assert.deepEqual(d.tabs, ['Conversation', 'Stream*', 'Timeline', 'Raw events', 'Request', 'Response']);
    assert.equal(d.cursor, true);
    assert.equal(d.cursorMark, '"▍"');
    assert.equal(d.metrics.status, '200 streaming');
    assert.equal(d.metrics.total, '…');
    assert.equal((await listRows(app))[0].sel, true);

    // Mark the output element: growing text is appended to the same node.
    const outputPre = `#detail .pane .block:not(.reasoning) pre`;
    await app.session.execute(`window.__e2eOut = document.querySelector(arguments[0]); return true;`, [outputPre]);
    const parts = [', this', ' answer', ' arrives', ' in', ' pieces.'];
    let shown = 'Hello';
    for (const part of parts) {
      firstStream.send(part);
      shown += part;
      d = await h.waitFor(async () => {
        const v = await detailView(app);
        return v.output === shown && v;
      }, {what: `the output "${shown}"`});
      assert.equal(d.cursor, true, 'the cursor stays while live');
    }
    const [live] = await listRows(app);
    assert.equal(live.cells[6], `~${Math.ceil(shown.length / 4)}`, 'the list follows the text');
    assert.equal(await app.session.execute(
        `return document.querySelector(arguments[0]) === window.__e2eOut;`, [outputPre]), true,
    'the output element was kept');
    const shot = await h.screenshot(display, path.join(artifacts, 'page-light-streaming.png'));
    assert.equal(await screenPixel(shot, 300, 600), 'ffffff', 'the empty part of the list on screen');

    firstStream.end();
    const answer = await first;
    assert.equal(answer.status, 200);
    assert.ok(answer.body.includes('pieces.'));
    d = await h.waitFor(async () => {
      const v = await detailView(app);
      return v.metrics.status === '200 done' && !v.cursor && v;
    }, {what: 'the end of the stream in the detail'});
    assert.equal(d.output, shown);
    assert.equal(d.cursorMark, 'none');
    assert.notEqual(d.metrics.total, '…');
    assert.equal(d.metrics['stop reason'], 'stop');
    const [done] = await h.waitFor(async () => {
      const rows = await listRows(app);
      return rows[0].badge === 'badge s-done' && rows;
    }, {what: 'the done row'});
    assert.equal(done.cells[3], '200 · done');
    assert.notEqual(done.cells[5], '–');
    assert.equal(done.sel, true);
  });

  await step(t, app, 'each tab renders the selected request', async () => {
    await selectRow(app, 'page-model-a');
    const exchange = await app.invoke('get_exchange', {id: await app.session.execute(
        'return window.vantoraPage.state.selected;')});

    await openTab(app, 'Timeline');
    const pixels = await h.waitFor(async () => {
      const p = await timelinePixels(app);
      return p.drawn > 0 && p;
    }, {what: 'a drawn timeline'});
    // Two lanes (waiting, text) of 26 px, their padding and the axis.
    assert.ok(pixels.width > 300 && pixels.height === 84, JSON.stringify(pixels));
    assert.ok(pixels.accent > 20, `bars in the accent colour: ${JSON.stringify(pixels)}`);
    assert.ok(pixels.green > 20, `the first-token line: ${JSON.stringify(pixels)}`);
    assert.equal((await detailView(app)).tabs[2], 'Timeline*');

    // The pointer over a bar of the text lane reads out that chunk.
    await h.pointerClick(app, display, '#detail canvas.timeline'); // a click zooms nothing
    const [dx, dy] = await app.session.execute('return window.__e2ePointer;');
    const spot = JSON.parse(await app.session.execute(`
      const c = document.querySelector('#detail canvas.timeline');
      const r = c.getBoundingClientRect();
      const dpr = c.width / r.width;
      const y = 8 + 26 + 26 - 4; // the text lane's lowest bar row
      const hex = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
      const v = parseInt(hex.slice(1), 16);
      const row = c.getContext('2d').getImageData(0, Math.round(y * dpr), c.width, 1).data;
      for (let i = 0; i < c.width; i++) {
        const [R, G, B, A] = [row[i * 4], row[i * 4 + 1], row[i * 4 + 2], row[i * 4 + 3]];
        if (A > 200 && Math.abs(R - (v >> 16)) + Math.abs(G - ((v >> 8) & 255)) + Math.abs(B - (v & 255)) < 30) {
          return JSON.stringify({x: Math.round(r.left + i / dpr), y: Math.round(r.top + y)});
        }
      }
      return 'null';`));
    assert.ok(spot, 'a bar in the text lane');
    await h.onDisplay(display, 'xdotool', ['mousemove', String(spot.x + dx), String(spot.y + dy)]);
    const readout = () => h.inPage(app, `const r = document.querySelector('#detail .tl-readout');
      return r.classList.contains('hidden') ? null : Array.from(r.children, (c) => c.textContent);`);
    const lines = await h.waitValue(readout, (v) => v !== null);
    assert.match(lines[0], /^[\d,]+ms · text · \d+ characters?$/);
    assert.ok(exchange.assembled.text.includes(lines[1]), `the chunk ${JSON.stringify(lines[1])}`);
    await h.screenshot(display, path.join(artifacts, 'page-light-timeline.png'));

    await openTab(app, 'Raw events');
    const raw = await h.waitFor(async () => {
      const r = await h.inPage(app, `return Array.from(document.querySelectorAll('#detail .frames .frame'),
                                     (f) => [f.querySelector('.t').textContent, f.querySelector('.raw').textContent]);`);
      return r.length === exchange.frames.length && r;
    }, {what: 'one row per raw event'});
    assert.ok(raw.length >= 8);
    raw.forEach(([time, text], i) => {
      assert.match(time, /^\+([\d,]+ms|\d+\.\ds)$/, 'milliseconds, or seconds from 10 s on');
      assert.equal(text, exchange.frames[i].raw);
    });
    assert.equal(raw.at(-1)[1], 'data: [DONE]');

    await openTab(app, 'Request');
    const request = await h.inPage(app, `return {
      tables: Array.from(document.querySelectorAll('#detail .pane table.kv'), (t) =>
          Array.from(t.rows, (r) => [r.cells[0].textContent, r.cells[1].textContent])),
      body: document.querySelector('#detail .pane .block pre').textContent,
    };`);
    assert.deepEqual(request.tables[0], [['method', 'POST'], ['path', PATH], ['route', 'local'],
                                         ['upstream', `${upstream.base}/v1/chat/completions`],
                                         ['model', 'page-model-a'], ['stream', 'true'], ['tools', '0']]);
    const auth = request.tables[1].find(([k]) => k === 'authorization');
    assert.ok(auth && !auth[1].includes('sk-page-e2e-secret-1234'), `masked: ${auth}`);
    assert.ok(!JSON.stringify(request).includes('secret-1234'));
    assert.ok(request.body.startsWith('{\n  "model": "page-model-a",\n  "stream": true,'), request.body);

    await openTab(app, 'Response');
    const response = await h.waitFor(() => h.inPage(app, `const t = document.querySelectorAll('#detail .pane table.kv');
      return t.length === 2 && Array.from(t, (t) => Array.from(t.rows, (r) => [r.cells[0].textContent, r.cells[1].textContent]));`),
    {what: 'the response tab'});
    assert.deepEqual(response[0].slice(0, 2), [['status', '200'], ['content-type', 'text/event-stream']]);
    assert.deepEqual(response[0][2], ['bytes', String(exchange.timing.bytes)]);
    assert.ok(response[1].some(([k, v]) => k === 'content-type' && v === 'text/event-stream'));

    await openTab(app, 'Stream');
    const d = await h.waitFor(async () => {
      const v = await detailView(app);
      return v.output !== null && v;
    }, {what: 'the stream tab again'});
    assert.equal(d.output, 'Hello, this answer arrives in pieces.');
    assert.equal(d.tabs[1], 'Stream*');
  });

  await step(t, app, 'the filter hides and shows rows without recreating them', async () => {
    const second = ask(port, 'page-other-model');
    const stream = await upstream.next();
    stream.send('Second answer.');
    stream.end();
    await second;
    await h.waitFor(async () => {
      const rows = await listRows(app);
      return rows.length === 2 && rows.every((r) => r.badge === 'badge s-done') && rows;
    }, {what: 'two finished rows'});
    await selectRow(app, 'page-model-a');
    await app.session.execute(`window.__e2eRows = Array.from(document.querySelectorAll('#rows tr')); return true;`);

    // Real typing into the filter field.
    await h.typeInto(app, display, '#filter', 'OTHER done');
    let rows = await h.waitFor(async () => {
      const r = await listRows(app);
      return r.length === 1 && r;
    }, {what: 'the filtered list'});
    assert.equal(rows[0].cells[2], 'page-other-model');
    assert.equal(await app.session.execute(`return window.vantoraPage.state.filter;`), 'other done');
    assert.equal(await app.session.execute(
        `return document.querySelector('#rows tr') === window.__e2eRows[0];`), true);

    // A filter matching the first request brings back its row, still selected.
    await app.session.execute(`const f = document.getElementById('filter');
      f.value = '  Model-A  '; f.dispatchEvent(new Event('input', {bubbles: true})); return true;`);
    rows = await h.waitFor(async () => {
      const r = await listRows(app);
      return r.length === 1 && r[0].cells[2] === 'page-model-a' && r;
    }, {what: 'the other filtered list'});
    assert.equal(rows[0].sel, true, 'the selected row keeps its highlight');

    await app.session.execute(`const f = document.getElementById('filter');
      f.value = ''; f.dispatchEvent(new Event('input', {bubbles: true})); return true;`);
    rows = await h.waitFor(async () => {
      const r = await listRows(app);
      return r.length === 2 && r;
    }, {what: 'the whole list'});
    assert.deepEqual(rows.map((r) => r.cells[2]), ['page-other-model', 'page-model-a'], 'newest first');
    assert.equal(await app.session.execute(`const now = Array.from(document.querySelectorAll('#rows tr'));
      return now.length === 2 && now.every((tr, i) => tr === window.__e2eRows[i]);`), true,
    'the same row elements came back');
    assert.equal(await app.session.execute(`return document.getElementById('empty').classList.contains('hidden');`), true);
  });

  await step(t, app, 'recorded HTML and script text is shown as text and runs nothing', async () => {
    const hostile = '<img src=x onerror="window.__e2ePwned=\'img\'"><script>window.__e2ePwned=\'script\'</script>' +
                    '<b>bold?</b>';
    const model = '<img src=y onerror="window.__e2ePwned=\'model\'">';
    const reply = ask(port, model);
    const stream = await upstream.next();
    stream.send(hostile);
    stream.end();
    await reply;
    await h.waitFor(async () => (await listRows(app)).some((r) => r.cells[2] === model && r.badge === 'badge s-done'),
                    {what: 'the finished row'});
    await selectRow(app, model);
    await openTab(app, 'Stream');
    const d = await h.waitFor(async () => {
      const v = await detailView(app);
      return v.output === hostile && v.metrics.status === '200 done' && v;
    }, {what: 'the hostile text in the detail'});
    assert.equal(d.outputHidden, false);
    await openTab(app, 'Raw events');
    await h.waitFor(() => app.session.execute(
        `return Array.from(document.querySelectorAll('#detail .frames .raw')).some((e) => e.textContent.includes('<script>'));`),
    {what: 'the raw text'});
    await openTab(app, 'Request');
    await openTab(app, 'Stream');
    await h.waitFor(async () => (await detailView(app)).output === hostile, {what: 'the stream tab again'});
    const found = await h.inPage(app, `return {
      pwned: window.__e2ePwned ?? null,
      elements: document.querySelectorAll('#rows img, #rows script, #rows b, #detail img, #detail script, #detail b').length,
      scripts: Array.from(document.scripts, (s) => s.getAttribute('src')),
      modelCellsPlain: Array.from(document.querySelectorAll('#rows td.model')).every((c) => c.children.length === 0),
    };`);
    assert.deepEqual(found, {pwned: null, elements: 0, scripts: ['main.js'], modelCellsPlain: true});
    // The long model name is cut with an ellipsis in a cell of at most 180 pixels.
    const cell = await h.inPage(app, `
      const c = Array.from(document.querySelectorAll('#rows td.model')).find((c) => c.textContent === arguments[0]);
      return {width: c.getBoundingClientRect().width, cut: c.scrollWidth > c.clientWidth,
              overflow: getComputedStyle(c).textOverflow};`, [model]);
    assert.ok(cell.width <= 180.5 && cell.cut, JSON.stringify(cell));
    assert.equal(cell.overflow, 'ellipsis');
    await h.screenshot(display, path.join(artifacts, 'page-light-html-as-text.png'));
  });

  await step(t, app, 'Clear hides the rows at once and Undo keeps them; left alone, the proxy forgets them', async () => {
    await selectRow(app, 'page-other-model');
    const before = (await listRows(app)).length;
    const click = (id) => app.session.execute(`document.getElementById(arguments[0]).click(); return true;`, [id]);
    await click('clear');
    await h.waitFor(async () => (await listRows(app)).length === 0, {what: 'the rows hidden'});
    assert.match(await h.inPage(app, `return document.getElementById('clear-text').textContent;`), /^Cleared \d+ \u2014$/);
    await h.screenshot(display, path.join(artifacts, 'page-light-clear-undo.png'));
    await click('clear-undo');
    await h.waitFor(async () => (await listRows(app)).length === before, {what: 'the rows back'});
    assert.equal((await app.invoke('list_exchanges')).length, before, 'nothing was cleared');

    await click('clear');
    await h.waitFor(async () => (await listRows(app)).length === 0, {what: 'an empty list'});
    await h.waitFor(async () => (await app.invoke('list_exchanges')).length === 0,
                    {what: 'the proxy clears once the undo time is up'});
    assert.equal((await detailView(app)).placeholder, 'Select a request');
    assert.equal(await app.session.execute(`return document.getElementById('empty').classList.contains('hidden');`), false);
    assert.deepEqual(await app.invoke('list_exchanges'), []);
    assert.equal(await app.session.execute(`return window.vantoraPage.state.selected;`), null);
  });

  await step(t, app, 'a live stream keeps the pane at its end, unless the user scrolled up', async () => {
    const reply = ask(port, 'page-scroll-model');
    const stream = await upstream.next();
    stream.send('line 0\n');
    await selectRow(app, 'page-scroll-model');
    await h.waitFor(async () => (await detailView(app)).output === 'line 0\n', {what: 'the first line'});
    const pane = () => h.inPage(app, `const p = document.querySelector('#detail .pane');
      const style = getComputedStyle(p);
      const borders = parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth);
      return {top: p.scrollTop, max: p.scrollHeight - p.clientHeight,
              scrollbar: p.offsetWidth - p.clientWidth - borders};`);
    let text = 'line 0\n';
    let n = 1;
    const more = async (lines) => {
      let part = '';
      for (let i = 0; i < lines; i++) part += `line ${n++}\n`;
      stream.send(part);
      text += part;
      await h.waitFor(async () => (await detailView(app)).output === text, {what: `line ${n - 1}`});
    };
    while ((await pane()).max < 400) await more(10);
    let p = await pane();
    assert.ok(p.max - p.top <= 1, `followed to the end: ${JSON.stringify(p)}`);
    // The page's own scrollbar, which takes room: the toolkit's overlay one
    // takes none, and fades in and out after every scroll of a followed pane.
    assert.equal(p.scrollbar, 10, 'the scrollbar is the page\'s own');
    await more(10);
    p = await pane();
    assert.ok(p.max - p.top <= 1, `still at the end: ${JSON.stringify(p)}`);

    // Scroll up with the real mouse wheel, then let more text arrive.
    await h.pointerClick(app, display, '#detail .pane .block:not(.reasoning) pre');
    const up = await h.waitFor(async () => {
      await h.onDisplay(display, 'xdotool', ['click', '--repeat', '3', '4']);
      const q = await pane();
      return q.max - q.top > 200 && q;
    }, {what: 'the pane scrolled up'});
    await more(10);
    p = await pane();
    assert.equal(p.top, up.top, 'the reader stays where they scrolled');
    assert.ok(p.max > up.max, 'the text grew below');
    stream.end();
    await reply;
  });

  await step(t, app, 'the port field: bad values do nothing, a good one moves the proxy', async () => {
    const apply = (value) => app.session.execute(`
      document.getElementById('port').value = arguments[0];
      document.getElementById('apply-port').click();
      return true;`, [value]);
    for (const bad of ['0', '70000', '8080.5', '']) {
      await apply(bad);
      const status = await app.invoke('get_status');
      assert.equal(status.config.port, port, `"${bad}" is ignored`);
      assert.equal(status.address, `127.0.0.1:${port}`);
    }
    // A port another program holds: the error beside the field, and the
    // snippets say that nothing answers on the port they name.
    const blocker = await h.startUpstream((req, body, res) => res.end());
    const held = Number(new URL(blocker.base).port);
    try {
      await apply(String(held));
      const state = () => h.inPage(app, `return {
        error: document.getElementById('port-error').classList.contains('hidden') ? null : document.getElementById('port-error').textContent,
        connect: document.getElementById('connect-state').textContent,
        snippet: document.querySelector('#snippets pre')?.textContent.split('\\n')[0] ?? null,
      };`);
      const v = await h.waitValue(state, (s) => s.error !== null);
      assert.ok(v.connect.startsWith('Not listening ('), v.connect);
      assert.equal(v.snippet, `export OPENAI_BASE_URL=http://127.0.0.1:${held}/openai/v1`);
      await app.session.execute(`document.getElementById('toggle-setup').click(); return true;`);
      await h.waitFor(() => app.session.execute(
          `return document.getElementById('setup').getBoundingClientRect().height > 200;`), {what: 'the setup drawer open'});
      await h.screenshot(display, path.join(artifacts, 'page-light-setup-port-taken.png'));
    } finally {
      await blocker.close();
    }
    const next = await h.freePort();
    await apply(String(next));
    await h.waitFor(() => app.session.execute(
        `return document.getElementById('status').textContent === arguments[0];`,
        [`Proxy listening on http://127.0.0.1:${next}`]), {what: 'the status line on the new port'});
    port = next;
    assert.equal((await app.invoke('get_status')).address, `127.0.0.1:${port}`);

    // The new port records: a request shows up in the list.
    const reply = ask(port, 'page-after-port');
    const stream = await upstream.next();
    stream.send('ok');
    stream.end();
    assert.equal((await reply).status, 200);
    await h.waitFor(async () => (await listRows(app)).some((r) => r.cells[2] === 'page-after-port'),
                    {what: 'the request on the new port'});
  });

  await step(t, app, 'the route editor saves, reports the rejected prefix and resets', async () => {
    const click = (selector) => app.session.execute(`document.querySelector(arguments[0]).click(); return true;`,
                                                    [selector]);
    const editor = () => h.inPage(app, `return Array.from(document.querySelectorAll('#routes-body tr'),
                                    (tr) => Array.from(tr.querySelectorAll('input'), (i) => i.value));`);
    const message = () => app.session.execute(`return document.getElementById('routes-msg').textContent;`);
    const fillLastRow = (prefix, upstreamUrl) => app.session.execute(`
      const inputs = document.querySelector('#routes-body tr:last-child').querySelectorAll('input');
      inputs[0].value = arguments[0]; inputs[1].value = arguments[1];
      return true;`, [prefix, upstreamUrl]);

    await click('#toggle-setup');
    assert.equal(await app.session.execute(`return document.getElementById('setup').classList.contains('hidden');`), false);
    assert.deepEqual(await editor(), [['local', upstream.base]]);

    await click('#add-route');
    await fillLastRow(' /mistral/ ', '  https://api.mistral.ai  ');
    await click('#add-route'); // left empty: ignored on save
    await click('#save-routes');
    await h.waitFor(async () => (await message()) === 'Saved.', {what: '"Saved."'});
    const saved = [{prefix: 'local', upstream: upstream.base}, {prefix: 'mistral', upstream: 'https://api.mistral.ai'}];
    assert.deepEqual(await editor(), saved.map((r) => [r.prefix, r.upstream]));
    assert.deepEqual((await app.invoke('get_status')).config.routes, saved);
    const snippets = JSON.parse(await app.session.execute(
        `return JSON.stringify(Array.from(document.querySelectorAll('#snippets pre'), (p) => p.textContent));`));
    assert.equal(snippets[0].split('\n')[0], `export OPENAI_BASE_URL=http://127.0.0.1:${port}/openai/v1`);
    assert.equal(snippets.at(-1).split('\n').at(-1), `http://127.0.0.1:${port}/mistral/…  →  https://api.mistral.ai/…`);

    // An upstream without a prefix: the program's own message, rows kept.
    await click('#add-route');
    await fillLastRow('', 'http://127.0.0.1:9');
    const expected = await app.call('set_routes', {routes: [...saved, {prefix: '', upstream: 'http://127.0.0.1:9'}]});
    assert.equal(expected.ok, false);
    assert.match(expected.error, /prefix/i);
    await click('#save-routes');
    await h.waitFor(async () => (await message()) === expected.error, {what: 'the rejected prefix message'});
    assert.deepEqual(await editor(), [...saved.map((r) => [r.prefix, r.upstream]), ['', 'http://127.0.0.1:9']]);
    assert.deepEqual((await app.invoke('get_status')).config.routes, saved);
    await h.screenshot(display, path.join(artifacts, 'page-light-routes.png'));
    await h.waitFor(async () => (await message()) === '', {what: 'the message to clear'});

    // The Azure template: the resource name must be filled in before a save.
    await app.session.execute(`document.querySelector('#routes-body tr:last-child button').click(); return true;`);
    await click('#add-azure-route');
    const selected = await app.session.execute(`
      const i = document.activeElement;
      return i.value.slice(i.selectionStart, i.selectionEnd);`);
    assert.equal(selected, 'RESOURCE', 'the resource name is selected, to be typed over');
    await click('#save-routes');
    assert.equal(await message(), 'Replace RESOURCE in the upstream of /azure with your Azure resource name');
    assert.deepEqual((await app.invoke('get_status')).config.routes, saved);
    await fillLastRow('azure', 'https://contoso.openai.azure.com');
    await click('#save-routes');
    await h.waitFor(async () => (await message()) === 'Saved.', {what: '"Saved." with the Azure route'});
    assert.deepEqual((await app.invoke('get_status')).config.routes.at(-1),
                     {prefix: 'azure', upstream: 'https://contoso.openai.azure.com'});

    await click('#reset-routes');
    await h.waitFor(async () => (await message()) === 'Saved.', {what: '"Saved." after reset'});
    const defaults = (await app.invoke('get_status')).config.routes;
    assert.equal(defaults.length, 20);
    assert.deepEqual(await editor(), defaults.map((r) => [r.prefix, r.upstream]));
    assert.equal(defaults[0].prefix, 'openai');
  });

  await step(t, app, 'at 1280 px every list column is visible, without a horizontal scrollbar', async () => {
    const v = await h.inPage(app, `
      const list = document.getElementById('list');
      return {
        width: innerWidth,
        scrolls: list.scrollWidth > list.clientWidth,
        heads: Array.from(document.querySelectorAll('#list-head th'), (th) => th.offsetWidth > 0 ? th.textContent : null),
      };`);
    assert.equal(v.width, 1280);
    assert.equal(v.scrolls, false);
    assert.deepEqual(v.heads, ['#', 'Time', 'Model', 'Status', 'TTFT', 'Total', 'Tokens', 'tok/s', 'Cost']);
  });

  await step(t, app, 'the filter status:429 lists only the 429; a path without a route is a refused row', async () => {
    const limited = await h.startUpstream((req, body, res) => {
      res.writeHead(429, {'content-type': 'application/json'});
      res.end('{"error":{"type":"rate_limit_error","message":"slow down"}}');
    });
    try {
      const r = await h.post(port, '/v1/chat/completions', {model: 'page-limited'}, {'x-upstream-base': limited.base});
      assert.equal(r.status, 429);
    } finally {
      await limited.close();
    }
    const refused = await h.post(port, '/v1/chat/completions', {model: 'page-nowhere'});
    assert.equal(refused.status, 404);
    const note = () => h.inPage(app, `return document.getElementById('refused-text').textContent;`);
    assert.equal(await h.waitValue(note, (t) => t !== ''),
                 '1 request refused: no route for /v1/chat/completions \u2014 add the route prefix');

    await h.typeInto(app, display, '#filter', 'status:429');
    const rows = await h.waitValue(() => listRows(app), (r) => r.length === 1);
    assert.equal(rows[0].cells[2], 'page-limited');
    assert.equal(rows[0].cells[3], '429 · error');
    await selectRow(app, 'page-limited');
    await openTab(app, 'Response');
    const body = () => h.inPage(app, `return document.querySelector('#detail pre.body')?.textContent ?? null;`);
    assert.equal(await h.waitValue(body, (b) => b !== null && b !== ''),
                 '{\n  "error": {\n    "type": "rate_limit_error",\n    "message": "slow down"\n  }\n}');

    await h.typeInto(app, display, '#filter', 'state:refused');
    const gone = await h.waitValue(() => listRows(app), (r) => r.length === 1);
    assert.match(gone[0].cells[2], /^No route for '\/v1\/chat\/completions'/);
    assert.equal(gone[0].badge, 'badge s-refused');
    assert.equal(gone[0].cells[3], '404 · refused');
    await h.screenshot(display, path.join(artifacts, 'page-light-refused.png'));
  });

  await step(t, app, 'the timeline of a stream with reasoning, text and a tool call draws three bands', async () => {
    // A recorded stream, sent in three parts (reasoning, text, the tool
    // call), each once the proxy has taken the one before.
    const sse = readFileSync(new URL('../fixtures/streams/anthropic_messages.sse', import.meta.url), 'utf8');
    const textAt = sse.indexOf('event: content_block_start\ndata: {"type": "content_block_start", "index": 1');
    const toolAt = sse.indexOf('"content_block": {"type": "tool_use"');
    const toolStart = sse.lastIndexOf('event: content_block_start', toolAt);
    assert.ok(textAt > 0 && toolStart > textAt);
    const parts = [sse.slice(0, textAt), sse.slice(textAt, toolStart), sse.slice(toolStart)];
    let response = null;
    const answered = new Promise((resolve) => {
      response = resolve;
    });
    const recorded = await h.startUpstream((req, body, res) => {
      res.writeHead(200, {'content-type': 'text/event-stream'});
      response(res);
    });
    try {
      const reply = h.post(port, '/v1/messages', {model: 'page-three-bands', stream: true, max_tokens: 64,
                                                  messages: [{role: 'user', content: 'time?'}]},
                           {'x-upstream-base': recorded.base});
      const res = await answered;
      const chars = async () => {
        const s = (await app.invoke('list_exchanges')).filter((x) => x.path === '/v1/messages').at(-1);
        return s && s.timing ? s.timing.output_chars : 0;
      };
      let seen = 0;
      for (const [i, part] of parts.entries()) {
        if (i < parts.length - 1) {
          res.write(part);
          seen = await h.waitValue(chars, (n) => n > seen);
        } else {
          res.end(part);
        }
      }
      assert.equal((await reply).status, 200);
    } finally {
      await recorded.close();
    }
    const list = await app.invoke('list_exchanges');
    const id = list.filter((s) => s.path === '/v1/messages').at(-1).id;
    await app.session.execute(`window.vantoraPage.select(arguments[0]); return true;`, [id]);
    await h.waitFor(() => app.session.execute(`return window.vantoraPage.state.detail?.id === arguments[0];`, [id]),
                    {what: 'the recorded stream selected'});
    await openTab(app, 'Timeline');
    // Each lane's middle row holds its own colour: reasoning, text, tool.
    const lanes = () => h.inPage(app, `
      const c = document.querySelector('#detail canvas.timeline');
      const css = (n) => parseInt(getComputedStyle(document.documentElement).getPropertyValue(n).trim().slice(1), 16);
      const dpr = c.width / c.getBoundingClientRect().width;
      const has = (lane, v) => {
        const row = c.getContext('2d').getImageData(0, Math.round((8 + lane * 26 + 20) * dpr), c.width, 1).data;
        for (let i = 0; i < row.length; i += 4) {
          if (row[i + 3] > 200 && Math.abs(row[i] - (v >> 16)) + Math.abs(row[i + 1] - ((v >> 8) & 255)) +
              Math.abs(row[i + 2] - (v & 255)) < 30) return true;
        }
        return false;
      };
      return {reasoning: has(1, css('--reason')), text: has(2, css('--accent')), tool: has(3, css('--tool')),
              height: c.getBoundingClientRect().height};`);
    const v = await h.waitValue(lanes, (l) => l.height > 100);
    assert.deepEqual(v, {reasoning: true, text: true, tool: true, height: v.height});
    await h.screenshot(display, path.join(artifacts, 'page-light-timeline-bands.png'));
  });

  await step(t, app, 'the conversation shows a web search stream in its order, its result and the cited text', async () => {
    const sse = readFileSync(new URL('../fixtures/streams/anthropic_web_search.sse', import.meta.url), 'utf8');
    const recorded = await h.startUpstream((req, body, res) => {
      res.writeHead(200, {'content-type': 'text/event-stream'});
      res.end(sse);
    });
    try {
      const r = await h.post(port, '/v1/messages', {model: 'page-web-search', stream: true, max_tokens: 64,
                                                    messages: [{role: 'user', content: 'weather?'}]},
                             {'x-upstream-base': recorded.base});
      assert.equal(r.status, 200);
    } finally {
      await recorded.close();
    }
    // The newest request to /v1/messages, once it has ended.
    const id = await h.waitValue(async () => {
      const s = (await app.invoke('list_exchanges')).filter((x) => x.path === '/v1/messages').at(-1);
      return s && s.state === 'done' ? s.id : null;
    }, (v) => v !== null);
    await app.session.execute(`window.vantoraPage.select(arguments[0]); return true;`, [id]);
    await h.waitFor(() => app.session.execute(`return window.vantoraPage.state.detail?.id === arguments[0];`, [id]),
                    {what: 'the web search stream selected'});
    await openTab(app, 'Conversation');
    const answer = () => h.inPage(app, `
      const turn = document.querySelector('#detail .turn.answer');
      if (!turn) return null;
      return JSON.stringify(Array.from(turn.children).slice(1).filter((e) => e.textContent !== '')
        .map((e) => [e.className, e.textContent.slice(0, 40)]));`);
    const parts = JSON.parse(await h.waitValue(answer, (a) => a !== null && a.includes('citations')));
    assert.deepEqual(parts.map((p) => p[0]), ['text', 'tool', 'tool result search', 'text', 'citations']);
    assert.equal(parts[0][1], "I'll look up the weather.");
    assert.match(parts[2][1], /^search results \(1\)/);
    assert.match(parts[4][1], /^Sunny, with a high near 25°C\./);
    await h.screenshot(display, path.join(artifacts, 'page-light-conversation-order.png'));
  });

  await step(t, app, 'a Bedrock ConverseStream shows its text, tool call and usage', async () => {
    const frames = readFileSync(new URL('../fixtures/streams/bedrock_converse.eventstream', import.meta.url));
    const recorded = await h.startUpstream((req, body, res) => {
      res.writeHead(200, {'content-type': 'application/vnd.amazon.eventstream'});
      res.end(frames);
    });
    const path_ = '/model/anthropic.claude-sonnet-4-5/converse-stream';
    try {
      const r = await h.post(port, path_, {messages: [{role: 'user', content: [{text: 'weather?'}]}]},
                             {'x-upstream-base': recorded.base});
      assert.equal(r.status, 200);
    } finally {
      await recorded.close();
    }
    const id = await h.waitValue(async () => {
      const s = (await app.invoke('list_exchanges')).filter((x) => x.path === path_).at(-1);
      return s && s.state === 'done' ? s.id : null;
    }, (v) => v !== null);
    await app.session.execute(`window.vantoraPage.select(arguments[0]); return true;`, [id]);
    await h.waitFor(() => app.session.execute(`return window.vantoraPage.state.detail?.id === arguments[0];`, [id]),
                    {what: 'the Bedrock stream selected'});
    await openTab(app, 'Conversation');
    const answer = () => h.inPage(app, `
      const turn = document.querySelector('#detail .turn.answer');
      if (!turn) return null;
      const tool = turn.querySelector('.tool');
      return JSON.stringify({
        parts: Array.from(turn.children).slice(1).filter((e) => e.textContent !== '').map((e) => e.className),
        text: turn.textContent,
        tool: tool && (() => { const r = tool.getBoundingClientRect();
                               return {x: r.x + r.width / 2, y: r.y + r.height / 2, w: r.width, h: r.height,
                                       left: r.x, edge: getComputedStyle(tool).borderLeftColor}; })(),
      });`);
    const v = JSON.parse(await h.waitValue(answer, (a) => a !== null && a.includes('get_weather')));
    assert.match(v.text, /Let me check the weather — one moment\./);
    assert.match(v.text, /get_weather/);
    assert.match(v.text, /Paris/);
    assert.ok(v.parts.includes('tool'), JSON.stringify(v.parts));
    const d = await detailView(app);
    assert.equal(d.metrics['stop reason'], 'tool_use');
    assert.match(JSON.stringify(d.metrics), /412/, 'the input tokens are shown');
    assert.match(JSON.stringify(d.metrics), /61/, 'the output tokens are shown');
    // On screen: the tool call's block is drawn where the page says, with its
    // own colour down its left edge.
    const shot = await h.screenshot(display, path.join(artifacts, 'page-light-bedrock-converse.png'));
    assert.ok(v.tool.w > 50 && v.tool.h > 10, JSON.stringify(v.tool));
    const [r, g, b] = v.tool.edge.match(/\d+/g).map(Number);
    const want = [r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('');
    const near = async (x, y) => {
      const got = await screenPixel(shot, Math.round(x), Math.round(y));
      const diff = [0, 2, 4].reduce((sum, i) => sum + Math.abs(parseInt(got.slice(i, i + 2), 16) -
                                                               parseInt(want.slice(i, i + 2), 16)), 0);
      return diff < 24;
    };
    assert.ok(await near(v.tool.left + 1, v.tool.y), `the tool block's edge ${want} on screen`);
  });

  await websocketSteps(t, {app, display, port, step, openTab, screenPixel, artifacts, h});

  await step(t, app, '"?" opens the shortcut sheet over a backdrop, Esc closes it', async () => {
    const shown = () => h.inPage(app, `return {
      sheet: !document.getElementById('help-panel').classList.contains('hidden'),
      backdrop: !document.getElementById('backdrop').classList.contains('hidden'),
    };`);
    await h.pointerClick(app, display, '#list');
    await h.onDisplay(display, 'xdotool', ['key', 'question']);
    assert.deepEqual(await h.waitValue(shown, (v) => v.sheet), {sheet: true, backdrop: true});
    await h.screenshot(display, path.join(artifacts, 'page-light-keys.png'));
    await h.onDisplay(display, 'xdotool', ['key', 'Escape']);
    assert.deepEqual(await h.waitValue(shown, (v) => !v.sheet), {sheet: false, backdrop: false});
  });

  await step(t, app, 'at 800 px wide the detail stacks under the list and no bar wraps or clips', async () => {
    const ids = (await h.onDisplay(display, 'xdotool', ['search', '--name', '^Vantora$'])).trim().split('\n');
    const size = (w, hgt) => Promise.all(ids.map((id) => h.onDisplay(display, 'xdotool', ['windowsize', id, w, hgt])));
    const read = () => h.inPage(app, `
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const fits = (e) => e.scrollWidth <= e.clientWidth + 1;
      return {
        width: innerWidth,
        stacked: box('detail').top >= box('list').bottom - 1 && box('detail').width > 700,
        bars: Array.from(document.querySelectorAll('.bar, #detail .tabs'), fits),
        sizes: Array.from(document.querySelectorAll('.bar, #detail .tabs'), (e) => [e.scrollWidth, e.clientWidth,
          Array.from(e.children, (c) => (c.classList.contains('overflowed') ? '-' : '') + (c.id || c.className) + ':' + c.offsetWidth).join(' ')]),
        wrapped: Array.from(document.querySelectorAll('.bar'), (b) => b.getBoundingClientRect().height > 50),
      };`);
    await selectRow(app, 'page-limited'); // a request of an earlier subtest; Clear took the first ones
    await size('800', '800');
    try {
      const v = await h.waitValue(read, (r) => r.width === 800);
      await h.screenshot(display, path.join(artifacts, 'page-light-800px.png'));
      assert.equal(v.stacked, true, JSON.stringify(v));
      assert.ok(v.bars.every(Boolean), `every bar fits: ${JSON.stringify(v)}`);
      assert.ok(!v.wrapped.some(Boolean), `no bar wraps: ${JSON.stringify(v)}`);
      await h.screenshot(display, path.join(artifacts, 'page-light-800px.png'));
    } finally {
      await size('1280', '820');
      await h.waitValue(read, (r) => r.width === 1280);
    }
  });

  await threadsSteps(t, {app, display, port, step, artifacts});
  // By x-upstream-base: the route editor's step has put back the built-in routes.
  const askDirect = (m) => h.post(port, '/v1/chat/completions', {model: m, stream: true, messages: [{role: 'user', content: 'hi'}]},
                                  {'x-upstream-base': upstream.base});
  const windowCtx = {app, display, artifacts, theme: 'light', upstream, ask: askDirect,
    selectRow: (m) => selectRow(app, m), openTab: (l) => openTab(app, l), step: (name, body) => step(t, app, name, body)};
  await appearanceSteps(t, windowCtx);
  await longBodySteps(t, windowCtx);

  await t.test('dragging the divider changes the split, and the change survives a restart', async () => {
    await resetPage(app);
    const before = await h.inPage(app, `return document.getElementById('list').getBoundingClientRect().width;`);
    const at = JSON.parse(await app.session.execute(`
      const b = document.getElementById('splitter').getBoundingClientRect();
      return JSON.stringify({x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2)});`));
    await h.pointerClick(app, display, '#splitter'); // learns the window's offset; a click moves nothing
    const [dx, dy] = await app.session.execute('return window.__e2ePointer;');
    await h.onDisplay(display, 'xdotool', ['mousemove', String(at.x + dx), String(at.y + dy), 'mousedown', '1',
      'mousemove', String(at.x + dx + 80), String(at.y + dy), 'mousemove', String(at.x + dx + 160), String(at.y + dy),
      'mouseup', '1']);
    const saved = () => app.invoke('get_window');
    const layout = await h.waitValue(saved, (w) => w !== null && w.split > 0.5);
    const after = await h.inPage(app, `return document.getElementById('list').getBoundingClientRect().width;`);
    assert.ok(after > before + 100, `${before} -> ${after}`);
    await app.close();
    app.closed = true;
    const again = await h.launchListening({binary, display, configHome: app.configHome, port});
    try {
      assert.deepEqual(await again.invoke('get_window'), layout);
      const width = await h.waitValue(() => h.inPage(again, `return document.getElementById('list').getBoundingClientRect().width;`),
                                      (w) => Math.abs(w - after) < 2);
      assert.ok(width > before + 100);
    } finally {
      await again.close();
    }
  });
});

test('the dark appearance follows the system setting', async (t) => {
  assert.ok(binary, 'VANTORA_APP_BINARY names the built app');
  const display = await h.startDisplay();
  t.after(() => display.stop());
  const upstream = await startUpstream();
  t.after(() => upstream.close());
  const port = await h.freePort();
  const app = await launch(display, {port, upstream, env: {GTK_THEME: 'Adwaita:dark'}});
  t.after(() => app.close());

  assert.deepEqual(await appearance(app), {dark: true, bg: '#0d1117', body: 'rgb(13, 17, 23)'});
  const reply = ask(port, 'page-dark-model');
  const stream = await upstream.next();
  stream.send('Dark ');
  await h.waitFor(async () => (await listRows(app)).length === 1, {what: 'the row'});
  await app.session.execute(`window.vantoraPage.setTab('stream');
    document.querySelector('#rows tr').click(); return true;`);
  let shown = 'Dark ';
  for (const part of ['appearance ', 'streams ', 'too.']) {
    await h.waitFor(async () => (await detailView(app)).output === shown, {what: `the output "${shown}"`});
    stream.send(part);
    shown += part;
  }
  await h.waitFor(async () => (await detailView(app)).output === shown, {what: 'the whole output'});
  const shot = await h.screenshot(display, path.join(artifacts, 'page-dark-streaming.png'));
  assert.equal(await screenPixel(shot, 300, 600), '0d1117', 'the empty part of the list on screen');
  stream.end();
  await reply;
  await h.waitFor(async () => (await detailView(app)).metrics.status === '200 done', {what: 'the end'});

  await openTab(app, 'Timeline');
  const pixels = await h.waitFor(async () => {
    const p = await timelinePixels(app);
    return p.accent > 0 && p;
  }, {what: 'a drawn timeline'});
  assert.ok(pixels.accent > 20 && pixels.green > 20, JSON.stringify(pixels));
  const accent = await app.session.execute(
      `return getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();`);
  assert.equal(accent, '#4493f8', 'the timeline was drawn with the dark accent');
  await h.screenshot(display, path.join(artifacts, 'page-dark-timeline.png'));
  await appearanceSteps(t, {app, display, artifacts, theme: 'dark', upstream, ask: (m) => ask(port, m),
    selectRow: (m) => selectRow(app, m), openTab: (l) => openTab(app, l), step: (name, body) => t.test(name, body)});
});
