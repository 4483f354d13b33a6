import test from 'node:test';
import assert from 'node:assert/strict';
import { app } from './helpers.mjs';

const FIXED = (base) => [
  '# OpenAI SDKs, and any OpenAI-compatible client',
  `export OPENAI_BASE_URL=${base}/openai/v1`,
  '',
  '# Anthropic SDKs (also works for Claude Code)',
  `export ANTHROPIC_BASE_URL=${base}/anthropic`,
  '',
  '# Google Gen AI SDK (Python)',
  `client = genai.Client(http_options={"base_url": "${base}/gemini"})`,
  '',
  '# Ollama (native API)',
  `client = ollama.Client(host="${base}/ollama")`,
  '',
  '# Other routes: keep the provider path after the prefix',
];

function status(over = {}) {
  return {
    running: true,
    address: '127.0.0.1:8787',
    error: null,
    config: { bind: '127.0.0.1', port: 8787, routes: [], ...(over.config || {}) },
    ...Object.fromEntries(Object.entries(over).filter(([k]) => k !== 'config')),
  };
}

test('snippets: thirteen fixed lines on the listening address', () => {
  assert.deepEqual(app.snippetLines(status()), FIXED('http://127.0.0.1:8787'));
});

test('snippets: without an address, the configured bind and port', () => {
  const stopped = status({ running: false, address: null, config: { bind: '0.0.0.0', port: 9000 } });
  assert.deepEqual(app.snippetLines(stopped), FIXED('http://0.0.0.0:9000'));
  const v6 = status({ running: false, address: null, config: { bind: '::1', port: 9000 } });
  assert.equal(app.snippetLines(v6)[1], 'export OPENAI_BASE_URL=http://[::1]:9000/openai/v1');
  const v6running = status({ address: '[::1]:9001' });
  assert.equal(app.snippetLines(v6running)[1], 'export OPENAI_BASE_URL=http://[::1]:9001/openai/v1');
});

test('snippets: one line per extra route, in table order, none for the four covered ones', () => {
  const routes = [
    { prefix: 'openai', upstream: 'https://api.openai.test' },
    { prefix: 'mistral', upstream: 'https://api.mistral.test' },
    { prefix: 'anthropic', upstream: 'https://a.test' },
    { prefix: '/gemini/', upstream: 'https://g.test' },
    { prefix: 'ollama', upstream: 'http://127.0.0.1:11434' },
    { prefix: '/local/', upstream: 'http://127.0.0.1:1234/' },
  ];
  const lines = app.snippetLines(status({ config: { routes } }));
  assert.equal(lines.length, 15);
  assert.deepEqual(lines.slice(0, 13), FIXED('http://127.0.0.1:8787'));
  assert.equal(lines[13], '#   http://127.0.0.1:8787/mistral/…  →  https://api.mistral.test/…');
  assert.equal(lines[14], '#   http://127.0.0.1:8787/local/…  →  http://127.0.0.1:1234/…');
});

test('collectRoutes: trims, strips slashes from prefixes, skips empty rows, keeps half rows', () => {
  const rows = [
    { prefix: ' /myapi/ ', upstream: '  https://host:8443/base  ' },
    { prefix: '', upstream: '' },
    { prefix: '   ', upstream: '\t' },
    { prefix: '', upstream: 'https://only-upstream' },
    { prefix: '//', upstream: 'http://slashes-only' },
    { prefix: 'a/b', upstream: 'http://x' },
    { prefix: 'halfprefix', upstream: '' },
  ];
  assert.deepEqual(app.collectRoutes(rows), [
    { prefix: 'myapi', upstream: 'https://host:8443/base' },
    { prefix: '', upstream: 'https://only-upstream' },
    { prefix: '', upstream: 'http://slashes-only' },
    { prefix: 'a/b', upstream: 'http://x' },
    { prefix: 'halfprefix', upstream: '' },
  ]);
  assert.deepEqual(app.collectRoutes([]), []);
});

test('parsePort: whole numbers from 1 to 65535 only', () => {
  const cases = [
    ['8788', 8788], ['1', 1], ['65535', 65535],
    ['0', null], ['70000', null], ['8080.5', null], ['', null], ['  ', null],
    ['abc', null], ['-80', null], ['1e3', 1000], [undefined, null],
  ];
  for (const [text, want] of cases) assert.equal(app.parsePort(text), want, `parsePort(${text})`);
});

test('statusView: running, failed start, stopped, nothing yet', () => {
  assert.equal(app.statusView(null), null);
  assert.deepEqual(app.statusView(status()), { cls: 'status ok', text: 'Proxy listening on http://127.0.0.1:8787' });
  assert.deepEqual(
    app.statusView(status({ running: false, address: null, error: 'Address in use' })),
    { cls: 'status err', text: 'Address in use' },
  );
  assert.deepEqual(app.statusView(status({ running: false, address: null })), { cls: 'status err', text: 'Proxy stopped' });
});

test('errorText: the bridge rejects with plain strings; other failures keep their message', () => {
  assert.equal(app.errorText("Invalid route prefix '': use a single path segment"), "Invalid route prefix '': use a single path segment");
  assert.equal(app.errorText(new Error('no bridge')), 'no bridge');
  assert.equal(app.errorText(undefined), 'undefined');
});
