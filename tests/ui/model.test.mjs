import test from 'node:test';
import assert from 'node:assert/strict';
import { app, summary, exchange, ev, harness } from './helpers.mjs';

// The arguments of a selection's fetch: the first page of frames.
const FIRST_PAGE = { follow: true, frames_from: 0, frames_limit: app.FRAMES_PAGE };

test('applyDelta folds every kind into the assembled message', () => {
  const ex = exchange(1);
  const deltas = [
    { kind: 'model', model: 'm1' },
    { kind: 'reasoning', text: 'think' },
    { kind: 'text', text: 'Hel' },
    { kind: 'text', text: 'lo' },
    { kind: 'tool_start', index: 3, id: 'a', name: 'f' },
    { kind: 'tool_args', index: 1, text: '{"x"' },
    { kind: 'tool_args', index: 3, text: 'p' },
    { kind: 'tool_args', index: 3, text: 'q' },
    { kind: 'tool_start', index: 3, id: null, name: 'g' },
    { kind: 'usage', usage: { input_tokens: 10, output_tokens: 1, reasoning_tokens: null } },
    { kind: 'usage', usage: { input_tokens: null, output_tokens: 42 } },
    { kind: 'stop', reason: 'length' },
    { kind: 'stop', reason: 'stop' },
    { kind: 'model', model: 'm2' },
    { kind: 'error', message: 'first' },
    { kind: 'error', message: 'second' },
    { kind: 'no-such-kind', text: 'ignored' },
  ];
  deltas.forEach((d, i) => app.applyDelta(ex, i, d));
  const a = ex.assembled;
  assert.equal(a.model, 'm2');
  assert.equal(a.reasoning, 'think');
  assert.equal(a.text, 'Hello');
  assert.deepEqual(a.tool_calls, [
    { index: 3, id: 'a', name: 'g', arguments: 'pq' },
    { index: 1, id: null, name: null, arguments: '{"x"' },
  ]);
  assert.equal(a.usage.input_tokens, 10);
  assert.equal(a.usage.output_tokens, 42);
  assert.equal(a.usage.reasoning_tokens, null);
  assert.equal(a.stop_reason, 'stop');
  assert.deepEqual(a.errors, ['first', 'second']);
});

test('applyDelta marks: one per output batch, code points counted, a tool start alone marks 0', () => {
  const ex = exchange(1);
  app.applyDelta(ex, 100, { kind: 'text', text: '😀😀' }); // two emoji: four UTF-16 units
  app.applyDelta(ex, 100, { kind: 'reasoning', text: 'ab' });
  app.applyDelta(ex, 150, { kind: 'tool_start', index: 0, id: 'c', name: 'f' });
  app.applyDelta(ex, 150, { kind: 'usage', usage: { output_tokens: 3 } });
  app.applyDelta(ex, 200, { kind: 'tool_args', index: 0, text: '{"é":1}' });
  app.applyDelta(ex, 250, { kind: 'text', text: '' });
  assert.deepEqual(ex.marks, [
    { t_ms: 100, chars: 4 },
    { t_ms: 150, chars: 0 },
    { t_ms: 200, chars: 7 },
    { t_ms: 250, chars: 0 },
  ]);
  assert.equal(app.outputChars({ kind: 'text', text: '😀😀' }), 2);
  assert.equal(app.outputChars({ kind: 'tool_start', index: 0 }), 0);
});

test('seq rules: events of batches the snapshot holds are skipped, later ones applied', async () => {
  const h = harness();
  await h.selectWith(1, exchange(1, { seq: 7, assembled: { text: 'snap|' } }));
  for (const [seq, text] of [[7, 'a'], [7, 'b'], [8, 'c'], [8, 'd'], [9, 'e']]) {
    h.page.handleEvent(ev.text(1, seq, seq * 10, text));
  }
  h.page.handleEvent(ev.frame(1, 7, 70, 'data: old'));
  h.page.handleEvent(ev.frame(1, 8, 80, 'data: new'));
  const d = h.state.detail;
  assert.equal(d.assembled.text, 'snap|cde');
  assert.deepEqual(d.frames.map((f) => f.raw), ['data: new']);
  assert.deepEqual(d.marks, [{ t_ms: 80, chars: 2 }, { t_ms: 90, chars: 1 }]);
  assert.equal(d.seq, 7, 'the snapshot seq stays the reference');
});

