// A minimal stand-in for the few DOM facilities the page script uses, so its
// drawing and wiring code runs under Node. Elements keep children, classes,
// text, properties and listeners; timers and animation frames run only when
// a test says so.

class FakeClassList {
  constructor(el) {
    this.el = el;
  }
  _set() {
    return new Set(this.el.className.split(/\s+/).filter(Boolean));
  }
  _write(set) {
    this.el.className = [...set].join(' ');
  }
  contains(c) {
    return this._set().has(c);
  }
  add(c) {
    const s = this._set();
    s.add(c);
    this._write(s);
  }
  remove(c) {
    const s = this._set();
    s.delete(c);
    this._write(s);
  }
  toggle(c, force) {
    const on = force === undefined ? !this.contains(c) : !!force;
    if (on) this.add(c);
    else this.remove(c);
    return on;
  }
}

class FakeElement {
  constructor(doc, tag) {
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.nodeType = tag === '#fragment' ? 11 : 1;
    this.children = [];
    this.parentNode = null;
    this.className = '';
    this.classList = new FakeClassList(this);
    this.listeners = {};
    this._text = '';
    this.value = '';
    this.title = '';
    this.style = {};
    this.scrollTop = 0;
    this.scrollHeight = 0;
    this.clientHeight = 0;
    this.clientWidth = 0;
  }
  get textContent() {
    if (this.children.length === 0) return this._text;
    return this.children.map((c) => c.textContent).join('');
  }
  set textContent(v) {
    for (const c of this.children) c.parentNode = null;
    this.children = [];
    this._text = String(v);
    this.ownerDocument.stats.textWrites++;
  }
  get firstChild() {
    return this.children[0] || null;
  }
  get lastChild() {
    return this.children[this.children.length - 1] || null;
  }
  setAttribute(name, value) {
    (this.attributes = this.attributes || {})[name] = String(value);
  }
  getAttribute(name) {
    return this.attributes && name in this.attributes ? this.attributes[name] : null;
  }
  focus() {
    this.ownerDocument.activeElement = this;
  }
  select() {}
  blur() {
    if (this.ownerDocument.activeElement === this) this.ownerDocument.activeElement = null;
  }
  get childNodes() {
    return this.children;
  }
  get nextSibling() {
    if (!this.parentNode) return null;
    const sib = this.parentNode.children;
    return sib[sib.indexOf(this) + 1] || null;
  }
  get rows() {
    return this.children.filter((c) => c.tagName === 'TR');
  }
  get cells() {
    return this.children.filter((c) => c.tagName === 'TD');
  }
  _adopt(child) {
    if (child.nodeType === 11) return [...child.children].map((c) => this._adopt(c)).flat();
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    return [child];
  }
  appendChild(child) {
    this._text = '';
    this.children.push(...this._adopt(child));
    return child;
  }
  insertBefore(child, ref) {
    if (ref === null) return this.appendChild(child);
    this.ownerDocument.stats.moves++;
    const nodes = this._adopt(child);
    this.children.splice(this.children.indexOf(ref), 0, ...nodes);
    return child;
  }
  removeChild(child) {
    const i = this.children.indexOf(child);
    if (i < 0) throw new Error('not a child');
    this.children.splice(i, 1);
    child.parentNode = null;
    return child;
  }
  remove() {
    if (this.parentNode) this.parentNode.removeChild(this);
  }
  replaceChildren(...nodes) {
    for (const c of this.children) c.parentNode = null;
    this.children = [];
    this._text = '';
    for (const n of nodes) this.appendChild(n);
  }
  addEventListener(type, fn) {
    (this.listeners[type] = this.listeners[type] || []).push(fn);
  }
  dispatchEvent(event) {
    const e = { target: this, type: event.type };
    for (const fn of this.listeners[event.type] || []) fn(e);
  }
  click() {
    this.dispatchEvent({ type: 'click' });
  }
  // Descendants in document order, filtered by a tag name or a class.
  all(pred) {
    const out = [];
    const walk = (n) => {
      for (const c of n.children) {
        if (pred(c)) out.push(c);
        walk(c);
      }
    };
    walk(this);
    return out;
  }
  querySelectorAll(tag) {
    return this.all((c) => c.tagName === tag.toUpperCase());
  }
  byClass(cls) {
    return this.all((c) => c.classList.contains(cls));
  }
  getContext() {
    return null; // no canvas drawing under Node
  }
}

