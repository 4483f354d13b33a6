// The threads in the page: the "Group by thread" switch and the grouped
// list (a row per thread that expands to its calls), and the thread view
// (a waterfall of its calls on one time axis, the cache view of one call,
// the context breakdown of each and how it grew). The geometry comes from
// threads.js; recorded text enters the page through textContent only.
import {
  BREAKDOWN_PARTS, THREAD_COLUMNS, MISSED_MARK, breakdownTotal, cacheFacts, growthPoints, groupedRows,
  markedChange, reportedInput, stackedSegments, threadRowTexts, waterfall,
} from './threads.js';
import { elementMaker, setText } from './dom.js';
import { DASH, count, fmtTokens, fmtSummaryCost, ms } from './units.js';
import { fmtCost } from './cost.js';
import { badgeText } from './http-texts.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const FALLBACK_WIDTH = 900; // the drawing's width before the panel has one
const LABEL_PX = 56; // the breakdown's call labels
const INPUT_PX = 90; // the reported input beside each stacked bar
const ROW_PX = 18; // a breakdown row
const GROWTH_PX = 80; // the growth line's height

// threads: the model (model-threads.js); page: the page model.
export function createThreadsView(window, document, page, threads) {
  const $ = (id) => document.getElementById(id);
  const el = elementMaker(document);
  const svg = (tag, cls) => {
    const e = document.createElementNS(SVG_NS, tag);
    if (cls) e.setAttribute('class', cls);
    return e;
  };
  const state = page.state;
  const ts = state.threads;
  const box = $('thread-list');
  const panel = $('thread-panel');
  const body = $('thread-body');

  $('group-threads').addEventListener('change', (e) => {
    threads.setGrouped(e.target.checked);
  });
  $('thread-close').addEventListener('click', () => {
    threads.closeThread();
    if (page.closeOverlay) page.closeOverlay();
  });

  // ---- The grouped list ---------------------------------------------------

  function cells(tr, texts, classes) {
    texts.forEach((text, i) => tr.appendChild(el('td', classes[i] || '', text)));
  }

  function threadRow(t) {
    const texts = threadRowTexts(t);
    const tr = el('tr', 'thread-row' + (texts.missed ? ' missed-cache' : '') + (texts.partial ? ' partial' : ''));
    const open = ts.expanded.has(t.id);
    tr.setAttribute('aria-expanded', open ? 'true' : 'false');
    const first = el('td', 'model');
    const line = first.appendChild(el('div', 'thread-title'));
    line.appendChild(el('span', 'twisty', open ? '\u25be' : '\u25b8'));
    line.appendChild(el('span', 'title', texts.title)).title = texts.title;
    if (texts.partial) first.title = 'Some calls of this thread have left the store: the totals count those still held';
    const view = line.appendChild(el('button', 'link view-thread', 'View'));
    view.addEventListener('click', (e) => {
      if (e.stopPropagation) e.stopPropagation();
      show(t.id);
    });
    tr.appendChild(first);
    cells(tr, THREAD_COLUMNS.slice(1).map((c) => texts[c.key]), THREAD_COLUMNS.slice(1).map((c) => c.cls));
    tr.addEventListener('click', () => threads.toggleExpanded(t.id));
    return tr;
  }

  function callRow(id, inThread) {
    const s = threads.callSummary(id, state.summaries);
    const missed = ts.flagged.has(id);
    const tr = el('tr', 'call-row' + (inThread ? ' in-thread' : '') + (missed ? ' missed-cache' : ''));
    if (id === state.selected) tr.classList.add('sel');
    const u = (s && s.usage) || {};
    cells(tr, [
      `#${id}  ${s ? s.model || s.path || '' : ''}`,
      s ? badgeText(s) : DASH,
      s ? fmtTokens(s) : DASH,
      count(u.cache_read_tokens) + ' / ' + count(u.cache_write_tokens),
      s ? fmtSummaryCost(s, state.prices) : DASH,
      s ? ms((s.timing || {}).total_ms) : DASH,
      missed ? MISSED_MARK : '',
    ], THREAD_COLUMNS.map((c) => c.cls));
    if (missed) tr.title = 'Missed the cache: its shared prefix was long and recent enough, but nothing was read from the cache';
    tr.addEventListener('click', () => page.select(id));
    return tr;
  }

  function drawGrouped() {
    $('list').classList.toggle('grouped', ts.grouped);
    box.classList.toggle('hidden', !ts.grouped);
    $('group-threads').checked = ts.grouped;
    if (!ts.grouped) {
      box.replaceChildren();
      return;
    }
    const table = el('table', 'threads');
    const cols = table.appendChild(el('colgroup'));
    for (const c of THREAD_COLUMNS) {
      const col = cols.appendChild(el('col'));
      if (c.width) col.style.width = c.width + 'px';
    }
    const head = el('tr');
    for (const c of THREAD_COLUMNS) head.appendChild(el('th', c.cls || '', c.label));
    table.appendChild(el('thead')).appendChild(head);
    const tbody = table.appendChild(el('tbody'));
    const ids = page.visibleIds();
    const rows = groupedRows(ts.list, ids, (id) => threads.threadOf(state.summaries.get(id)), ts.expanded);
    for (const r of rows) tbody.appendChild(r.kind === 'thread' ? threadRow(r.thread) : callRow(r.id, r.thread !== null));
    const parts = [table];
    if (ts.error) parts.push(el('div', 'field-error', 'Threads: ' + ts.error));
    box.replaceChildren(...parts);
  }

  // ---- The thread view ----------------------------------------------------

  function show(id, call = null) {
    if (page.openOverlay) page.openOverlay('thread-panel');
    else panel.classList.remove('hidden');
    return threads.openThread(id, call);
  }

  // The call the cache view shows: the one picked, else the first that
  // missed the cache, else the first that differs from the one before it.
  function pickedCall(calls) {
    const o = ts.open;
    const byId = (id) => calls.find((c) => c.id === id);
    return (o.call !== null && byId(o.call)) ||
      calls.find((c) => c.analysis && c.analysis.missed_cache) ||
      calls.find((c) => c.analysis && c.analysis.difference) ||
      calls[calls.length - 1];
  }

  // What the thread view last drew: redrawn only when its thread's answer,
  // the picked call or the width changed.
  let drawn = { data: null, call: null, width: 0 };

  function drawThread() {
    const o = ts.open;
    if (!o) {
      drawn = { data: null, call: null, width: 0 };
      body.replaceChildren();
      return;
    }
    setText($('thread-title'), o.data ? o.data.thread.title || `Thread ${o.id}` : `Thread ${o.id}`);
    if (o.error) {
      body.replaceChildren(el('p', 'field-error', o.error));
      return;
    }
    if (!o.data) {
      body.replaceChildren(el('p', 'muted', 'Loading\u2026'));
      return;
    }
    const d = o.data;
    const calls = d.calls || [];
    const width = Math.max(320, (body.clientWidth || FALLBACK_WIDTH) - 8);
    if (drawn.data === d && drawn.call === o.call && drawn.width === width) return;
    drawn = { data: d, call: o.call, width };
    const picked = pickedCall(calls);
    body.replaceChildren(
      threadLine(d),
      el('h4', '', 'Waterfall'),
      drawWaterfall(calls, width, picked),
      el('h4', '', picked ? `Cache: call #${picked.id}` : 'Cache'),
      picked ? drawCache(picked) : el('p', 'muted', 'No calls held'),
      el('h4', '', 'Context'),
      drawBreakdown(calls, width, picked),
      drawGrowth(calls, width),
    );
  }

  function threadLine(d) {
    const tt = d.thread.totals || {};
    const asRun = d.cost;
    const reused = d.cost_with_reuse;
    const breaks = asRun && reused ? { usd: asRun.usd - reused.usd, estimated: asRun.estimated || reused.estimated } : null;
    const p = el('p', 'thread-line');
    p.textContent = `${count(tt.calls)} calls${d.thread.partial ? ' (some have left the store)' : ''} · ` +
      `${count(tt.input_tokens)} in / ${count(tt.output_tokens)} out · ` +
      `cache ${count(tt.cache_read_tokens)} read / ${count(tt.cache_write_tokens)} written · ` +
      `wall ${ms(tt.wall_ms)} · cost as run ${fmtCost(asRun)}, had every call reused its shared prefix ` +
      `${fmtCost(reused)} (the breaks cost ${fmtCost(breaks)})`;
    return p;
  }

  function drawWaterfall(calls, width, picked) {
    const w = waterfall(calls, { width, now: Date.now() });
    const root = svg('svg', 'waterfall');
    root.setAttribute('width', String(width));
    root.setAttribute('height', String(w.height));
    root.setAttribute('viewBox', `0 0 ${width} ${w.height}`);
    for (const t of w.ticks) {
      const line = root.appendChild(svg('line', 'tick'));
      line.setAttribute('x1', String(t.x));
      line.setAttribute('x2', String(t.x));
      line.setAttribute('y1', '12');
      line.setAttribute('y2', String(w.height));
      const label = root.appendChild(svg('text', 'tick-label'));
      label.setAttribute('x', String(Math.min(t.x + 2, width - 40)));
      label.setAttribute('y', '10');
      label.textContent = t.label;
    }
    w.bars.forEach((b) => {
      const c = calls[b.index];
      const g = root.appendChild(svg('g', 'call'));
      const rect = g.appendChild(svg('rect', 'bar' + (c.analysis && c.analysis.missed_cache ? ' missed' : '') +
        (picked && picked.id === c.id ? ' sel' : '')));
      rect.setAttribute('x', String(b.x));
      rect.setAttribute('y', String(b.y));
      rect.setAttribute('width', String(b.w));
      rect.setAttribute('height', String(b.h));
      const title = g.appendChild(svg('title'));
      const t = (c.summary && c.summary.timing) || {};
      title.textContent = `#${c.id}: ${ms(t.total_ms)}, first byte ${ms(t.ttfb_ms)}, first token ${ms(t.ttft_ms)}` +
        (b.gap !== null ? `, ${ms(b.gap)} after the call before` : '');
      for (const [x, cls] of [[b.ttfbX, 'ttfb'], [b.ttftX, 'ttft']]) {
        if (x === null) continue;
        const m = g.appendChild(svg('rect', 'mark ' + cls));
        m.setAttribute('x', String(Math.min(x, b.x + b.w - 1)));
        m.setAttribute('y', String(b.y));
        m.setAttribute('width', '2');
        m.setAttribute('height', String(b.h));
      }
      g.addEventListener('click', () => threads.pickCall(c.id));
    });
    return root;
  }

  function drawCache(call) {
    const f = cacheFacts(call);
    const wrap = el('div', 'cache-view' + (f.missed ? ' missed-cache' : ''));
    const kv = wrap.appendChild(el('table', 'kv'));
    const rows = [
      ['Shared prefix', f.shared],
      ['First difference', f.where],
      ['Cache', f.cache],
      ['Hit ratio', f.hit],
    ];
    if (f.missed) rows.push(['Missed', MISSED_MARK + ' long and recent enough to be cached, yet nothing was read from the cache']);
    for (const [k, v] of rows) {
      const tr = kv.appendChild(el('tr'));
      tr.appendChild(el('td', 'k', k));
      tr.appendChild(el('td', 'v', v));
    }
    const diff = call.analysis && call.analysis.difference;
    if (diff) {
      const m = markedChange(diff.before, diff.after);
      const sides = wrap.appendChild(el('div', 'change'));
      for (const [label, lines] of [['Before', m.before], ['After', m.after]]) {
        const side = sides.appendChild(el('div', 'side ' + label.toLowerCase()));
        side.appendChild(el('div', 'muted', label));
        const pre = side.appendChild(el('pre'));
        for (const l of lines) {
          const line = pre.appendChild(el('div', 'line'));
          line.appendChild(el('span', '', l.text.slice(0, l.from)));
          if (l.to > l.from) line.appendChild(el('mark', '', l.text.slice(l.from, l.to)));
          line.appendChild(el('span', '', l.text.slice(l.to)));
        }
      }
    }
    return wrap;
  }

  function drawBreakdown(calls, width, picked) {
    const barWidth = Math.max(100, width - LABEL_PX - INPUT_PX);
    const max = Math.max(1, ...calls.map((c) => breakdownTotal(c.analysis && c.analysis.breakdown)));
    const legend = el('div', 'legend');
    for (const p of BREAKDOWN_PARTS) {
      const item = legend.appendChild(el('span', 'item'));
      item.appendChild(el('span', 'swatch seg-' + p.key));
      item.appendChild(el('span', '', p.label));
    }
    const root = svg('svg', 'breakdown');
    const height = calls.length * ROW_PX;
    root.setAttribute('width', String(width));
    root.setAttribute('height', String(height));
    root.setAttribute('viewBox', `0 0 ${width} ${height}`);
    calls.forEach((c, i) => {
      const y = i * ROW_PX;
      const g = root.appendChild(svg('g', 'row' + (picked && picked.id === c.id ? ' sel' : '')));
      const label = g.appendChild(svg('text', 'label'));
      label.setAttribute('x', '0');
      label.setAttribute('y', String(y + 13));
      label.textContent = '#' + c.id;
      const b = (c.analysis && c.analysis.breakdown) || {};
      for (const s of stackedSegments(b, barWidth, max)) {
        const r = g.appendChild(svg('rect', 'seg seg-' + s.key));
        r.setAttribute('x', String(LABEL_PX + s.x));
        r.setAttribute('y', String(y + 3));
        r.setAttribute('width', String(s.w));
        r.setAttribute('height', String(ROW_PX - 6));
        g.appendChild(svg('title')).textContent = `${s.label}: ~${count(s.tokens)} tokens`;
      }
      const input = g.appendChild(svg('text', 'input'));
      input.setAttribute('x', String(LABEL_PX + barWidth + 6));
      input.setAttribute('y', String(y + 13));
      const reported = reportedInput(c.summary);
      input.textContent = `~${count(breakdownTotal(b))} / ${reported === null ? DASH : count(reported)}`;
      g.addEventListener('click', () => threads.pickCall(c.id));
    });
    const wrap = el('div', 'breakdown-wrap');
    wrap.appendChild(legend);
    wrap.appendChild(el('div', 'muted', 'Estimated tokens per part; beside each bar: estimated / reported input tokens'));
    wrap.appendChild(root);
    return wrap;
  }

  function drawGrowth(calls, width) {
    const values = calls.map((c) => breakdownTotal(c.analysis && c.analysis.breakdown));
    const plot = Math.max(100, width - LABEL_PX - INPUT_PX);
    const pts = growthPoints(values, plot, GROWTH_PX - 8).map((p) => ({ x: p.x + LABEL_PX, y: p.y + 4 }));
    const root = svg('svg', 'growth');
    root.setAttribute('width', String(width));
    root.setAttribute('height', String(GROWTH_PX));
    root.setAttribute('viewBox', `0 0 ${width} ${GROWTH_PX}`);
    const label = root.appendChild(svg('text', 'label'));
    label.setAttribute('x', '0');
    label.setAttribute('y', '14');
    label.textContent = 'Growth';
    const line = root.appendChild(svg('polyline', 'growth-line'));
    line.setAttribute('points', pts.map((p) => `${p.x.toFixed(1)},${p.y.toFixed(1)}`).join(' '));
    const top = root.appendChild(svg('text', 'input'));
    top.setAttribute('x', String(LABEL_PX + plot + 6));
    top.setAttribute('y', '14');
    top.textContent = `~${count(Math.max(0, ...values))} tokens`;
    return root;
  }

  // Redraws what shows the threads; the list's rows too (their flags).
  function draw() {
    drawGrouped();
    // Closed by Esc or the backdrop: the thread is no longer followed.
    if (ts.open && panel.classList.contains('hidden')) {
      threads.closeThread();
      return;
    }
    drawThread();
  }

  // The list redrew (changes: {all, rows}): the grouped list follows, and
  // the threads are asked for again soon.
  function drawList(changes) {
    const ids = !changes || changes.all ? [...state.summaries.keys()] : [...changes.rows];
    threads.noteSummaries(ids.map((id) => state.summaries.get(id)));
    if (ts.grouped && (!changes || changes.all)) drawGrouped();
  }

  return { draw, drawList, show };
}
