import test from 'node:test';
import assert from 'node:assert/strict';
import { app } from './helpers.mjs';

function status(over = {}) {
  return {
    running: true,
    address: '127.0.0.1:8787',
    error: null,
    config: { bind: '127.0.0.1', port: 8787, routes: [], ...(over.config || {}) },
    ...Object.fromEntries(Object.entries(over).filter(([k]) => k !== 'config')),
  };
}

// The snippets of one group, by name.
const group = (st, name) => app.connectGroups(st).find((g) => g.name === name);

test('connect: a group per shell and client kind on the listening address', () => {
  const groups = app.connectGroups(status());
  assert.deepEqual(groups.map((g) => g.name), ['bash/zsh', 'fish', 'PowerShell', 'Python', 'JavaScript', 'Containers']);
  assert.deepEqual(group(status(), 'bash/zsh').lines, [
    'export OPENAI_BASE_URL=http://127.0.0.1:8787/openai/v1',
    'export ANTHROPIC_BASE_URL=http://127.0.0.1:8787/anthropic',
    'export OLLAMA_HOST=http://127.0.0.1:8787/ollama',
  ]);
  assert.equal(group(status(), 'fish').lines[1], 'set -gx ANTHROPIC_BASE_URL http://127.0.0.1:8787/anthropic');
  assert.equal(group(status(), 'PowerShell').lines[0], '$env:OPENAI_BASE_URL = "http://127.0.0.1:8787/openai/v1"');
  assert.equal(group(status(), 'Python').lines[2], 'genai.Client(http_options={"base_url": "http://127.0.0.1:8787/gemini"})');
  assert.equal(group(status(), 'JavaScript').lines[3], 'new Ollama({ host: "http://127.0.0.1:8787/ollama" })');
  assert.equal(app.connectState(status()), null);
});

test('connect: without an address, the configured bind and port, and a line saying nothing answers there', () => {
  const taken = status({ running: false, address: null, error: 'port 9000 is taken', config: { bind: '0.0.0.0', port: 9000 } });
  assert.equal(group(taken, 'bash/zsh').lines[0], 'export OPENAI_BASE_URL=http://0.0.0.0:9000/openai/v1');
  assert.equal(app.connectState(taken),
    'Not listening (port 9000 is taken): the snippets below name port 9000, where nothing answers yet. Pick a free port and Apply.');
  const v6 = status({ running: false, address: null, config: { bind: '::1', port: 9000 } });
  assert.equal(group(v6, 'bash/zsh').lines[0], 'export OPENAI_BASE_URL=http://[::1]:9000/openai/v1');
  const v6running = status({ address: '[::1]:9001' });
  assert.equal(group(v6running, 'bash/zsh').lines[0], 'export OPENAI_BASE_URL=http://[::1]:9001/openai/v1');
});

test('connect: a container line names host.docker.internal and what config.json still needs', () => {
  const cases = [
    [{ bind: '127.0.0.1', port: 8787, allowed_hosts: [] }, [
      'docker run --add-host=host.docker.internal:host-gateway \\',
      '  -e OPENAI_BASE_URL=http://host.docker.internal:8787/openai/v1 \u2026',
      '# config.json needs: "allowed_hosts": ["host.docker.internal"]',
      '# and a "bind" the container can reach (now 127.0.0.1), such as "0.0.0.0"',
    ]],
    [{ bind: '0.0.0.0', port: 8787, allowed_hosts: ['host.docker.internal'] }, [
      'docker run --add-host=host.docker.internal:host-gateway \\',
      '  -e OPENAI_BASE_URL=http://host.docker.internal:8787/openai/v1 \u2026',
      '# allowed_hosts already lists host.docker.internal',
    ]],
  ];
  for (const [config, want] of cases) {
    assert.deepEqual(group(status({ address: config.bind + ':8787', config }), 'Containers').lines, want);
  }
});

test('connect: one line per extra route, in table order, none for the four covered ones', () => {
  const routes = [
    { prefix: 'openai', upstream: 'https://api.openai.test' },
    { prefix: 'mistral', upstream: 'https://api.mistral.test' },
    { prefix: 'anthropic', upstream: 'https://a.test' },
    { prefix: '/gemini/', upstream: 'https://g.test' },
    { prefix: 'ollama', upstream: 'http://127.0.0.1:11434' },
    { prefix: '/local/', upstream: 'http://127.0.0.1:1234/' },
  ];
  const groups = app.connectGroups(status({ config: { routes } }));
  assert.deepEqual(groups.at(-1), { name: 'Other routes (keep the provider path after the prefix)', lines: [
    'http://127.0.0.1:8787/mistral/\u2026  \u2192  https://api.mistral.test/\u2026',
    'http://127.0.0.1:8787/local/\u2026  \u2192  http://127.0.0.1:1234/\u2026',
  ] });
});

test('portError: a whole number from 1 to 65535, else one line saying so', () => {
  for (const [text, want] of [['8787', null], ['1', null], ['65535', null], ['70000', 'A port is a whole number from 1 to 65535'],
    ['0', 'A port is a whole number from 1 to 65535'], ['80.5', 'A port is a whole number from 1 to 65535'],
    ['', 'A port is a whole number from 1 to 65535']]) {
    assert.equal(app.portError(text), want, text);
  }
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

test('routesError: the Azure template must name a resource before it is saved', () => {
  assert.equal(app.routesError([{ prefix: 'openai', upstream: 'https://api.openai.com' }]), null);
  assert.equal(app.routesError([app.AZURE_ROUTE]),
               'Replace RESOURCE in the upstream of /azure with your Azure resource name');
  assert.equal(app.routesError([{ prefix: 'azure', upstream: 'https://contoso.openai.azure.com' }]), null);
  // A resource may contain the letters elsewhere.
  assert.equal(app.routesError([{ prefix: 'az', upstream: 'https://RESOURCES-eu.openai.azure.com' }]), null);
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
