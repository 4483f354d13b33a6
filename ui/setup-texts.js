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

// The provider routes the snippets name, with the base URL each client
// takes under the proxy's address.
const PROVIDERS = [
  { route: 'openai', env: 'OPENAI_BASE_URL', path: '/openai/v1' },
  { route: 'anthropic', env: 'ANTHROPIC_BASE_URL', path: '/anthropic' },
  { route: 'gemini', env: null, path: '/gemini' }, // its SDKs take the URL in code only
  { route: 'ollama', env: 'OLLAMA_HOST', path: '/ollama' },
];

// Lines for the routes beyond the four the snippets name.
function otherRouteLines(status, base) {
  const lines = [];
  const routes = (status.config && status.config.routes) || [];
  for (const r of routes) {
    // Prefixes may be stored with slashes; the proxy matches them without.
    const prefix = stripSlashes(String(r.prefix));
    if (SNIPPET_ROUTES.has(prefix)) continue;
    const upstream = String(r.upstream).replace(/\/+$/, '');
    lines.push(base + '/' + prefix + '/\u2026  \u2192  ' + upstream + '/\u2026');
  }
  return lines;
}

// Where the snippets point and whether anything answers there: a line
// saying why they do not work yet, or null while the proxy listens.
export function connectState(status) {
  if (!status || status.running) return null;
  const cfg = status.config || {};
  const why = status.error ? status.error : 'the proxy is stopped';
  return `Not listening (${why}): the snippets below name port ${cfg.port}, where nothing answers yet. `
    + 'Pick a free port and Apply.';
}

// The Connect section's snippets: [{name, lines}], one group per shell and
// client kind, then containers and the other routes. Each group is copied
// whole by its button.
export function connectGroups(status) {
  const base = snippetBase(status);
  const url = (p) => base + p.path;
  const [openai, anthropic, gemini, ollama] = PROVIDERS;
  const withEnv = PROVIDERS.filter((p) => p.env);
  const groups = [
    { name: 'bash/zsh', lines: withEnv.map((p) => `export ${p.env}=${url(p)}`) },
    { name: 'fish', lines: withEnv.map((p) => `set -gx ${p.env} ${url(p)}`) },
    { name: 'PowerShell', lines: withEnv.map((p) => `$env:${p.env} = "${url(p)}"`) },
    { name: 'Python', lines: [
      `openai.OpenAI(base_url="${url(openai)}")`,
      `anthropic.Anthropic(base_url="${url(anthropic)}")`,
      `genai.Client(http_options={"base_url": "${url(gemini)}"})`,
      `ollama.Client(host="${url(ollama)}")`,
    ] },
    { name: 'JavaScript', lines: [
      `new OpenAI({ baseURL: "${url(openai)}" })`,
      `new Anthropic({ baseURL: "${url(anthropic)}" })`,
      `new GoogleGenAI({ apiKey, httpOptions: { baseUrl: "${url(gemini)}" } })`,
      `new Ollama({ host: "${url(ollama)}" })`,
    ] },
  ];
  // A container reaches the host by name; the proxy serves that name only
  // once allowed_hosts lists it, and only on an address the container sees.
  const cfg = status.config || {};
  const port = status.address ? String(status.address).replace(/^.*:/, '') : String(cfg.port);
  const hosts = Array.isArray(cfg.allowed_hosts) ? cfg.allowed_hosts : [];
  const container = [
    `docker run --add-host=host.docker.internal:host-gateway \\`,
    `  -e ${openai.env}=http://host.docker.internal:${port}${openai.path} \u2026`,
  ];
  container.push(hosts.includes('host.docker.internal')
    ? '# allowed_hosts already lists host.docker.internal'
    : '# config.json needs: "allowed_hosts": ["host.docker.internal"]');
  const bind = String(cfg.bind || '');
  if (bind === '127.0.0.1' || bind === '::1' || bind === 'localhost') {
    container.push(`# and a "bind" the container can reach (now ${bind}), such as "0.0.0.0"`);
  }
  groups.push({ name: 'Containers', lines: container });
  const others = otherRouteLines(status, base);
  if (others.length > 0) groups.push({ name: 'Other routes (keep the provider path after the prefix)', lines: others });
  return groups;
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

// Azure OpenAI has no one host: each resource has its own. The template
// row names the place the user fills in.
export const AZURE_PLACEHOLDER = 'RESOURCE';
export const AZURE_ROUTE = { prefix: 'azure', upstream: `https://${AZURE_PLACEHOLDER}.openai.azure.com` };

// Why the collected routes cannot be saved yet, or null: a template's
// placeholder still stands in an upstream.
export function routesError(routes) {
  for (const r of routes) {
    if (r.upstream.includes(`//${AZURE_PLACEHOLDER}.`)) {
      return `Replace ${AZURE_PLACEHOLDER} in the upstream of /${r.prefix} with your Azure resource name`;
    }
  }
  return null;
}

// Why the port field's text is not a port, or null when it is one.
export function portError(text) {
  return parsePort(text) === null ? 'A port is a whole number from 1 to 65535' : null;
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
