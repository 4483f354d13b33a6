// The threads' pure half: the grouped list's rows and texts, the waterfall's
// lanes, bars and axis, the context breakdown's segments and growth line,
// the marked change between two versions and the hit ratio.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  assignLanes, axisTicks, waterfall, stackedSegments, growthPoints, markedChange, hitRatio, groupedRows,
  threadRowTexts, cacheFacts, MIN_BAR_PX,
} from '../../ui/threads.js';
import { summary } from './helpers.mjs';

// A call of get_thread's answer: started `start` ms after a fixed instant.
function call(id, start, total, over = {}) {
  return {
    id,
    summary: summary(id, { started_at: 1700000000000 + start, timing: { total_ms: total, ...(over.timing || {}) } }),
    analysis: over.analysis || {},
  };
}

test('lanes: calls in sequence share one lane, overlapping ones stack below it', () => {
  const cases = [
    { name: 'in sequence', spans: [[0, 10], [10, 20], [25, 30]], lanes: [0, 0, 0] },
    { name: 'two at once', spans: [[0, 10], [2, 8], [12, 20]], lanes: [0, 1, 0] },
    { name: 'three at once, a lane freed', spans: [[0, 10], [1, 4], [2, 12], [5, 9], [11, 13]], lanes: [0, 1, 2, 1, 0] },
    { name: 'out of order', spans: [[20, 30], [0, 25]], lanes: [1, 0] },
  ];
  for (const c of cases) {
    assert.deepEqual(assignLanes(c.spans.map(([start, end]) => ({ start, end }))), c.lanes, c.name);
  }
});

test('axis ticks: round steps at least the given pixels apart, from 0 to the span', () => {
  const cases = [
    { span: 10000, width: 1000, step: 1000, count: 11, label: '1,000ms' },
    { span: 95, width: 400, step: 20, count: 5, label: '20ms' },
    { span: 120000, width: 600, step: 20000, count: 7, label: '20.0s' },
  ];
  for (const c of cases) {
    const ticks = axisTicks(c.span, c.width);
    assert.equal(ticks.length, c.count, `${c.span} ms`);
    assert.equal(ticks[1].ms, c.step);
    assert.equal(ticks[1].label, c.label);
    assert.ok(ticks[1].x - ticks[0].x >= 80);
    assert.ok(ticks[ticks.length - 1].x <= c.width + 1e-9);
  }
  assert.deepEqual(axisTicks(0, 500).map((t) => t.ms), [0], 'an empty span has its origin only');
});

test('waterfall: one bar per call on one time axis, the gap between calls as space, parallel calls in lanes', () => {
  const calls = [
    call(1, 0, 1000, { timing: { ttfb_ms: 200, ttft_ms: 300 } }),
    call(2, 1500, 1000),
    call(3, 1600, 400), // sent while call 2 ran
    call(4, 2500, 0), // over at once: still visible
  ];
  const w = waterfall(calls, { width: 1000, laneHeight: 20, barHeight: 10, axisHeight: 10 });
  assert.equal(w.spanMs, 2500);
  assert.equal(w.lanes, 2);
  assert.equal(w.height, 10 + 2 * 20);
  const scale = 1000 / 2500;
  assert.deepEqual(w.bars.map((b) => b.lane), [0, 0, 1, 0]);
  assert.deepEqual(w.bars.map((b) => b.x), [0, 1500 * scale, 1600 * scale, 2500 * scale]);
  assert.deepEqual(w.bars.map((b) => b.w), [1000 * scale, 1000 * scale, 400 * scale, MIN_BAR_PX]);
  assert.deepEqual(w.bars.map((b) => b.y), [15, 15, 35, 15]);
  assert.deepEqual([w.bars[0].ttfbX, w.bars[0].ttftX], [200 * scale, 300 * scale]);
  assert.equal(w.bars[1].ttfbX, null);
  // The tool time between call 1's end and call 2's start.
  assert.deepEqual(w.bars.map((b) => b.gap), [null, 500, null, 0]);
  // A call still running reaches the present.
  const running = [call(1, 0, 1000), { id: 2, summary: summary(2, { started_at: 1700000002000 }) }];
  const r = waterfall(running, { width: 100, now: 1700000004000 });
  assert.equal(r.spanMs, 4000);
  assert.equal(r.bars[1].w, 50);
});