test('events for another exchange do not touch the detail', async () => {
  const h = harness();
  await h.selectWith(1, exchange(1, { seq: 0 }));
  h.page.handleEvent(ev.text(2, 5, 10, 'other'));
  assert.equal(h.state.detail.assembled.text, '');
});

test('events during a pending fetch are applied to the answer when newer than it', async () => {
  const h = harness();
  const done = h.page.select(1);
  assert.equal(h.state.loading, 1);
  h.page.handleEvent(ev.text(1, 3, 30, 'old'));
  h.page.handleEvent(ev.text(1, 4, 40, 'held'));
  h.page.handleEvent(ev.frame(1, 5, 50, 'data: x'));
  h.page.handleEvent(ev.text(1, 5, 50, 'new'));
  h.page.handleEvent(ev.text(2, 9, 50, 'not ours'));
  assert.equal(h.state.pending.length, 4);
  assert.equal(h.state.detail, null);
  h.calls[0].resolve(exchange(1, { seq: 4, assembled: { text: 'base|' } }));
  await done;
  assert.equal(h.state.loading, null);
  assert.deepEqual(h.state.pending, []);
  assert.equal(h.state.detail.assembled.text, 'base|new');
  assert.equal(h.state.detail.frames.length, 1);
  assert.equal(h.counts.build, 1);
  // After the answer, events are compared with the answer's seq.
  h.page.handleEvent(ev.text(1, 4, 60, 'late-dup'));
  h.page.handleEvent(ev.text(1, 6, 60, '!'));
  assert.equal(h.state.detail.assembled.text, 'base|new!');
});

test('a second click drops the first answer, whichever arrives first', async () => {
  for (const order of [[0, 1], [1, 0]]) {
    const h = harness();
    const first = h.page.select(1);
    const second = h.page.select(2);
    assert.equal(h.state.selected, 2);
    assert.deepEqual(h.calls.map((c) => c.args), [{ id: 1, ...FIRST_PAGE }, { id: 2, ...FIRST_PAGE }]);
    const answers = [exchange(1), exchange(2)];
    for (const i of order) h.calls[i].resolve(answers[i]);
    await Promise.all([first, second]);
    assert.equal(h.state.detail.id, 2, `answer order ${order}`);
    assert.equal(h.state.loading, null);
    assert.equal(h.counts.build, 1);
  }
});

test('an ended exchange selected again is shown from what the page holds until its summary changes', async () => {
  const h = harness();
  for (const id of [1, 2]) h.page.handleEvent(ev.started(summary(id, { state: 'done' })));
  h.page.handleEvent(ev.started(summary(3))); // still streaming
  await h.selectWith(1, exchange(1, { state: 'done', assembled: { text: 'one' } }));
  await h.selectWith(2, exchange(2, { state: 'done' }));
  await h.selectWith(3, exchange(3, { state: 'streaming' }));
  const fetched = h.calls.length;
  await h.page.select(1);
  assert.equal(h.calls.length, fetched, 'no fetch for a detail at hand');
  assert.equal(h.state.detail.assembled.text, 'one');
  assert.equal(h.state.selected, 1);
  assert.equal(h.state.loading, null);
  // A live one is always fetched: its detail moves on.
  const live = h.page.select(3);
  assert.equal(h.calls.length, fetched + 1);
  h.calls.at(-1).resolve(exchange(3, { state: 'streaming' }));
  await live;
  // The proxy says exchange 1 changed: fetched anew.
  h.page.handleEvent(ev.updated(summary(1, { state: 'done', status: 500 })));
  await h.selectWith(1, exchange(1, { state: 'done', assembled: { text: 'changed' } }));
  assert.equal(h.calls.length, fetched + 2);
  assert.deepEqual(h.calls.at(-1).args, { id: 1, ...FIRST_PAGE });
  assert.equal(h.state.detail.assembled.text, 'changed');
  // Only the most recent ones are kept.
  for (let id = 10; id < 10 + app.DETAILS_KEPT; id++) {
    h.page.handleEvent(ev.started(summary(id, { state: 'done' })));
    await h.selectWith(id, exchange(id, { state: 'done' }));
  }
  const before = h.calls.length;
  const again = h.page.select(1);
  assert.equal(h.calls.length, before + 1, 'the oldest was let go');
  h.calls.at(-1).resolve(exchange(1, { state: 'done' }));
  await again;
});

