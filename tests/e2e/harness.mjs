// Real-window test harness: a private X display (Xvfb), WebKitWebDriver, and
// the built application launched by the driver with a fresh configuration
// directory. Run the tests inside `dbus-run-session`.
//
//   const display = await startDisplay();
//   const app = await launchApp({binary, display, configHome});
//   const status = await app.invoke('get_status');
//   await typeInto(app, display, '#filter', 'some words');
//   await screenshot(display, 'out.png');
//   await app.close(); await display.stop();
import {spawn, execFile} from 'node:child_process';
import {readFileSync, readdirSync} from 'node:fs';
import {mkdtemp, mkdir, writeFile} from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {promisify} from 'node:util';

const execFileP = promisify(execFile);

// Environment the window needs under Xvfb in a container; the test's own
// business, never the application's.
export const windowEnv = {
  GDK_BACKEND: 'x11',
  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
  WEBKIT_DISABLE_DMABUF_RENDERER: '1',
  GSK_RENDERER: 'cairo',
};

// Polls `check` until it returns a truthy value or `timeoutMs` passes.
// The default is generous: it only bounds how long a failing wait takes, and a
// machine busy with a parallel build can be slow to show a passing state.
export async function waitFor(check, {timeoutMs = 30000, intervalMs = 50, what = 'condition'} = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}` + (last ? `: ${last.message ?? last}` : ''));
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// A TCP port that was free a moment ago (for programs that need a number).
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const {port} = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// Resolves once `port` on 127.0.0.1 can be bound again: a closed app's
// process may still hold its listener for a moment after its session ends.
export async function waitForPortFree(port, {timeoutMs = 60000} = {}) {
  await waitFor(() => new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  }), {timeoutMs, what: `port ${port} to be free`});
}

// Starts Xvfb on a free display number (Xvfb picks it and reports it).
export async function startDisplay({width = 1400, height = 900} = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`,
                               '-nolisten', 'tcp'],
                      {stdio: ['ignore', 'ignore', 'pipe', 'pipe']});
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const number = await new Promise((resolve, reject) => {
    let out = '';
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited (${code}): ${stderr}`)));
  });
  const display = `:${number}`;
  return {
    display,
    pid: child.pid,
    env: {...windowEnv, DISPLAY: display},
    async stop() {
      await stopChild(child);
    },
  };
}

async function stopChild(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  await exited;
}

// A fresh, empty directory for XDG_CONFIG_HOME.
export async function freshConfigHome() {
  return mkdtemp(path.join(os.tmpdir(), 'vantora-e2e-config-'));
}

// The application's directory inside `configHome`.
export function appConfigDir(configHome) {
  return path.join(configHome, 'dev.vantora.Vantora');
}

// Writes `config` as the application's config.json inside `configHome`.
export async function writeConfig(configHome, config) {
  const dir = appConfigDir(configHome);
  await mkdir(dir, {recursive: true});
  await writeFile(path.join(dir, 'config.json'), JSON.stringify(config, null, 2));
}

// A local upstream on a free port of 127.0.0.1: `answer(req, body, res)` is
// called with each request once its whole body (text) has arrived. `close`
// also ends the connections still open.
export async function startUpstream(answer) {
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (body += d));
    req.on('end', () => answer(req, body, res));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    close: () => {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

// Sends a POST of `body` (an object, sent as JSON) to the proxy on `port`
// and resolves at the end of the answer with its status and body text.
// A body given as text is sent as it is; anything else as its JSON.
export function post(port, urlPath, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, path: urlPath, method: 'POST',
                              headers: {'content-type': 'application/json', ...headers}},
                             (res) => {
                               let text = '';
                               res.setEncoding('utf8');
                               res.on('data', (d) => (text += d));
                               res.on('end', () => resolve({status: res.statusCode, body: text}));
                             });
    req.on('error', reject);
    req.end(typeof body === 'string' ? body : JSON.stringify(body));
  });
}

// One WebDriver session driving the application's one web view.
class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  async request(method, suffix, body) {
    const res = await fetch(`${this.base}/session/${this.id}${suffix}`, {
      method,
      headers: {'content-type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    if (!res.ok) {
      const v = answer.value ?? {};
      throw new Error(`WebDriver ${method} ${suffix}: ${v.error}: ${v.message}`);
    }
    return answer.value;
  }

  // Runs `script` (a function body) in the page and returns its value.
  execute(script, args = []) {
    return this.request('POST', '/execute/sync', {script, args});
  }

  // Runs `script` in the page; it ends by calling arguments[arguments.length - 1].
  executeAsync(script, args = []) {
    return this.request('POST', '/execute/async', {script, args});
  }

  title() {
    return this.request('GET', '/title');
  }

  url() {
    return this.request('GET', '/url');
  }

  async delete() {
    await fetch(`${this.base}/session/${this.id}`, {method: 'DELETE'});
  }
}

// The processes that `pid` started (Linux /proc).
export function childPids(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).flatMap((task) =>
      readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
  } catch {
    return [];
  }
}

// Whether `pid` is a live process (an exited one not yet reaped counts as gone).
function running(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// Starts WebKitWebDriver, which launches `binary` with `env` (plus its own
// WEBKIT_INSPECTOR_SERVER) when a session is created.
export async function startDriver({env}) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`],
                      {env: {...process.env, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => (await fetch(`${base}/status`)).ok,
                {what: 'WebKitWebDriver to listen'});
  return {
    base,
    pid: child.pid,
    log: () => log,
    async newSession(binary, args = []) {
      const res = await fetch(`${base}/session`, {
        method: 'POST',
        headers: {'content-type': 'application/json'},
        body: JSON.stringify({
          capabilities: {alwaysMatch: {'webkitgtk:browserOptions': {binary, args}}},
        }),
      });
      const answer = await res.json();
      if (!res.ok) {
        throw new Error(`new session: ${answer.value?.error}: ${answer.value?.message}`);
      }
      return new Session(base, answer.value.sessionId);
    },
    async stop() {
      await stopChild(child);
    },
  };
}

// Launches the application under WebDriver on `display` with XDG_CONFIG_HOME
// set to `configHome`, and waits until its page has the bridge.
export async function launchApp({binary, display, configHome, env = {}}) {
  const driver = await startDriver({env: {...display.env, XDG_CONFIG_HOME: configHome, ...env}});
  let session;
  try {
    session = await driver.newSession(binary);
    await waitFor(() => session.execute('return typeof window.vantora === "object";'),
                  {what: 'the bridge in the page', timeoutMs: 60000});
  } catch (e) {
    await driver.stop();
    throw new Error(`${e.message}\n--- driver log ---\n${driver.log()}`);
  }
  return {
    session,
    driver,
    // Calls a command through window.vantora.invoke; resolves with
    // {ok: true, value} or {ok: false, error} (the rejection text).
    async call(command, args = {}) {
      const text = await session.executeAsync(
          `const done = arguments[arguments.length - 1];
           window.vantora.invoke(arguments[0], arguments[1]).then(
               (v) => done(JSON.stringify({ok: true, value: v})),
               (e) => done(JSON.stringify({ok: false, error: e, type: typeof e})));`,
          [command, args]);
      return JSON.parse(text);
    },
    // Like call, but throws on a rejected command.
    async invoke(command, args = {}) {
      const r = await this.call(command, args);
      if (!r.ok) throw new Error(`${command} failed: ${r.error}`);
      return r.value;
    },
    // Ends the session and the driver, and returns once the app's process
    // (the driver's child) has exited, so its port and display are free.
    async close() {
      const app = childPids(driver.pid);
      await session.delete();
      await driver.stop();
      await waitFor(() => app.every((pid) => !running(pid)),
                    {what: `the app's process ${app.join(', ')} to exit`, timeoutMs: 60000});
    },
  };
}

// Launches the application (see launchApp) and waits until its status line
// says the proxy listens on `port`.
export async function launchListening({binary, display, configHome, port, env = {}}) {
  const app = await launchApp({binary, display, configHome, env});
  try {
    await waitFor(() => app.session.execute(
        `return document.getElementById('status').textContent === arguments[0];`,
        [`Proxy listening on http://127.0.0.1:${port}`]), {what: 'the status line'});
  } catch (e) {
    await app.close();
    throw e;
  }
  return app;
}

// Runs `body` (a function body) in the page and parses its JSON.stringify'd
// answer, so member order survives.
export async function inPage(app, body, args = []) {
  return JSON.parse(await app.session.execute(`return JSON.stringify((() => {${body}})());`, args));
}

// Reads with `read` until `check` accepts what it read, and returns that; a
// timeout names the last value read.
export async function waitValue(read, check, {what = 'a value', timeoutMs = 30000} = {}) {
  let last = null;
  try {
    return await waitFor(async () => {
      last = await read();
      return check(last) ? last : null;
    }, {what, timeoutMs});
  } catch (e) {
    throw new Error(`${e.message}; last read ${JSON.stringify(last)}`);
  }
}

// Saves a PNG of the whole X screen.
export async function screenshot(display, file) {
  await mkdir(path.dirname(file), {recursive: true});
  await execFileP('sh', ['-c', `xwd -root -silent -display "$D" | convert xwd:- "$F"`],
                  {env: {...process.env, D: display.display, F: file}});
  return file;
}

// Runs a program on the display and returns its standard output.
export async function onDisplay(display, program, args) {
  const {stdout} = await execFileP(program, args, {env: {...process.env, ...display.env}});
  return stdout;
}

// A real pointer click at the centre of the visible part of the element
// matched by `selector`, with `modifiers` (xdotool key names such as 'ctrl')
// held down during the click.
// The web view fills the window at the screen's origin under Xvfb without a
// window manager; the pointer position seen by the page confirms the offset.
export async function pointerClick(app, display, selector, {modifiers = []} = {}) {
  const r = JSON.parse(await app.session.execute(`
    const e = document.querySelector(arguments[0]);
    e.scrollIntoView({block: 'nearest'});
    const b = e.getBoundingClientRect();
    // The centre of the part in view: a tall element's own centre may lie
    // outside the window, where the page would see no pointer at all.
    const left = Math.max(b.left, 0), right = Math.min(b.right, innerWidth);
    const top = Math.max(b.top, 0), bottom = Math.min(b.bottom, innerHeight);
    return JSON.stringify({x: Math.round((left + right) / 2), y: Math.round((top + bottom) / 2)});`,
  [selector]));
  await app.session.execute(`window.__e2ePointer = null;
    addEventListener('mousemove', (e) => (window.__e2ePointer = [e.screenX - e.clientX, e.screenY - e.clientY]), {once: true});
    return true;`);
  // Two moves: a pointer already resting on the spot would raise no event.
  await onDisplay(display, 'xdotool', ['mousemove', String(r.x + 1), String(r.y)]);
  await onDisplay(display, 'xdotool', ['mousemove', String(r.x), String(r.y)]);
  const [dx, dy] = await waitFor(() => app.session.execute('return window.__e2ePointer;'),
                                 {what: 'the pointer in the page'});
  const down = modifiers.length ? ['keydown', modifiers.join('+')] : [];
  const up = modifiers.length ? ['keyup', modifiers.join('+')] : [];
  await onDisplay(display, 'xdotool',
                  [...down, 'mousemove', String(r.x + dx), String(r.y + dy), 'click', '1', ...up]);
}

// Real typing: empties the field matched by `selector`, focuses it with a
// real click, types `text` with xdotool and returns only once the field holds
// the whole text. Keys keep arriving after xdotool returns on a busy machine,
// so a wait for what the text causes could otherwise end on a partial text.
export async function typeInto(app, display, selector, text) {
  await app.session.execute(`const f = document.querySelector(arguments[0]);
    if (f.value !== '') { f.value = ''; f.dispatchEvent(new Event('input', {bubbles: true})); }
    return true;`, [selector]);
  await pointerClick(app, display, selector);
  await waitFor(() => app.session.execute(
      'return document.activeElement === document.querySelector(arguments[0]);', [selector]),
  {what: `${selector} to have the focus`});
  await onDisplay(display, 'xdotool', ['type', '--delay', '30', text]);
  const shown = () => app.session.execute('return document.querySelector(arguments[0]).value;', [selector]);
  try {
    await waitFor(async () => (await shown()) === text, {what: `${selector} to hold ${JSON.stringify(text)}`});
  } catch (e) {
    throw new Error(`${e.message} (it holds ${JSON.stringify(await shown())})`);
  }
}
