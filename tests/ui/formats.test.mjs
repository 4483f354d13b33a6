import test from 'node:test';
import assert from 'node:assert/strict';
import { app, summary } from './helpers.mjs';

test('numbers one way: thousands separators and units for counts, times, sizes and differences', () => {
  const cases = [
    // format, value, text
    ['ms', 0, '0ms'],
    ['ms', 850.4, '850ms'],
    ['ms', 9999, '9,999ms'],
    ['ms', 10000, '10.0s'],
    ['ms', 12345, '12.3s'],
    ['ms', 125000, '2m 05s'],
    ['ms', null, '–'],
    ['ms', undefined, '–'],
    ['ms', NaN, '–'],
    ['ms', '12', '–'],
    ['count', 500002, '500,002'],
    ['count', 7, '7'],
    ['count', null, '–'],
    ['value', 1234, '1,234'],
    ['value', 'end_turn', 'end_turn'],
    ['value', '', '–'],
    ['bytes', 512, '512 B'],
    ['bytes', 1536, '1.5 KiB'],
    ['bytes', 2 * 1024 * 1024, '2.0 MiB'],
    ['msDelta', 120, '+120ms'],
    ['msDelta', -14, '\u221214ms'],
    ['msDelta', 0.2, '0ms'],
    ['countDelta', -14, '\u221214'],
    ['countDelta', 1200, '+1,200'],
  ];
  for (const [f, v, want] of cases) assert.equal(app[f](v), want, `${f}(${v})`);
  assert.equal(app.fmtTokens(summary(1, { state: 'done', output_tokens: 500954, tokens_estimated: false })), '500,954');
  assert.equal(app.fmtTokens(summary(1, { state: 'done', output_tokens: 1234, tokens_estimated: true })), '~1,234');
});

test('liveTokens: a reported count is final only once a stop reason is recorded', () => {
  const cases = [
    // name, summary fields, expected { n, estimated } or null
    ['finished, reported', { state: 'done', output_tokens: 42, tokens_estimated: false }, { n: 42, estimated: false }],
    ['finished, estimated', { state: 'done', output_tokens: 3, tokens_estimated: true }, { n: 3, estimated: true }],
    ['finished, none', { state: 'done', output_tokens: null, timing: { output_chars: 40 } }, null],
    ['live, placeholder below estimate', { state: 'streaming', timing: { output_chars: 400 }, usage: { output_tokens: 1 } }, { n: 100, estimated: true }],
    ['live, reported equals estimate, no stop', { state: 'streaming', timing: { output_chars: 400 }, usage: { output_tokens: 100 } }, { n: 100, estimated: true }],
    ['live, reported above estimate, no stop', { state: 'pending', timing: { output_chars: 400 }, usage: { output_tokens: 130 } }, { n: 130, estimated: true }],
    ['live, reported below estimate after the stop', { state: 'streaming', timing: { output_chars: 400 }, usage: { output_tokens: 60 }, stop_reason: 'end_turn' }, { n: 60, estimated: false }],
    ['live, reported above estimate after the stop', { state: 'streaming', timing: { output_chars: 400 }, usage: { output_tokens: 130 }, stop_reason: 'stop' }, { n: 130, estimated: false }],
    ['live, estimate rounds up', { state: 'streaming', timing: { output_chars: 9 } }, { n: 3, estimated: true }],
    ['live, estimate only, after the stop', { state: 'streaming', timing: { output_chars: 9 }, stop_reason: 'stop' }, { n: 3, estimated: true }],
    ['live, reported without characters', { state: 'streaming', usage: { output_tokens: 0 } }, { n: 0, estimated: true }],
    ['live, reported 0 after the stop', { state: 'streaming', usage: { output_tokens: 0 }, stop_reason: 'stop' }, { n: 0, estimated: false }],
    ['live, nothing yet', { state: 'streaming' }, null],
  ];
  for (const [name, fields, want] of cases) {
    assert.deepEqual(app.liveTokens(summary(1, fields)), want, name);
  }
});

