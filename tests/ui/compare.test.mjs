import test from 'node:test';
import assert from 'node:assert/strict';
import { comparison, numberRows, outputText } from '../../ui/compare.js';

const ex = (over) => ({
  id: 1, method: 'POST', path: '/v1/chat', state: 'done', status: 200, request_model: 'm',
  request_body: '{"model":"m","temperature":0.2}',
  timing: { ttfb_ms: 100, ttft_ms: 150, total_ms: 900, max_gap_ms: 40, events: 5, bytes: 300, output_chars: 20 },
  assembled: { model: 'm-1', text: 'a\nb', reasoning: '', tool_calls: [], usage: { input_tokens: 10, output_tokens: 5 }, stop_reason: 'stop' },
  ...over,
});

test('numberRows: each number beside its counterpart, the differing ones marked', () => {
  const a = ex();
  const b = ex({ id: 2, timing: { ...a.timing, ttfb_ms: 12000 }, assembled: { ...a.assembled, usage: { input_tokens: 10, output_tokens: 7 } } });
  const rows = numberRows(a, b);
  const byLabel = Object.fromEntries(rows.map((r) => [r.label, r]));
  assert.deepEqual(byLabel.TTFB, { label: 'TTFB', left: '100ms', right: '12.0s', differs: true, delta: '+11.9s' });
  assert.deepEqual(byLabel['Output tokens'], { label: 'Output tokens', left: '5', right: '7', differs: true, delta: '+2 tokens' });
  assert.equal(numberRows(b, a).find((r) => r.label === 'Output tokens').delta, '\u22122 tokens');
  assert.equal(byLabel['Input tokens'].delta, null, 'equal: no difference shown');
  assert.equal(byLabel['Input tokens'].differs, false);
  assert.equal(byLabel['Reasoning tokens'].left, '–');
  assert.equal(byLabel.Model.left, 'm-1');
  assert.deepEqual(rows.filter((r) => r.differs).map((r) => r.label), ['TTFB', 'Output tokens']);
});

test('comparison: request bodies pretty-printed and diffed by line, output text diffed', () => {
  const a = ex();
  const b = ex({ id: 2, request_body: '{"model":"m","temperature":0.7}', assembled: { ...ex().assembled, text: 'a\nc' } });
  const c = comparison(a, b);
  assert.deepEqual(c.title, ['#1 POST /v1/chat', '#2 POST /v1/chat']);
  assert.deepEqual(c.request.filter((r) => r.kind !== 'same'), [
    { left: '  "temperature": 0.2', right: '  "temperature": 0.7', kind: 'change' },
  ]);
  assert.deepEqual(c.output, [
    { left: 'a', right: 'a', kind: 'same' },
    { left: 'b', right: 'c', kind: 'change' },
  ]);
  assert.equal(outputText(ex({ assembled: { text: 'x', reasoning: 'r', tool_calls: [{ name: 'f', arguments: '{"q":1}' }] } })),
    '[reasoning]\nr\nx\n[tool f]\n{\n  "q": 1\n}');
});

test('comparison: numbers beyond 2^53, 1.0 against 1 and duplicate keys are told apart', () => {
  const body = (seed) => `{"seed":${seed},"t":1.0,"k":1,"k":2}`;
  const c = comparison(ex({ request_body: body('12345678901234567891') }), ex({ id: 2, request_body: body('12345678901234567892').replace('1.0', '1') }));
  assert.deepEqual(c.request.filter((r) => r.kind !== 'same'), [
    { left: '  "seed": 12345678901234567891,', right: '  "seed": 12345678901234567892,', kind: 'change' },
    { left: '  "t": 1.0,', right: '  "t": 1,', kind: 'change' },
  ]);
  assert.equal(c.request.length, 6, 'both "k" members are shown');
});
