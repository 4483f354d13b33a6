// The conversation of an exchange: the request's messages by role, in each
// provider's dialect, plus the answer being streamed as the last assistant
// turn. Pure functions from the request body's text, its path and the
// assembled answer to a plain description; the conversation tab draws it
// (through textContent only) and Node tests it.
//
// Description:
//   { dialect, turns: [Turn], tools: [Tool], fallback }
//   Turn: { role, parts: [Part], answer? }   role: system, developer, user,
//         assistant, tool (Gemini's "model" is shown as assistant)
//   Part: { type: 'text', text }
//         { type: 'reasoning', text }
//         { type: 'tool_call', name, id, args }        args pretty-printed
//         { type: 'tool_result', id, name, text, error }
//         { type: 'image', media_type, bytes, url }    never decoded
//         { type: 'other', text }                      a block of unknown kind
//         { type: 'citations', items: [{cited_text, url, title}] }
//         { type: 'search_results', id, items: [{title, url, age}] }
//         { type: 'end', error, text }                 where the answer ended
//                                                      without its stop
//   Tool: { name, description, schema }                schema pretty-printed
//   fallback: the body text when its shape is not a known conversation,
//             else null
//
// Nothing here throws on odd input: every member is checked for its type
// before use, and a part of unknown shape is shown as its JSON.
import { parseJsonText, prettyJson, sourceText } from './json-text.js';

// Nesting deeper than this is not re-serialised for display (a hostile
// body could otherwise exhaust the stack of JSON.stringify).
export const MAX_JSON_DEPTH = 64;
// Items looked at per list (messages, parts, tools); a body is at most
// 1 MiB, so this only bounds pathological inputs.
export const MAX_ITEMS = 10000;

const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const str = (v) => (typeof v === 'string' ? v : null);
const arr = (v) => (Array.isArray(v) ? v.slice(0, MAX_ITEMS) : []);

// Depth of a parsed JSON value, measured without recursion.
function depthOf(value) {
  let max = 0;
  const stack = [[value, 1]];
  while (stack.length > 0) {
    const [v, d] = stack.pop();
    if (v === null || typeof v !== 'object') continue;
    if (d > max) max = d;
    if (max > MAX_JSON_DEPTH) return max;
    for (const k of Object.keys(v)) stack.push([v[k], d + 1]);
  }
  return max;
}

// Two-space JSON of a parsed value: an object or array read from the body
// is shown from its own text, numbers and duplicate keys as written.
function jsonText(value) {
  if (value === undefined) return '';
  if (depthOf(value) > MAX_JSON_DEPTH) return '(nested too deeply to show)';
  const source = sourceText(value);
  if (source !== undefined) return prettyJson(source);
  return JSON.stringify(value, null, 2);
}

// JSON text re-indented with two spaces, its strings and numbers copied as
// written; a parsed value is serialised instead.
export function prettyText(text) {
  if (typeof text !== 'string') return text == null ? '' : jsonText(text);
  return prettyJson(text);
}

// Arguments as sent: a JSON text (OpenAI) or a parsed object (Anthropic,
// Gemini, Ollama).
function argsText(v) {
  if (typeof v === 'string') return prettyText(v);
  if (v === undefined || v === null) return '';
  return jsonText(v);
}

// ---- parts -------------------------------------------------------------

const text = (t) => ({ type: 'text', text: t });
const reasoning = (t) => ({ type: 'reasoning', text: t });
const other = (v) => ({ type: 'other', text: jsonText(v) });
const toolCall = (name, id, args) => ({ type: 'tool_call', name: str(name), id: str(id), args: argsText(args) });
const toolResult = (id, name, t, error) => ({
  type: 'tool_result',
  id: str(id),
  name: str(name),
  text: t,
  error: error === true,
});

// Bytes that base64 text stands for, counted from its length.
export function base64Bytes(data) {
  if (typeof data !== 'string') return null;
  let n = data.length;
  while (n > 0 && data[n - 1] === '=') n--;
  return Math.floor((n * 3) / 4);
}

