// Shared builders for the page-logic tests: summaries, exchanges, events and
// a page model wired to a scripted bridge.

import * as fold from '../../ui/fold.js';
import * as unitsModule from '../../ui/units.js';
import * as httpModule from '../../ui/http-texts.js';
import * as listModule from '../../ui/list-texts.js';
import * as detailModule from '../../ui/detail-texts.js';
import * as timelineModule from '../../ui/timeline.js';
import * as setupModule from '../../ui/setup-texts.js';
import { prettyJson } from '../../ui/json-text.js';
import * as model from '../../ui/model.js';
import * as listModel from '../../ui/model-list.js';
import * as selectionModel from '../../ui/model-selection.js';
import * as main from '../../ui/main.js';

// Every module's exports under one name.
const app = {
  ...fold, ...unitsModule, ...httpModule, ...listModule, ...detailModule, ...timelineModule, ...setupModule,
  prettyJson, ...model, ...listModel, ...selectionModel, ...main,
};

function timing(over = {}) {
  return {
    ttfb_ms: null, ttft_ms: null, last_token_ms: null, total_ms: null, max_gap_ms: 0,
    chunks: 0, events: 0, bytes: 0, output_chars: 0, ...over,
  };
}

function usage(over = {}) {
  return {
    input_tokens: null, output_tokens: null, reasoning_tokens: null,
    cache_read_tokens: null, cache_write_tokens: null, ...over,
  };
}

function summary(id, over = {}) {
  const { timing: t, usage: u, ...rest } = over;
  return {
    id, started_at: 1700000000000, method: 'POST', path: '/openai/v1/chat/completions',
    route: 'openai', upstream_url: 'https://api.example.test/v1/chat/completions',
    model: null, request_stream: true, state: 'streaming', status: 200,
    content_type: 'text/event-stream', error: null, timing: timing(t), usage: usage(u),
    output_tokens: null, tokens_estimated: false, tokens_per_sec: null, stop_reason: null,
    tool_calls: 0, ...rest,
  };
}

function assembled(over = {}) {
  return {
    model: null, text: '', reasoning: '', tool_calls: [], usage: usage(), stop_reason: null,
    errors: [], ...over,
  };
}

function exchange(id, over = {}) {
  const { timing: t, assembled: a, ...rest } = over;
  return {
    id, started_at: 1700000000000, method: 'POST', path: '/openai/v1/chat/completions',
    route: 'openai', upstream_url: 'https://api.example.test/v1/chat/completions',
    request_model: 'gpt-4o', request_stream: true, request_tools: null,
    request_headers: [['content-type', 'application/json']], request_body: '{}',
    state: 'streaming', status: 200, content_type: 'text/event-stream', response_headers: [],
    error: null, timing: timing(t), assembled: assembled(a), frames: [], frames_dropped: 0,
    marks: [], seq: 0, ...rest,
  };
}

const ev = {
  started: (s) => ({ type: 'started', summary: s }),
  updated: (s) => ({ type: 'updated', summary: s }),
  text: (id, seq, t, text) => ({ type: 'delta', id, seq, t_ms: t, delta: { kind: 'text', text } }),
  delta: (id, seq, t, delta) => ({ type: 'delta', id, seq, t_ms: t, delta }),
  frame: (id, seq, t, raw) => ({ type: 'frame', id, seq, frame: { t_ms: t, raw } }),
  cleared: () => ({ type: 'cleared' }),
};

// A page model whose bridge calls wait until the test answers them.
function harness() {
  const calls = [];
  const frames = [];
  const counts = { list: 0, detail: 0, build: 0 };
  const env = {
    invoke(command, args) {
      return new Promise((resolve, reject) => calls.push({ command, args, resolve, reject }));
    },
    requestFrame(cb) {
      frames.push(cb);
    },
    drawList() {
      counts.list++;
    },
    drawDetail() {
      counts.detail++;
    },
    buildDetail() {
      counts.build++;
    },
  };
  const page = app.createPage(env);
  return {
    page,
    state: page.state,
    calls,
    frames,
    counts,
    runFrames() {
      while (frames.length) frames.shift()();
    },
    // Selects id and answers its get_exchange with snapshot.
    async selectWith(id, snapshot) {
      const done = page.select(id);
      calls[calls.length - 1].resolve(snapshot);
      await done;
    },
  };
}

export { app, timing, usage, summary, assembled, exchange, ev, harness };