// The page skeleton: the elements index.html gives ids to.
const PAGE_IDS = {
  status: ['span', 'status', 'starting…'],
  'status-notice': ['span', 'status err notice hidden'],
  port: ['input'],
  'apply-port': ['button'],
  filter: ['input'],
  'toggle-setup': ['button'],
  clear: ['button'],
  'clear-note': ['div', 'clear-note hidden'],
  'clear-text': ['span'],
  'clear-undo': ['button', 'link'],
  setup: ['section', 'setup hidden'],
  'config-notice': ['div', 'config-notice hidden'],
  'config-notice-text': ['span'],
  'dismiss-notice': ['button'],
  snippets: ['div', 'snippets'],
  'connect-state': ['p', 'connect-state hidden'],
  'port-error': ['span', 'field-error hidden'],
  'routes-body': ['tbody'],
  'add-route': ['button'],
  'add-azure-route': ['button'],
  'save-routes': ['button'],
  'reset-routes': ['button'],
  'routes-msg': ['span', 'muted'],
  'prices-note': ['p', 'muted'],
  'prices-body': ['tbody'],
  'add-price': ['button'],
  'save-prices': ['button'],
  'reset-prices': ['button'],
  'prices-msg': ['span', 'muted'],
  totals: ['div', 'totals'],
  list: ['div', 'list'],
  'list-head': ['tr'],
  'rows-above': ['tbody'],
  rows: ['tbody'],
  'rows-below': ['tbody'],
  empty: ['div', 'empty'],
  detail: ['section', 'detail'],
  source: ['select'],
  'open-session': ['button'],
  'save-session': ['button'],
  'export-har': ['button'],
  'copy-curl': ['button'],
  resend: ['button'],
  'capture-msg': ['span', 'muted'],
  'resend-panel': ['section', 'overlay hidden'],
  'resend-title': ['h3'],
  'resend-body': ['textarea'],
  'resend-method': ['input'],
  'resend-path': ['input'],
  'resend-headers': ['textarea'],
  'resend-kept': ['p', 'muted'],
  'resend-send': ['button'],
  'resend-cancel': ['button'],
  'resend-note': ['span', 'muted'],
  'resend-format': ['button'],
  'resend-confirm': ['div', 'row confirm hidden'],
  'resend-confirm-text': ['span'],
  'resend-allow': ['button'],
  'compare-panel': ['section', 'overlay hidden'],
  'compare-body': ['div'],
  'compare-close': ['button'],
  'capture-bar': ['div', 'bar capture-bar'],
  'top-bar': ['header', 'bar'],
  backdrop: ['div', 'backdrop hidden'],
  help: ['button'],
  'help-panel': ['section', 'overlay sheet hidden'],
  'help-close': ['button'],
  'help-keys': ['table', 'kv keys'],
  'filter-help': ['button'],
  'filter-error': ['span', 'filter-error hidden'],
  'filter-popover': ['section', 'popover hidden'],
  'filter-terms': ['table', 'kv'],
  'no-matches': ['div', 'empty hidden'],
  'no-matches-text': ['span'],
  'clear-filter': ['button'],
  'refused-note': ['div', 'refused-note hidden'],
  'refused-text': ['span'],
  'refused-setup': ['button'],
  main: ['main', 'main'],
  splitter: ['div', 'splitter'],
  'list-cols': ['colgroup'],
  'group-threads': ['input'],
  'thread-list': ['div', 'thread-list hidden'],
  'thread-panel': ['section', 'overlay thread-panel hidden'],
  'thread-title': ['h3'],
  'thread-close': ['button'],
  'thread-body': ['div'],
  'export-status': ['span', 'status hidden'],
  'otlp-endpoint': ['input'],
  'otlp-endpoint-error': ['span', 'field-error hidden'],
  'otlp-protocol': ['select'],
  'otlp-headers': ['textarea'],
  'otlp-headers-error': ['span', 'field-error hidden'],
  'otlp-content': ['input'],
  'otlp-usage': ['input'],
  'otlp-metrics': ['input'],
  'otlp-metrics-error': ['span', 'field-error hidden'],
  'otlp-save': ['button'],
  'otlp-test': ['button'],
  'otlp-msg': ['span', 'muted'],
  'otlp-test-result': ['pre', 'muted'],
};