// The media type of base64 image data by its first characters (the
// formats' signatures), for dialects that send no type.
function sniffMediaType(data) {
  if (typeof data !== 'string') return null;
  if (data.startsWith('iVBORw0KGgo')) return 'image/png';
  if (data.startsWith('/9j/')) return 'image/jpeg';
  if (data.startsWith('R0lGOD')) return 'image/gif';
  if (data.startsWith('UklGR')) return 'image/webp';
  return null;
}

function image(mediaType, data) {
  return { type: 'image', media_type: str(mediaType), bytes: base64Bytes(data), url: null };
}

// An image by URL; a data: URL is measured, not shown.
function imageUrl(url) {
  if (typeof url !== 'string') return { type: 'image', media_type: null, bytes: null, url: null };
  const m = /^data:([^;,]*)(;[^,]*)?,/.exec(url.slice(0, 256));
  if (m) {
    const data = url.slice(m[0].length);
    const isBase64 = (m[2] || '').includes('base64');
    return {
      type: 'image',
      media_type: m[1] || null,
      bytes: isBase64 ? base64Bytes(data) : data.length,
      url: null,
    };
  }
  return { type: 'image', media_type: null, bytes: null, url };
}

// Text content as a string or a list of text-like parts (tool results,
// system prompts).
function plainText(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    const texts = [];
    for (const p of arr(content)) {
      if (typeof p === 'string') texts.push(p);
      else if (isObj(p) && typeof p.text === 'string') texts.push(p.text);
      else texts.push(jsonText(p));
    }
    return texts.join('\n');
  }
  if (content === undefined || content === null) return '';
  return jsonText(content);
}

// ---- OpenAI chat and Ollama chat ---------------------------------------

function openaiContentParts(content) {
  if (typeof content === 'string') return content === '' ? [] : [text(content)];
  if (!Array.isArray(content)) return content == null ? [] : [other(content)];
  const parts = [];
  for (const p of arr(content)) {
    if (typeof p === 'string') parts.push(text(p));
    else if (!isObj(p)) parts.push(other(p));
    else if ((p.type === 'text' || p.type === 'input_text' || p.type === 'output_text') && typeof p.text === 'string') {
      parts.push(text(p.text));
    } else if (p.type === 'refusal' && typeof p.refusal === 'string') parts.push(text(p.refusal));
    else if (p.type === 'image_url') {
      const u = isObj(p.image_url) ? p.image_url.url : p.image_url;
      parts.push(imageUrl(u));
    } else if (p.type === 'input_image') {
      const u = isObj(p.image_url) ? p.image_url.url : p.image_url;
      parts.push(imageUrl(typeof u === 'string' ? u : null));
    } else parts.push(other(p));
  }
  return parts;
}

function chatMessage(m, ollama) {
  if (!isObj(m)) return { role: 'unknown', parts: [other(m)] };
  const role = str(m.role) || 'unknown';
  const parts = [];
  if (typeof m.thinking === 'string' && m.thinking !== '') parts.push(reasoning(m.thinking));
  if (typeof m.reasoning_content === 'string' && m.reasoning_content !== '') {
    parts.push(reasoning(m.reasoning_content));
  }
  if (role === 'tool') {
    parts.push(toolResult(m.tool_call_id, m.name || m.tool_name, plainText(m.content), false));
  } else {
    parts.push(...openaiContentParts(m.content));
  }
  if (ollama || Array.isArray(m.images)) {
    for (const img of arr(m.images)) parts.push(image(sniffMediaType(img), img));
  }
  for (const c of arr(m.tool_calls)) {
    if (!isObj(c)) parts.push(other(c));
    else {
      const f = isObj(c.function) ? c.function : {};
      parts.push(toolCall(f.name, c.id, f.arguments));
    }
  }
  if (isObj(m.function_call)) {
    parts.push(toolCall(m.function_call.name, null, m.function_call.arguments));
  }
  return { role, parts };
}

// OpenAI chat / Ollama chat tools: { type: 'function', function: {...} };
// the Responses API lists the same members flat.
function functionTools(list) {
  const tools = [];
  for (const t of arr(list)) {
    if (!isObj(t)) continue;
    const f = isObj(t.function) ? t.function : t;
    const name = str(f.name) || str(t.type);
    tools.push({
      name: name || '(unnamed)',
      description: str(f.description) || '',
      schema: f.parameters !== undefined ? jsonText(f.parameters) : '',
    });
  }
  return tools;
}

