// The detail's tabs for a WebSocket connection: Messages (one row per
// message, opened on click to its formatted JSON or a binary message's
// first bytes), the Conversation folded into turns, and a Timeline of one
// band per response. The rows come from ws-turns.js; recorded text enters
// the page through textContent only.
import { isLive } from './fold.js';
import { prettyJson } from './json-text.js';
import { setText } from './dom.js';
import {
  foldTurns, inputText, messageRow, turnBands, turnLine, wsProtocol, WS_LANE_PX,
} from './ws-turns.js';

export const MAX_MESSAGES_SHOWN = 2000; // rows drawn before the user asks for more

// The tab list of a WebSocket connection: `tabs` (the HTTP list) with the
// conversation and timeline replaced and the Messages tab in the raw
// events' place, so each tab keeps its position (and its key).
export function webSocketTabs(window, document, el, page, tabs) {
  const own = {
    conversation: conversationTab(el),
    timeline: timelineTab(window, document, el),
    raw: messagesTab(document, el, page),
  };
  return tabs.map((t) => own[t.name] || t);
}

// Turns of the shown connection, folded again only when messages arrived.
function turnsOf(v, d) {
  const n = Array.isArray(d.messages) ? d.messages.length : 0;
  if (v.folded && v.foldedAt === n && v.foldedFor === d) return v.folded;
  v.folded = foldTurns(d.messages, wsProtocol(d.path));
  v.foldedAt = n;
  v.foldedFor = d;
  return v.folded;
}

export function messagesTab(document, el, page) {
  function openRow(row, m) {
    if (row.body) {
      row.body.classList.toggle('hidden');
    } else {
      const text = m.json ? prettyJson(m.body) : m.body;
      row.body = row.box.appendChild(el('pre', 'ws-body', text));
    }
    row.head.setAttribute('aria-expanded', row.body.classList.contains('hidden') ? 'false' : 'true');
  }

  return {
    name: 'messages',
    label: 'Messages',
    build(pane) {
      pane.classList.add('ws-messages');
      const v = { shown: 0, cap: MAX_MESSAGES_SHOWN };
      v.count = pane.appendChild(el('div', 'muted note count', ''));
      v.list = pane.appendChild(el('div', 'ws-list'));
      v.more = pane.appendChild(el('button', 'more hidden', 'Show more'));
      v.more.addEventListener('click', () => {
        v.cap = v.shown + MAX_MESSAGES_SHOWN;
        page.schedule(false, true);
      });
      return v;
    },
    // Appends the messages that arrived since the last draw.
    draw(v, d, s) {
      const messages = Array.isArray(d.messages) ? d.messages : [];
      const upto = Math.min(messages.length, v.cap);
      if (upto > v.shown) {
        const batch = document.createDocumentFragment();
        for (let i = v.shown; i < upto; i++) {
          const m = messageRow(messages[i]);
          const box = batch.appendChild(el('div', 'ws-msg ' + m.dir));
          const head = box.appendChild(el('button', 'ws-head'));
          head.setAttribute('aria-expanded', 'false');
          head.appendChild(el('span', 'dir', m.arrow));
          head.appendChild(el('span', 't', m.time));
          head.appendChild(el('span', 'type', m.type));
          head.appendChild(el('span', 'size', m.size + (m.cut ? ' (cut)' : '')));
          const row = { box, head, body: null };
          head.addEventListener('click', () => openRow(row, m));
        }
        v.list.appendChild(batch);
        v.shown = upto;
      }
      const dropped = Number.isFinite(d.messages_dropped) ? d.messages_dropped : 0;
      let text = messages.length === 1 ? '1 message.' : messages.length + ' messages.';
      if (messages.length === 0) text = isLive(s) ? 'Waiting for the first message…' : 'No messages.';
      if (dropped > 0) text += ' ' + dropped + ' more were relayed but not kept.';
      setText(v.count, text);
      v.more.classList.toggle('hidden', v.shown >= messages.length);
    },
  };
}