test('more frames: the next page is appended to the shown detail only', async () => {
  const frames = (from, n) => Array.from({ length: n }, (_, i) => ({ t_ms: from + i, raw: String(from + i) }));
  const paged = (id, from, n, total) => exchange(id, { frames: frames(from, n), frames_from: from, frames_total: total });
  const cases = [
    // what happens while the page is on its way -> frames then, total then
    ['answered', () => {}, (h, call) => call.resolve(paged(1, 2000, 1000, 3000)), 3000, 3000],
    ['answered with fewer (reply bound)', () => {}, (h, call) => call.resolve(paged(1, 2000, 10, 3000)), 2010, 3000],
    ['an empty page: the record holds no more', () => {}, (h, call) => call.resolve(paged(1, 2000, 0, 3000)), 2000, 2000],
    ['rejected: kept, asked again later', () => {}, (h, call) => call.reject('gone'), 2000, 3000],
    ['a live frame meanwhile is counted', (h) => h.page.handleEvent(ev.frame(1, 2, 1, 'live')),
      (h, call) => call.resolve(paged(1, 2000, 1001, 3001)), 3001, 3001],
  ];
  for (const [name, meanwhile, answer, wantFrames, wantTotal] of cases) {
    const h = harness();
    await h.selectWith(1, paged(1, 0, 2000, 3000));
    const d = h.state.detail;
    const done = h.page.loadMoreFrames();
    assert.equal(h.page.loadMoreFrames(), done, `${name}: one fetch at a time`);
    const call = h.calls[h.calls.length - 1];
    assert.deepEqual(call.args, { id: 1, frames_from: 2000, frames_limit: app.FRAMES_PAGE }, name);
    meanwhile(h);
    answer(h, call);
    await done;
    assert.equal(d.frames.length, wantFrames, name);
    assert.equal(d.frames_total, wantTotal, name);
    assert.deepEqual(d.frames.slice(1999, 2001).map((f) => f.raw), wantFrames > 2000 ? ['1999', '2000'] : ['1999'], name);
  }

  // Another selection meanwhile: the page is dropped.
  const h = harness();
  await h.selectWith(1, paged(1, 0, 2000, 3000));
  const old = h.state.detail;
  const done = h.page.loadMoreFrames();
  const pageCall = h.calls[h.calls.length - 1];
  await h.selectWith(2, paged(2, 0, 5, 5));
  pageCall.resolve(paged(1, 2000, 1000, 3000));
  await done;
  assert.equal(old.frames.length, 2000);
  assert.equal(h.state.detail.frames.length, 5);
  // Everything at hand: nothing to fetch.
  const calls = h.calls.length;
  await h.page.loadMoreFrames();
  assert.equal(h.calls.length, calls);
});

test('selecting null shows nothing and drops a fetch still under way', async () => {
  const h = harness();
  await h.selectWith(1, exchange(1));
  const late = h.page.select(2);
  await h.page.select(null);
  assert.equal(h.state.selected, null);
  assert.equal(h.state.detail, null);
  assert.equal(h.state.loading, null);
  h.calls[1].resolve(exchange(2));
  await late;
  assert.equal(h.state.detail, null, 'the earlier answer is dropped');
  h.page.handleEvent(ev.text(1, 9, 9, 'x'));
  assert.equal(h.state.detail, null);
});

test('a rejected fetch keeps the shown detail and stops holding events', async () => {
  const h = harness();
  await h.selectWith(1, exchange(1));
  const done = h.page.select(2);
  h.calls[1].reject('store unavailable');
  await done;
  assert.equal(h.state.selected, 2);
  assert.equal(h.state.detail.id, 1);
  assert.equal(h.state.loading, null);
  h.page.handleEvent(ev.text(2, 1, 1, 'x'));
  assert.deepEqual(h.state.pending, []);
});

test('a fetch answering null shows no detail (the store no longer holds it)', async () => {
  const h = harness();
  await h.selectWith(1, exchange(1));
  await h.selectWith(2, null);
  assert.equal(h.state.selected, 2);
  assert.equal(h.state.detail, null);
  assert.equal(h.counts.build, 2);
});

