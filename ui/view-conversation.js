// The conversation tab: the request's messages by role, the tools it offered
// and the answer as the last assistant turn, which grows while it streams.
// The request half is described once per build; each draw only brings the
// answer turn up to date. Words of the list filter are marked in the text.
// All recorded text enters the page through textContent.
import { parseFilter } from './filter.js';
import { answerTurn, describeRequest } from './conversation.js';
import { prettyJson } from './json-text.js';
import { isLive } from './fold.js';
import { setGrowingText, setText } from './dom.js';
import { createLineView } from './view-lines.js';
import { VIRTUAL_MIN_CHARS } from './line-window.js';

// The filter's free words, for marking: lower-cased, without blanks, and
// without its structured terms (status:429 and the like).
export function filterWords(filter) {
  return parseFilter(filter).words;
}

// Pieces of `text` for marking the words: [{ text, mark }], in order. The
// match ignores case; overlapping words mark their union.
export function markPieces(text, words) {
  if (!words.length || !text) return [{ text, mark: false }];
  const lower = text.toLowerCase();
  // Lower-casing can change the length of a few characters; marks would then
  // be off, so such text is shown unmarked.
  if (lower.length !== text.length) return [{ text, mark: false }];
  const marked = new Uint8Array(text.length);
  let any = false;
  for (const w of words) {
    for (let i = lower.indexOf(w); i >= 0; i = lower.indexOf(w, i + 1)) {
      marked.fill(1, i, i + w.length);
      any = true;
    }
  }
  if (!any) return [{ text, mark: false }];
  const pieces = [];
  let start = 0;
  for (let i = 1; i <= text.length; i++) {
    if (i === text.length || marked[i] !== marked[start]) {
      pieces.push({ text: text.slice(start, i), mark: marked[start] === 1 });
      start = i;
    }
  }
  return pieces;
}

// Writes text into e with the words marked (mark elements, text only).
export function markedText(el, e, text, words) {
  const pieces = markPieces(text, words);
  if (pieces.length === 1 && !pieces[0].mark) {
    setText(e, text);
    return;
  }
  e.replaceChildren(...pieces.map((p) => el(p.mark ? 'mark' : 'span', '', p.text)));
}