function fakePage(bridge) {
  const stats = { moves: 0, textWrites: 0 };
  const document = {
    stats,
    activeElement: null,
    listeners: {},
    addEventListener(type, fn) {
      (this.listeners[type] = this.listeners[type] || []).push(fn);
    },
  };
  document.createElement = (tag) => new FakeElement(document, tag);
  document.createElementNS = (ns, tag) => new FakeElement(document, tag);
  document.createDocumentFragment = () => new FakeElement(document, '#fragment');
  document.documentElement = document.createElement('html');
  document.body = document.documentElement.appendChild(document.createElement('body'));
  const byId = {};
  for (const [id, [tag, cls, text]] of Object.entries(PAGE_IDS)) {
    const el = document.body.appendChild(document.createElement(tag));
    if (cls) el.className = cls;
    if (text) el.textContent = text;
    el.id = id;
    byId[id] = el;
  }
  byId.detail.appendChild(document.createElement('div')).className = 'placeholder';
  document.getElementById = (id) => byId[id] || null;

  const frames = [];
  const timers = new Map();
  let timerSeq = 0;
  const window = {
    vantora: bridge,
    devicePixelRatio: 2,
    listeners: {},
    requestAnimationFrame: (cb) => frames.push(cb),
    getComputedStyle: () => ({ getPropertyValue: () => '#000000' }),
    setTimeout: (fn, ms) => {
      timers.set(++timerSeq, { fn, ms });
      return timerSeq;
    },
    clearTimeout: (id) => timers.delete(id),
    addEventListener(type, fn) {
      (this.listeners[type] = this.listeners[type] || []).push(fn);
    },
    removeEventListener(type, fn) {
      this.listeners[type] = (this.listeners[type] || []).filter((f) => f !== fn);
    },
  };
  return {
    window,
    document,
    $: (id) => byId[id],
    stats,
    timers,
    runFrames() {
      while (frames.length) frames.shift()(0);
    },
    runTimers() {
      const due = [...timers.entries()];
      timers.clear();
      for (const [, t] of due) t.fn();
      return due.map(([, t]) => t.ms);
    },
  };
}

// A bridge whose commands answer from a table of handlers (value, or a
// function of the arguments; a thrown string becomes a rejection). Calls
// and listeners are recorded in order.
function fakeBridge(handlers) {
  const log = [];
  const listeners = {};
  return {
    log,
    listeners,
    handlers,
    invoke(command, args) {
      log.push(['invoke', command, args]);
      const h = handlers[command];
      if (h === undefined) return Promise.reject(`unknown command ${command}`);
      try {
        return Promise.resolve(typeof h === 'function' ? h(args) : h);
      } catch (e) {
        return Promise.reject(e);
      }
    },
    held: [],
    holdListen: false,
    listen(name, handler) {
      log.push(['listen', name]);
      listeners[name] = handler;
      if (!this.holdListen) return Promise.resolve();
      return new Promise((resolve) => this.held.push(resolve));
    },
    emit(events) {
      listeners['proxy-events']({ event: 'proxy-events', payload: events });
    },
  };
}

// Lets pending promise callbacks run (the bridge answers at once).
function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

export { fakePage, fakeBridge, settle };