test('started events beyond 500 trim the oldest; updates of listed ids never trim', () => {
  const h = harness();
  for (let id = 1; id <= 500; id++) h.page.handleEvent(ev.started(summary(id)));
  assert.equal(h.state.order.length, 500);
  h.page.handleEvent(ev.updated(summary(1, { state: 'done' })));
  assert.equal(h.state.order.length, 500);
  assert.equal(h.state.order[0], 1, 'an update keeps the position');
  assert.equal(h.state.summaries.get(1).state, 'done', 'an update replaces the summary');
  h.page.handleEvent(ev.started(summary(501)));
  assert.equal(h.state.order.length, 500);
  assert.equal(h.state.summaries.size, 500);
  assert.equal(h.state.order[0], 2);
  assert.equal(h.state.summaries.has(1), false);
  assert.equal(h.state.order[499], 501);
  // An update for an id the page does not know adds it like a start.
  h.page.handleEvent(ev.updated(summary(600)));
  assert.equal(h.state.order[0], 3);
  assert.equal(h.state.order[499], 600);
});

test('output deltas advance the listed summary between updates', () => {
  const h = harness();
  h.page.handleEvent(ev.started(summary(1, { state: 'streaming' })));
  h.page.handleEvent(ev.frame(1, 1, 100, 'data: {}'));
  h.page.handleEvent(ev.delta(1, 1, 100, { kind: 'usage', usage: { output_tokens: 1 } }));
  assert.equal(h.state.summaries.get(1).timing.ttft_ms, null, 'frames and usage are not output');
  h.page.handleEvent(ev.delta(1, 1, 100, { kind: 'tool_start', index: 0, id: 'c', name: 'f' }));
  h.page.handleEvent(ev.text(1, 2, 160, 'ab😀'));
  h.page.handleEvent(ev.text(1, 2, 160, 'c'));
  h.page.handleEvent(ev.text(1, 3, 180, 'd'));
  const t = h.state.summaries.get(1).timing;
  assert.deepEqual(
    { ttft: t.ttft_ms, last: t.last_token_ms, gap: t.max_gap_ms, chars: t.output_chars },
    { ttft: 100, last: 180, gap: 60, chars: 5 },
  );
  // Unknown ids change nothing in the list.
  h.page.handleEvent(ev.text(99, 1, 10, 'zzz'));
  assert.equal(h.state.summaries.has(99), false);
});

test('cleared empties the list, deselects, rebuilds the detail and drops a pending answer', async () => {
  const h = harness();
  h.page.handleEvent(ev.started(summary(1)));
  await h.selectWith(1, exchange(1));
  const late = h.page.select(1);
  h.page.handleEvent(ev.cleared());
  assert.equal(h.state.order.length, 0);
  assert.equal(h.state.summaries.size, 0);
  assert.equal(h.state.selected, null);
  assert.equal(h.state.detail, null);
  assert.equal(h.counts.build, 2);
  h.calls[1].resolve(exchange(1));
  await late;
  assert.equal(h.state.detail, null, 'the answer for the cleared selection is discarded');
  h.runFrames();
  assert.deepEqual([h.counts.list, h.counts.detail], [1, 1]);
});

test('resync replaces the list and refetches the selected request', async () => {
  const h = harness();
  for (const id of [1, 2, 3]) h.page.handleEvent(ev.started(summary(id)));
  await h.selectWith(2, exchange(2, { seq: 3, assembled: { text: 'stale' } }));
  const done = h.page.resync();
  assert.equal(h.calls[1].command, 'list_exchanges');
  h.calls[1].resolve([summary(2, { state: 'done' }), summary(4)]);
  await done;
  assert.deepEqual(h.state.order, [2, 4]);
  assert.deepEqual([...h.state.summaries.keys()], [2, 4]);
  assert.equal(h.state.summaries.get(2).state, 'done');
  assert.deepEqual({ command: h.calls[2].command, args: h.calls[2].args }, { command: 'get_exchange', args: { id: 2, ...FIRST_PAGE } });
  assert.equal(h.state.loading, 2);
  h.calls[2].resolve(exchange(2, { seq: 9, assembled: { text: 'fresh' } }));
  await new Promise((resolve) => setImmediate(resolve)); // let the unawaited select finish
  assert.equal(h.state.detail.assembled.text, 'fresh');
});

