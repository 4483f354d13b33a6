import test from 'node:test';
import assert from 'node:assert/strict';
import { parseFilter, matchesFilter } from '../../ui/filter.js';
import { summary } from './helpers.mjs';

const S = {
  ok: summary(1, { model: 'claude-sonnet-4', status: 200, state: 'done', route: 'anthropic', path: '/anthropic/v1/messages',
    output_tokens: 1500, tokens_estimated: false, timing: { ttft_ms: 800, ttfb_ms: 120, total_ms: 2500 } }),
  limited: summary(2, { model: 'gpt-4o', status: 429, state: 'done', route: 'openai', path: '/openai/v1/chat/completions',
    output_tokens: null, timing: { ttft_ms: null, ttfb_ms: 90, total_ms: 95 } }),
  broken: summary(3, { model: 'gpt-4o-mini', status: 500, state: 'error', route: 'openai', path: '/openai/v1/responses',
    output_tokens: 20, tokens_estimated: false, timing: { ttft_ms: 300, ttfb_ms: 100, total_ms: 400 } }),
  refused: summary(4, { model: null, status: 404, state: 'refused', route: null, path: '/v1/chat/completions',
    error: 'No route for /v1/chat/completions', timing: {} }),
};

test('filter terms: each keeps exactly the requests it names', () => {
  const cases = [
    // filter, ids kept
    ['', [1, 2, 3, 4]],
    ['status:429', [2]],
    ['status:4xx', [2, 4]],
    ['STATUS:5XX', [3]],
    ['model:claude*', [1]],
    ['model:gpt-4o', [2]],
    ['model:gpt*', [2, 3]],
    ['state:error', [3]],
    ['state:refused', [4]],
    ['route:openai', [2, 3]],
    ['path:/v1/chat', [2, 4]],
    ['tokens>1000', [1]],
    ['tokens<=20', [3]],
    ['tokens=20', [3]],
    ['ttft>500ms', [1]],
    ['ttft>0.5s', [1]],
    ['ttft<500', [3]],
    ['total>=2s', [1]],
    ['ttfb<100', [2]],
    ['route:openai tokens>10', [3]],
    ['gpt status:5xx', [3]],
    ['no route', [4]], // free words over the summary, the refusal's reason included
    ['oslo', []],
  ];
  for (const [filter, want] of cases) {
    const q = parseFilter(filter);
    assert.deepEqual(q.errors, [], filter);
    const kept = Object.values(S).filter((s) => matchesFilter(q, s)).map((s) => s.id);
    assert.deepEqual(kept, want, filter);
  }
});

test('a term that does not parse is named in one line; the rest still filters', () => {
  const cases = [
    ['status:abc', 'status:abc: expects a code like 429 or 4xx'],
    ['status:', 'status: needs a value, as in status:429'],
    ['state:broken', 'state:broken: expects one of pending, streaming, done, error, cancelled, refused'],
    ['tokens>many', 'tokens>many: expects a whole number'],
    ['ttft>soon', 'ttft>soon: expects a time like 500ms or 2s'],
  ];
  for (const [filter, error] of cases) {
    const q = parseFilter(filter + ' route:openai');
    assert.deepEqual(q.errors, [error], filter);
    assert.equal(q.terms.length, 1, 'the good term stays');
    assert.deepEqual(Object.values(S).filter((s) => matchesFilter(q, s)).map((s) => s.id), [2, 3]);
  }
});

test('free words may also come from the fetched bodies', () => {
  const q = parseFilter('model:gpt* weather');
  assert.equal(matchesFilter(q, S.limited, undefined), false, 'not fetched yet');
  assert.equal(matchesFilter(q, S.limited, 'what is the weather in oslo'), true);
  assert.equal(matchesFilter(q, S.ok, 'what is the weather in oslo'), false, 'the term still applies');
});
