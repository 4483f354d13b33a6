import test from 'node:test';
import assert from 'node:assert/strict';

import * as cost from '../../ui/cost.js';
import { summary, exchange } from './helpers.mjs';

const TABLE = [
  { model: 'gpt-4o', input: 2.5, output: 10, cache_read: 1.25, cache_write: null },
  { model: 'gpt-4o-mini', input: 0.15, output: 0.6, cache_read: 0.075, cache_write: null },
  { model: 'claude-sonnet-4', input: 3, output: 15, cache_read: 0.3, cache_write: 3.75 },
  { model: 'gemini-2.5-pro', input: 1.25, output: 10, cache_read: null, cache_write: null },
  { model: 'free', input: 0, output: 0, cache_read: null, cache_write: null },
  { model: 'broken', input: -1, output: 'x' }, // unusable rows are skipped
];

test('priceFor: exact name first, then the longest prefix; unknown models have none', () => {
  const cases = [
    ['gpt-4o', 'gpt-4o'],
    ['gpt-4o-mini', 'gpt-4o-mini'],
    ['gpt-4o-2024-08-06', 'gpt-4o'],
    ['gpt-4o-mini-2024-07-18', 'gpt-4o-mini'],
    ['GPT-4o', 'gpt-4o'],
    ['claude-sonnet-4-20250514', 'claude-sonnet-4'],
    ['models/gemini-2.5-pro', 'gemini-2.5-pro'],
    ['openai/gpt-4o', 'gpt-4o'],
    ['gpt-4', null],
    ['broken', null],
    ['llama3', null],
    ['', null],
    [null, null],
    [42, null],
  ];
  for (const [model, want] of cases) {
    const e = cost.priceFor(model, TABLE);
    assert.equal(e ? e.model : null, want, String(model));
  }
});

test('costOf: per million tokens, cache tokens at their own prices', () => {
  const p = (name) => TABLE.find((e) => e.model === name);
  const cases = [
    // name, price, tokens, { usd, estimated } or null
    ['input and output', p('gpt-4o'), { input: 1e6, output: 1e6 }, { usd: 12.5, estimated: false }],
    // OpenAI counts cached tokens inside input: 200k plain + 800k cached.
    ['cache read inside input', p('gpt-4o'), { input: 1e6, output: 0, cache_read: 8e5 }, { usd: 0.5 + 1, estimated: false }],
    // Anthropic counts them apart: all of input is plain.
    ['cache apart', p('claude-sonnet-4'), { input: 1e6, output: 1e6, cache_read: 1e6, cache_write: 1e6, cacheApart: true }, { usd: 3 + 15 + 0.3 + 3.75, estimated: false }],
    ['no cache price: cached tokens at the input price', p('gemini-2.5-pro'), { input: 1e6, output: 0, cache_read: 5e5 }, { usd: 1.25, estimated: false }],
    ['estimated output', p('gpt-4o'), { input: 1000, output: 100, estimated: true }, { usd: 0.0025 + 0.001, estimated: true }],
    ['no input count: an estimate', p('gpt-4o'), { input: null, output: 1e6 }, { usd: 10, estimated: true }],
    ['free model costs zero, not nothing', p('free'), { input: 10, output: 10 }, { usd: 0, estimated: false }],
    ['no counts at all', p('gpt-4o'), { input: null, output: null }, null],
    ['no price', null, { input: 1, output: 1 }, null],
  ];
  for (const [name, price, tokens, want] of cases) {
    const got = cost.costOf(price, tokens);
    if (want === null) {
      assert.equal(got, null, name);
    } else {
      assert.ok(got, name);
      assert.ok(Math.abs(got.usd - want.usd) < 1e-12, `${name}: ${got.usd} != ${want.usd}`);
      assert.equal(got.estimated, want.estimated, name);
    }
  }
});

