import test from 'node:test';
import assert from 'node:assert/strict';
import * as lw from '../../ui/line-window.js';

const rows = (text, index) => index.starts.map((_, i) => lw.rowText(text, index, i));

test('rows: cut at each line break and every cols characters, the rows joined give the text back', () => {
  const cases = [
    ['', 4, ['']],
    ['abc', 4, ['abc']],
    ['abcd', 4, ['abcd']],
    ['abcdefghij', 4, ['abcd', 'efgh', 'ij']],
    ['ab\ncd\n', 4, ['ab', 'cd', '']],
    ['\n\n', 4, ['', '', '']],
    ['abcdef\ngh', 3, ['abc', 'def', 'gh']],
    // A surrogate pair at the cut stays whole on the next row.
    ['ab\u{1F600}c', 3, ['ab', '\u{1F600}c']],
    ['\u{1F600}\u{1F600}', 1, ['\u{1F600}', '\u{1F600}']],
  ];
  for (const [text, cols, want] of cases) {
    const index = lw.indexRows(text, cols);
    assert.deepEqual(rows(text, index), want, JSON.stringify(text));
    // Every character is on exactly one row: starts rise, and the rows plus
    // the breaks between lines are the text.
    const back = index.starts.map((s, i) => text.slice(s, index.starts[i + 1] ?? text.length)).join('');
    assert.equal(back, text);
  }
});

test('rows: a growing text extends its index to the one built afresh, also when its last row was cut short', () => {
  const full = 'first line\nsecond line that is long\n' + 'x'.repeat(30) + '\nend';
  for (const cut of [0, 5, 11, 12, 20, 40, full.length - 1]) {
    const before = lw.indexRows(full.slice(0, cut), 8);
    const grown = lw.indexRows(full, 8, { ...before, starts: before.starts.slice() });
    assert.deepEqual(grown, lw.indexRows(full, 8), `grown from ${cut} characters`);
  }
  // Another width is built again, not extended.
  const narrow = lw.indexRows(full, 4, lw.indexRows(full.slice(0, 20), 8));
  assert.deepEqual(narrow, lw.indexRows(full, 4));
});

test('rowOf finds the row of an offset', () => {
  const text = 'abcdefghij\nkl';
  const index = lw.indexRows(text, 4); // abcd efgh ij kl
  assert.deepEqual([0, 3, 4, 9, 10, 11, 12, 99].map((at) => lw.rowOf(index, at)), [0, 0, 1, 2, 2, 3, 3, 3]);
});

test('the window: the rows in view and a margin, with the space above and below kept', () => {
  const cases = [
    // rows, rowPx, scrollTop, viewPx, margin -> first, end, above, below
    [1000, 10, 0, 100, 5, { first: 0, end: 15, above: 0, below: 9850 }],
    [1000, 10, 5000, 100, 5, { first: 495, end: 515, above: 4950, below: 4850 }],
    [1000, 10, 9900, 100, 5, { first: 985, end: 1000, above: 9850, below: 0 }],
    // Scrolled past the end (a text that shrank): the last rows.
    [10, 10, 5000, 100, 5, { first: 4, end: 10, above: 40, below: 0 }],
    [0, 10, 0, 100, 5, { first: 0, end: 0, above: 0, below: 0 }],
  ];
  for (const [n, px, top, view, margin, want] of cases) {
    assert.deepEqual(lw.rowWindow(n, px, top, view, margin), want, `${n} rows at ${top}`);
  }
  // Whatever the position, the rows in view are inside the window.
  for (let top = 0; top < 10000; top += 337) {
    const w = lw.rowWindow(1000, 10, top, 250);
    assert.ok(w.first * 10 <= top && w.end * 10 >= Math.min(10000, top + 250), `at ${top}`);
    assert.equal(w.above + (w.end - w.first) * 10 + w.below, 10000);
  }
});

test('a shown window is drawn again only when the view nears its edge', () => {
  const shown = lw.rowWindow(1000, 10, 5000, 100, 40);
  assert.equal(lw.windowCovers(shown, 1000, 10, 5000, 100, 10), true);
  assert.equal(lw.windowCovers(shown, 1000, 10, 5200, 100, 10), true);
  assert.equal(lw.windowCovers(shown, 1000, 10, 5350, 100, 10), false);
  assert.equal(lw.windowCovers(shown, 1000, 10, 4500, 100, 10), false);
  assert.equal(lw.windowCovers(null, 1000, 10, 0, 100), false);
  // At the text's own end no slack is needed.
  const last = lw.rowWindow(1000, 10, 9900, 100, 40);
  assert.equal(lw.windowCovers(last, 1000, 10, 9900, 100, 10), true);
});

test('find: every match in the whole text, ignoring case, and its mark on the rows it spans', () => {
  const text = 'Alpha beta\nALPHA gamma alpha';
  assert.deepEqual(lw.findAll(text, 'alpha'), [{ at: 0, end: 5 }, { at: 11, end: 16 }, { at: 23, end: 28 }]);
  assert.deepEqual(lw.findAll(text, ''), []);
  assert.deepEqual(lw.findAll(text, 'alpha', 2).length, 2);
  // Text whose lower case is longer is matched exactly.
  assert.deepEqual(lw.findAll('\u0130x \u0130X', '\u0130X'), [{ at: 3, end: 5 }]);
  const index = lw.indexRows(text, 4); // Alph|a be|ta|ALPH|A ga|mma |alph|a
  const m = { at: 11, end: 16 };
  assert.equal(lw.rowPieces(text, index, 2, m), null);
  assert.deepEqual(lw.rowPieces(text, index, 3, m), [{ text: 'ALPH', mark: true }]);
  assert.deepEqual(lw.rowPieces(text, index, 4, m), [{ text: 'A', mark: true }, { text: ' ga', mark: false }]);
});