function openaiChat(body, ollama) {
  return {
    dialect: ollama ? 'ollama' : 'openai-chat',
    turns: arr(body.messages).map((m) => chatMessage(m, ollama)),
    tools: functionTools(body.tools || body.functions),
  };
}

// ---- OpenAI Responses --------------------------------------------------

function responsesInput(body) {
  const turns = [];
  if (typeof body.instructions === 'string' && body.instructions !== '') {
    turns.push({ role: 'system', parts: [text(body.instructions)] });
  }
  if (typeof body.input === 'string') {
    turns.push({ role: 'user', parts: [text(body.input)] });
    return turns;
  }
  // Items that are not messages join the turn before them when it has
  // the same role (a reasoning item and the calls that follow it).
  const add = (role, part) => {
    const last = turns[turns.length - 1];
    if (last && last.role === role && last.items) last.parts.push(part);
    else turns.push({ role, parts: [part], items: true });
  };
  for (const item of arr(body.input)) {
    if (!isObj(item)) {
      turns.push({ role: 'unknown', parts: [other(item)] });
      continue;
    }
    const type = item.type;
    if (type === 'function_call' || type === 'custom_tool_call') {
      add('assistant', toolCall(item.name, item.call_id || item.id, item.arguments ?? item.input));
    } else if (type === 'function_call_output' || type === 'custom_tool_call_output') {
      turns.push({ role: 'tool', parts: [toolResult(item.call_id, null, plainText(item.output), false)] });
    } else if (type === 'reasoning') {
      const summary = arr(item.summary)
        .map((s) => (isObj(s) && typeof s.text === 'string' ? s.text : ''))
        .filter((s) => s !== '')
        .join('\n\n');
      const content = arr(item.content)
        .map((s) => (isObj(s) && typeof s.text === 'string' ? s.text : ''))
        .filter((s) => s !== '')
        .join('\n\n');
      const shown = summary || content || (item.encrypted_content ? '(encrypted reasoning)' : '');
      add('assistant', reasoning(shown));
    } else if (type === 'message' || (type === undefined && item.role !== undefined)) {
      turns.push({ role: str(item.role) || 'unknown', parts: openaiContentParts(item.content) });
    } else {
      add('unknown', other(item));
    }
  }
  for (const t of turns) delete t.items;
  return turns;
}

function openaiResponses(body) {
  return { dialect: 'openai-responses', turns: responsesInput(body), tools: functionTools(body.tools) };
}

// ---- Anthropic ---------------------------------------------------------

function anthropicImage(source) {
  if (!isObj(source)) return image(null, null);
  if (source.type === 'url') return imageUrl(source.url);
  return image(source.media_type, source.data);
}

function anthropicBlocks(content) {
  if (typeof content === 'string') return content === '' ? [] : [text(content)];
  if (!Array.isArray(content)) return content == null ? [] : [other(content)];
  const parts = [];
  for (const b of arr(content)) {
    if (typeof b === 'string') {
      parts.push(text(b));
      continue;
    }
    if (!isObj(b)) {
      parts.push(other(b));
      continue;
    }
    switch (b.type) {
      case 'text':
        parts.push(text(str(b.text) || ''));
        break;
      case 'thinking':
        parts.push(reasoning(str(b.thinking) || ''));
        break;
      case 'redacted_thinking':
        parts.push(reasoning('(redacted thinking)'));
        break;
      case 'image':
        parts.push(anthropicImage(b.source));
        break;
      case 'tool_use':
      case 'server_tool_use':
        parts.push(toolCall(b.name, b.id, b.input));
        break;
      case 'tool_result': {
        // A result's content is text or blocks; images inside it show as
        // placeholders after its text.
        const blocks = Array.isArray(b.content) ? arr(b.content) : null;
        const texts = blocks ? blocks.filter((x) => !(isObj(x) && x.type === 'image')) : null;
        parts.push(toolResult(b.tool_use_id, null, plainText(texts || b.content), b.is_error));
        if (blocks) {
          for (const x of blocks) if (isObj(x) && x.type === 'image') parts.push(anthropicImage(x.source));
        }
        break;
      }
      default:
        parts.push(other(b));
    }
  }
  return parts;
}