test('summaryCost: from a summary or an exchange, by dialect, live estimate, unknown model', () => {
  const u = { input_tokens: 1000, output_tokens: 500, cache_read_tokens: 400, cache_write_tokens: null };
  const openai = summary(1, { model: 'gpt-4o-2024-08-06', state: 'done', usage: u, output_tokens: 500 });
  // 600 plain input, 400 cached, 500 output.
  assert.ok(Math.abs(cost.summaryCost(openai, TABLE).usd - (600 * 2.5 + 400 * 1.25 + 500 * 10) / 1e6) < 1e-12);

  const anthropic = summary(2, {
    model: 'claude-sonnet-4-20250514', path: '/anthropic/v1/messages', state: 'done',
    usage: { input_tokens: 10, output_tokens: 20, cache_read_tokens: 1000, cache_write_tokens: 100 },
  });
  assert.ok(Math.abs(cost.summaryCost(anthropic, TABLE).usd - (10 * 3 + 20 * 15 + 1000 * 0.3 + 100 * 3.75) / 1e6) < 1e-12);

  // While live the page's token figure (an estimate here) is used.
  const live = summary(3, { model: 'gpt-4o', state: 'streaming', usage: { input_tokens: 100, output_tokens: 1 } });
  const c = cost.summaryCost(live, TABLE, { n: 100, estimated: true });
  assert.equal(c.estimated, true);
  assert.ok(Math.abs(c.usd - (100 * 2.5 + 100 * 10) / 1e6) < 1e-12);

  // A finished exchange with only a character estimate.
  const est = summary(4, { model: 'gpt-4o', state: 'done', output_tokens: 3, tokens_estimated: true });
  assert.equal(cost.summaryCost(est, TABLE).estimated, true);

  // The detail's exchange: the reported model, else the requested one.
  const ex = exchange(5, { request_model: 'gpt-4o-mini', assembled: { usage: { input_tokens: 1e6, output_tokens: 0 } } });
  assert.ok(Math.abs(cost.summaryCost(ex, TABLE).usd - 0.15) < 1e-12);

  assert.equal(cost.summaryCost(summary(6, { model: 'mystery-1', usage: u }), TABLE), null);
  assert.equal(cost.summaryCost(summary(7, { model: null, path: '/x' }), TABLE), null);
  assert.equal(cost.summaryCost(summary(8, { model: 'gpt-4o' }), TABLE), null, 'nothing counted yet');
});

test('fmtCost: four decimals below a dollar, a tilde for estimates, a dash for none', () => {
  const cases = [
    [null, '–'],
    [{ usd: 0, estimated: false }, '$0'],
    [{ usd: 0.00004, estimated: false }, '<$0.0001'],
    [{ usd: 0.01234, estimated: false }, '$0.0123'],
    [{ usd: 0.01234, estimated: true }, '~$0.0123'],
    [{ usd: 12.345, estimated: false }, '$12.35'],
  ];
  for (const [c, want] of cases) assert.equal(cost.fmtCost(c), want, JSON.stringify(c));
});

test('the shipped defaults are valid, dated, and price the well-known models', () => {
  assert.match(cost.PRICES_TAKEN, /^\d{4}-\d{2}/);
  for (const e of cost.DEFAULT_PRICES) assert.ok(cost.validEntry(e), e.model);
  const names = cost.DEFAULT_PRICES.map((e) => e.model);
  assert.equal(new Set(names).size, names.length, 'no model twice');
  for (const m of ['gpt-4o-mini-2024-07-18', 'gpt-5', 'o3', 'claude-3-5-haiku-20241022', 'claude-opus-4-1-20250805', 'gemini-2.5-flash', 'llama3.2:3b']) {
    assert.ok(cost.priceFor(m, cost.DEFAULT_PRICES), m);
  }
  assert.equal(cost.priceFor('gpt-4o-mini', cost.DEFAULT_PRICES).input, 0.15);
  // A dearer or cheaper sibling must not fall back on its family's shorter
  // name by prefix.
  const siblings = [
    ['o1-mini-2024-09-12', 'o1-mini'],
    ['o3-pro-2025-06-10', 'o3-pro'],
    ['gpt-5-pro', 'gpt-5-pro'],
    ['gpt-5.1', 'gpt-5'],
    ['claude-sonnet-4-5-20250929', 'claude-sonnet-4'],
    ['gemini-3-pro-preview', 'gemini-3-pro'],
    ['gemini-2.5-flash-lite-preview-06-17', 'gemini-2.5-flash-lite'],
  ];
  for (const [model, want] of siblings) {
    assert.equal(cost.priceFor(model, cost.DEFAULT_PRICES).model, want, model);
  }
});

test('summaryCost agrees with the program on the shared cases', async () => {
  const { readFileSync } = await import('node:fs');
  const url = new URL('../fixtures/cost/summaries.json', import.meta.url);
  const { table, cases } = JSON.parse(readFileSync(url, 'utf8'));
  for (const c of cases) {
    const got = cost.summaryCost(c.summary, table);
    if (c.want === null) {
      assert.equal(got, null, c.name);
      continue;
    }
    assert.ok(got, c.name);
    assert.ok(Math.abs(got.usd - c.want.usd) < 1e-12, `${c.name}: ${got.usd}`);
    assert.equal(got.estimated, c.want.estimated, c.name);
  }
});