export function conversationTab(el) {
  function inputBox(pieces, title) {
    const box = el('div', 'turn role-user ws-input');
    box.appendChild(el('div', 'role', title));
    for (const p of pieces) {
      const cls = p.kind === 'audio' ? 'muted' : p.kind === 'setup' ? 'setup' : 'text';
      const label = p.kind === 'setup' ? 'instructions: ' : p.kind === 'tool_result' ? 'tool result: ' : '';
      box.appendChild(el('pre', cls, label + (p.kind === 'tool_result' ? prettyJson(inputText(p)) : inputText(p))));
    }
    return box;
  }

  function answerBox(t, i) {
    const box = el('div', 'turn role-assistant answer ws-answer');
    box.appendChild(el('div', 'role', 'response ' + (i + 1) + (t.open ? ' · streaming' : '')));
    if (t.text !== '') box.appendChild(el('pre', t.open ? 'text cursor' : 'text', t.text));
    for (const call of t.tools) {
      const card = box.appendChild(el('div', 'tool'));
      const head = card.appendChild(el('div', 'tool-head'));
      head.appendChild(el('span', 'name', call.name ? String(call.name) : '(unnamed)'));
      head.appendChild(el('span', 'muted', call.id ? '  ' + call.id : ''));
      card.appendChild(el('pre', '', prettyJson(call.args)));
    }
    for (const e of t.errors) box.appendChild(el('div', 'answer-end error', e));
    box.appendChild(el('div', 'muted usage', turnLine(t)));
    return box;
  }

  const keyOf = (t) => [t.text.length, t.tools.map((c) => c.args.length + ':' + c.name).join(','), JSON.stringify(t.usage),
    t.open, t.stop, t.errors.length, t.audio_bytes].join('|');

  return {
    name: 'conversation',
    label: 'Conversation',
    build(pane) {
      pane.classList.add('conversation');
      const v = { boxes: [], keys: [] };
      v.turns = pane.appendChild(el('div', 'ws-turns'));
      v.pending = pane.appendChild(el('div', 'ws-pending'));
      v.note = pane.appendChild(el('div', 'muted', ''));
      return v;
    },
    // Turns already drawn stay; a turn whose content moved is drawn again.
    draw(v, d, s) {
      const { turns, pending, unread } = turnsOf(v, d);
      turns.forEach((t, i) => {
        const key = keyOf(t);
        if (v.keys[i] === key) return;
        const box = el('div', 'ws-turn');
        if (t.input.length > 0) box.appendChild(inputBox(t.input, 'client'));
        box.appendChild(answerBox(t, i));
        if (v.boxes[i]) v.turns.replaceChild(box, v.boxes[i]);
        else v.turns.appendChild(box);
        v.boxes[i] = box;
        v.keys[i] = key;
      });
      const pendingKey = pending.length + ':' + pending.map((p) => inputText(p).length).join(',');
      if (pendingKey !== v.pendingKey) {
        v.pendingKey = pendingKey;
        v.pending.replaceChildren();
        if (pending.length > 0) v.pending.appendChild(inputBox(pending, 'client · no response yet'));
      }
      let note = '';
      if (turns.length === 0 && pending.length === 0) {
        note = isLive(s) ? 'Waiting for the first message…' : 'No turns were decoded from this connection.';
      }
      if (unread > 0) note += (note ? ' ' : '') + unread + ' text messages were too long or not JSON; see Messages.';
      setText(v.note, note);
    },
  };
}

export function timelineTab(window, document, el) {
  const cssVar = (name) => window.getComputedStyle(document.documentElement).getPropertyValue(name).trim();

  function paint(v, g, w) {
    const canvas = v.canvas;
    canvas.style.height = g.height + 'px';
    const dpr = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.round(w * dpr));
    canvas.height = Math.max(1, Math.round(g.height * dpr));
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, g.height);
    const color = { wait: cssVar('--tl-wait'), text: cssVar('--accent'), mark: cssVar('--tl-first') };
    const muted = cssVar('--muted');
    const border = cssVar('--border');
    ctx.font = '11px system-ui, sans-serif';
    ctx.textBaseline = 'middle';
    for (const lane of g.lanes) {
      ctx.fillStyle = muted;
      ctx.textAlign = 'right';
      ctx.fillText(lane.name, g.plot.x - 8, lane.y + WS_LANE_PX / 2);
      ctx.fillStyle = border;
      ctx.fillRect(g.plot.x, lane.y + WS_LANE_PX - 1, g.plot.w, 1);
    }
    for (const b of g.bands) {
      ctx.fillStyle = color[b.color];
      ctx.fillRect(b.x, b.y, b.w, b.h);
    }
    ctx.fillStyle = color.mark;
    for (const m of g.marks) ctx.fillRect(m.x - 1, m.y + 1, 2, m.h - 2);
    const axisY = g.plot.y + g.plot.h;
    ctx.fillStyle = muted;
    ctx.fillRect(g.plot.x, axisY, g.plot.w, 1);
    ctx.textBaseline = 'alphabetic';
    ctx.textAlign = 'left';
    for (const tick of g.ticks) {
      ctx.fillRect(tick.x, axisY, 1, 4);
      const tw = ctx.measureText(tick.text).width;
      ctx.fillText(tick.text, Math.min(Math.max(tick.x - tw / 2, g.plot.x - 8), w - tw), axisY + 16);
    }
  }

  return {
    name: 'timeline',
    label: 'Timeline',
    build(pane) {
      const v = { key: null };
      v.canvas = pane.appendChild(el('canvas', 'timeline ws-timeline'));
      const legend = pane.appendChild(el('div', 'legend'));
      for (const [cls, text] of [['wait', 'asked, waiting for the first output'], ['first', 'first output (TTFT)'],
        ['text', 'responding']]) {
        const item = legend.appendChild(el('span', 'key'));
        item.appendChild(el('i', 'swatch sw-' + cls));
        item.appendChild(el('span', '', text));
      }
      v.note = pane.appendChild(el('div', 'muted', ''));
      return v;
    },
    draw(v, d, s) {
      const { turns } = turnsOf(v, d);
      const timing = (s && s.timing) || d.timing || {};
      const messages = Array.isArray(d.messages) ? d.messages : [];
      const lastMessage = messages.length > 0 ? messages[messages.length - 1].t_ms : 0;
      const end = Number.isFinite(timing.total_ms) ? timing.total_ms : lastMessage;
      const w = v.canvas.clientWidth;
      const key = [messages.length, end, w].join('/');
      if (key === v.key) return;
      v.key = key;
      const g = turnBands(w, turns, end);
      v.g = g;
      paint(v, g, w);
      let note = turns.length === 0 ? 'No responses yet.' : '';
      if (g.hidden > 0) note = g.hidden + ' later responses are not drawn.';
      setText(v.note, note);
    },
  };
}
