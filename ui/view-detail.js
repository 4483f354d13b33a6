// The detail of the selected exchange: a header of metrics and one pane per
// tab. Reads the model's state; a tab click calls the model's setTab. The
// structure is built once per selection or tab (build) and then updated in
// place on each frame (draw): live text is appended, never rebuilt.
//
// A new tab is one more entry in TABS: its name, its label, `build(pane, d)`
// to create its elements (kept in the object it returns) and `draw(view, d, s)`
// to bring them up to date.
import { isLive, isNum } from './fold.js';
import { DASH, bytes, ms } from './units.js';
import {
  cutText, detailTexts, MAX_RAW_FRAMES_SHOWN, messageRows, METRIC_LABELS, rawPlan, streamEmptyText,
} from './detail-texts.js';
import { prettyJson } from './json-text.js';
import { requestRows, responseBody, responseBodyNote, responseRows } from './http-texts.js';
import {
  dragView, hoverAt, LANE_PX, timeAt, timelineEvents, timelineGeometry, zoomView,
} from './timeline.js';
import { FRAMES_PAGE } from './model-selection.js';
import { elementMaker, setGrowingText, setText } from './dom.js';
import { createConversationTab, filterWords, markedText } from './view-conversation.js';
import { createLineView } from './view-lines.js';
import { VIRTUAL_MIN_CHARS } from './line-window.js';

// Characters of raw events past which the raw tab shows them as one text.
export const RAW_LONG_CHARS = 4 * VIRTUAL_MIN_CHARS;
import { webSocketTabs } from './view-messages.js';
import { isWebSocket } from './ws-turns.js';

