// Captures leaving the window and coming back: saving the session or a HAR
// file, opening a saved session beside the live one (the source switch),
// copying a request as curl, resending it with an edited body, and
// comparing two exchanges. Recorded text enters the DOM through textContent
// only.
import { errorText } from './setup-texts.js';
import { parseHeaderLines, resendHeaders } from './http-texts.js';
import { elementMaker } from './dom.js';
import { isJsonText, reindent } from './json-text.js';
import { comparison } from './compare.js';
import { inlineMarks } from './diff.js';

// How long a message next to the buttons stays.
const MESSAGE_MS = 5000;

// The commands that read exchanges, and so read the opened session's while
// it is shown.
const SESSION_READS = new Set(['list_exchanges', 'get_exchange', 'save_body_file', 'list_threads', 'get_thread']);

// The source the views read: the live capture, or the opened session. The
// page's invoke goes through route() so that listing and fetching follow it.
export function createSource() {
  let session = null; // {name, count} of the opened session, or null
  let viewing = false; // true while the views show the opened session
  return {
    get session() {
      return session;
    },
    get viewing() {
      return viewing;
    },
    opened(s) {
      session = s;
    },
    view(onSession) {
      viewing = Boolean(onSession && session);
    },
    // Adds {session: true} to the commands that read exchanges while the
    // opened session is shown.
    route(command, args) {
      if (!viewing) return args;
      if (SESSION_READS.has(command)) {
        return { ...args, session: true };
      }
      return args;
    },
  };
}

export function createCaptureView(window, document, page, source) {
  const $ = (id) => document.getElementById(id);
  const el = elementMaker(document);
  const msg = $('capture-msg');
  let msgTimer = null;
  const say = (text) => {
    msg.textContent = text;
    if (msgTimer) window.clearTimeout(msgTimer);
    msgTimer = window.setTimeout(() => {
      msg.textContent = '';
    }, MESSAGE_MS);
  };

  // --- Source switch ----------------------------------------------------------
  const select = $('source');
  function drawSource() {
    while (select.options.length > 1) select.remove(1);
    if (source.session) {
      const o = el('option');
      o.value = 'session';
      o.textContent = source.session.name;
      select.appendChild(o);
    }
    select.value = source.viewing ? 'session' : 'live';
    document.body.classList.toggle('viewing-session', source.viewing);
  }
  async function show(onFile) {
    source.view(onFile);
    drawSource();
    await page.select(null);
    await page.resync().catch((e) => say(errorText(e)));
  }
  select.addEventListener('change', () => show(select.value === 'session'));

  // --- Files ------------------------------------------------------------------
  $('save-session').addEventListener('click', async () => {
    try {
      const r = await page.saveSession(source.viewing);
      if (r) say('Saved ' + r.path);
    } catch (e) {
      say(errorText(e));
    }
  });
  $('export-har').addEventListener('click', async () => {
    try {
      const r = await page.exportHar(source.viewing);
      if (r) say('Saved ' + r.path);
    } catch (e) {
      say(errorText(e));
    }
  });
  $('open-session').addEventListener('click', async () => {
    try {
      const r = await page.openSession();
      if (!r) return;
      source.opened(r);
      await show(true);
      say(`Opened ${r.name}: ${r.count} requests`);
    } catch (e) {
      say(errorText(e));
    }
  });

  // --- The selected request ---------------------------------------------------
  $('copy-curl').addEventListener('click', async () => {
    const id = page.state.selected;
    if (id === null) return say('Select a request first');
    try {
      const line = await page.curlCommand(id, source.viewing);
      copyText(window, document, line);
      say('Copied as curl (credentials as $VARIABLES)');
    } catch (e) {
      say(errorText(e));
    }
  });

  // The overlays open through the page's overlay manager (backdrop, Esc,
  // focus kept inside) when it has one.
  const show_ = (id) => (page.openOverlay ? page.openOverlay(id) : $(id).classList.remove('hidden'));
  const hide_ = (p) => (page.closeOverlay && !p.classList.contains('hidden') ? page.closeOverlay() : p.classList.add('hidden'));
  const panel = $('resend-panel');
  const body = $('resend-body');
  const note = $('resend-note');
  const confirm = $('resend-confirm');
  let resendId = null;
  let seeded = null; // the editor's text as filled from the record
  let seededHead = null; // {method, path, headers} as filled from the record
  let withheld = null; // the arguments of a resend whose credentials were withheld
  const closeConfirm = () => {
    withheld = null;
    confirm.classList.add('hidden');
  };
  $('resend').addEventListener('click', () => {
    const d = page.state.detail;
    if (!d) return say('Select a request first');
    resendId = d.id;
    // The body exactly as recorded: numbers, escapes and keys as they were.
    body.value = typeof d.request_body === 'string' ? d.request_body : '';
    seeded = body.value;
    const heads = resendHeaders(d.request_headers);
    $('resend-method').value = d.method;
    $('resend-path').value = d.path;
    $('resend-headers').value = heads.text;
    $('resend-kept').textContent = heads.kept.length > 0
      ? 'Kept as recorded, hidden: ' + heads.kept.join(', ') : '';
    seededHead = { method: d.method, path: d.path, headers: heads.text };
    note.textContent = '';
    closeConfirm();
    $('resend-title').textContent = `Resend #${d.id} ${d.method} ${d.path}`;
    show_('resend-panel');
  });
  $('resend-format').addEventListener('click', () => {
    const r = reindent(body.value);
    if (r.ok) body.value = r.text;
    else note.textContent = 'Not JSON: ' + r.error;
  });
  $('resend-cancel').addEventListener('click', () => {
    closeConfirm();
    hide_(panel);
  });

  async function sendResend(args) {
    note.textContent = 'Sending…';
    try {
      const r = await page.resend(args);
      const outcome = resendOutcome(r);
      note.textContent = outcome.note;
      if (outcome.origins) {
        // Sent without them; the user may send them to the new target.
        withheld = args;
        $('resend-confirm-text').textContent = outcome.question;
        confirm.classList.remove('hidden');
      } else {
        closeConfirm();
        hide_(panel);
      }
      if (source.viewing) await show(false);
      say(outcome.message);
      page.select(r.id);
    } catch (e) {
      note.textContent = errorText(e);
    }
  }
  // A JSON body edited into text that is not JSON: the first Send only
  // warns, a second Send of the same text sends it.
  let warnedFor = null;
  $('resend-send').addEventListener('click', () => {
    const args = { id: resendId, session: source.viewing };
    // Unedited, the recorded bytes go as they are (a text field would turn
    // CR LF into LF).
    if (body.value !== seeded) args.body = body.value;
    const method = $('resend-method').value.trim();
    const path = $('resend-path').value.trim();
    if (method !== seededHead.method) args.method = method;
    if (path !== seededHead.path) args.path = path;
    if ($('resend-headers').value !== seededHead.headers) {
      const parsed = parseHeaderLines($('resend-headers').value);
      if (parsed.error) {
        note.textContent = parsed.error;
        return undefined;
      }
      args.headers = parsed.pairs;
    }
    if (args.body !== undefined && isJsonText(seeded) && !isJsonText(args.body) && warnedFor !== args.body) {
      warnedFor = args.body;
      const r = reindent(args.body);
      note.textContent = `The body is not JSON (${r.error}); Send again to send it as it is.`;
      return undefined;
    }
    warnedFor = null;
    closeConfirm();
    return sendResend(args);
  });
  $('resend-allow').addEventListener('click', () => {
    if (!withheld) return undefined;
    const args = { ...withheld, allow_new_target: true };
    closeConfirm();
    return sendResend(args);
  });

  // --- Compare ----------------------------------------------------------------
  const cmp = $('compare-panel');
  page.onPick = async (id) => {
    const first = page.state.selected;
    if (first === null || first === id) return page.select(id);
    try {
      const [a, b] = await Promise.all([
        page.fetchExchange(first, source.viewing),
        page.fetchExchange(id, source.viewing),
      ]);
      if (!a || !b) return say('One of the two requests is gone');
      drawComparison(el, $('compare-body'), comparison(a, b));
      show_('compare-panel');
    } catch (e) {
      say(errorText(e));
    }
  };
  $('compare-close').addEventListener('click', () => hide_(cmp));

  return { drawSource };
}

