// What the export tests share: a test receiver that decodes OTLP with the
// OpenTelemetry project's own generated types, a local upstream that serves
// the fixture streams, and the real `vantora serve` in a child process.
import {once, EventEmitter} from 'node:events';
import {readFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {createRequire} from 'node:module';
import {join} from 'node:path';
import {gunzipSync} from 'node:zlib';

import {startServe as serve} from '../support/serve.mjs';

const require = createRequire(import.meta.url);
let root;
try {
  root = require('@opentelemetry/otlp-transformer/build/src/generated/root.js');
} catch (e) {
  throw new Error(`the OTLP decoder is not installed: run scripts/install-deps (npm ci in tests/otlp): ${e.message}`);
}
const ExportTraceServiceRequest =
    root.opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest;
const ExportMetricsServiceRequest =
    root.opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest;
const ExportTraceServiceResponse =
    root.opentelemetry.proto.collector.trace.v1.ExportTraceServiceResponse;

// An ExportTraceServiceResponse in protobuf's binary form, written by the
// OpenTelemetry project's own types.
export function traceResponse(fields) {
  return Buffer.from(ExportTraceServiceResponse.encode(fields).finish());
}

export const BINARY = process.env.VANTORA_BINARY;
if (!BINARY) throw new Error('VANTORA_BINARY must name the vantora binary to test');
export const STREAMS = process.env.VANTORA_STREAMS ??
    new URL('../fixtures/streams/', import.meta.url).pathname;

export function fixture(name) {
  return readFileSync(join(STREAMS, name));
}

// Hex of id bytes, written out by hand rather than by any OTLP library.
export function hex(bytes) {
  let out = '';
  for (const b of bytes ?? []) out += b.toString(16).padStart(2, '0');
  return out;
}

// An attribute's plain value from an AnyValue.
function plain(v) {
  if (v == null) return undefined;
  if (v.stringValue != null) return v.stringValue;
  if (v.boolValue != null) return v.boolValue;
  if (v.intValue != null) return Number(v.intValue);
  if (v.doubleValue != null) return v.doubleValue;
  if (v.arrayValue != null) return (v.arrayValue.values ?? []).map(plain);
  return undefined;
}

export function attributes(list) {
  const out = {};
  for (const kv of list ?? []) out[kv.key] = plain(kv.value);
  return out;
}

// An OTLP/HTTP receiver on 127.0.0.1, port chosen by the system. `answers`
// lists the answer to each trace request in turn (the last one repeats): a
// status, or {status, type, body} for one with a body; 'hang' never answers.
// `metricsStatus` answers the metrics requests, a status for all or a list
// of them in turn (the last one repeats).
export async function startReceiver({answers = [200], metricsStatus = 200} = {}) {
  const metricsStatuses = [metricsStatus].flat();
  const metrics = [];  // {status, metrics: [Metric]}
  const events = new EventEmitter();
  const requests = [];  // {path, headers, raw, status, spans}
  const accepted = [];  // spans of the requests answered 200
  const hanging = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks);
      let body = raw;
      if (req.headers['content-encoding'] === 'gzip') body = gunzipSync(raw);
      if (req.url === '/v1/metrics') {
        const request = ExportMetricsServiceRequest.decode(body);
        const list = [];
        for (const rm of request.resourceMetrics ?? []) {
          for (const sm of rm.scopeMetrics ?? []) list.push(...(sm.metrics ?? []));
        }
        const status = metricsStatuses[Math.min(metrics.length, metricsStatuses.length - 1)];
        metrics.push({status, metrics: list});
        res.writeHead(status);
        res.end();
        events.emit('metrics');
        return;
      }
      const answer = answers[Math.min(requests.length, answers.length - 1)];
      const status = typeof answer === 'object' ? answer.status : answer;
      let spans = [];
      let resource = {};
      if (req.url === '/v1/traces') {
        let request;
        if ((req.headers['content-type'] ?? '').includes('json')) {
          request = JSON.parse(body.toString('utf8'));
        } else {
          request = ExportTraceServiceRequest.decode(body);
        }
        for (const rs of request.resourceSpans ?? []) {
          resource = attributes(rs.resource?.attributes);
          for (const ss of rs.scopeSpans ?? []) spans.push(...(ss.spans ?? []));
        }
      }
      const record = {path: req.url, headers: req.headers, raw, body, status, spans, resource};
      requests.push(record);
      if (status === 'hang') {
        hanging.push(res);
      } else {
        if (status === 200) accepted.push(...spans);
        res.writeHead(status, {'content-type': answer.type ?? 'application/x-protobuf'});
        res.end(answer.body);
      }
      events.emit('request', record);
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url, requests, accepted, metrics,
    async metricsCount(n) {
      while (metrics.length < n) await once(events, 'metrics');
    },
    // Resolves once `n` spans were accepted.
    async spans(n) {
      while (accepted.length < n) await once(events, 'request');
      return accepted;
    },
    async requestCount(n) {
      while (requests.length < n) await once(events, 'request');
    },
    async close() {
      for (const res of hanging) res.destroy();
      server.closeAllConnections();
      server.close();
    },
  };
}

// The provider endpoints the tests call, each serving a fixture stream; a
// few paths misbehave on purpose.
export async function startUpstream() {
  const routes = {
    '/v1/chat/completions': ['openai_chat.sse', 'text/event-stream'],
    '/v1/messages': ['anthropic_messages.sse', 'text/event-stream'],
    '/v1beta/models/gemini-2.5-flash:streamGenerateContent': ['gemini.sse', 'text/event-stream'],
  };
  const stalled = [];
  const server = createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      const path = req.url.split('?')[0];
      if (path === '/cut/v1/chat/completions') {
        // Half the stream, then the connection drops.
        const body = fixture('openai_chat.sse');
        res.writeHead(200, {'content-type': 'text/event-stream'});
        res.write(body.subarray(0, body.indexOf('\n\n', body.length / 2) + 2));
        setImmediate(() => res.socket.destroy());
        return;
      }
      if (path === '/stall/v1/chat/completions') {
        // The first events, then nothing until the caller gives up.
        const body = fixture('openai_chat.sse');
        res.writeHead(200, {'content-type': 'text/event-stream'});
        res.write(body.subarray(0, body.indexOf('\n\n', 2000) + 2));
        stalled.push(res);
        return;
      }
      if (path === '/fail/v1/chat/completions') {
        res.writeHead(500, {'content-type': 'application/json'});
        res.end('{"error":{"message":"boom","type":"server_error"}}');
        return;
      }
      const route = routes[path];
      if (!route) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, {'content-type': route[1]});
      res.end(fixture(route[0]));
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    async close() {
      for (const res of stalled) res.destroy();
      server.closeAllConnections();
      server.close();
    },
  };
}

// A complete configuration: loopback, no routes (the tests name the upstream
// with x-upstream-base).
export const BASE_CONFIG = {bind: '127.0.0.1', port: 0, routes: []};

// `vantora serve` with its own configuration file; resolves once it
// listens. `config` is the file's members (BASE_CONFIG and more).
export function startServe({args = [], env = {}, config = BASE_CONFIG} = {}) {
  return serve(BINARY, {config, args, env, prefix: 'vantora-otlp-'});
}

// "otlp: 3 spans exported, 0 dropped, 0 failed" read back.
export function counts(stderr) {
  const m = /otlp: (\d+) spans exported, (\d+) dropped, (\d+) failed/.exec(stderr);
  if (!m) throw new Error(`no counts line in: ${stderr}`);
  return {exported: Number(m[1]), dropped: Number(m[2]), failed: Number(m[3])};
}
