import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as tl from '../../ui/timeline.js';

const fixture = (name) => readFileSync(new URL('../fixtures/streams/' + name, import.meta.url), 'utf8');

// A recorded SSE stream as frames, one event each, 10 ms apart.
function sseFrames(text) {
  return text.split(/\n\n+/).filter((e) => e.trim() !== '').map((raw, i) => ({ t_ms: 100 + i * 10, raw }));
}

test('events from frames: reasoning, text and a tool call of a recorded stream, in lanes of their own', () => {
  const { events, toolNames } = tl.timelineEvents(sseFrames(fixture('anthropic_messages.sse')));
  const kinds = [...new Set(events.map((e) => e.kind))];
  assert.deepEqual(kinds, ['reasoning', 'text', 'tool']);
  assert.equal(events[0].text, 'The user asks for the time in two zones.');
  assert.equal(events[0].chars, 40);
  assert.equal(toolNames.filter(Boolean).length, 1);
  const g = tl.timelineGeometry(600, { ttfb_ms: 60, ttft_ms: 120, total_ms: 400 }, { events, toolNames }, true);
  assert.deepEqual(g.lanes.map((l) => l.name), ['waiting', 'reasoning', 'text', 'tool ' + toolNames.find(Boolean)]);
  // Three output bands, each its own colour, over the two of the wait.
  const output = g.bands.filter((b) => b.color.endsWith('-soft'));
  assert.deepEqual(output.map((b) => b.color), ['reason-soft', 'text-soft', 'tool-soft']);
  assert.deepEqual(g.bands.filter((b) => !b.color.endsWith('-soft')).map((b) => b.label), ['waiting for the response: 60ms', 'to the first token: 60ms']);
});

test('events count characters as code points', () => {
  const raw = 'data: ' + JSON.stringify({ choices: [{ delta: { content: '\u{1F600}a\u{1F600}' } }] });
  const { events } = tl.timelineEvents([{ t_ms: 5, raw }]);
  assert.deepEqual(events.map((e) => [e.kind, e.chars]), [['text', 3]]);
});

test('the pieces of each dialect\'s payloads', () => {
  const cases = [
    [{ choices: [{ delta: { reasoning_content: 'hm' } }] }, [['reasoning', 'hm', null]]],
    [{ choices: [{ delta: { content: 'Hi' } }] }, [['text', 'Hi', null]]],
    [{ choices: [{ delta: { tool_calls: [{ index: 1, function: { name: 'f', arguments: '{"a"' } }] } }] }, [['tool', '{"a"', 1]]],
    [{ type: 'response.output_text.delta', delta: 'x' }, [['text', 'x', null]]],
    [{ type: 'response.reasoning_summary_text.delta', delta: 'r' }, [['reasoning', 'r', null]]],
    [{ type: 'response.function_call_arguments.delta', output_index: 2, delta: '{}' }, [['tool', '{}', 2]]],
    [{ candidates: [{ content: { parts: [{ text: 'think', thought: true }, { text: 'say' }] } }] }, [['reasoning', 'think', null], ['text', 'say', null]]],
    [{ message: { role: 'assistant', content: 'ok', thinking: 'th' } }, [['reasoning', 'th', null], ['text', 'ok', null]]],
    [{ type: 'ping' }, []],
    [{ type: 'message_delta', usage: { output_tokens: 9 } }, []],
  ];
  for (const [p, want] of cases) {
    assert.deepEqual(tl.payloadPieces(p).map((x) => [x.kind, x.text, x.tool]), want, JSON.stringify(p));
  }
  // A frame that is not JSON carries nothing we can place.
  assert.deepEqual(tl.timelineEvents([{ t_ms: 1, raw: 'data: [DONE]' }, { t_ms: 2, raw: ': keep-alive' }]).events, []);
});

test('axis ticks: round steps and never the same label twice', () => {
  const cases = [
    // from, to, width, labels
    [0, 3, 400, ['0ms', '1ms', '2ms', '3ms']],
    [0, 2000, 400, ['0ms', '500ms', '1,000ms', '1,500ms', '2,000ms']],
    [0, 45000, 400, ['0ms', '10.0s', '20.0s', '30.0s', '40.0s']],
    [1200, 1260, 300, ['1,200ms', '1,220ms', '1,240ms', '1,260ms']],
  ];
  for (const [from, to, width, want] of cases) {
    const labels = tl.axisTicks(from, to, width).map((t) => t.text);
    assert.deepEqual(labels, want, `${from}-${to}`);
    assert.equal(new Set(labels).size, labels.length);
  }
});

test('gaps: pauses well over the usual one are marked, the longest highlighted', () => {
  const times = [0, 10, 20, 30, 900, 910, 920, 1400, 1410];
  const gaps = tl.findGaps(times);
  assert.deepEqual(gaps.map((g) => [g.from, g.to, g.longest]), [[30, 900, true], [920, 1400, false]]);
  assert.deepEqual(tl.findGaps([0, 100, 200, 300]), [], 'an even pace has no gap');
  assert.deepEqual(tl.findGaps([5]), []);
});

test('an answer that did not stream is one bar from the response head to the end', () => {
  const g = tl.timelineGeometry(412, { ttfb_ms: 200, total_ms: 1000 }, { events: [], toolNames: [] }, false);
  assert.deepEqual(g.lanes.map((l) => l.name), ['waiting', 'response']);
  const body = g.bands.find((b) => b.label.startsWith('the response body'));
  assert.ok(body, 'one body bar');
  // The plot is 412 - 92 - 12 = 308 px wide over 1000 ms.
  assert.equal(Math.round(body.x), 92 + Math.round(0.2 * 308));
  assert.equal(Math.round(body.w), Math.round(0.8 * 308));
  assert.equal(body.label, 'the response body: 800ms');
  assert.deepEqual(g.bars, []);
});

test('hover readout, and zoom by wheel and drag', () => {
  const events = [
    { t_ms: 100, kind: 'text', chars: 5, text: 'Hello', tool: null },
    { t_ms: 500, kind: 'text', chars: 6, text: ' world', tool: null },
  ];
  const g = tl.timelineGeometry(1104, { ttfb_ms: 50, ttft_ms: 100, total_ms: 1000 }, { events, toolNames: [] }, true);
  const lane = g.lanes.find((l) => l.name === 'text');
  const bar = g.bars[1];
  const hit = tl.hoverAt(g, bar.x + 3, lane.y + tl.LANE_PX - 4);
  assert.deepEqual(hit.lines, ['500ms · text · 6 characters', ' world']);
  const wait = tl.hoverAt(g, g.plot.x + 2, g.lanes[0].y + tl.LANE_PX / 2);
  assert.equal(wait.lines[0].endsWith('waiting for the response: 50ms'), true);
  assert.equal(tl.hoverAt(g, 2, lane.y + 5), null, 'over the lane names');

  const zoomed = tl.zoomView(null, g.end, 500, 0.5);
  assert.deepEqual(zoomed, { from: 250, to: 750 });
  assert.equal(tl.zoomView(zoomed, g.end, 500, 4), null, 'out to the whole');
  const dragged = tl.dragView(g, g.plot.x, g.plot.x + g.plot.w / 2);
  assert.deepEqual(dragged, { from: 0, to: 500 });
  assert.equal(tl.dragView(g, 300, 302), null, 'a click is no drag');
  const inside = tl.timelineGeometry(1104, { ttfb_ms: 50, ttft_ms: 100, total_ms: 1000 }, { events, toolNames: [] }, true, dragged);
  assert.equal(inside.bars.length, 2);
  assert.equal(inside.ticks[inside.ticks.length - 1].text, '500ms');
});
