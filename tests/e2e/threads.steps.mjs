// Threads in the real window: a 20-call agent loop sent through the real
// proxy to a local upstream that answers as Anthropic's Messages API does.
// Each request repeats the conversation so far plus the last answer and its
// tool result; call 12 carries a changed system prompt (a timestamp), and
// call 17 is answered without a cache read although its prefix was cached.
// The grouped list shows one thread; its waterfall and cache view are
// screenshot and checked by their pixels.
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import path from 'node:path';
import {promisify} from 'node:util';

import * as h from './harness.mjs';

const execFileP = promisify(execFile);

const CALLS = 20;
const BREAK_AT = 12; // the system prompt's timestamp changes
const MISSED_AT = 17; // no cache read reported for a cached prefix
const MODEL = 'claude-sonnet-4-5';

const system = (time) =>
  'You are Forge, a coding agent working inside a developer\'s repository.\n' +
  `Session started at ${time}.\n` +
  Array.from({length: 60}, (_, i) => `Rule ${i + 1}: keep edits small, run the tests after each change, ` +
    `and explain any deviation from the project's conventions in the summary.\n`).join('');

const TOOLS = ['read_file', 'write_file', 'run'].map((name) => ({
  name,
  description: `The ${name.replace('_', ' ')} tool of the repository.`,
  input_schema: {type: 'object', properties: {path: {type: 'string'}}, required: ['path']},
}));

// The request of call k (1-based): the conversation so far.
function request(k, turns) {
  return {
    model: MODEL, max_tokens: 1024, stream: true,
    system: [{type: 'text', text: system(k >= BREAK_AT ? '10:07:12' : '10:00:00'), cache_control: {type: 'ephemeral'}}],
    tools: TOOLS,
    messages: [{role: 'user', content: [{type: 'text', text: 'Make the failing test in tests/io pass.'}]}, ...turns],
  };
}

// One answer as Anthropic streams it: a line of text and a tool call.
function answerEvents(k, usage) {
  const ev = (type, data) => `event: ${type}\ndata: ${JSON.stringify({type, ...data})}\n\n`;
  const head = ev('message_start', {message: {id: `msg_e2e_${k}`, type: 'message', role: 'assistant', model: MODEL,
    content: [], stop_reason: null, usage: {...usage, output_tokens: 1}}}) +
    ev('content_block_start', {index: 0, content_block: {type: 'text', text: ''}}) +
    ev('content_block_delta', {index: 0, delta: {type: 'text_delta', text: `Step ${k}: reading src/f${k}.c.`}});
  const tail = ev('content_block_stop', {index: 0}) +
    ev('content_block_start', {index: 1, content_block: {type: 'tool_use', id: `toolu_e2e_${k}`, name: 'read_file', input: {}}}) +
    ev('content_block_delta', {index: 1, delta: {type: 'input_json_delta', partial_json: JSON.stringify({path: `src/f${k}.c`})}}) +
    ev('content_block_stop', {index: 1}) +
    ev('message_delta', {delta: {stop_reason: 'tool_use', stop_sequence: null}, usage: {output_tokens: 24}}) +
    ev('message_stop', {});
  return {head, tail};
}

// The colour of every pixel of row `y` from x0 to x1 of a screenshot, as
// [r, g, b] triples.
async function pixelRow(file, x0, x1, y) {
  const {stdout} = await execFileP('convert', [file, '-crop', `${x1 - x0}x1+${x0}+${y}`, '+repage', '-depth', '8', 'rgb:-'],
                                   {encoding: 'buffer', maxBuffer: 1 << 20});
  const out = [];
  for (let i = 0; i + 2 < stdout.length; i += 3) out.push([stdout[i], stdout[i + 1], stdout[i + 2]]);
  return out;
}

const rgb = (hex) => {
  const v = parseInt(hex.trim().slice(1), 16);
  return [v >> 16, (v >> 8) & 255, v & 255];
};
const near = (a, b, tol = 30) => Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]) < tol;

