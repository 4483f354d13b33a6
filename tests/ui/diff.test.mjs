import test from 'node:test';
import assert from 'node:assert/strict';
import { diff, diffRows, inlineMarks, lines, prettyBody, sideBySide, MAX_DIFF_EDITS, MAX_WORD_DIFF_CHARS } from '../../ui/diff.js';

// Length of a longest common subsequence, by the textbook table.
function lcs(a, b) {
  const t = Array.from({ length: a.length + 1 }, () => new Array(b.length + 1).fill(0));
  for (let i = 1; i <= a.length; i++) {
    for (let j = 1; j <= b.length; j++) {
      t[i][j] = a[i - 1] === b[j - 1] ? t[i - 1][j - 1] + 1 : Math.max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.length][b.length];
}

function check(a, b, what) {
  const script = diff(a, b);
  const left = script.filter((e) => e.op !== 'add').map((e) => e.text);
  const right = script.filter((e) => e.op !== 'del').map((e) => e.text);
  assert.deepEqual(left, a, `${what}: the script rebuilds the left side`);
  assert.deepEqual(right, b, `${what}: the script rebuilds the right side`);
  const edits = script.filter((e) => e.op !== 'same').length;
  assert.equal(edits, a.length + b.length - 2 * lcs(a, b), `${what}: the script is a shortest one`);
}

test('diff: a shortest edit script that rebuilds both sides, for a table and for random inputs', () => {
  const cases = [
    [[], []],
    [['a'], []],
    [[], ['a']],
    [['a', 'b', 'c'], ['a', 'b', 'c']],
    [['a', 'b', 'c', 'a', 'b', 'b', 'a'], ['c', 'b', 'a', 'b', 'a', 'c']],
    [['x'], ['y']],
    [['same', 'old', 'same'], ['same', 'new', 'same']],
    [['a', 'a', 'a'], ['a']],
    [['1', '2', '3', '4'], ['4', '3', '2', '1']],
  ];
  for (const [a, b] of cases) check(a, b, JSON.stringify([a, b]));
  let seed = 42;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  for (let i = 0; i < 300; i++) {
    const a = Array.from({ length: rand(12) }, () => 'abc'[rand(3)]);
    const b = Array.from({ length: rand(12) }, () => 'abc'[rand(3)]);
    check(a, b, `random ${i}: ${a.join('')} → ${b.join('')}`);
  }
});

test('diff: beyond the edit limit both sides are shown whole rather than searched', () => {
  const a = Array.from({ length: MAX_DIFF_EDITS + 10 }, (_, i) => `a${i}`);
  const b = Array.from({ length: MAX_DIFF_EDITS + 10 }, (_, i) => `b${i}`);
  const script = diff(a, b);
  assert.equal(script.length, a.length + b.length);
  assert.deepEqual(script.filter((e) => e.op === 'del').map((e) => e.text), a);
  assert.deepEqual(script.filter((e) => e.op === 'add').map((e) => e.text), b);
});

test('diff: long equal texts with a change in the middle stay quick and exact', () => {
  const a = Array.from({ length: 50000 }, (_, i) => `line ${i}`);
  const b = a.slice();
  b[25000] = 'changed';
  const script = diff(a, b);
  assert.equal(script.filter((e) => e.op === 'del').length, 1);
  assert.equal(script.filter((e) => e.op === 'add').length, 1);
});

test('sideBySide: removed and added runs pair line by line', () => {
  const rows = sideBySide(diff(['k', 'a', 'b', 'z'], ['k', 'c', 'z', 'y']));
  assert.deepEqual(rows, [
    { left: 'k', right: 'k', kind: 'same' },
    { left: 'a', right: 'c', kind: 'change' },
    { left: 'b', right: null, kind: 'del' },
    { left: 'z', right: 'z', kind: 'same' },
    { left: null, right: 'y', kind: 'add' },
  ]);
});

test('prettyBody and lines: JSON is pretty-printed before a line diff; other text stays', () => {
  assert.equal(prettyBody('{"a":1,"b":[2]}'), '{\n  "a": 1,\n  "b": [\n    2\n  ]\n}');
  assert.equal(prettyBody('{not json'), '{not json');
  assert.equal(prettyBody('plain'), 'plain');
  assert.equal(prettyBody(null), '');
  assert.deepEqual(lines('a\nb\n'), ['a', 'b']);
  assert.deepEqual(lines('a\r\nb'), ['a', 'b']);
  assert.deepEqual(lines(''), []);
  const rows = diffRows(prettyBody('{"model":"m","temperature":0.2}'), prettyBody('{"model":"m","temperature":0.7}'));
  assert.deepEqual(rows.filter((r) => r.kind !== 'same'), [
    { left: '  "temperature": 0.2', right: '  "temperature": 0.7', kind: 'change' },
  ]);
});

test('inlineMarks: the words that changed within a line, on each side', () => {
  const shown = (pieces) => pieces.map((p) => (p.mark ? `[${p.text}]` : p.text)).join('');
  const long = 'x'.repeat(MAX_WORD_DIFF_CHARS);
  const cases = [
    ['a number', '  "temperature": 0.7,', '  "temperature": 1.2,', '  "temperature": [0].[7],', '  "temperature": [1].[2],'],
    ['a word added', '"say hello"', '"say hello world"', '"say hello"', '"say hello[ world]"'],
    ['unchanged', 'same', 'same', 'same', 'same'],
    ['letters beyond ASCII are words', '"T\u014dky\u014d"', '"Kyoto"', '"[T\u014dky\u014d]"', '"[Kyoto]"'],
    ['a long line: its common start and end', long + 'a' + long, long + 'bc' + long, long + '[a]' + long, long + '[bc]' + long],
  ];
  for (const [name, left, right, wantLeft, wantRight] of cases) {
    const m = inlineMarks(left, right);
    assert.equal(shown(m.left), wantLeft, name);
    assert.equal(shown(m.right), wantRight, name);
  }
});
