// What an exchange cost: a price table per model and the arithmetic from a
// summary's token counts. Pure functions, for the page and for Node's tests.
//
// Prices are US dollars per million tokens. A model is matched by its exact
// name first, then by the longest table entry its name starts with, so
// "gpt-4o-2024-08-06" takes the "gpt-4o" row and "gpt-4o-mini" its own.
// The shipped defaults live in prices.json, which the program reads too, so
// the page and the command line price an exchange alike. Anthropic's cache
// write price is the five-minute cache's; Gemini's caching is billed by
// storage time as well, which no token count shows; models that run on this
// machine through Ollama cost nothing per token.
import SHIPPED from './prices.json' with { type: 'json' };

// When the shipped prices were read off the providers' price pages. They
// change: the user edits them in "Setup & routes".
export const PRICES_TAKEN = SHIPPED.taken;

// Shipped defaults. cache_read / cache_write null: the provider lists no
// such price (cached tokens are then charged as plain input).
export const DEFAULT_PRICES = SHIPPED.prices;

const PER_TOKEN = 1e6; // prices are per million tokens

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function isPrice(v) {
  return isNum(v) && v >= 0;
}

// A usable table entry: a non-empty model name and non-negative prices
// (cache prices may be null).
export function validEntry(e) {
  return (
    !!e &&
    typeof e === 'object' &&
    typeof e.model === 'string' &&
    e.model.trim() !== '' &&
    isPrice(e.input) &&
    isPrice(e.output) &&
    (e.cache_read === null || e.cache_read === undefined || isPrice(e.cache_read)) &&
    (e.cache_write === null || e.cache_write === undefined || isPrice(e.cache_write))
  );
}

// The names a model is looked up by: as given, then without a provider or
// "models/" prefix ("models/gemini-2.5-pro", "openai/gpt-4o").
function lookupNames(model) {
  const name = model.trim().toLowerCase();
  const slash = name.lastIndexOf('/');
  return slash >= 0 && slash < name.length - 1 ? [name, name.slice(slash + 1)] : [name];
}

// The table entry for a model: exact name, then longest prefix; null when
// none fits or the model is unknown.
// Lookups per table: a table is replaced whole when edited, never changed
// in place, so its answers can be kept for as long as it lives.
const lookups = new WeakMap();

export function priceFor(model, table) {
  if (typeof model !== 'string' || model.trim() === '' || !Array.isArray(table)) return null;
  let known = lookups.get(table);
  if (!known) lookups.set(table, (known = new Map()));
  if (known.has(model)) return known.get(model);
  const found = lookup(model, table);
  known.set(model, found);
  return found;
}

function lookup(model, table) {
  const names = lookupNames(model);
  const entries = table.filter(validEntry);
  for (const name of names) {
    const exact = entries.find((e) => e.model.trim().toLowerCase() === name);
    if (exact) return exact;
  }
  let best = null;
  let bestLen = 0;
  for (const name of names) {
    for (const e of entries) {
      const key = e.model.trim().toLowerCase();
      if (key.length > bestLen && name.startsWith(key)) {
        best = e;
        bestLen = key.length;
      }
    }
  }
  return best;
}

// Anthropic's Messages API counts cached tokens apart from input_tokens;
// OpenAI and Gemini count them inside it.
export function cacheCountedApart(path) {
  return typeof path === 'string' && /\/messages(?:[?#]|$)/.test(path);
}

// The cost of token counts at a price:
//   tokens: { input, output, cache_read, cache_write, estimated, cacheApart }
// Absent counts are 0; a count that had to be estimated, or an input count
// that is missing while the output is known, marks the result estimated.
// Returns { usd, estimated }, or null when there is no price or no count.
export function costOf(price, tokens) {
  if (!validEntry(price) || !tokens) return null;
  const n = (v) => (isNum(v) && v > 0 ? v : 0);
  const hasInput = isNum(tokens.input);
  const hasOutput = isNum(tokens.output);
  if (!hasInput && !hasOutput) return null;
  const cacheRead = n(tokens.cache_read);
  const cacheWrite = n(tokens.cache_write);
  let plain = n(tokens.input);
  if (!tokens.cacheApart) plain = Math.max(0, plain - cacheRead - cacheWrite);
  const readPrice = isPrice(price.cache_read) ? price.cache_read : price.input;
  const writePrice = isPrice(price.cache_write) ? price.cache_write : price.input;
  const usd =
    (plain * price.input +
      cacheRead * readPrice +
      cacheWrite * writePrice +
      n(tokens.output) * price.output) /
    PER_TOKEN;
  return { usd, estimated: !!tokens.estimated || !hasInput };
}

// The cost of a summary (or an exchange: its assembled usage is used) at
// the table's price for its model. outputTokens is the page's live token
// figure ({ n, estimated } or null), which runs ahead of the reported count
// while streaming. null: unknown model or nothing counted yet.
export function summaryCost(s, table, outputTokens) {
  if (!s || typeof s !== 'object') return null;
  const a = s.assembled && typeof s.assembled === 'object' ? s.assembled : null;
  let model = s.model;
  if (typeof model !== 'string' && a) model = a.model;
  if (typeof model !== 'string') model = s.request_model;
  const price = priceFor(model, table);
  if (!price) return null;
  const u = (s.usage && typeof s.usage === 'object' ? s.usage : a && a.usage) || {};
  let output = isNum(u.output_tokens) ? u.output_tokens : null;
  let estimated = false;
  if (outputTokens && isNum(outputTokens.n)) {
    output = outputTokens.n;
    estimated = !!outputTokens.estimated;
  } else if (output === null && isNum(s.output_tokens)) {
    output = s.output_tokens;
    estimated = !!s.tokens_estimated;
  }
  return costOf(price, {
    input: isNum(u.input_tokens) ? u.input_tokens : null,
    output,
    cache_read: u.cache_read_tokens,
    cache_write: u.cache_write_tokens,
    estimated,
    cacheApart: cacheCountedApart(s.path),
  });
}

// "$0.0123", "~$1.20" for an estimate, "–" for no cost. Four decimals below
// a dollar so that a cheap call does not read as free.
export function fmtCost(cost) {
  if (!cost || !isNum(cost.usd)) return '–';
  const v = cost.usd;
  let text;
  if (v === 0) text = '$0';
  else if (v < 0.0001) text = '<$0.0001';
  else if (v < 1) text = '$' + v.toFixed(4);
  else text = '$' + v.toFixed(2);
  return (cost.estimated ? '~' : '') + text;
}
