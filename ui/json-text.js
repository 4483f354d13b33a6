// JSON as text: a tokenizer that checks the grammar, and a re-indenter built
// on it that copies every token as written. Number literals (a seed of
// 12345678901234567891, 1.0, 1e999), string escapes and duplicate keys come
// out exactly as they went in, which a parse-and-stringify round trip through
// JavaScript values would not keep. Pure: no DOM, no bridge. Iterative, so a
// deeply nested text cannot exhaust the stack.

// Token kinds: punctuation ({ } [ ] : ,), string, number and literal
// (true, false, null).
export const PUNCT = 'punct';
export const STRING = 'string';
export const NUMBER = 'number';
export const LITERAL = 'literal';

const ESCAPES = new Set(['"', '\\', '/', 'b', 'f', 'n', 'r', 't']);
const HEX = /^[0-9a-fA-F]{4}$/;
const NUMBER_RE = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;
const LITERALS = ['true', 'false', 'null'];

// Thrown inside this module only; the callers below turn it into a flag.
class JsonTextError extends Error {}

function fail(at, what) {
  throw new JsonTextError(`${what} at character ${at}`);
}

// Within a string, the characters that end a run of plain text.
const STRING_STOP = /["\\\u0000-\u001f]/g;

// The end (exclusive) of the string token that starts at `i` (a quote).
function stringEnd(text, i) {
  let j = i + 1;
  for (;;) {
    STRING_STOP.lastIndex = j;
    if (!STRING_STOP.test(text)) fail(i, 'unterminated string');
    j = STRING_STOP.lastIndex - 1;
    const c = text.charCodeAt(j);
    if (c === 0x22) return j + 1;
    if (c < 0x20) fail(j, 'control character in a string');
    const e = text[j + 1]; // after a backslash
    if (e === 'u') {
      if (!HEX.test(text.slice(j + 2, j + 6))) fail(j, 'bad \\u escape');
      j += 6;
    } else if (ESCAPES.has(e)) {
      j += 2;
    } else {
      fail(j, 'bad escape');
    }
  }
}

// Calls `each(kind, start, end)` for every token of `text` in order; throws
// a JsonTextError on a character that starts no token. The order of tokens
// is not checked here (see reindent).
export function scan(text, each) {
  const n = text.length;
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09) {
      i++;
      continue;
    }
    const ch = text[i];
    if (ch === '{' || ch === '}' || ch === '[' || ch === ']' || ch === ':' || ch === ',') {
      each(PUNCT, i, i + 1);
      i++;
    } else if (ch === '"') {
      const end = stringEnd(text, i);
      each(STRING, i, end);
      i = end;
    } else if (ch === '-' || (c >= 0x30 && c <= 0x39)) {
      NUMBER_RE.lastIndex = i;
      if (!NUMBER_RE.test(text)) fail(i, 'bad number');
      const end = NUMBER_RE.lastIndex;
      // "01" or "1.2.3": a number runs into another digit or dot.
      if (end < n && /[0-9.eE+-]/.test(text[end])) fail(end, 'bad number');
      each(NUMBER, i, end);
      i = end;
    } else {
      const word = LITERALS.find((w) => text.startsWith(w, i));
      if (!word) fail(i, `unexpected ${JSON.stringify(ch)}`);
      each(LITERAL, i, i + word.length);
      i += word.length;
    }
  }
}

// What may come next, as a parser over the token stream sees it.
const VALUE = 0; // a value (also where `]` may close an empty array)
const KEY = 1; // a key string, or `}` closing an empty object
const COLON = 2;
const AFTER = 3; // `,` or the closer of the innermost container
const END = 4; // nothing: the top value is complete

// Nesting deeper than this many levels is not indented further, and a
// re-indented text may grow to at most OUTPUT_GROWTH times its length plus
// OUTPUT_SLACK characters; past that it is shown as it came. Both keep a
// hostile body (a megabyte of "[") from turning into gigabytes of spaces.
export const MAX_INDENT_LEVELS = 32;
export const OUTPUT_GROWTH = 8;
export const OUTPUT_SLACK = 64 * 1024;

// Re-indents JSON text: {ok: true, text} with `indent` per level (two spaces
// unless told), one member or element per line, ": " after keys, and empty
// containers as {} and []; every token copied as written. Text that is not
// exactly one JSON value comes back unchanged as {ok: false, text, error}.
// Valid text whose re-indented form would pass the growth bound comes back
// unchanged too, as {ok: true, text, kept: true}.
export function reindent(text, indent = '  ') {
  return walk(text, indent, true);
}

// Whether `text` is exactly one JSON value.
export function isJsonText(text) {
  return walk(text, '', false).ok;
}