// What the page says about a resend's answer {id, credentials,
// credentials_note}: the message beside the buttons, the editor's note and,
// when the credentials were withheld because the request now goes to
// another origin, both origins and the question to send them anyway.
export function resendOutcome(r) {
  const id = r && r.id;
  const text = r && typeof r.credentials_note === 'string' && r.credentials_note !== '' ? r.credentials_note : null;
  if (r && r.credentials) {
    const message = `Resent as #${id}` + (text ? ` (${text})` : '');
    return { message, note: text || '', origins: null, question: null };
  }
  if (!text) {
    const message = `Resent as #${id} without the original credentials: they are no longer held`;
    return { message, note: message, origins: null, question: null };
  }
  const message = `Resent as #${id} without the original credentials: ${text}`;
  const m = /target changed from (\S+) to (\S+?)\.?$/.exec(text);
  if (!m) return { message, note: message, origins: null, question: null };
  const [from, to] = [m[1], m[2]];
  return {
    message,
    note: message,
    origins: { from, to },
    question: `The credentials were sent to ${from}; this request now goes to ${to}. Send them to ${to}?`,
  };
}

// Copies text to the clipboard through a selected text field.
export function copyText(window, document, text) {
  if (window.navigator && window.navigator.clipboard && window.navigator.clipboard.writeText) {
    window.navigator.clipboard.writeText(text).catch(() => {});
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.className = 'offscreen';
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } catch (_) {
    // the clipboard API above was tried as well
  }
  area.remove();
}

function drawComparison(el, box, c) {
  box.replaceChildren();
  const numbers = el('table', 'compare-numbers');
  const head = el('tr');
  head.append(el('th', '', ''), el('th', '', c.title[0]), el('th', '', c.title[1]), el('th', '', 'Difference'));
  numbers.appendChild(head);
  for (const r of c.numbers) {
    const tr = el('tr', r.differs ? 'differs' : '');
    // Only what differs is coloured: the right value and its difference.
    tr.append(el('td', 'muted', r.label), el('td', '', r.left), el('td', r.differs ? 'changed' : '', r.right),
      el('td', 'delta', r.delta || ''));
    numbers.appendChild(tr);
  }
  box.appendChild(numbers);
  for (const [heading, rows] of [['Request body', c.request], ['Output', c.output]]) {
    box.appendChild(el('h4', '', heading));
    const t = el('table', 'diff');
    t.dataset.part = heading === 'Output' ? 'output' : 'request';
    for (const r of rows) {
      const tr = el('tr', 'diff-' + r.kind);
      const left = el('td', 'diff-left', r.left === null ? '' : r.left);
      const right = el('td', 'diff-right', r.right === null ? '' : r.right);
      if (r.kind === 'change') {
        // The words that changed within the line are marked on each side.
        const marks = inlineMarks(r.left, r.right);
        left.replaceChildren(...marks.left.map((p) => el('span', p.mark ? 'chg' : '', p.text)));
        right.replaceChildren(...marks.right.map((p) => el('span', p.mark ? 'chg' : '', p.text)));
      }
      tr.append(left, right);
      t.appendChild(tr);
    }
    box.appendChild(t);
  }
}
