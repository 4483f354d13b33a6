// A Realtime session in the real window: a client and a scripted upstream of
// the `ws` package talk through the app's proxy; the Conversation tab shows
// the session's turns, the Messages tab fills while the connection is open,
// and the Timeline draws one band per response.
import assert from 'node:assert/strict';
import {once} from 'node:events';
import {createRequire} from 'node:module';
import path from 'node:path';

const require = createRequire(new URL('../ws/package.json', import.meta.url));
let ws;
try {
  ws = require('ws');
} catch (e) {
  throw new Error(`the ws package is not installed: run scripts/install-deps (npm ci in tests/ws): ${e.message}`);
}
const {WebSocket, WebSocketServer} = ws;

// A Realtime upstream: each response.create is answered with a response, its
// text in two deltas RESPONSE_MS apart and a done with usage; the answer's
// words name the turn.
const RESPONSE_MS = 400;
async function startRealtimeUpstream() {
  const server = new WebSocketServer({host: '127.0.0.1', port: 0});
  await once(server, 'listening');
  let turn = 0;
  server.on('connection', (socket) => {
    socket.send(JSON.stringify({type: 'session.created', session: {model: 'gpt-realtime-e2e'}}));
    socket.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.type !== 'response.create') return;
      turn += 1;
      const send = (o) => socket.send(JSON.stringify(o));
      send({type: 'response.created', response: {id: `resp_${turn}`}});
      send({type: 'response.output_text.delta', delta: `Answer ${turn}, `});
      // The rest a little later, so the response's band has a width to see.
      const n = turn;
      setTimeout(() => {
        send({type: 'response.output_text.delta', delta: 'from the realtime upstream.'});
        send({type: 'response.done', response: {status: 'completed',
          usage: {input_tokens: 100 + n, output_tokens: 10 + n}}});
      }, RESPONSE_MS);
    });
  });
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => {
      for (const c of server.clients) c.terminate();
      server.close(resolve);
    }),
  };
}

// Whether two colours given as six hex digits are nearly the same.
function closeTo(a, b) {
  return [0, 2, 4].reduce((sum, i) => sum + Math.abs(parseInt(a.slice(i, i + 2), 16) - parseInt(b.slice(i, i + 2), 16)), 0) < 24;
}

