import test from 'node:test';
import assert from 'node:assert/strict';
import * as layout from '../../ui/layout.js';
import { COLUMNS } from '../../ui/list-texts.js';

const labels = COLUMNS.map((c) => c.label);

test('columns: all fit the list at 1280 px, the lowest priorities drop out first when narrower', () => {
  // The list's width: its share of the window, less the divider and a scrollbar.
  const listAt = (windowPx, split = layout.DEFAULT_SPLIT) => Math.floor(windowPx * split) - 5 - 10;
  const cases = [
    // available px, saved widths, columns left out
    [listAt(1280), {}, []],
    [0, {}, []], // not laid out yet: every column
    [560, {}, ['tok/s']],
    [480, {}, ['Time', 'tok/s']],
    [300, {}, ['#', 'Time', 'TTFT', 'Total', 'tok/s', 'Cost']],
    [120, {}, ['#', 'Time', 'TTFT', 'Total', 'Tokens', 'tok/s', 'Cost']], // never Model or Status
    [listAt(1280), { Cost: 200 }, ['Time', 'tok/s']], // a widened column pushes others out
  ];
  for (const [available, widths, gone] of cases) {
    const shown = layout.visibleColumns(COLUMNS, available, widths);
    assert.deepEqual(shown, labels.filter((l) => !gone.includes(l)), `${available} px, ${JSON.stringify(widths)}`);
  }
});

test('the saved layout: bad members fall back, the split and widths are clamped', () => {
  const cases = [
    [null, { split: 0.5, columns: {} }],
    [[1, 2], { split: 0.5, columns: {} }],
    [{ split: 0.3, columns: { Cost: 80 } }, { split: 0.3, columns: { Cost: 80 } }],
    [{ split: 2, columns: { Cost: 'wide', Time: 4, '#': 99.6 } }, { split: 0.9, columns: { Time: 16, '#': 100 } }],
    [{ split: 'half' }, { split: 0.5, columns: {} }],
  ];
  for (const [saved, want] of cases) assert.deepEqual(layout.layoutFrom(saved), want, JSON.stringify(saved));
});

test('dragging the divider: its position over the size, within 0.1 and 0.9', () => {
  assert.equal(layout.splitAt(400, 1000), 0.4);
  assert.equal(layout.splitAt(333.3333, 1000), 0.333);
  assert.equal(layout.splitAt(-50, 1000), 0.1);
  assert.equal(layout.splitAt(990, 1000), 0.9);
  assert.equal(layout.splitAt(10, 0), layout.DEFAULT_SPLIT);
});

test('a bar keeps the items that fit and leaves room for its menu', () => {
  const widths = [100, 100, 100, 100];
  const cases = [
    // available, more button, gap, items kept
    [430, 60, 0, 4], // all fit: no menu needed
    [420, 60, 8, 3], // 424 with gaps: the menu takes the last one's room
    [250, 60, 0, 1],
    [100, 60, 0, 0],
    [0, 60, 0, 4], // not laid out yet
  ];
  for (const [available, more, gap, want] of cases) {
    assert.equal(layout.itemsThatFit(widths, available, more, gap), want, `${available}/${more}/${gap}`);
  }
});
