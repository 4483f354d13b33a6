import test from 'node:test';
import assert from 'node:assert/strict';
import { app, summary, exchange } from './helpers.mjs';

test('detail header: metrics from the live summary and the assembled message', () => {
  const d = exchange(7, {
    method: 'POST', path: '/anthropic/v1/messages', upstream_url: 'https://a.test/v1/messages',
    frames: [{ t_ms: 1, raw: 'a' }, { t_ms: 2, raw: 'b' }], frames_dropped: 0,
    assembled: { usage: { input_tokens: 12, reasoning_tokens: 5, cache_read_tokens: null }, errors: ['overloaded'] },
  });
  const s = summary(7, {
    state: 'streaming', status: 200,
    timing: { ttfb_ms: 120, ttft_ms: 300, last_token_ms: 800, max_gap_ms: 250, events: 1, output_chars: 40 },
  });
  const texts = app.detailTexts(d, s);
  assert.equal(texts.title, 'POST /anthropic/v1/messages');
  assert.equal(texts.upstream, '→ https://a.test/v1/messages');
  assert.deepEqual(
    Object.fromEntries(app.METRIC_LABELS.map((l, i) => [l, texts.metrics[i]])),
    {
      status: '200 streaming', TTFB: '120ms', TTFT: '300ms', total: '…',
      'output tokens': '~10 (5 reasoning)', 'tok/s': '20.0', 'max gap': '250ms',
      'input tokens': '12', 'cache read': '–', events: '2', 'stop reason': '…', cost: '–',
    },
  );
  assert.equal(texts.error, 'overloaded');
});

test('detail header: finished request, error of the summary wins', () => {
  const d = exchange(8, { frames: [], frames_dropped: 0, assembled: { stop_reason: null, errors: ['decoded'] } });
  const s = summary(8, {
    state: 'error', status: null, error: 'upstream connect failed',
    timing: { total_ms: 12345, events: 3 }, output_tokens: 0, usage: { reasoning_tokens: 0 },
  });
  const m = app.detailTexts(d, s).metrics;
  assert.equal(m[0], '… error');
  assert.equal(m[3], '12.3s');
  assert.equal(m[4], '0');
  assert.equal(m[9], '3');
  assert.equal(m[10], '–');
  assert.equal(app.detailTexts(d, s).error, 'upstream connect failed');
  assert.equal(app.detailTexts(exchange(9), summary(9, { state: 'done' })).error, '');
});

test('stream tab empty line: waiting while live, a hint once it ended without output', () => {
  const none = exchange(1).assembled;
  assert.equal(app.streamEmptyText(none, true), 'Waiting for the first token…');
  assert.equal(app.streamEmptyText(none, false), 'No decoded output. Check the Raw events and Response tabs.');
  for (const a of [{ text: 'x' }, { reasoning: 'r' }, { tool_calls: [{ index: 0, id: null, name: null, arguments: '' }] }]) {
    assert.equal(app.streamEmptyText(exchange(1, { assembled: a }).assembled, false), '');
  }
});

test('raw events: appended in steps up to the rows asked for, the count of all the record holds', () => {
  const cases = [
    // loaded, total, shown before, cap, dropped -> from, upto, more, count
    [[0, 0, 0, 5000, 0], { from: 0, upto: 0, more: false, count: '' }],
    [[1, 1, 0, 5000, 0], { from: 0, upto: 1, more: false, count: '1 event.' }],
    [[10, null, 0, 5000, 0], { from: 0, upto: 10, more: false, count: '10 events.' }],
    [[12, 12, 10, 5000, 0], { from: 10, upto: 12, more: false, count: '12 events.' }],
    [[5001, 5001, 0, 5000, 0], { from: 0, upto: 5000, more: true, count: 'Showing 5000 of 5001 events.' }],
    [[6001, 6001, 5000, 5000, 0], { from: 5000, upto: 5000, more: true, count: 'Showing 5000 of 6001 events.' }],
    // Only the first page at hand: the rest is counted, not shown.
    [[2000, 9000, 0, 5000, 0], { from: 0, upto: 2000, more: true, count: 'Showing 2000 of 9000 events.' }],
    [[4000, 9000, 2000, 4000, 0], { from: 2000, upto: 4000, more: true, count: 'Showing 4000 of 9000 events.' }],
    [[20000, 20000, 18000, 20000, 5000],
      { from: 18000, upto: 20000, more: false, count: '20000 events. 5000 later events were not kept.' }],
    [[2000, 20000, 0, 5000, 5000],
      { from: 0, upto: 2000, more: true, count: 'Showing 2000 of 20000 events. 5000 later events were not kept.' }],
  ];
  for (const [[loaded, total, shown, cap, dropped], want] of cases) {
    assert.deepEqual(app.rawPlan({ loaded, total, shown, cap, dropped }), want, `rawPlan(${loaded}, ${total}, ${shown}, ${cap})`);
  }
});

test('request and response tables', () => {
  const ex = exchange(1, { route: null, request_model: null, request_stream: false, request_tools: null, status: null, content_type: null, timing: { bytes: 512 } });
  assert.deepEqual(app.requestRows(ex), [
    ['method', 'POST'], ['path', '/openai/v1/chat/completions'], ['route', '(x-upstream-base)'],
    ['upstream', 'https://api.example.test/v1/chat/completions'], ['model', '–'], ['stream', 'false'], ['tools', '0'],
  ]);
  const full = exchange(1, { request_stream: null, request_tools: 3 });
  assert.deepEqual(app.requestRows(full).slice(2).map((r) => r[1]), ['openai', 'https://api.example.test/v1/chat/completions', 'gpt-4o', '–', '3']);
  assert.deepEqual(app.responseRows(ex), [['status', '–'], ['content-type', '–'], ['bytes', '512']]);
  // A snapshot fetched mid-stream: the live summary's status and bytes win.
  const live = { status: 200, timing: { bytes: 4096 } };
  assert.deepEqual(app.responseRows(ex, live), [['status', '200'], ['content-type', '–'], ['bytes', '4,096']]);
});

test('the answer beside its text: response id, notes, server timings and audio, only what is present', () => {
  const none = { response_id: null, notes: [], audio: { bytes: 0, seconds: 0 },
    timings: { latency_ms: null, prompt_tokens: null, predicted_per_sec: null } };
  assert.deepEqual(app.messageRows(none), []);
  assert.deepEqual(app.messageRows(null), []);
  const rows = app.messageRows({
    response_id: 'chatcmpl-1', notes: ['content filter: none', 'region: eu'],
    timings: { latency_ms: null, first_byte_ms: null, prompt_tokens: 1234, prompt_ms: 85.4, prompt_per_sec: 14449.6,
      predicted_tokens: 40, predicted_ms: 12500, predicted_per_sec: 3.2 },
    audio: { bytes: 48000, seconds: 1.5 },
  });
  assert.deepEqual(rows, [
    ['response id', 'chatcmpl-1'], ['note', 'content filter: none'], ['note', 'region: eu'],
    ['prompt tokens', '1,234'], ['prompt time', '85ms'], ['prompt speed', '14,449.6 tok/s'],
    ['predicted tokens', '40'], ['predicted time', '12.5s'], ['predicted speed', '3.2 tok/s'],
    ['audio', '46.9 KiB, 1.50 s'],
  ]);
});
