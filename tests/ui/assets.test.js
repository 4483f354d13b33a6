'use strict';
// The three page assets must agree with each other: every element the script
// looks up exists, the page loads only its own script, and recorded text is
// never written as markup.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const dir = path.join(__dirname, '..', '..', 'ui');
const html = fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
const js = fs.readFileSync(path.join(dir, 'app.js'), 'utf8');
const css = fs.readFileSync(path.join(dir, 'style.css'), 'utf8');

test('ui/ holds exactly the page assets', () => {
  assert.deepEqual(fs.readdirSync(dir).sort(), ['app.js', 'conversation.js', 'cost.js', 'index.html', 'style.css']);
});

test('every id the script looks up is in the page, once', () => {
  const used = new Set([...js.matchAll(/\$\('([a-z-]+)'\)/g)].map((m) => m[1]));
  assert.ok(used.size >= 12, 'the script looks elements up by id');
  for (const id of used) {
    const count = html.split(`id="${id}"`).length - 1;
    assert.equal(count, 1, `id ${id}`);
  }
});

test('the page structure carries its ids and static texts', () => {
  const expected = [
    '<html lang="en">', '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">', '<title>Vantora</title>',
    '<link rel="stylesheet" href="style.css">',
    '<span id="status" class="status">starting…</span>',
    'id="port" type="number" min="1" max="65535"', '<button id="apply-port">Apply</button>',
    'placeholder="Filter by model, path, status…"', '<button id="toggle-setup">Setup &amp; routes</button>',
    '<button id="clear">Clear</button>', 'id="setup" class="setup hidden"',
    'Point your app at the proxy', '<pre id="snippets"></pre>',
    '<code>x-upstream-base: https://your-host</code>.', '<tbody id="routes-body"></tbody>',
    '<button id="add-route">Add route</button>', '<button id="save-routes">Save</button>',
    '<button id="reset-routes">Reset to defaults</button>', '<span id="routes-msg" class="muted"></span>',
    '<th>#</th><th>Time</th><th>Model</th><th>Status</th><th>TTFT</th><th>Total</th><th>Tokens</th><th>tok/s</th>',
    '<tbody id="rows"></tbody>',
    'No requests yet. Open <b>Setup &amp; routes</b> to point an app at the proxy.',
    '<section id="detail" class="detail">', '<div class="placeholder">Select a request</div>',
  ];
  for (const part of expected) assert.ok(html.includes(part), part);
});

test('only the external script, loaded last; no inline handlers', () => {
  const scripts = [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1);
  assert.match(scripts[0][0], /^<script src="app\.js"><\/script>$/);
  assert.ok(html.trimEnd().endsWith('<script src="app.js"></script>\n</body>\n</html>'));
  assert.doesNotMatch(html, /\son[a-z]+=/i);
  assert.doesNotMatch(html + css, /https?:\/\/(?!your-host)/, 'nothing loads from the network');
});

test('no script writes markup', () => {
  for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.js'))) {
    const text = fs.readFileSync(path.join(dir, name), 'utf8');
    assert.doesNotMatch(text, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/, name);
  }
});

test('both palettes define every colour as six-digit hex', () => {
  const names = ['bg', 'panel', 'border', 'text', 'muted', 'accent', 'ok', 'warn', 'err', 'reason', 'tool', 'sel'];
  const dark = css.slice(css.indexOf('@media (prefers-color-scheme: dark)'));
  const light = css.slice(0, css.indexOf('@media (prefers-color-scheme: dark)'));
  for (const [part, label] of [[light, 'light'], [dark, 'dark']]) {
    for (const n of names) assert.match(part, new RegExp(`--${n}: #[0-9a-f]{6};`), `${label} --${n}`);
  }
  assert.match(css, /--err: #cf222e;/);
  assert.match(css, /--err: #f85149;/);
});
