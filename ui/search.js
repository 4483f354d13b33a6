// Search in bodies: the list filter also matches the text of each exchange's
// request body and answer. That text is fetched and lower-cased once per
// exchange, when the exchange has ended and a filter is first typed, never
// per keystroke; matching is then a substring test per word.
import { isLive } from './fold.js';

// Characters of an exchange's text kept for search: the request body (at
// most 1 MiB as recorded) and the answer are cut to this many in total, so
// 500 exchanges of large bodies stay within a bounded memory.
export const MAX_INDEXED_CHARS = 256 * 1024;

// The searchable text of an exchange: request body, answer text, reasoning
// and tool calls, lower-cased and cut to MAX_INDEXED_CHARS.
export function exchangeText(ex) {
  if (!ex || typeof ex !== 'object') return '';
  const a = ex.assembled && typeof ex.assembled === 'object' ? ex.assembled : {};
  const parts = [typeof ex.request_body === 'string' ? ex.request_body : ''];
  if (typeof a.text === 'string') parts.push(a.text);
  if (typeof a.reasoning === 'string') parts.push(a.reasoning);
  for (const c of Array.isArray(a.tool_calls) ? a.tool_calls : []) {
    if (c && typeof c === 'object') parts.push(String(c.name ?? ''), String(c.arguments ?? ''));
  }
  let text = parts.join('\n');
  if (text.length > MAX_INDEXED_CHARS) text = text.slice(0, MAX_INDEXED_CHARS);
  return text.toLowerCase();
}

// The summary's own searchable members, lower-cased.
function summaryHay(s) {
  return [s.model, s.path, s.upstream_url, s.status, s.state, s.route, s.stop_reason]
    .map((v) => (v === null || v === undefined ? '' : String(v)))
    .join(' ')
    .toLowerCase();
}

// Every word of the filter (trimmed, lower-cased) occurs in the summary's
// members or in the exchange's indexed text (may be absent).
export function matchesWithText(s, filter, text) {
  if (!filter) return true;
  const hay = summaryHay(s);
  return filter
    .split(/\s+/)
    .filter(Boolean)
    .every((w) => hay.includes(w) || (typeof text === 'string' && text.includes(w)));
}

// The index: id -> lower-cased text. `fetch(id)` answers the exchange (the
// bridge's get_exchange); `changed()` is called when new text arrived, so the
// list can be redrawn. One fetch at a time, in the background.
export function createSearchIndex(fetch, changed) {
  const texts = new Map();
  const queue = [];
  const queued = new Set();
  let running = false;

  async function pump() {
    if (running) return;
    running = true;
    let got = false;
    while (queue.length > 0) {
      const id = queue.shift();
      queued.delete(id);
      if (texts.has(id)) continue;
      try {
        const ex = await fetch(id);
        if (ex && typeof ex === 'object' && !isLive(ex)) {
          texts.set(id, exchangeText(ex));
          got = true;
        }
      } catch (_) {
        // Not found or not answered: searched by its summary only.
      }
      if (got && queue.length % 20 === 0) {
        got = false;
        changed();
      }
    }
    running = false;
    if (got) changed();
  }

  return {
    text: (id) => texts.get(id),
    // Fetches the text of every ended exchange not yet indexed; forgets
    // those no longer listed.
    ensure(summaries) {
      for (const id of texts.keys()) if (!summaries.has(id)) texts.delete(id);
      for (const [id, s] of summaries) {
        if (!texts.has(id) && !queued.has(id) && !isLive(s)) {
          queued.add(id);
          queue.push(id);
        }
      }
      pump();
    },
    // Takes text from an exchange already at hand (the selected detail).
    offer(ex) {
      if (ex && typeof ex.id === 'number' && !isLive(ex) && !texts.has(ex.id)) texts.set(ex.id, exchangeText(ex));
    },
    clear() {
      texts.clear();
      queue.length = 0;
      queued.clear();
    },
    size: () => texts.size,
  };
}