function anthropic(body) {
  const turns = [];
  const system = anthropicBlocks(body.system);
  if (system.length > 0) turns.push({ role: 'system', parts: system });
  for (const m of arr(body.messages)) {
    if (!isObj(m)) turns.push({ role: 'unknown', parts: [other(m)] });
    else turns.push({ role: str(m.role) || 'unknown', parts: anthropicBlocks(m.content) });
  }
  const tools = [];
  for (const t of arr(body.tools)) {
    if (!isObj(t)) continue;
    tools.push({
      name: str(t.name) || str(t.type) || '(unnamed)',
      description: str(t.description) || '',
      schema: t.input_schema !== undefined ? jsonText(t.input_schema) : '',
    });
  }
  return { dialect: 'anthropic', turns, tools };
}

// ---- Gemini ------------------------------------------------------------

// Gemini's REST API takes camelCase and snake_case member names alike.
const pick = (o, camel, snake) => (o[camel] !== undefined ? o[camel] : o[snake]);

function geminiParts(list) {
  const parts = [];
  for (const p of arr(list)) {
    if (!isObj(p)) {
      parts.push(other(p));
      continue;
    }
    const inline = pick(p, 'inlineData', 'inline_data');
    const call = pick(p, 'functionCall', 'function_call');
    const response = pick(p, 'functionResponse', 'function_response');
    const file = pick(p, 'fileData', 'file_data');
    if (typeof p.text === 'string') parts.push(p.thought === true ? reasoning(p.text) : text(p.text));
    else if (isObj(inline)) parts.push(image(pick(inline, 'mimeType', 'mime_type'), inline.data));
    else if (isObj(call)) parts.push(toolCall(call.name, call.id, call.args));
    else if (isObj(response)) {
      parts.push(toolResult(response.id, response.name, jsonText(response.response), false));
    } else if (isObj(file)) {
      parts.push({
        type: 'image',
        media_type: str(pick(file, 'mimeType', 'mime_type')),
        bytes: null,
        url: str(pick(file, 'fileUri', 'file_uri')),
      });
    } else parts.push(other(p));
  }
  return parts;
}

function geminiRole(role, parts) {
  if (role === 'model') return 'assistant';
  if (role === 'function') return 'tool';
  if (role === 'user' && parts.length > 0 && parts.every((p) => p.type === 'tool_result')) return 'tool';
  return typeof role === 'string' ? role : 'user';
}

function gemini(body) {
  const turns = [];
  const system = pick(body, 'systemInstruction', 'system_instruction');
  if (typeof system === 'string') turns.push({ role: 'system', parts: [text(system)] });
  else if (isObj(system)) turns.push({ role: 'system', parts: geminiParts(system.parts) });
  const contents = Array.isArray(body.contents) ? body.contents : isObj(body.contents) ? [body.contents] : [];
  for (const c of arr(contents)) {
    if (!isObj(c)) {
      turns.push({ role: 'unknown', parts: [other(c)] });
      continue;
    }
    const parts = geminiParts(c.parts);
    turns.push({ role: geminiRole(c.role, parts), parts });
  }
  const tools = [];
  for (const t of arr(body.tools)) {
    if (!isObj(t)) continue;
    const decls = pick(t, 'functionDeclarations', 'function_declarations');
    for (const f of arr(decls)) {
      if (!isObj(f)) continue;
      const schema = f.parameters !== undefined ? f.parameters : f.parametersJsonSchema;
      tools.push({
        name: str(f.name) || '(unnamed)',
        description: str(f.description) || '',
        schema: schema !== undefined ? jsonText(schema) : '',
      });
    }
    for (const k of Object.keys(t)) {
      if (k !== 'functionDeclarations' && k !== 'function_declarations') {
        tools.push({ name: k, description: '', schema: jsonText(t[k]) });
      }
    }
  }
  return { dialect: 'gemini', turns, tools };
}

// ---- Ollama generate ---------------------------------------------------