test('tokensPerSec: the recorded rate once finished, else the live formula', () => {
  const cases = [
    ['finished with rate', { state: 'done', tokens_per_sec: 55.5, output_tokens: 10 }, 55.5],
    ['finished without rate falls back', { state: 'done', output_tokens: 10, timing: { ttft_ms: 0, last_token_ms: 500 } }, 20],
    ['one token has no rate', { state: 'done', output_tokens: 1, timing: { ttft_ms: 0, last_token_ms: 500 } }, null],
    ['span below 1 ms', { state: 'done', output_tokens: 10, timing: { ttft_ms: 100, last_token_ms: 100.5 } }, null],
    ['span of exactly 1 ms is too short', { state: 'done', output_tokens: 2, timing: { ttft_ms: 100, last_token_ms: 101 } }, null],
    ['span just over 1 ms', { state: 'done', output_tokens: 2, timing: { ttft_ms: 100, last_token_ms: 101.25 } }, 1600],
    ['live span of exactly 1 ms', { state: 'streaming', timing: { ttft_ms: 100, last_token_ms: 101, output_chars: 8 } }, null],
    ['no first token', { state: 'done', output_tokens: 10, timing: { last_token_ms: 500 } }, null],
    ['live ignores the recorded rate', { state: 'streaming', tokens_per_sec: 99, timing: { ttft_ms: 0, last_token_ms: 1000, output_chars: 40 } }, 10],
  ];
  for (const [name, fields, want] of cases) {
    assert.equal(app.tokensPerSec(summary(1, fields)), want, name);
  }
});

test('token and rate cells: "~" marks an estimate, one decimal for the rate', () => {
  const live = summary(1, { state: 'streaming', timing: { ttft_ms: 0, last_token_ms: 500, output_chars: 40 } });
  assert.equal(app.fmtTokens(live), '~10');
  assert.equal(app.fmtTps(live), '20.0');
  const done = summary(2, { state: 'done', output_tokens: 7, tokens_per_sec: 12.345 });
  assert.equal(app.fmtTokens(done), '7');
  assert.equal(app.fmtTps(done), '12.3');
  const empty = summary(3, { state: 'done' });
  assert.equal(app.fmtTokens(empty), '–');
  assert.equal(app.fmtTps(empty), '–');
});

test('matches: every word of the filter must occur in the searchable members', () => {
  const gptDone = summary(1, { model: 'GPT-4o-mini', state: 'done', status: 200 });
  const gptLive = summary(2, { model: 'gpt-4o', state: 'streaming', status: 200 });
  const claude404 = summary(3, { model: 'claude', state: 'error', status: 404, path: '/anthropic/v1/messages' });
  const path404 = summary(4, { model: null, state: 'done', status: 200, path: '/x/404/y' });
  const routeless = summary(5, { route: null, model: null, status: null, stop_reason: 'end_turn', state: 'done' });
  const all = [gptDone, gptLive, claude404, path404, routeless];
  const cases = [
    ['', [1, 2, 3, 4, 5]],
    ['gpt done', [1]],
    ['done gpt', [1]],
    ['gpt   streaming', [2]],
    ['404', [3, 4]],
    ['end_turn', [5]],
    ['api.example.test', [1, 2, 3, 4, 5]],
    ['gpt claude', []],
    ['null', []],
  ];
  for (const [filter, want] of cases) {
    assert.deepEqual(all.filter((s) => app.matches(s, filter)).map((s) => s.id), want, `filter "${filter}"`);
  }
});

test('list cells: model or path, badge text by status and state', () => {
  const at = (t) => `T${t}`;
  const cells = app.rowTexts(summary(12, { state: 'streaming', status: 200, model: null, timing: { ttft_ms: 850, total_ms: null } }), at);
  assert.deepEqual(cells, ['12', 'T1700000000000', '/openai/v1/chat/completions', '200 · streaming', '850ms', '–', '–', '–', '–']);
  const badges = [
    [{ state: 'done', status: 200 }, '200 · done'],
    [{ state: 'error', status: null }, 'ERR · error'],
    [{ state: 'error', status: 429 }, '429 · error'],
    [{ state: 'pending', status: null }, '… · pending'],
    [{ state: 'cancelled', status: null }, '… · cancelled'],
  ];
  for (const [fields, want] of badges) assert.equal(app.badgeText(summary(1, fields)), want);
  assert.equal(app.rowTexts(summary(1, { model: 'gpt-4o' }), at)[2], 'gpt-4o');
});

test('prettyJson: two-space indentation, numbers and strings kept as written', () => {
  const cases = [
    ['{"a":1,"b":[true,null],"c":{}}', JSON.stringify({ a: 1, b: [true, null], c: {} }, null, 2)],
    ['[ ]', '[]'],
    ['{"seed": 12345678901234567890}', '{\n  "seed": 12345678901234567890\n}'],
    ['{"q":"a \\"quoted\\" {x: [1, 2]}"}', '{\n  "q": "a \\"quoted\\" {x: [1, 2]}"\n}'],
    ['"just text"', '"just text"'],
    ['{"partial": ', '{"partial": '],
    ['not json', 'not json'],
    ['', ''],
    [null, ''],
  ];
  for (const [input, want] of cases) assert.equal(app.prettyJson(input), want, `prettyJson(${input})`);
});