// Runs of consecutive pixels that `match` names (a name or null), as
// [name, from, to].
function runs(pixels, match) {
  const out = [];
  pixels.forEach((p, x) => {
    const name = match(p);
    const last = out.at(-1);
    if (name !== null && last && last[0] === name && last[2] === x - 1) last[2] = x;
    else if (name !== null) out.push([name, x, x]);
  });
  return out;
}

export async function threadsSteps(t, {app, display, port, step, artifacts}) {
  await step(t, app, 'a 20-call agent loop forms one thread: its waterfall and cache view render', async () => {
    const usages = [];
    let stream = null;
    let arrived = null;
    const upstream = await h.startUpstream((req, body, res) => {
      const k = JSON.parse(body).messages.length / 2 + 0.5;
      res.writeHead(200, {'content-type': 'text/event-stream'});
      const {head, tail} = answerEvents(k, usages[k - 1]);
      res.write(head);
      stream = {k, end: () => res.end(tail)};
      arrived();
    });
    const turns = [];
    let lastId = 0;
    try {
      let promptBefore = 0;
      for (let k = 1; k <= CALLS; k++) {
        const body = request(k, turns);
        const prompt = Math.ceil(JSON.stringify(body).length / 4);
        const read = k === 1 || k === BREAK_AT || k === MISSED_AT ? 0 : promptBefore;
        usages.push({input_tokens: 40, cache_read_input_tokens: read, cache_creation_input_tokens: prompt - read - 40});
        promptBefore = prompt;
        const came = new Promise((resolve) => (arrived = resolve));
        const reply = h.post(port, '/v1/messages', body, {'x-upstream-base': upstream.base, 'anthropic-version': '2023-06-01'});
        await came;
        // The answer ends once the page lists the call as streaming: each
        // call takes as long as that round trip, as a provider would.
        const id = await h.waitValue(async () => {
          const s = (await app.invoke('list_exchanges')).filter((x) => x.model === MODEL).at(-1);
          return s && s.id > lastId && s.state === 'streaming' ? s.id : null;
        }, (v) => v !== null, {what: `call ${k} streaming`});
        lastId = id;
        stream.end();
        assert.equal((await reply).status, 200);
        // The agent runs the tool while the page shows the call ended.
        await h.waitValue(async () => (await app.invoke('list_exchanges')).find((x) => x.id === id)?.state,
                          (s) => s === 'done', {what: `call ${k} done`});
        turns.push(
            {role: 'assistant', content: [{type: 'text', text: `Step ${k}: reading src/f${k}.c.`},
                                          {type: 'tool_use', id: `toolu_e2e_${k}`, name: 'read_file', input: {path: `src/f${k}.c`}}]},
            {role: 'user', content: [{type: 'tool_result', tool_use_id: `toolu_e2e_${k}`,
                                      content: `/* src/f${k}.c */\n` + `int f${k}(void) { return ${k}; }\n`.repeat(8)}]});
      }
    } finally {
      await upstream.close();
    }

    // One thread of the 20 calls, the break and the missed cache found.
    const calls = (await app.invoke('list_exchanges')).filter((x) => x.model === MODEL);
    assert.equal(calls.length, CALLS);
    const threadId = calls[0].thread_id;
    assert.ok(Number.isInteger(threadId));
    assert.deepEqual(calls.map((c) => c.thread_id), calls.map(() => threadId));
    const thread = await app.invoke('get_thread', {id: threadId});
    assert.equal(thread.thread.totals.calls, CALLS);
    assert.equal(thread.calls[BREAK_AT - 1].analysis.difference.path, 'system[0].text');
    assert.deepEqual(thread.calls.map((c) => c.analysis.missed_cache).flatMap((m, i) => (m ? [i + 1] : [])), [MISSED_AT]);

    // The grouped list: a row for the thread, flagged.
    await app.session.execute(`const g = document.getElementById('group-threads');
      g.checked = true; g.dispatchEvent(new Event('change')); return true;`);
    try {
      const row = await h.waitValue(() => h.inPage(app, `
        const tr = Array.from(document.querySelectorAll('#thread-list tr.thread-row'))
          .find((r) => r.textContent.includes('Make the failing test'));
        return tr ? {cells: Array.from(tr.cells, (td) => td.textContent), missed: tr.classList.contains('missed-cache')} : null;`),
      // The threads are asked for on a coalesced schedule: the row may show
      // an earlier count until the next answer.
      (r) => r !== null && r.cells[1] === String(CALLS), {what: 'the thread row with every call'});
      assert.equal(row.missed, true);
      assert.equal(row.cells[6], '\u2691 1');
      await h.screenshot(display, path.join(artifacts, 'threads-grouped.png'));
    } finally {
      await app.session.execute(`const g = document.getElementById('group-threads');
        g.checked = false; g.dispatchEvent(new Event('change')); return true;`);
    }

    // The thread view, opened from the flagged call's detail.
    await app.session.execute(`window.vantoraPage.select(arguments[0]); return true;`, [calls[MISSED_AT - 1].id]);
    await h.waitFor(() => app.session.execute(`const b = document.querySelector('#detail .thread-link');
      if (!b) return false; b.click(); return true;`), {what: 'the thread link in the detail'});
    try {
      const css = await h.inPage(app, `const s = getComputedStyle(document.documentElement);
        return Object.fromEntries(['--accent', '--err', '--tl-wait', '--tl-first'].map((n) => [n, s.getPropertyValue(n).trim()]));`);
      const readBars = () => h.inPage(app, `
        const svg = document.querySelector('#thread-body svg.waterfall');
        if (!svg) return null;
        const r = svg.getBoundingClientRect();
        const rects = Array.from(svg.querySelectorAll('rect.bar'), (b) => b.getBoundingClientRect());
        return {left: Math.ceil(r.left), right: Math.floor(r.right), rects: rects.map((b) => [b.left, b.right, b.top + b.height / 2])};`);
      // The view is redrawn when its width changes (its scrollbar appears):
      // the screenshot is the one taken while the bars stayed where they were.
      const file = path.join(artifacts, 'threads-waterfall.png');
      const {bars, shot} = await h.waitFor(async () => {
        const before = await readBars();
        if (before === null || before.rects.length !== CALLS) return null;
        const taken = await h.screenshot(display, file);
        const after = await readBars();
        return JSON.stringify(before) === JSON.stringify(after) ? {bars: before, shot: taken} : null;
      }, {what: 'the waterfall, drawn and still'});
      // Every bar at its own place on the time axis, in order, none touching
      // the next: the tool time between calls shows as a gap.
      for (let i = 1; i < CALLS; i++) assert.ok(bars.rects[i][0] > bars.rects[i - 1][1], `bar ${i + 1} after bar ${i}`);
      const colours = {bar: rgb(css['--accent']), missed: rgb(css['--err']), ttfb: rgb(css['--tl-wait']), ttft: rgb(css['--tl-first'])};
      // Each bar read on its own row of pixels, where the page placed it (a
      // call much shorter than the others is a few pixels wide; parallel calls
      // sit in lanes of their own).
      const barPixels = (i) => {
        const [left, right, mid] = bars.rects[i];
        const x0 = Math.max(bars.left, Math.floor(left) - 1);
        const x1 = Math.min(bars.right, Math.max(x0 + 1, Math.ceil(right) + 1));
        return pixelRow(shot, x0, x1, Math.round(mid));
      };
      const isBar = (p) => Object.values(colours).some((c) => near(p, c));
      const drawn = [];
      for (let i = 0; i < CALLS; i++) drawn.push((await barPixels(i)).some(isBar));
      assert.deepEqual(drawn, Array(CALLS).fill(true), 'all 20 bars on screen where the page placed them');
      // The flagged call's bar is drawn in the error colour.
      assert.ok((await barPixels(MISSED_AT - 1)).some((p) => near(p, colours.missed)), 'the missed call in red');
      assert.ok(!(await barPixels(0)).some((p) => near(p, colours.missed)), 'the first call not');

      // The cache view of the flagged call and the breakdown of its context.
      const view = await h.inPage(app, `
        const cache = document.querySelector('#thread-body .cache-view');
        cache.scrollIntoView({block: 'start'});
        const marks = Array.from(cache.querySelectorAll('mark'), (m) => {
          const r = m.getBoundingClientRect();
          return {text: m.textContent, x: r.left + r.width / 2, y: r.top + r.height / 2, bg: getComputedStyle(m).backgroundColor,
                  preBg: getComputedStyle(m.closest('pre')).backgroundColor};
        });
        const row = document.querySelector('#thread-body svg.breakdown g.row.sel');
        const segs = Array.from(row.querySelectorAll('rect.seg'), (s) => {
          const r = s.getBoundingClientRect();
          return {key: s.getAttribute('class').slice(8), left: r.left, right: r.right, y: r.top + r.height / 2,
                  fill: getComputedStyle(s).fill};
        });
        return {text: cache.textContent, marks, segs, missed: cache.classList.contains('missed-cache')};`);
      assert.match(view.text, /Hit ratio0%/);
      assert.equal(view.missed, true);
      assert.deepEqual(view.segs.map((s) => s.key), ['system', 'tools', 'earlier_turns', 'tool_results']);
      const shot2 = await h.screenshot(display, path.join(artifacts, 'threads-cache.png'));
      // The breakdown bar on screen: its segments' colours, in order.
      const segRow = Math.round(view.segs[0].y);
      const segPixels = await pixelRow(shot2, Math.floor(view.segs[0].left), Math.ceil(view.segs.at(-1).right), segRow);
      const fills = view.segs.map((s) => [s.key, s.fill.match(/\d+/g).map(Number)]);
      const seen = runs(segPixels, (p) => (fills.find(([, c]) => near(p, c, 12)) || [null])[0]).filter((r) => r[2] - r[1] >= 1);
      assert.deepEqual(seen.map((r) => r[0]), view.segs.map((s) => s.key), JSON.stringify(seen));

      // Call 17 shares call 16's whole prompt: no difference to mark. The
      // break at call 12 is marked in both versions on screen.
      assert.match(view.text, /no difference/);
      await app.session.execute(`window.vantoraPage.threads.pickCall(arguments[0]); return true;`, [calls[BREAK_AT - 1].id]);
      const change = await h.waitValue(() => h.inPage(app, `
        const cache = document.querySelector('#thread-body .cache-view');
        if (!cache || !/character/.test(cache.textContent)) return null;
        cache.scrollIntoView({block: 'start'});
        return {where: cache.querySelector('tr:nth-child(2) td.v').textContent,
                marks: Array.from(cache.querySelectorAll('mark'), (m) => {
                  const r = m.getBoundingClientRect();
                  return {text: m.textContent, x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),
                          bg: getComputedStyle(m).backgroundColor, preBg: getComputedStyle(m.closest('pre')).backgroundColor};
                })};`), (v) => v !== null, {what: 'the cache view of the break'});
      assert.match(change.where, /^system\[0\]\.text at character \d+$/);
      assert.deepEqual(change.marks.map((m) => m.text), ['0:00', '7:12']);
      const shot3 = await h.screenshot(display, path.join(artifacts, 'threads-cache-break.png'));
      // Each mark's background differs from its block's on screen.
      for (const m of change.marks) {
        const mark = await pixelRow(shot3, m.x - 6, m.x + 6, m.y);
        const block = m.preBg.match(/\d+/g).slice(0, 3).map(Number);
        assert.ok(mark.filter((p) => !near(p, block, 12)).length >= 6, `the change "${m.text}" marked on screen`);
      }
    } finally {
      await app.session.execute(`document.getElementById('thread-close').click(); return true;`);
    }
  });
}