test('breakdown: a segment per part with tokens, in the order sent, scaled to the largest call', () => {
  const b = { system: 100, tools: 50, earlier_turns: 0, tool_results: 25, newest_input: 25 };
  assert.deepEqual(stackedSegments(b, 200, 400).map(({ key, x, w }) => [key, x, w]), [
    ['system', 0, 50],
    ['tools', 50, 25],
    ['tool_results', 75, 12.5],
    ['newest_input', 87.5, 12.5],
  ]);
  // The largest call fills the width; an empty breakdown draws nothing.
  const full = stackedSegments(b, 200, 0);
  assert.equal(full[full.length - 1].x + full[full.length - 1].w, 200);
  assert.deepEqual(stackedSegments({}, 200, 10), []);
  // The growth line rises with the context, the largest at the top.
  assert.deepEqual(growthPoints([10, 20, 40], 100, 40), [{ x: 0, y: 30 }, { x: 50, y: 20 }, { x: 100, y: 0 }]);
});

test('the change between two versions is marked on the lines it touches, in each version', () => {
  const cases = [
    {
      name: 'a word changed',
      before: 'Rule 1\nTools run in the repository.\nRule 3',
      after: 'Rule 1\nTools run in the sandbox.\nRule 3',
      b: [null, 'repository', null],
      a: [null, 'sandbox', null],
    },
    { name: 'an insertion', before: 'abc', after: 'abXc', b: [null], a: ['X'] },
    {
      name: 'a timestamp across lines',
      before: 'Now: 10:00\nline\nend',
      after: 'Now: 10:05\nline two\nend',
      b: ['0', 'line', null],
      a: ['5', 'line two', null],
    },
  ];
  const marked = (lines) => lines.map((l) => (l.to > l.from ? l.text.slice(l.from, l.to) : null));
  for (const c of cases) {
    const m = markedChange(c.before, c.after);
    assert.deepEqual(marked(m.before), c.b, c.name + ' (before)');
    assert.deepEqual(marked(m.after), c.a, c.name + ' (after)');
    assert.deepEqual(m.after.map((l) => l.text), c.after.split('\n'));
  }
});

test('hit ratio: cache read over the input as each provider counts it', () => {
  const anthropic = { path: '/anthropic/v1/messages', usage: { input_tokens: 100, cache_read_tokens: 800, cache_write_tokens: 100 } };
  const openai = { path: '/openai/v1/chat/completions', usage: { input_tokens: 1000, cache_read_tokens: 250 } };
  assert.equal(hitRatio(anthropic), 0.8);
  assert.equal(hitRatio(openai), 0.25);
  assert.equal(hitRatio({ path: '/x', usage: {} }), null);
  const facts = cacheFacts({
    summary: summary(9, { path: '/openai/v1/chat/completions', usage: { input_tokens: 1000, cache_read_tokens: 0 } }),
    analysis: {
      previous: 8, prompt_chars: 12000, shared_chars: 4100, shared_tokens: 1025, missed_cache: true,
      difference: { path: 'messages[0].content', offset: 4100, exact: true, before: 'a', after: 'b' },
    },
  });
  assert.equal(facts.shared, '4,100 chars (~1,025 tokens) of 12,000');
  assert.equal(facts.where, 'messages[0].content at character 4,100');
  assert.equal(facts.hit, '0%');
  assert.equal(facts.missed, true);
});

test('grouped rows: a row per thread at its newest call, its calls when expanded, lone calls as they are', () => {
  const threads = [
    { id: 1, title: 'fix the build', calls: [1, 3, 5], totals: {} },
    { id: 2, title: 'write docs', calls: [2, 4], totals: {} },
  ];
  const threadOf = (id) => ({ 1: 1, 2: 2, 3: 1, 4: 2, 5: 1, 6: null })[id];
  const shape = (rows) => rows.map((r) => (r.kind === 'thread' ? 'T' + r.thread.id : '#' + r.id));
  assert.deepEqual(shape(groupedRows(threads, [6, 5, 4, 3, 2, 1], threadOf, new Set())), ['#6', 'T1', 'T2']);
  assert.deepEqual(shape(groupedRows(threads, [6, 5, 4, 3, 2, 1], threadOf, new Set([2]))), ['#6', 'T1', 'T2', '#2', '#4']);
  // The filter hides thread 1's calls: its row goes too.
  assert.deepEqual(shape(groupedRows(threads, [4, 2], threadOf, new Set())), ['T2']);

  const t = threadRowTexts({ id: 1, title: 'fix the build', partial: true, cost: { usd: 0.5, estimated: false },
    totals: { calls: 12, input_tokens: 120000, output_tokens: 3400, cache_read_tokens: 90000, cache_write_tokens: 8000, wall_ms: 65000, missed_cache: 1 } });
  assert.deepEqual(t, {
    title: 'fix the build', calls: '12\u2026', tokens: '120,000 / 3,400\u2026', cache: '90,000 / 8,000',
    cost: '$0.5000\u2026', wall: '1m 05s', missed: '\u2691 1', partial: true,
  });
  assert.equal(threadRowTexts({ id: 2, title: '', totals: { missed_cache: 0 } }).missed, '');
});