// ctx: {app, display, port, step, openTab, screenPixel, artifacts, h}
export async function websocketSteps(t, ctx) {
  const {app, display, port, step, openTab, artifacts, h} = ctx;

  await step(t, app, 'a Realtime session shows its turns, and its Messages tab fills while it is open', async () => {
    const upstream = await startRealtimeUpstream();
    const client = new WebSocket(`ws://127.0.0.1:${port}/v1/realtime?model=gpt-realtime-e2e`, {
      headers: {'x-upstream-base': upstream.base, 'authorization': 'Bearer sk-realtime-e2e-secret'},
    });
    const got = [];
    client.on('message', (data) => got.push(JSON.parse(data.toString())));
    const doneCount = () => got.filter((m) => m.type === 'response.done').length;
    try {
      await once(client, 'open');
      const send = (o) => client.send(JSON.stringify(o));
      send({type: 'session.update', session: {instructions: 'Answer briefly.'}});
      send({type: 'conversation.item.create', item: {type: 'message', role: 'user',
        content: [{type: 'input_text', text: 'What is the first question?'}]}});
      send({type: 'response.create'});
      await h.waitFor(() => doneCount() === 1, {what: 'the first response'});

      const id = await h.waitValue(async () => {
        const s = (await app.invoke('list_exchanges')).filter((x) => x.path.startsWith('/v1/realtime')).at(-1);
        return s ? s.id : null;
      }, (v) => v !== null, {what: 'the connection listed'});
      await app.session.execute(`window.vantoraPage.select(arguments[0]); return true;`, [id]);
      await h.waitFor(() => app.session.execute(`return window.vantoraPage.state.detail?.id === arguments[0];`, [id]),
                      {what: 'the connection selected'});

      // The Conversation tab: the client's input, then the response with its usage.
      await openTab(app, 'Conversation');
      const turns = () => h.inPage(app, `
        return JSON.stringify(Array.from(document.querySelectorAll('#detail .ws-turn'), (t) => ({
          input: Array.from(t.querySelectorAll('.ws-input pre'), (p) => p.textContent),
          answer: t.querySelector('.ws-answer pre.text')?.textContent ?? null,
          usage: t.querySelector('.ws-answer .usage')?.textContent ?? null,
        })));`);
      const first = JSON.parse(await h.waitValue(turns, (v) => JSON.parse(v).length === 1, {what: 'one turn drawn'}));
      assert.deepEqual(first[0].input, ['instructions: Answer briefly.', 'What is the first question?']);
      assert.equal(first[0].answer, 'Answer 1, from the realtime upstream.');
      assert.match(first[0].usage, /^TTFT \d[\d,]*ms · .* · 101 in \/ 11 out · completed$/);
      const edge = JSON.parse(await h.inPage(app, `
        const r = document.querySelector('#detail .ws-answer').getBoundingClientRect();
        const [cr, cg, cb] = getComputedStyle(document.querySelector('#detail .ws-answer')).borderLeftColor.match(/\\d+/g);
        return JSON.stringify({x: Math.round(r.left + 1), y: Math.round(r.top + r.height / 2), w: r.width,
                               color: [cr, cg, cb].map((c) => Number(c).toString(16).padStart(2, '0')).join('')});`));
      const shotTurns = await h.screenshot(display, path.join(artifacts, 'page-light-ws-conversation.png'));
      // On screen: the response's block is drawn with the accent down its left edge.
      assert.ok(edge.w > 100, JSON.stringify(edge));
      assert.equal(closeTo(await ctx.screenPixel(shotTurns, edge.x, edge.y), edge.color), true,
                   `the response block's edge ${edge.color} on screen`);

      // The Messages tab, open while the connection is: a message sent now
      // appears in it, and opens to its formatted JSON.
      await openTab(app, 'Messages');
      const rows = () => h.inPage(app, `
        return JSON.stringify(Array.from(document.querySelectorAll('#detail .ws-msg'), (r) =>
          Array.from(r.querySelectorAll('.ws-head span'), (s) => s.textContent)));`);
      const before = JSON.parse(await h.waitValue(rows, (v) => JSON.parse(v).length >= 8, {what: 'the rows so far'}));
      assert.deepEqual(before.slice(0, 4).map((r) => [r[0], r[2]]), [
        ['←', 'session.created'], ['→', 'session.update'], ['→', 'conversation.item.create'], ['→', 'response.create'],
      ]);
      send({type: 'conversation.item.create', item: {type: 'message', role: 'user',
        content: [{type: 'input_text', text: 'And the second one?'}]}});
      const after = JSON.parse(await h.waitValue(rows, (v) => JSON.parse(v).length === before.length + 1,
                                                 {what: 'the message sent with the tab open'}));
      assert.deepEqual([after.at(-1)[0], after.at(-1)[2]], ['→', 'conversation.item.create']);
      await app.session.execute(`
        const heads = document.querySelectorAll('#detail .ws-msg .ws-head');
        heads[heads.length - 1].click();
        return true;`);
      const opened = await h.waitValue(() => h.inPage(app, `
        return Array.from(document.querySelectorAll('#detail .ws-msg')).at(-1).querySelector('pre')?.textContent ?? null;`),
      (v) => v !== null, {what: 'the opened message'});
      assert.match(opened, /^\{\n {2}"type": "conversation.item.create",/);
      assert.match(opened, /And the second one\?/);
      await h.screenshot(display, path.join(artifacts, 'page-light-ws-messages.png'));

      // A second response, then the timeline: one band per response.
      send({type: 'response.create'});
      await h.waitFor(() => doneCount() === 2, {what: 'the second response'});
      await openTab(app, 'Timeline');
      // The canvas's accent pixels, grouped into runs of rows: one run per
      // band, each with a point at its middle in page coordinates.
      const bands = () => h.inPage(app, `
        const c = document.querySelector('#detail canvas.ws-timeline');
        const box = c.getBoundingClientRect();
        const hex = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
        const x = parseInt(hex.slice(1), 16);
        const [ar, ag, ab] = [x >> 16, (x >> 8) & 255, x & 255];
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const scale = c.width / box.width;
        const rows = new Map(); // canvas row -> [first column, last column] in the accent colour
        for (let i = 0; i < data.length; i += 4) {
          if (data[i + 3] < 200) continue;
          if (Math.abs(data[i] - ar) + Math.abs(data[i + 1] - ag) + Math.abs(data[i + 2] - ab) >= 30) continue;
          const y = Math.floor(i / 4 / c.width);
          const col = (i / 4) % c.width;
          const r = rows.get(y) ?? [col, col];
          rows.set(y, [Math.min(r[0], col), Math.max(r[1], col)]);
        }
        const ys = [...rows.keys()].sort((a, b) => a - b);
        const runs = [];
        for (const y of ys) {
          const last = runs.at(-1);
          if (last && y === last.to + 1) last.to = y;
          else runs.push({from: y, to: y, cols: rows.get(y)});
        }
        return JSON.stringify({accent: hex.slice(1).toLowerCase(), runs: runs.map((r) => ({
          x: Math.round(box.left + (r.cols[0] + r.cols[1]) / 2 / scale),
          y: Math.round(box.top + (r.from + r.to) / 2 / scale),
          w: (r.cols[1] - r.cols[0] + 1) / scale,
        }))});`);
      const drawn = JSON.parse(await h.waitValue(bands, (v) => JSON.parse(v).runs.length === 2,
                                                 {what: 'two response bands'}));
      const shot = await h.screenshot(display, path.join(artifacts, 'page-light-ws-timeline.png'));
      // On screen: each band is there, in the accent colour, where the page drew it.
      for (const band of drawn.runs) {
        assert.ok(band.w >= 10, `a band wide enough to see: ${JSON.stringify(band)}`);
        const got = await ctx.screenPixel(shot, band.x, band.y);
        assert.ok(closeTo(got, drawn.accent), `band at ${band.x},${band.y}: ${got} on screen, ${drawn.accent} drawn`);
      }

      client.close(1000, 'done');
      await once(client, 'close');
      const listed = await h.waitValue(async () => {
        const s = (await app.invoke('list_exchanges')).find((x) => x.id === id);
        return s && s.state === 'done' ? s : null;
      }, (s) => s !== null, {what: 'the connection done'});
      assert.equal(listed.turns, 2);
      const row = await h.waitValue(() => h.inPage(app, `
        const tr = Array.from(document.querySelectorAll('#rows tr')).find((r) => r.cells[0].textContent === String(arguments[0]));
        return tr ? tr.cells[2].textContent : null;`, [id]), (v) => v !== null && v.includes('2 turns'),
      {what: 'the row naming the turns'});
      assert.match(row, /^gpt-realtime-e2e · 2 turns, \d+ messages$/);
    } finally {
      client.terminate();
      await upstream.close();
    }
  });
}