export function createConversationTab(document, el, page, window) {
  const state = page.state;

  function pre(cls, text, words) {
    const e = el('pre', cls);
    markedText(el, e, text, words);
    return e;
  }

  // A text part: a long one without marks is shown a window of rows at a
  // time (view-lines.js), with find and copy over the whole text.
  function textPart(text, words) {
    if (words.length > 0 || text.length < VIRTUAL_MIN_CHARS) return pre('text', text, words);
    const lines = createLineView(window, document, el, 'text');
    lines.set(text);
    lines.root.lineView = lines;
    return lines.root;
  }

  function toolCard(part, words) {
    const card = el('div', 'tool');
    const head = card.appendChild(el('div', 'tool-head'));
    head.appendChild(el('span', 'name', part.name ? String(part.name) : '(unnamed)'));
    head.appendChild(el('span', 'muted', part.id ? '  ' + part.id : ''));
    card.appendChild(pre('', part.args, words));
    return card;
  }

  function reasoningBox(text, words) {
    const box = el('details', 'reasoning');
    box.appendChild(el('summary', '', 'Reasoning'));
    box.appendChild(pre('', text, words));
    return box;
  }

  function part(p, words) {
    switch (p.type) {
      case 'text':
        return textPart(p.text, words);
      case 'reasoning':
        return reasoningBox(p.text, words);
      case 'tool_call':
        return toolCard(p, words);
      case 'tool_result': {
        const card = el('div', p.error ? 'tool result error' : 'tool result');
        const head = card.appendChild(el('div', 'tool-head'));
        head.appendChild(el('span', 'name', p.error ? 'error result' : 'result'));
        const about = [p.name, p.id].filter(Boolean).join(' ');
        head.appendChild(el('span', 'muted', about ? '  ' + about : ''));
        card.appendChild(pre('', prettyJson(p.text), words));
        return card;
      }
      case 'citations': {
        const box = el('div', 'citations');
        for (const c of p.items) {
          const row = box.appendChild(el('div', 'citation'));
          if (c.cited_text) row.appendChild(pre('cited', c.cited_text, words));
          const source = [c.title, c.url].filter(Boolean).join(' \u00b7 ');
          row.appendChild(el('div', 'source muted', '\u2014 ' + (source || 'source not named')));
        }
        return box;
      }
      case 'search_results': {
        const card = el('div', 'tool result search');
        const head = card.appendChild(el('div', 'tool-head'));
        head.appendChild(el('span', 'name', `search results (${p.items.length})`));
        head.appendChild(el('span', 'muted', p.id ? '  ' + p.id : ''));
        const list = card.appendChild(el('ol', 'hits'));
        for (const h of p.items) {
          const item = list.appendChild(el('li', ''));
          item.appendChild(el('span', 'title', h.title || '(untitled)'));
          if (h.url) item.appendChild(el('span', 'muted', '  ' + h.url));
          if (h.age) item.appendChild(el('span', 'muted', '  (' + h.age + ')'));
        }
        return card;
      }
      case 'end':
        return el('div', p.error ? 'answer-end error' : 'answer-end', p.text);
      case 'image': {
        const what = [p.media_type || 'image', p.bytes !== null && p.bytes !== undefined ? p.bytes + ' bytes' : null]
          .filter(Boolean)
          .join(', ');
        return el('div', 'image muted', '[image: ' + what + (p.url ? ' · ' + p.url : '') + ']');
      }
      default:
        return pre('other', p.text, words);
    }
  }

  function turn(t, words) {
    const box = el('div', 'turn role-' + String(t.role).replace(/[^a-z0-9_-]/gi, ''));
    box.appendChild(el('div', 'role', t.role));
    for (const p of t.parts) box.appendChild(part(p, words));
    return box;
  }

  function toolsBox(tools, words) {
    const box = el('details', 'tools');
    box.appendChild(el('summary', '', 'Tools offered (' + tools.length + ')'));
    for (const t of tools) {
      const card = box.appendChild(el('div', 'tool'));
      card.appendChild(el('div', 'name', t.name));
      if (t.description) card.appendChild(pre('description', t.description, words));
      if (t.schema) {
        const schema = card.appendChild(el('details', 'schema'));
        schema.appendChild(el('summary', '', 'parameters'));
        schema.appendChild(pre('', t.schema, words));
      }
    }
    return box;
  }

  // The answer turn, updated in place: reasoning, text, tool calls. Rebuilt
  // only when its shape changes or when marks are shown; text that grows is
  // appended.
  function drawAnswer(v, d, s) {
    const live = isLive(s);
    const answer = answerTurn(d.assembled, { state: s ? s.state : d.state, error: d.error });
    const words = v.words;
    const parts = answer ? answer.parts : [];
    // Parts other than growing text and tool calls are redrawn whole when
    // they change.
    const shape = parts.map((p) => (p.type === 'text' || p.type === 'reasoning' || p.type === 'tool_call' ? p.type
      : p.type + ':' + JSON.stringify(p))).join(',');
    if (shape !== v.answerShape || words.length > 0) {
      v.answerShape = shape;
      v.answerParts = [];
      v.answer.replaceChildren();
      v.answer.classList.toggle('hidden', parts.length === 0 && !live);
      v.answer.appendChild(el('div', 'role', live ? 'assistant · streaming' : 'assistant · answer'));
      for (const p of parts) {
        const e = part(p, words);
        v.answer.appendChild(e);
        v.answerParts.push(e);
      }
      v.waiting = v.answer.appendChild(el('div', 'muted', ''));
    } else {
      parts.forEach((p, i) => {
        const e = v.answerParts[i];
        if (p.type === 'text') {
          if (e.lineView) e.lineView.set(p.text);
          else if (p.text.length >= VIRTUAL_MIN_CHARS) {
            const long = textPart(p.text, words);
            v.answer.insertBefore(long, e);
            e.remove();
            v.answerParts[i] = long;
          } else setGrowingText(e, p.text);
        }
        else if (p.type === 'reasoning') setGrowingText(e.lastChild, p.text);
        else if (p.type === 'tool_call') {
          setText(e.firstChild.firstChild, p.name ? String(p.name) : '(unnamed)');
          setText(e.firstChild.lastChild, p.id ? '  ' + p.id : '');
          setText(e.lastChild, p.args);
        }
      });
      setText(v.answer.firstChild, live ? 'assistant · streaming' : 'assistant · answer');
    }
    const last = v.answerParts[v.answerParts.length - 1];
    for (const [i, e] of v.answerParts.entries()) {
      const type = parts[i] ? parts[i].type : '';
      if (type !== 'text' && type !== 'reasoning' && type !== 'tool_call') continue;
      const target = e.tagName === 'PRE' || e.tagName === 'pre' ? e : e.lastChild;
      if (target) target.classList.toggle('cursor', live && e === last);
    }
    setText(v.waiting, live && parts.length === 0 ? 'Waiting for the first token…' : '');
  }

  return {
    name: 'conversation',
    label: 'Conversation',
    build(pane, d) {
      pane.classList.add('conversation');
      const words = filterWords(state.filter);
      const desc = describeRequest(d.request_body, d.path);
      const v = { words, filter: state.filter, answerShape: null, answerParts: [] };
      if (desc.tools.length > 0) pane.appendChild(toolsBox(desc.tools, words));
      if (desc.fallback !== null) {
        const box = pane.appendChild(el('div', 'turn role-body'));
        box.appendChild(el('div', 'role', 'request body'));
        box.appendChild(pre('text', prettyJson(desc.fallback), words));
      }
      for (const t of desc.turns) pane.appendChild(turn(t, words));
      v.answer = pane.appendChild(el('div', 'turn role-assistant answer'));
      return v;
    },
    draw(v, d, s) {
      if (v.filter !== state.filter) {
        // The marks follow the filter: rebuild the whole tab.
        page.setTab('conversation');
        return;
      }
      drawAnswer(v, d, s);
    },
  };
}
