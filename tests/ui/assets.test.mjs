// The page assets must agree with each other: every element a script looks up
// exists, the page loads only its own modules, each module it imports is one
// that is packaged, and recorded text is never written as markup.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
const html = read('index.html');
const css = read('style.css');
const modules = fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort();
const sources = Object.fromEntries(modules.map((f) => [f, read(f)]));
const js = Object.values(sources).join('\n');

test('ui/ holds the page, its style, its modules and the note that they are modules', () => {
  assert.deepEqual(fs.readdirSync(dir).filter((f) => !f.endsWith('.js')).sort(),
                   ['index.html', 'package.json', 'prices.json', 'style.css']);
  assert.deepEqual(JSON.parse(read('package.json')), { type: 'module' });
  for (const name of ['main.js', 'model.js', 'fold.js', 'units.js', 'view-list.js', 'view-detail.js', 'view-setup.js']) {
    assert.ok(modules.includes(name), name);
  }
  // Every .js file in ui/ is packaged (app/CMakeLists.txt globs ui/*.js).
  const cmake = fs.readFileSync(path.join(dir, '..', 'app', 'CMakeLists.txt'), 'utf8');
  assert.match(cmake, /\$\{PROJECT_SOURCE_DIR\}\/ui\/\*\.js/);
  // The shipped prices are packaged for the page and for the program alike.
  assert.match(cmake, /\$\{PROJECT_SOURCE_DIR\}\/ui\/prices\.json/);
});

test('every import names a module of ui/ by its relative path', () => {
  for (const [name, src] of Object.entries(sources)) {
    const imports = [...src.matchAll(/^import\b[^;]*?from\s+'([^']+)'( with \{ type: 'json' \})?;/gms)];
    assert.doesNotMatch(src, /\bimport\(|\brequire\(/, `${name} loads modules only statically`);
    for (const [, spec, json] of imports) {
      if (json) {
        assert.match(spec, /^\.\/[a-z-]+\.json$/, `${name} imports ${spec} as JSON`);
        continue;
      }
      assert.match(spec, /^\.\/[a-z-]+\.js$/, `${name} imports ${spec}`);
      assert.ok(modules.includes(spec.slice(2)), `${name} imports ${spec}, which is not in ui/`);
    }
  }
});

test('the pure modules touch neither the DOM nor the bridge', () => {
  const pure = ['fold.js', 'units.js', 'http-texts.js', 'list-texts.js', 'detail-texts.js', 'timeline.js',
                'setup-texts.js', 'cost.js', 'conversation.js', 'model.js', 'model-redraw.js', 'model-list.js',
                'model-selection.js', 'model-settings.js', 'model-captures.js', 'json-text.js', 'layout.js'];
  for (const name of pure) {
    assert.doesNotMatch(sources[name], /\bdocument\b|\bwindow\b|from '\.\/(view-|main|dom)/, name);
  }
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
    'placeholder="Filter: words, status:429, model:claude*…  (Ctrl+F)"', '<button id="toggle-setup">Setup &amp; routes</button>',
    '<button id="clear" class="danger" title="Forget every request, with 10 s to undo (Shift+X)">Clear</button>',
    '<button id="clear-undo" class="link">Undo</button>', 'id="setup" class="setup hidden"',
    '<h3>Connect</h3>', '<div id="snippets" class="snippets"></div>', '<span id="port-error" class="field-error hidden" role="alert"></span>',
    '<code>x-upstream-base: https://your-host</code>.', '<tbody id="routes-body"></tbody>',
    '<button id="add-route">Add route</button>', '<button id="save-routes">Save</button>',
    '<button id="reset-routes">Reset to defaults</button>', '<span id="routes-msg" class="muted"></span>',
    '<thead>\n          <tr id="list-head"></tr>\n        </thead>',
    '<tbody id="rows"></tbody>',
    'No requests yet. Open <b>Setup &amp; routes</b> to point an app at the proxy.',
    '<section id="detail" class="detail">', '<div class="placeholder">Select a request</div>',
  ];
  for (const part of expected) assert.ok(html.includes(part), part);
});

test('only the external entry module, loaded last; no inline handlers', () => {
  const scripts = [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1);
  assert.match(scripts[0][0], /^<script type="module" src="main\.js"><\/script>$/);
  assert.ok(html.trimEnd().endsWith('<script type="module" src="main.js"></script>\n</body>\n</html>'));
  assert.doesNotMatch(html, /\son[a-z]+=/i);
  assert.doesNotMatch(html + css, /https?:\/\/(?!your-host)/, 'nothing loads from the network');
});

test('the script never writes markup', () => {
  assert.doesNotMatch(js, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/);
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
