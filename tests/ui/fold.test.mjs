// The page folds live events by the recorder's rules. The recorded fixture
// streams, as the delta sequences the page receives (tests/fixtures/live/),
// are fed through the page model, and the assembled message, the timing, the
// marks and the token figures are compared field by field with the expected
// values that the C++ tests check against the recorder's own rules
// (tests/store/live_fixtures_test.cpp reads the same files).
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { app, summary, exchange, ev, harness } from './helpers.mjs';

const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');
const liveDir = path.join(fixtures, 'live');
const files = fs.readdirSync(liveDir).filter((f) => f.endsWith('.json')).sort();
const readJson = (p) => JSON.parse(fs.readFileSync(p, 'utf8'));

// Feeds `deltas` at `times` (one batch per distinct time, numbered by seq)
// to a page whose request 1 is selected, and returns its summary and detail.
async function feed(deltas, times) {
  const h = harness();
  h.page.handleEvent(ev.started(summary(1, { timing: { max_gap_ms: 0, output_chars: 0 } })));
  await h.selectWith(1, exchange(1, { seq: 0 }));
  let seq = 0;
  let last = null;
  deltas.forEach((delta, i) => {
    if (times[i] !== last) seq++;
    last = times[i];
    h.page.handleEvent(ev.delta(1, seq, times[i], delta));
  });
  return { s: h.state.summaries.get(1), d: h.state.detail };
}

function close(actual, want, what) {
  if (want === null) return assert.equal(actual, null, what);
  assert.ok(typeof actual === 'number' && Math.abs(actual - want) <= 1e-9 * Math.abs(want), `${what}: ${actual} != ${want}`);
}

test('every body fixture has its live sequence', () => {
  const bodies = fs.readdirSync(path.join(fixtures, 'streams')).filter((f) => !f.endsWith('.assembled.json'));
  assert.deepEqual(files.map((f) => readJson(path.join(liveDir, f)).body).sort(), bodies.sort());
});

for (const file of files) {
  const doc = readJson(path.join(liveDir, file));
  const stem = doc.body.replace(/\.[a-z]+$/, '');

  test(`${stem}: the assembled message, field by field`, async () => {
    const want = readJson(path.join(fixtures, 'streams', `${stem}.assembled.json`));
    const { d } = await feed(doc.deltas, doc.deltas.map((_, i) => i + 1));
    for (const key of Object.keys(want)) assert.deepEqual(d.assembled[key], want[key], key);
    assert.deepEqual(Object.keys(d.assembled).sort(), Object.keys(want).sort());
  });

  for (const run of doc.runs) {
    test(`${stem}, ${run.name}: timing, marks and token figures`, async () => {
      assert.equal(run.times_ms.length, doc.deltas.length);
      // An interrupted run keeps the first `keep` deltas; an errored one then
      // ends with an error at the next delta's time.
      const keep = run.keep ?? doc.deltas.length;
      const deltas = [];
      const times = [];
      doc.deltas.slice(0, keep).forEach((delta, i) => {
        if (run.without_usage && delta.kind === 'usage') return;
        deltas.push(delta);
        times.push(run.times_ms[i]);
      });
      if (run.error !== undefined) {
        deltas.push({ kind: 'error', message: run.error });
        times.push(run.times_ms[keep]);
      }
      const { s, d } = await feed(deltas, times);
      for (const [key, want] of Object.entries(run.timing)) assert.equal(s.timing[key], want, `timing.${key}`);
      assert.deepEqual(d.marks, run.marks, 'marks');

      // The summary's figures from the folded timing, usage and stop reason.
      const figures = app.summaryTokens(s.timing, d.assembled.usage, d.assembled.stop_reason);
      assert.equal(figures.output_tokens, run.output_tokens, 'output_tokens');
      assert.equal(figures.tokens_estimated, run.tokens_estimated, 'tokens_estimated');
      close(figures.tokens_per_sec, run.tokens_per_sec, 'tokens/s');

      // What the list shows while live and once done without a recorded rate.
      const live = { ...s, usage: d.assembled.usage, stop_reason: d.assembled.stop_reason };
      assert.deepEqual(app.liveTokens(live), run.output_tokens === null ? null
        : { n: run.output_tokens, estimated: run.tokens_estimated }, 'live tokens');
      close(app.tokensPerSec(live), run.tokens_per_sec, 'live tokens/s');
      const done = { ...live, state: run.error === undefined ? 'done' : 'error', output_tokens: run.output_tokens,
                     tokens_estimated: run.tokens_estimated, tokens_per_sec: null };
      close(app.tokensPerSec(done), run.tokens_per_sec, 'tokens/s once done');
    });
  }
}

// The kinds that describe the message fold as the recorder folds them (see
// tests/decode/assembled_test.cpp): notes once each, timings member by
// member, audio summed and counted as output, blocks and citations placed in
// characters of the text, not UTF-16 units.
test('notes, server timings, audio, blocks and citations', () => {
  const ex = app.completeSnapshot({});
  const deltas = [
    { kind: 'response_id', id: 'a' },
    { kind: 'note', text: 'filtered: none' },
    { kind: 'timings', timings: { prompt_tokens: 12, predicted_per_sec: 40.5 } },
    { kind: 'note', text: 'filtered: none' },
    { kind: 'timings', timings: { predicted_per_sec: 41.25, latency_ms: 900, prompt_tokens: null } },
    { kind: 'audio', bytes: 4800, seconds: 0.1 },
    { kind: 'audio', bytes: 100, seconds: null },
    { kind: 'response_id', id: 'b' },
    { kind: 'text', text: 'T\u014dky\u014d \u{1F600} ' },
    { kind: 'citation', index: 4, cited_text: 'hot', url: 'https://u', title: 'T' },
    { kind: 'tool_result', index: 3, tool_use_id: 's1', content: '[]' },
  ];
  deltas.forEach((d, i) => app.applyDelta(ex, i + 1, d));
  const a = ex.assembled;
  assert.equal(a.response_id, 'b');
  assert.deepEqual(a.notes, ['filtered: none']);
  assert.deepEqual(a.timings, { latency_ms: 900, first_byte_ms: null, prompt_tokens: 12, prompt_ms: null,
    prompt_per_sec: null, predicted_tokens: null, predicted_ms: null, predicted_per_sec: 41.25 });
  assert.deepEqual(a.audio, { bytes: 4900, seconds: 0.1 });
  assert.deepEqual(a.blocks, [
    { index: 4, type: 'text', id: null, name: null, text_from: 8, reasoning_from: 0,
      citations: [{ cited_text: 'hot', url: 'https://u', title: 'T', at: 8 }], result: '' },
    { index: 3, type: 'tool_result', id: 's1', name: null, text_from: 8, reasoning_from: 0, citations: [], result: '[]' },
  ]);
  assert.deepEqual(ex.marks.map((m) => m.t_ms), [6, 7, 9], 'audio batches are output, the rest are not');
  assert.ok(app.OUTPUT_KINDS.has('audio') && !app.OUTPUT_KINDS.has('block_start'));
});