export function createDetailView(window, document, page, layout = null) {
  const $ = (id) => document.getElementById(id);
  const el = elementMaker(document);
  const state = page.state;

  function kvTable(pairs) {
    const table = el('table', 'kv');
    for (const [k, v] of pairs) {
      const tr = document.createElement('tr');
      tr.appendChild(el('td', 'k', String(k)));
      tr.appendChild(el('td', 'v', String(v)));
      table.appendChild(tr);
    }
    return table;
  }

  function block(heading, cls) {
    const b = el('div', cls ? 'block ' + cls : 'block');
    b.appendChild(el('div', 'heading', heading));
    return b;
  }

  // --- tabs ------------------------------------------------------------------

  const streamTab = {
    name: 'stream',
    label: 'Stream',
    build(pane) {
      pane.classList.add('stream');
      const v = {};
      v.cutLine = pane.appendChild(el('div', 'note cut', ''));
      v.reasoningBlock = pane.appendChild(block('Reasoning', 'reasoning'));
      v.reasoning = v.reasoningBlock.appendChild(el('pre', '', ''));
      v.outputBlock = pane.appendChild(block('Output'));
      v.outputLines = createLineView(window, document, el, '', { toolsWhenLong: true });
      v.outputBlock.appendChild(v.outputLines.root);
      v.output = v.outputLines.pre;
      v.toolsBlock = pane.appendChild(block('Tool calls'));
      v.cards = [];
      v.emptyLine = pane.appendChild(el('div', 'muted', ''));
      return v;
    },
    draw(v, d, s) {
      const live = isLive(s);
      const a = d.assembled;
      v.reasoningBlock.classList.toggle('hidden', a.reasoning === '');
      v.outputBlock.classList.toggle('hidden', a.text === '');
      setGrowingText(v.reasoning, a.reasoning);
      v.outputLines.set(a.text);
      v.outputLines.root.classList.toggle('hidden', a.text === '');
      v.output.classList.toggle('cursor', live);
      v.toolsBlock.classList.toggle('hidden', a.tool_calls.length === 0);
      if (a.tool_calls.length > 0) drawTools(v, a.tool_calls, live);
      setText(v.emptyLine, streamEmptyText(a, live, s.state));
      setText(v.cutLine, cutText(a));
      v.cutLine.classList.toggle('hidden', v.cutLine.textContent === '');
    },
  };

  function drawTools(v, calls, live) {
    while (v.cards.length < calls.length) {
      const card = v.toolsBlock.appendChild(el('div', 'tool'));
      const line = card.appendChild(el('div', 'tool-head'));
      const name = line.appendChild(el('span', 'name', ''));
      const id = line.appendChild(el('span', 'muted', ''));
      const args = card.appendChild(el('pre', '', ''));
      v.cards.push({ name, id, args, shownArgs: null });
    }
    calls.forEach((call, i) => {
      const card = v.cards[i];
      setText(card.name, call.name ? String(call.name) : '(unnamed)');
      setText(card.id, call.id ? '  ' + call.id : '');
      if (card.shownArgs !== call.arguments) {
        card.shownArgs = call.arguments;
        setText(card.args, prettyJson(call.arguments));
      }
      card.args.classList.toggle('cursor', live && i === calls.length - 1);
    });
  }

  const timelineKept = new WeakMap(); // detail -> {frames, tl}: its timeline events
  const bodyKept = new WeakMap(); // detail -> {frames, total, b}: its response body

  // The timeline: lanes of bands and bars on a canvas, a readout of what
  // the pointer is over, zoom by wheel or by dragging across a range
  // (double-click shows the whole again).
  const timelineTab = {
    name: 'timeline',
    label: 'Timeline',
    build(pane) {
      const v = { view: null, g: null, key: null, tl: null, tlFrames: -1, drag: null };
      const wrap = pane.appendChild(el('div', 'timeline-wrap'));
      v.canvas = wrap.appendChild(el('canvas', 'timeline'));
      v.readout = wrap.appendChild(el('div', 'tl-readout hidden'));
      v.readout.setAttribute('role', 'status');
      const legend = pane.appendChild(el('div', 'legend'));
      for (const [cls, text] of [
        ['wait', 'waiting (to TTFB)'], ['first', 'to the first token'], ['reason', 'reasoning'], ['text', 'text'],
        ['tool', 'tool call arguments'], ['gap', 'pause'], ['gap longest', 'longest pause'],
      ]) {
        const item = legend.appendChild(el('span', 'key'));
        item.appendChild(el('i', 'swatch ' + cls.split(' ').map((c) => 'sw-' + c).join(' ')));
        item.appendChild(el('span', '', text));
      }
      legend.appendChild(el('span', 'muted', 'Scroll or drag to zoom, double-click for the whole.'));
      const c = v.canvas;
      const redraw = () => {
        v.key = null;
        page.schedule(false, true);
      };
      c.addEventListener('wheel', (e) => {
        if (!v.g) return;
        e.preventDefault();
        v.view = zoomView(v.view, v.g.end, timeAt(v.g, e.offsetX), e.deltaY < 0 ? 0.8 : 1.25);
        redraw();
      });
      c.addEventListener('pointerdown', (e) => {
        v.drag = { x0: e.offsetX };
      });
      c.addEventListener('pointerup', (e) => {
        if (v.drag && v.g) {
          const next = dragView(v.g, v.drag.x0, e.offsetX);
          if (next) {
            v.view = next;
            redraw();
          }
        }
        v.drag = null;
      });
      c.addEventListener('dblclick', () => {
        v.view = null;
        redraw();
      });
      c.addEventListener('pointermove', (e) => showReadout(v, e.offsetX, e.offsetY));
      c.addEventListener('pointerleave', () => v.readout.classList.add('hidden'));
      return v;
    },
    draw(v, d, s) {
      const frames = Array.isArray(d.frames) ? d.frames.length : 0;
      if (frames !== v.tlFrames) {
        // Read from the frames once per detail and frame count, not per tab switch.
        const k = timelineKept.get(d);
        v.tl = k && k.frames === frames ? k.tl : timelineEvents(d.frames);
        timelineKept.set(d, { frames, tl: v.tl });
        v.tlFrames = frames;
      }
      const t = s.timing || d.timing || {};
      const key = [frames, t.ttfb_ms, t.ttft_ms, t.total_ms, t.last_token_ms, v.canvas.clientWidth].join('/');
      if (key === v.key) return;
      v.key = key;
      drawTimeline(v, t, d.request_stream !== false && /event-stream|ndjson/.test(String(d.content_type || '')));
    },
  };

  function showReadout(v, px, py) {
    const hit = v.g ? hoverAt(v.g, px, py) : null;
    v.readout.classList.toggle('hidden', !hit);
    if (!hit) return;
    v.readout.replaceChildren(...hit.lines.map((line, i) => el('div', i === 0 ? 'what' : 'chunk', line)));
    v.readout.style.left = Math.round(Math.min(hit.x + 12, Math.max(0, (v.canvas.clientWidth || 0) - 260))) + 'px';
    v.readout.style.top = Math.round(py + 12) + 'px';
  }

  function cssVar(name) {
    return window.getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  }

  function drawTimeline(v, timing, streamed) {
    const canvas = v.canvas;
    const w = canvas.clientWidth;
    const g = timelineGeometry(w, timing, v.tl, streamed, v.view);
    v.g = g;
    canvas.style.height = g.height + 'px';
    const h = g.height;
    const dpr = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(w * dpr));
    canvas.height = Math.max(1, Math.round(h * dpr));
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const base = {
      wait: cssVar('--tl-wait'), first: cssVar('--tl-first'), reason: cssVar('--reason'), text: cssVar('--accent'),
      tool: cssVar('--tool'), err: cssVar('--err'), warn: cssVar('--warn'), muted: cssVar('--muted'), border: cssVar('--border'),
    };
    const color = (name) => (name.endsWith('-soft') ? base[name.slice(0, -5)] + '40' : base[name]);

    ctx.font = '11px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    // Lanes: their names on the left, a rule between them.
    for (const lane of g.lanes) {
      ctx.fillStyle = base.muted;
      ctx.textAlign = 'right';
      ctx.fillText(lane.name.length > 14 ? lane.name.slice(0, 13) + '…' : lane.name, g.plot.x - 8, lane.y + LANE_PX / 2);
      ctx.fillStyle = base.border;
      ctx.fillRect(g.plot.x, lane.y + LANE_PX - 1, g.plot.w, 1);
    }
    for (const gap of g.gaps) {
      ctx.fillStyle = gap.longest ? base.err + '40' : base.warn + '26';
      ctx.fillRect(gap.x, g.plot.y, gap.w, g.plot.h);
    }
    for (const b of g.bands) {
      ctx.fillStyle = color(b.color);
      ctx.fillRect(b.x, b.y, b.w, b.h);
    }
    ctx.lineWidth = 1.5;
    for (const line of g.lines) {
      ctx.strokeStyle = color(line.color);
      ctx.beginPath();
      ctx.moveTo(line.x, g.plot.y);
      ctx.lineTo(line.x, g.plot.y + g.plot.h);
      ctx.stroke();
    }
    // The chunks over the lines: the first token's bar sits on its line.
    for (const b of g.bars) {
      ctx.fillStyle = color(b.color);
      ctx.fillRect(b.x, b.y, b.w, b.h);
    }
    // The axis and its ticks.
    const axisY = g.plot.y + g.plot.h;
    ctx.fillStyle = base.muted;
    ctx.fillRect(g.plot.x, axisY, g.plot.w, 1);
    ctx.textBaseline = 'alphabetic';
    for (const tick of g.ticks) {
      ctx.fillRect(tick.x, axisY, 1, 4);
      const tw = ctx.measureText(tick.text).width;
      ctx.textAlign = 'left';
      ctx.fillText(tick.text, Math.min(Math.max(tick.x - tw / 2, g.plot.x - 8), w - tw), axisY + 16);
    }
  }

  const rawTab = {
    name: 'raw',
    label: 'Raw events',
    build(pane) {
      const v = { shown: 0, cap: MAX_RAW_FRAMES_SHOWN, text: '', long: false };
      v.count = pane.appendChild(el('div', 'muted note count', ''));
      v.frames = pane.appendChild(el('div', 'frames'));
      // Past RAW_LONG_CHARS the events are lines of one text, shown a window
      // at a time; before, each is a row of its own.
      v.lines = createLineView(window, document, el, 'frames-text');
      v.lines.root.classList.add('hidden');
      pane.appendChild(v.lines.root);
      v.more = pane.appendChild(el('button', 'more hidden', 'Load more'));
      // Shows FRAMES_PAGE more rows, fetching the next page when the rows
      // already at hand do not reach that far.
      v.more.addEventListener('click', () => {
        v.cap = v.shown + FRAMES_PAGE;
        page.schedule(false, true);
        if (v.cap > page.state.detail.frames.length) page.loadMoreFrames();
      });
      return v;
    },
    // Appends the frames that arrived since the last draw.
    draw(v, d) {
      const frames = d.frames;
      const plan = rawPlan({
        loaded: frames.length, total: d.frames_total, shown: v.shown, cap: v.cap,
        dropped: isNum(d.frames_dropped) ? d.frames_dropped : 0,
      });
      if (plan.upto > plan.from) {
        let add = '';
        for (let i = plan.from; i < plan.upto; i++) {
          const f = frames[i] || {};
          add += (i > 0 ? '\n' : '') + '+' + ms(f.t_ms) + '  ' + String(f.raw).replace(/\n/g, '\n    ');
        }
        v.text += add;
        if (!v.long && v.text.length >= RAW_LONG_CHARS) {
          v.long = true;
          v.frames.replaceChildren();
          v.frames.classList.add('hidden');
          v.lines.root.classList.remove('hidden');
        }
        if (v.long) v.lines.set(v.text);
        else {
          const batch = document.createDocumentFragment();
          for (let i = plan.from; i < plan.upto; i++) {
            const f = frames[i] || {};
            const row = batch.appendChild(el('div', 'frame'));
            row.appendChild(el('span', 't', '+' + ms(f.t_ms)));
            row.appendChild(el('span', 'raw', String(f.raw)));
          }
          v.frames.appendChild(batch);
        }
      }
      setText(v.count, plan.count);
      v.more.classList.toggle('hidden', !plan.more);
      v.shown = plan.upto;
    },
  };

  const requestTab = {
    name: 'request',
    label: 'Request',
    build(pane, d) {
      pane.appendChild(kvTable(requestRows(d)));
      pane.appendChild(el('div', 'heading muted', 'Headers (secrets masked)'));
      pane.appendChild(kvTable(Array.isArray(d.request_headers) ? d.request_headers : []));
      const body = pane.appendChild(block('Body'));
      // The filter's words are marked in the body.
      markedText(el, body.appendChild(el('pre', '')), prettyJson(d.request_body), filterWords(state.filter));
      return { filter: state.filter };
    },
    draw(v) {
      if (v.filter !== state.filter) page.setTab('request'); // new marks: build again
    },
  };

  // The headers above, the body below: pretty JSON or text, with a toggle
  // to the body exactly as received; a stream's events joined.
  const responseTab = {
    name: 'response',
    label: 'Response',
    build(pane) {
      const v = { response: pane.appendChild(el('div', 'response')), shown: null, bodyKey: null, raw: false };
      const body = pane.appendChild(block('Body', 'response-body'));
      const bar = body.appendChild(el('div', 'row body-bar'));
      v.note = bar.appendChild(el('span', 'muted', ''));
      v.toggle = bar.appendChild(el('button', 'hidden', 'Show raw'));
      v.more = bar.appendChild(el('button', 'hidden', 'Load more'));
      v.save = bar.appendChild(el('button', '', 'Save raw body\u2026'));
      v.saved = bar.appendChild(el('span', 'muted', ''));
      v.save.addEventListener('click', async () => {
        const id = state.detail ? state.detail.id : null;
        if (id === null) return;
        try {
          const r = await page.saveBody(id);
          if (r) setText(v.saved, `Saved ${r.path} (${bytes(r.bytes)})`);
        } catch (e) {
          setText(v.saved, e && e.message ? e.message : String(e));
        }
      });
      v.body = createLineView(window, document, el, 'body');
      body.appendChild(v.body.root);
      v.toggle.addEventListener('click', () => {
        v.raw = !v.raw;
        v.bodyKey = null;
        page.schedule(false, true);
      });
      v.more.addEventListener('click', () => page.loadMoreFrames());
      return v;
    },
    // The tables are redrawn only when the status or the byte count moved;
    // the headers are the snapshot's and change only with a new one (a new
    // build). The body is joined again only when frames arrived.
    draw(v, d, s) {
      const rows = [...responseRows(d, s), ...messageRows(d.assembled)];
      const key = rows.map((r) => r[1]).join('\n');
      if (key !== v.shown) {
        v.shown = key;
        v.response.replaceChildren(
          kvTable(rows),
          el('div', 'heading muted', 'Headers'),
          kvTable(Array.isArray(d.response_headers) ? d.response_headers : []),
        );
      }
      const frames = Array.isArray(d.frames) ? d.frames.length : 0;
      const bodyKey = frames + '/' + d.frames_total + '/' + v.raw;
      if (bodyKey === v.bodyKey) return;
      v.bodyKey = bodyKey;
      // Joined once per detail and frame count, not per tab switch.
      const k = bodyKept.get(d);
      const b = k && k.frames === frames && k.total === d.frames_total ? k.b : responseBody(d);
      bodyKept.set(d, { frames, total: d.frames_total, b });
      setText(v.note, responseBodyNote(b));
      v.toggle.classList.toggle('hidden', !b.json);
      setText(v.toggle, v.raw ? 'Show formatted' : 'Show raw');
      v.more.classList.toggle('hidden', !(b.shown < b.total && b.shown < d.frames_total));
      v.body.set(b.json && !v.raw ? b.pretty : b.raw);
    },
  };

  const TABS = [createConversationTab(document, el, page, window), streamTab, timelineTab, rawTab, requestTab, responseTab];
  // A WebSocket connection's tabs, in the same places.
  const WS_TABS = webSocketTabs(window, document, el, page, TABS);

  // --- header and panes ------------------------------------------------------

  let refs = null; // the built structure of the shown detail
  let tabButtons = []; // the tab bar's buttons, in order

  function build() {
    const area = $('detail');
    area.replaceChildren();
    refs = null;
    const d = state.detail;
    if (!d) {
      if (layout) layout.overflowBar(null, 'tabs');
      const none = state.filter !== '' && state.order.length > 0 && page.visibleIds().length === 0;
      area.appendChild(el('div', 'placeholder', none ? 'No request matches the filter' : 'Select a request'));
      return;
    }
    refs = { metrics: [] };
    const head = el('div', 'head');
    refs.title = head.appendChild(el('div', 'title', ''));
    refs.upstream = head.appendChild(el('div', 'title muted', ''));
    // The call's thread, opened in the thread view (view-threads.js).
    const thread = (state.summaries.get(d.id) || d).thread_id;
    if (Number.isInteger(thread) && page.showThread) {
      const link = head.appendChild(el('button', 'link thread-link', `Thread ${thread}: waterfall and cache\u2026`));
      link.addEventListener('click', () => page.showThread(thread, d.id));
    }
    const metrics = head.appendChild(el('div', 'metrics'));
    for (const label of METRIC_LABELS) {
      const m = metrics.appendChild(el('div', 'metric'));
      refs.metrics.push(m.appendChild(el('div', 'v', DASH)));
      m.appendChild(el('div', 'l', label));
    }
    refs.error = head.appendChild(el('div', 'error', ''));
    area.appendChild(head);

    const list = isWebSocket(d, state.summaries.get(d.id)) ? WS_TABS : TABS;
    // A tab the other list names opens the one in its place.
    const named = (t) => t.name === state.tab;
    const current = list.find(named) || list[Math.max(TABS.findIndex(named), WS_TABS.findIndex(named))] || null;
    const tabs = area.appendChild(el('div', 'tabs'));
    tabButtons = [];
    tabs.setAttribute('role', 'tablist');
    for (const tab of list) {
      const open = tab === current;
      const b = tabs.appendChild(el('button', open ? 'active' : '', tab.label));
      b.setAttribute('role', 'tab');
      b.setAttribute('aria-selected', open ? 'true' : 'false');
      b.addEventListener('click', () => page.setTab(tab.name));
      b.setAttribute('tabindex', open ? '0' : '-1');
      // ← and → move between the tabs, Home and End to the first and last.
      b.addEventListener('keydown', (e) => {
        const at = list.indexOf(tab);
        const to = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: list.length - 1 }[e.key];
        if (to === undefined) return;
        e.preventDefault();
        if (e.stopPropagation) e.stopPropagation();
        const next = list[(to + list.length) % list.length];
        page.setTab(next.name);
        const again = tabButtons.find((x) => x.dataset && x.dataset.tab === next.name);
        if (again) again.focus();
      });
      if (b.dataset) b.dataset.tab = tab.name;
      tabButtons.push(b);
    }

    if (layout) layout.overflowBar(tabs, 'tabs');

    refs.pane = area.appendChild(el('div', 'pane'));
    refs.pane.setAttribute('role', 'tabpanel');
    refs.tab = current;
    refs.tabView = refs.tab ? refs.tab.build(refs.pane, d) : null;
  }

  function draw() {
    const d = state.detail;
    if (!d || !refs || !refs.pane) return;
    const s = state.summaries.get(d.id) || d;
    const texts = detailTexts(d, s, state.prices);
    setText(refs.title, texts.title);
    setText(refs.upstream, texts.upstream);
    texts.metrics.forEach((t, i) => setText(refs.metrics[i], t));
    setText(refs.error, texts.error);

    const pane = refs.pane;
    const atEnd = pane.scrollHeight - pane.scrollTop - pane.clientHeight < 40;
    if (refs.tab) refs.tab.draw(refs.tabView, d, s);
    if (atEnd && isLive(s)) pane.scrollTop = pane.scrollHeight;
  }

  // The tab names in bar order (keys 1 to 6 open them).
  const tabNames = TABS.map((t) => t.name);

  return { build, draw, tabNames };
}
