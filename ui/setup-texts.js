// The status line, the setup panel's snippets, the routes and port fields'
// parsing, and the one-line text of a bridge error. Pure: no DOM, no bridge.

// Routes that the fixed snippet lines already cover.
const SNIPPET_ROUTES = new Set(['openai', 'anthropic', 'gemini', 'ollama']);

// The status line: { cls, text }, or null before the first status arrives.
export function statusView(status) {
  if (!status) return null;
  if (status.running) return { cls: 'status ok', text: 'Proxy listening on http://' + status.address };
  return { cls: 'status err', text: status.error ? status.error : 'Proxy stopped' };
}

// The notice about a configuration file start-up could not use, or null
// when there is none (or it was dismissed).
export function configNoticeText(status) {
  const notice = status && status.config_notice;
  if (!notice || typeof notice.message !== 'string') return null;
  return notice.message;
}

export function stripSlashes(text) {
  return text.replace(/^\/+|\/+$/g, '');
}

function snippetBase(status) {
  if (status.address) return 'http://' + status.address;
  const cfg = status.config || {};
  let host = String(cfg.bind);
  if (host.includes(':') && !host.startsWith('[')) host = '[' + host + ']'; // IPv6 literal
  return 'http://' + host + ':' + cfg.port;
}

// The lines of the setup panel's snippet block.
export function snippetLines(status) {
  const base = snippetBase(status);
  const lines = [
    '# OpenAI SDKs, and any OpenAI-compatible client',
    'export OPENAI_BASE_URL=' + base + '/openai/v1',
    '',
    '# Anthropic SDKs (also works for Claude Code)',
    'export ANTHROPIC_BASE_URL=' + base + '/anthropic',
    '',
    '# Google Gen AI SDK (Python)',
    'client = genai.Client(http_options={"base_url": "' + base + '/gemini"})',
    '',
    '# Ollama (native API)',
    'client = ollama.Client(host="' + base + '/ollama")',
    '',
    '# Other routes: keep the provider path after the prefix',
  ];
  const routes = (status.config && status.config.routes) || [];
  for (const r of routes) {
    // Prefixes may be stored with slashes; the proxy matches them without.
    const prefix = stripSlashes(String(r.prefix));
    if (SNIPPET_ROUTES.has(prefix)) continue;
    const upstream = String(r.upstream).replace(/\/+$/, '');
    lines.push('#   ' + base + '/' + prefix + '/…  →  ' + upstream + '/…');
  }
  return lines;
}

// Routes from the editor's rows ({ prefix, upstream } field texts, in order).
// Fully empty rows are left out; half-filled ones go to the program, which
// rejects them with its own message.
export function collectRoutes(rows) {
  const routes = [];
  for (const row of rows) {
    const prefix = stripSlashes(String(row.prefix).trim());
    const upstream = String(row.upstream).trim();
    if (prefix === '' && upstream === '') continue;
    routes.push({ prefix, upstream });
  }
  return routes;
}

// The port field's text as a port, or null when it is not a whole number
// from 1 to 65535.
export function parsePort(text) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}