function ollamaGenerate(body) {
  const turns = [];
  if (typeof body.system === 'string' && body.system !== '') {
    turns.push({ role: 'system', parts: [text(body.system)] });
  }
  const parts = typeof body.prompt === 'string' && body.prompt !== '' ? [text(body.prompt)] : [];
  for (const img of arr(body.images)) parts.push(image(sniffMediaType(img), img));
  if (parts.length > 0) turns.push({ role: 'user', parts });
  return { dialect: 'ollama', turns, tools: [] };
}

// ---- choice of dialect -------------------------------------------------

// The path decides where it names an API; the body's shape decides
// otherwise (a route to a compatible upstream may use any path).
export function dialectOf(body, path) {
  const p = typeof path === 'string' ? path.split('?')[0] : '';
  if (/\/(embeddings|moderations|models)$/.test(p)) return null; // no conversation
  if (/:(stream)?generatecontent$/i.test(p) && body.contents !== undefined) return 'gemini';
  if (/\/api\/generate$/.test(p)) return 'ollama-generate';
  if (/\/api\/chat$/.test(p)) return 'ollama';
  if (/\/responses$/.test(p)) return 'openai-responses';
  if (/\/messages$/.test(p) && Array.isArray(body.messages)) return 'anthropic';
  if (/\/chat\/completions$/.test(p)) return 'openai-chat';
  if (body.contents !== undefined) return 'gemini';
  if (body.input !== undefined || body.instructions !== undefined) return 'openai-responses';
  if (Array.isArray(body.messages)) {
    return body.system !== undefined || usesBlocks(body) ? 'anthropic' : 'openai-chat';
  }
  if (typeof body.prompt === 'string') return 'ollama-generate';
  return null;
}

// Content blocks of Anthropic's own kinds in any message.
function usesBlocks(body) {
  return arr(body.messages).some(
    (m) =>
      isObj(m) &&
      Array.isArray(m.content) &&
      m.content.some((b) => isObj(b) && (b.type === 'tool_use' || b.type === 'tool_result' || b.type === 'thinking')),
  );
}

const READERS = {
  'openai-chat': (b) => openaiChat(b, false),
  'openai-responses': openaiResponses,
  anthropic,
  gemini,
  ollama: (b) => openaiChat(b, true),
  'ollama-generate': ollamaGenerate,
};

// The request half of the description.
export function describeRequest(bodyText, path) {
  const fallback = typeof bodyText === 'string' ? bodyText : '';
  let body;
  try {
    body = parseJsonText(fallback);
  } catch (_) {
    return { dialect: null, turns: [], tools: [], fallback };
  }
  if (!isObj(body)) return { dialect: null, turns: [], tools: [], fallback };
  const dialect = dialectOf(body, path);
  if (!dialect) return { dialect: null, turns: [], tools: [], fallback };
  const d = READERS[dialect](body);
  // A body that named a dialect but held no conversation at all is shown
  // as it came.
  if (d.turns.length === 0 && d.tools.length === 0) return { dialect, turns: [], tools: [], fallback };
  return { dialect: d.dialect, turns: d.turns, tools: d.tools, fallback: null };
}

// UTF-16 indices in `s` of the code point offsets `at` (ascending), in one
// pass: the assembled message counts characters as code points.
function unitIndices(s, at) {
  const out = [];
  let cp = 0;
  let i = 0;
  for (const want of at) {
    while (cp < want && i < s.length) {
      const c = s.charCodeAt(i);
      i += c >= 0xd800 && c <= 0xdbff && i + 1 < s.length ? 2 : 1;
      cp++;
    }
    out.push(i);
  }
  return out;
}

// Slices of `s` between the code point offsets `from` (one per block, not
// descending): slice k runs from from[k] to from[k + 1], the last to the end.
function slices(s, from) {
  const idx = unitIndices(s, from);
  return idx.map((start, k) => s.slice(start, k + 1 < idx.length ? Math.max(start, idx[k + 1]) : s.length));
}

// A server tool's result: a list of search hits as {title, url, age}, else
// null (shown then as a plain result).
function searchHits(result) {
  const v = parseJsonText(result);
  if (!Array.isArray(v)) return null;
  const hits = [];
  for (const h of v.slice(0, MAX_ITEMS)) {
    if (!isObj(h) || (str(h.url) === null && str(h.title) === null)) return null;
    hits.push({ title: str(h.title), url: str(h.url), age: str(h.page_age) });
  }
  return hits;
}