function walk(text, indent, build) {
  if (typeof text !== 'string') return { ok: false, text: '', error: 'not text' };
  let out = '';
  const stack = []; // open containers: '{' or '['
  let expect = VALUE;
  let pendingOpen = null; // a container opened and not yet known to be empty
  let overflow = !build;
  const budget = OUTPUT_GROWTH * text.length + OUTPUT_SLACK;
  const emit = (part) => {
    if (overflow) return;
    out += part;
    if (out.length > budget) {
      overflow = true;
      out = '';
    }
  };
  const breaks = []; // line break and indentation, by level
  const newline = () => {
    const level = Math.min(stack.length, MAX_INDENT_LEVELS);
    if (breaks[level] === undefined) breaks[level] = '\n' + indent.repeat(level);
    return breaks[level];
  };
  const flushOpen = () => {
    if (pendingOpen !== null) {
      emit(pendingOpen + newline());
      pendingOpen = null;
    }
  };
  const afterValue = () => {
    expect = stack.length === 0 ? END : AFTER;
  };
  try {
    scan(text, (kind, start, end) => {
      if (expect === END) fail(start, 'text after the value');
      if (kind !== PUNCT) {
        if (expect === KEY && kind === STRING) expect = COLON;
        else if (expect === VALUE) afterValue();
        else fail(start, `unexpected ${text.slice(start, Math.min(end, start + 20))}`);
        flushOpen();
        if (!overflow) emit(text.slice(start, end));
        return;
      }
      const tok = text[start];
      switch (tok) {
        case '{':
        case '[':
          if (expect !== VALUE) fail(start, `unexpected ${tok}`);
          flushOpen();
          stack.push(tok);
          pendingOpen = tok;
          expect = tok === '{' ? KEY : VALUE;
          break;
        case '}':
        case ']': {
          const open = tok === '}' ? '{' : '[';
          const top = stack[stack.length - 1];
          const empty = pendingOpen !== null;
          // Closing is allowed after a value, or at once after the opener.
          if (top !== open || !(expect === AFTER || (empty && (expect === KEY || expect === VALUE)))) {
            fail(start, `unexpected ${tok}`);
          }
          stack.pop();
          if (empty) {
            emit(open + tok);
            pendingOpen = null;
          } else {
            emit(newline() + tok);
          }
          afterValue();
          break;
        }
        case ':':
          if (expect !== COLON) fail(start, 'unexpected :');
          emit(': ');
          expect = VALUE;
          break;
        case ',':
          if (expect !== AFTER) fail(start, 'unexpected ,');
          emit(',' + newline());
          expect = stack[stack.length - 1] === '{' ? KEY : VALUE;
          break;
        default:
          break;
      }
    });
    if (expect !== END) fail(text.length, 'unexpected end');
  } catch (e) {
    if (!(e instanceof JsonTextError)) throw e;
    return { ok: false, text, error: e.message };
  }
  if (!build) return { ok: true, text };
  if (overflow) return { ok: true, text, kept: true };
  return { ok: true, text: out };
}

// JSON text re-indented with two spaces; anything else as it came (an
// absent value as empty text).
export function prettyJson(text) {
  if (typeof text !== 'string') return text == null ? '' : String(text);
  return reindent(text).text;
}

// The text each container of a parseJsonText result was read from, so that
// showing it again can copy it as written: a hidden member, not enumerated,
// which JSON.stringify and Object.keys do not see.
const SOURCE = Symbol('json source');

function put(container, key, value) {
  if (Array.isArray(container)) container.push(value);
  // A key "__proto__" is an own member, as JSON.parse makes it.
  else if (key === '__proto__') Object.defineProperty(container, key, { value, writable: true, enumerable: true, configurable: true });
  else container[key] = value;
}

// Parses JSON text into JavaScript values like JSON.parse, throwing a
// SyntaxError on anything else, and remembers for every object and array
// the text it came from (see sourceText). Iterative: nesting depth is not
// bounded by the stack.
export function parseJsonText(text) {
  // The engine's parser checks the grammar (and throws its SyntaxError);
  // the values are then built again, beside their text.
  JSON.parse(text);
  const stack = []; // {value, start, key}
  let root;
  const place = (value) => {
    const top = stack[stack.length - 1];
    if (!top) {
      root = value;
    } else {
      put(top.value, top.key, value);
      top.key = null;
    }
  };
  scan(text, (kind, start, end) => {
    const top = stack[stack.length - 1];
    if (kind === PUNCT) {
      const c = text[start];
      if (c === '{' || c === '[') {
        const value = c === '{' ? {} : [];
        place(value);
        stack.push({ value, start, key: null });
      } else if (c === '}' || c === ']') {
        stack.pop();
        Object.defineProperty(top.value, SOURCE, { value: { text, start: top.start, end } });
      }
      return;
    }
    const tok = text.slice(start, end);
    let value;
    if (kind === NUMBER) value = Number(tok);
    else if (kind === LITERAL) value = tok === 'true' ? true : tok === 'false' ? false : null;
    else value = tok.indexOf('\\') < 0 ? tok.slice(1, -1) : JSON.parse(tok);
    // A string where an object expects a name: the next value's name.
    if (top && !Array.isArray(top.value) && top.key === null) {
      top.key = value;
      return;
    }
    place(value);
  });
  return root;
}

// The JSON text an object or array of a parseJsonText result was read from,
// exactly as written; undefined for any other value.
export function sourceText(value) {
  const s = value !== null && typeof value === 'object' ? value[SOURCE] : undefined;
  return s ? s.text.slice(s.start, s.end) : undefined;
}
