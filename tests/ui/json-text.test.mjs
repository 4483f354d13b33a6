// The lossless JSON text module: tokens copied as written, the grammar
// checked, bounded output, and a parse that remembers each container's text.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  reindent, prettyJson, isJsonText, parseJsonText, sourceText, OUTPUT_GROWTH, OUTPUT_SLACK,
} from '../../ui/json-text.js';

test('reindent keeps number literals, escapes and duplicate keys exactly as written', () => {
  const cases = [
    ['{"seed":12345678901234567891}', '{\n  "seed": 12345678901234567891\n}'],
    ['[1.0, 1e999, -0.0E+2, 0.5e-7]', '[\n  1.0,\n  1e999,\n  -0.0E+2,\n  0.5e-7\n]'],
    ['{"a":1,"a":2}', '{\n  "a": 1,\n  "a": 2\n}'],
    ['{"s":"\\u00e9\\/\\n\\"{[,:]}\\ud800"}', '{\n  "s": "\\u00e9\\/\\n\\"{[,:]}\\ud800"\n}'],
    [' {"e":{}, "f":[ ], "g":[{}]} ', '{\n  "e": {},\n  "f": [],\n  "g": [\n    {}\n  ]\n}'],
    ['"just text"', '"just text"'],
    ['true', 'true'],
  ];
  for (const [input, want] of cases) {
    assert.deepEqual(reindent(input), { ok: true, text: want }, input);
    assert.equal(prettyJson(input), want, input);
  }
  assert.equal(reindent('{"a":[1]}', '\t').text, '{\n\t"a": [\n\t\t1\n\t]\n}');
});

test('text that is not exactly one JSON value comes back unchanged with a flag', () => {
  const bad = [
    '', ' ', 'not json', '{"partial": ', '{"a":1,}', '[1,]', '[1 2]', '{,}', '{"a" 1}', '{1:2}', '{"a":1}}',
    '01', '1.', '-', '1e', '.5', '+1', '0x10', 'nul', 'True', "'a'", '"\t"', '"\\x"', '"\\u12"', '"open',
    '[1]]', '{"a":1]', 'NaN', '1 2',
  ];
  for (const input of bad) {
    const r = reindent(input);
    assert.equal(r.ok, false, input);
    assert.equal(r.text, input, input);
    assert.match(r.error, /at character \d+$/, input);
    assert.equal(isJsonText(input), false, input);
    assert.throws(() => JSON.parse(input), SyntaxError, `JSON.parse agrees on ${input}`);
    assert.throws(() => parseJsonText(input), SyntaxError, input);
  }
  assert.deepEqual(reindent(null), { ok: false, text: '', error: 'not text' });
  assert.equal(prettyJson(null), '');
  assert.equal(prettyJson(undefined), '');
});

test('hostile nesting neither throws nor multiplies the text without bound', () => {
  const deep = '{"a":' + '['.repeat(200000) + ']'.repeat(200000) + '}';
  const r = reindent(deep);
  assert.equal(r.ok, true);
  assert.ok(r.text.length <= OUTPUT_GROWTH * deep.length + OUTPUT_SLACK);
  assert.ok(Array.isArray(parseJsonText(deep).a));
  // A modest depth is indented in full.
  assert.equal(reindent('[[[1]]]').text, '[\n  [\n    [\n      1\n    ]\n  ]\n]');
});

test('parseJsonText gives JSON.parse values and the text of every container', () => {
  const text = '{"m":[{"n":12345678901234567891,"k":"v","k":"w"}],"__proto__":{"x":1.0},"e":[]}';
  const v = parseJsonText(text);
  assert.deepEqual(v, JSON.parse(text));
  assert.equal(Object.getPrototypeOf(v), Object.prototype, 'a __proto__ key stays a member');
  assert.deepEqual(Object.keys(v), ['m', '__proto__', 'e']);
  assert.equal(sourceText(v.m[0]), '{"n":12345678901234567891,"k":"v","k":"w"}');
  assert.equal(sourceText(v.__proto__), '{"x":1.0}'); // eslint-disable-line no-proto
  assert.equal(sourceText(v), text);
  assert.equal(sourceText(v.e), '[]');
  assert.equal(sourceText({}), undefined);
  assert.equal(sourceText(5), undefined);
  for (const t of ['"s"', '-1.5e3', 'null', '[true,false]', '{"":{"":""}}']) assert.deepEqual(parseJsonText(t), JSON.parse(t), t);
});