const tolerantNum = (v) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

// The end of an answer that stopped without its stop reason: the errors the
// stream reported, or how the exchange ended (`end`: {state, error}).
function endPart(assembled, end) {
  const errors = arr(assembled.errors).filter((e) => typeof e === 'string' && e !== '');
  if (errors.length > 0) return { type: 'end', error: true, text: 'Ended by an error: ' + errors.join('; ') };
  if (!isObj(end) || assembled.stop_reason) return null;
  if (end.state === 'error' || end.state === 'cancelled') {
    const why = str(end.error) || end.state;
    return { type: 'end', error: end.state === 'error', text: 'Cut off here: ' + why };
  }
  return null;
}

// The answer as the last assistant turn. With the blocks the stream
// reported, in their order: each block's reasoning and text (the characters
// that came between its start and the next block's), the citations on it,
// its tool call, a server tool's result. Without blocks: reasoning, text,
// then the tool calls. Tool calls no block names come last. An answer that
// ended without its stop reason ends with a marker saying why. null before
// anything arrived.
export function answerTurn(assembled, end) {
  if (!isObj(assembled)) return null;
  const parts = [];
  const textAll = typeof assembled.text === 'string' ? assembled.text : '';
  const reasoningAll = typeof assembled.reasoning === 'string' ? assembled.reasoning : '';
  const calls = arr(assembled.tool_calls).filter(isObj);
  const blocks = arr(assembled.blocks).filter(isObj);
  const shown = new Set();
  if (blocks.length === 0) {
    if (reasoningAll !== '') parts.push(reasoning(reasoningAll));
    if (textAll !== '') parts.push(text(textAll));
  } else {
    // What came before the first block, then each block's own share.
    const textFrom = [0, ...blocks.map((b) => tolerantNum(b.text_from))];
    const reasoningFrom = [0, ...blocks.map((b) => tolerantNum(b.reasoning_from))];
    for (let k = 1; k < textFrom.length; k++) {
      textFrom[k] = Math.max(textFrom[k], textFrom[k - 1]);
      reasoningFrom[k] = Math.max(reasoningFrom[k], reasoningFrom[k - 1]);
    }
    const texts = slices(textAll, textFrom);
    const thoughts = slices(reasoningAll, reasoningFrom);
    for (let k = 0; k < texts.length; k++) {
      const b = k > 0 ? blocks[k - 1] : null;
      if (b) {
        const call = calls.find((c) => c.index === b.index && !shown.has(c));
        if (call) {
          shown.add(call);
          parts.push(toolCall(call.name, call.id, typeof call.arguments === 'string' ? call.arguments : ''));
        }
        const result = typeof b.result === 'string' ? b.result : '';
        if (result !== '') {
          const hits = searchHits(result);
          if (hits) parts.push({ type: 'search_results', id: str(b.id), items: hits });
          else parts.push(toolResult(b.id, b.type, result, false));
        }
      }
      if (thoughts[k] !== '') parts.push(reasoning(thoughts[k]));
      if (texts[k] !== '') parts.push(text(texts[k]));
      const cites = b ? arr(b.citations).filter(isObj) : [];
      if (cites.length > 0) {
        parts.push({ type: 'citations', items: cites.map((c) => ({ cited_text: str(c.cited_text), url: str(c.url),
          title: str(c.title) })) });
      }
    }
  }
  for (const c of calls) {
    if (!shown.has(c)) parts.push(toolCall(c.name, c.id, typeof c.arguments === 'string' ? c.arguments : ''));
  }
  const ending = endPart(assembled, end);
  if (ending) parts.push(ending);
  return parts.length > 0 ? { role: 'assistant', parts, answer: true } : null;
}

// The whole description: the request's turns and, after them, the answer.
export function describe(bodyText, path, assembled, end) {
  const d = describeRequest(bodyText, path);
  const answer = answerTurn(assembled, end);
  if (answer) d.turns.push(answer);
  return d;
}