test('resync keeps what list events delivered while its snapshot was on the way', async () => {
  const h = harness();
  h.page.handleEvent(ev.started(summary(1)));
  const done = h.page.resync();
  // The snapshot was taken before these arrived: it lacks 3 and holds 2 streaming.
  h.page.handleEvent(ev.started(summary(3)));
  h.page.handleEvent(ev.updated(summary(2, { state: 'done' })));
  h.calls[0].resolve([summary(1), summary(2, { state: 'streaming' })]);
  await done;
  assert.deepEqual(h.state.order, [1, 2, 3]);
  assert.equal(h.state.summaries.get(2).state, 'done');

  // A clear delivered meanwhile empties what the older snapshot still held.
  const again = h.page.resync();
  h.page.handleEvent(ev.cleared());
  h.page.handleEvent(ev.started(summary(4)));
  h.calls[1].resolve([summary(1), summary(2), summary(3)]);
  await again;
  assert.deepEqual(h.state.order, [4]);

  // Events after the snapshot arrived are folded as usual, not again later.
  const third = h.page.resync();
  h.calls[2].resolve([summary(4)]);
  await third;
  h.page.handleEvent(ev.started(summary(5)));
  assert.deepEqual(h.state.order, [4, 5]);
});

test('resync keeps more than 500 summaries and fetches nothing without a selection', async () => {
  const h = harness();
  const many = Array.from({ length: 520 }, (_, i) => summary(i + 1));
  const done = h.page.resync();
  h.calls[0].resolve(many);
  await done;
  assert.equal(h.state.order.length, 520);
  assert.equal(h.calls.length, 1);
});

test('a failed resync rejects and keeps the list', async () => {
  for (const answer of [{ reject: 'boom' }, { resolve: null }, { resolve: { not: 'a list' } }]) {
    const h = harness();
    h.page.handleEvent(ev.started(summary(1)));
    const done = h.page.resync();
    if ('reject' in answer) h.calls[0].reject(answer.reject);
    else h.calls[0].resolve(answer.resolve);
    await assert.rejects(done);
    assert.deepEqual(h.state.order, [1]);
  }
});

test('redraws are coalesced into one frame per view', async () => {
  const h = harness();
  await h.selectWith(1, exchange(1));
  h.runFrames();
  const before = { ...h.counts };
  h.page.handleEvent(ev.started(summary(1)));
  for (let seq = 1; seq <= 50; seq++) h.page.handleEvent(ev.text(1, seq, seq, 'x'));
  h.page.handleEvent(ev.started(summary(2)));
  assert.equal(h.frames.length, 1, 'one animation frame requested');
  h.runFrames();
  assert.equal(h.counts.list - before.list, 1);
  assert.equal(h.counts.detail - before.detail, 1);
  // A list-only change does not redraw the detail.
  h.page.handleEvent(ev.started(summary(3)));
  h.runFrames();
  assert.equal(h.counts.list - before.list, 2);
  assert.equal(h.counts.detail - before.detail, 1);
  // Nothing scheduled: no frame requested.
  assert.equal(h.frames.length, 0);
});

test('an update of the selected request schedules the detail too', async () => {
  const h = harness();
  h.page.handleEvent(ev.started(summary(1)));
  await h.selectWith(1, exchange(1));
  h.runFrames();
  const detailBefore = h.counts.detail;
  h.page.handleEvent(ev.updated(summary(2)));
  h.runFrames();
  assert.equal(h.counts.detail, detailBefore);
  h.page.handleEvent(ev.updated(summary(1, { state: 'done' })));
  h.runFrames();
  assert.equal(h.counts.detail, detailBefore + 1);
});

test('malformed events change nothing and do not throw', async () => {
  const h = harness();
  h.page.handleEvent(ev.started(summary(1)));
  await h.selectWith(1, exchange(1));
  const bad = [
    null, undefined, 42, 'cleared', [], {}, { type: 'bogus' },
    { type: 'started' }, { type: 'updated', summary: { id: 'x' } },
    { type: 'delta', seq: 2, t_ms: 1, delta: { kind: 'text', text: 'x' } },
    { type: 'delta', id: 1, t_ms: 1, delta: { kind: 'text', text: 'x' } },
    { type: 'delta', id: 1, seq: 2, t_ms: 1 },
    { type: 'frame', id: 1, seq: 2 },
  ];
  for (const e of bad) h.page.handleEvent(e);
  assert.deepEqual(h.state.order, [1]);
  assert.equal(h.state.detail.assembled.text, '');
  assert.deepEqual(h.state.detail.frames, []);
  assert.equal(h.state.summaries.get(1).timing.output_chars, 0);
});
