// The real `vantora serve --otlp` in front of a local upstream, exporting to a
// real receiver that decodes with the OpenTelemetry project's own types.
import assert from 'node:assert/strict';
import {mkdtempSync, readFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {test} from 'node:test';

import {BASE_CONFIG, attributes, counts, fixture, hex, startReceiver, startServe, startUpstream,
        traceResponse} from './harness.mjs';

const SECRET = 'sk-test-0123456789abcdefZq9X';
const PARENT_TRACE = '0af7651916cd43dd8448eb211c80319c';
const PARENT_SPAN = 'b7ad6b7169203331';

async function call(proxy, upstream, path, body, headers = {}) {
  const res = await fetch(proxy + path, {
    method: 'POST',
    headers: {'content-type': 'application/json', 'x-upstream-base': upstream, ...headers},
    body: JSON.stringify(body),
  });
  return {status: res.status, body: Buffer.from(await res.arrayBuffer())};
}

function byId(spans) {
  const out = {};
  for (const s of spans) out[attributes(s.attributes)['vantora.exchange.id']] = s;
  return out;
}

test('every kind of ended call becomes one span with the GenAI attributes', async (t) => {
  const receiver = await startReceiver();
  const upstream = await startUpstream();
  const serve = await startServe({args: ['--otlp', receiver.url]});
  t.after(() => Promise.all([receiver.close(), upstream.close()]));

  // 1: OpenAI stream with tool calls, inside the caller's trace.
  const openai = await call(serve.url, upstream.url, '/v1/chat/completions', {
    model: 'deepseek-reasoner', stream: true, max_tokens: 512, temperature: 0.2, top_p: 0.95,
    messages: [{role: 'user', content: 'Weather in Paris and Tokyo?'}],
  }, {authorization: `Bearer ${SECRET}`,
      traceparent: `00-${PARENT_TRACE}-${PARENT_SPAN}-01`, tracestate: 'app=1'});
  assert.equal(openai.status, 200);
  assert.deepEqual(openai.body, fixture('openai_chat.sse'), 'forwarding is byte for byte');
  // 2: Anthropic with cache tokens.
  await call(serve.url, upstream.url, '/v1/messages', {
    model: 'claude-sonnet-4-5', stream: true, max_tokens: 1024,
    messages: [{role: 'user', content: 'Time?'}],
  }, {'x-api-key': SECRET});
  // 3: Gemini, key in the query.
  await call(serve.url, upstream.url,
             `/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse&key=${SECRET}`,
             {contents: [{role: 'user', parts: [{text: 'Forecast?'}]}],
              generationConfig: {maxOutputTokens: 256, temperature: 0.7}});
  // 4: a stream cut before its end.
  await call(serve.url, `${upstream.url}/cut`, '/v1/chat/completions',
             {model: 'deepseek-reasoner', stream: true, messages: []}).catch(() => {});
  // 5: a call the caller abandons mid-stream.
  const abort = new AbortController();
  const res = await fetch(`${serve.url}/v1/chat/completions`, {
    method: 'POST', signal: abort.signal,
    headers: {'content-type': 'application/json', 'x-upstream-base': `${upstream.url}/stall`},
    body: JSON.stringify({model: 'deepseek-reasoner', stream: true, messages: []}),
  });
  const reader = res.body.getReader();
  await reader.read();
  abort.abort();
  await reader.read().catch(() => {});
  // 6: an upstream 500.
  const failed = await call(serve.url, `${upstream.url}/fail`, '/v1/chat/completions',
                            {model: 'gpt-4o', messages: []});
  assert.equal(failed.status, 500);
  // Not an LLM call: no span.
  await fetch(`${serve.url}/v1/models`, {headers: {'x-upstream-base': upstream.url}});

  const spans = byId(await receiver.spans(6));
  const {code, stderr} = await serve.stop();
  assert.equal(code, 0);
  assert.equal(receiver.accepted.length, 6, 'the non-LLM exchange has no span');
  assert.deepEqual(counts(stderr), {exported: 6, dropped: 0, failed: 0});

  const port = Number(new URL(upstream.url).port);
  const o = spans[1];
  assert.equal(o.name, 'chat deepseek-reasoner');
  assert.equal(o.kind, 3);
  assert.equal(hex(o.traceId), PARENT_TRACE);
  assert.equal(hex(o.parentSpanId), PARENT_SPAN);
  assert.equal(hex(o.spanId).length, 16);
  assert.notEqual(hex(o.spanId), PARENT_SPAN);
  assert.equal(o.traceState, 'app=1');
  assert.ok(Number(o.endTimeUnixNano) >= Number(o.startTimeUnixNano));
  // A rate needs the tokens spread over more than a millisecond: only when known.
  const {'vantora.tokens_per_second': rate, ...oa} = attributes(o.attributes);
  assert.ok(rate === undefined || rate > 0);
  assert.deepEqual(
      {...oa, 'gen_ai.response.time_to_first_chunk': typeof oa['gen_ai.response.time_to_first_chunk'],
       'vantora.ttfb': typeof oa['vantora.ttfb'], 'vantora.max_gap': typeof oa['vantora.max_gap']},
      {
        'gen_ai.operation.name': 'chat',
        'gen_ai.provider.name': 'openai',
        'gen_ai.request.model': 'deepseek-reasoner',
        'gen_ai.request.max_tokens': 512,
        'gen_ai.request.temperature': 0.2,
        'gen_ai.request.top_p': 0.95,
        'gen_ai.request.stream': true,
        'gen_ai.response.id': 'chatcmpl-9f1c2',
        'gen_ai.response.model': 'deepseek-reasoner',
        'gen_ai.response.finish_reasons': ['tool_calls'],
        'gen_ai.usage.input_tokens': 52,
        'gen_ai.usage.output_tokens': 88,
        'gen_ai.usage.cache_read.input_tokens': 32,
        'gen_ai.usage.reasoning.output_tokens': 41,
        'gen_ai.response.time_to_first_chunk': 'number',
        'server.address': '127.0.0.1',
        'server.port': port,
        'http.request.method': 'POST',
        'http.response.status_code': 200,
        'url.path': '/v1/chat/completions',
        'vantora.exchange.id': 1,
        'vantora.ttfb': 'number',
        'vantora.max_gap': 'number',
        'vantora.output_tokens.estimated': false,
        'vantora.record.cut': false,
      });
  assert.deepEqual(o.events.map((e) => [e.name, attributes(e.attributes)]), [
    ['gen_ai.tool.call', {'gen_ai.tool.name': 'get_weather', 'gen_ai.tool.call.id': 'call_a1'}],
    ['gen_ai.tool.call', {'gen_ai.tool.name': 'get_weather', 'gen_ai.tool.call.id': 'call_b2'}],
  ]);
  assert.equal(o.status?.code ?? 0, 0);

  const a = attributes(spans[2].attributes);
  assert.equal(spans[2].parentSpanId?.length ?? 0, 0, 'no traceparent: a new trace');
  assert.notEqual(hex(spans[2].traceId), PARENT_TRACE);
  assert.equal(a['gen_ai.provider.name'], 'anthropic');
  assert.equal(a['gen_ai.request.max_tokens'], 1024);
  assert.equal(a['gen_ai.response.model'], 'claude-sonnet-4-5-20250929');
  assert.deepEqual(a['gen_ai.response.finish_reasons'], ['tool_use']);
  // Anthropic reports cache reads and writes apart from the input.
  assert.equal(a['gen_ai.usage.input_tokens'], 472 + 2048 + 0);
  assert.equal(a['gen_ai.usage.cache_read.input_tokens'], 2048);
  assert.equal(a['gen_ai.usage.cache_creation.input_tokens'], 0);
  assert.equal(a['gen_ai.usage.output_tokens'], 89);
  assert.match(a['gen_ai.response.id'], /^msg_/);
  assert.deepEqual(spans[2].events.map((e) => attributes(e.attributes)['gen_ai.tool.name']),
                   ['get_time']);

  const g = attributes(spans[3].attributes);
  assert.equal(spans[3].name, 'generate_content gemini-2.5-flash');
  assert.equal(g['gen_ai.provider.name'], 'gcp.gemini');
  assert.equal(g['gen_ai.request.max_tokens'], 256);
  assert.equal(g['gen_ai.request.temperature'], 0.7);
  assert.equal(g['gen_ai.request.stream'], true);
  assert.equal(g['gen_ai.response.id'], 'mQ4-aPuTKte');
  assert.deepEqual(g['gen_ai.response.finish_reasons'], ['STOP']);
  assert.equal(g['gen_ai.usage.input_tokens'], 34);
  assert.equal(g['gen_ai.usage.reasoning.output_tokens'], 108);
  assert.equal(g['url.path'], '/v1beta/models/gemini-2.5-flash:streamGenerateContent');

  const cut = attributes(spans[4].attributes);
  assert.deepEqual(cut['gen_ai.response.finish_reasons'], ['error']);
  assert.equal(cut['error.type'], '_OTHER');
  assert.equal(spans[4].status.code, 2);
  assert.ok(spans[4].status.message.length > 0);

  const cancelled = attributes(spans[5].attributes);
  assert.deepEqual(cancelled['gen_ai.response.finish_reasons'], ['error']);
  assert.equal(cancelled['error.type'], 'cancelled');
  assert.equal(cancelled['url.path'], '/stall/v1/chat/completions');
  assert.equal(spans[5].status.code, 2);

  const five = attributes(spans[6].attributes);
  assert.equal(five['http.response.status_code'], 500);
  assert.equal(five['error.type'], '500');
  assert.equal(five['gen_ai.response.finish_reasons'], undefined);
  assert.equal(spans[6].status.code, 2);

  // No credential in any byte sent, compressed or not, nor in the headers.
  for (const r of receiver.requests) {
    for (const bytes of [r.raw, r.body, Buffer.from(JSON.stringify(r.headers))]) {
      assert.equal(bytes.indexOf(SECRET), -1);
      assert.equal(bytes.indexOf('Zq9X'), -1);
    }
    assert.equal(r.headers['content-encoding'], 'gzip');
    assert.equal(r.headers['content-type'], 'application/x-protobuf');
  }
  assert.equal(receiver.requests[0].resource['service.name'], 'vantora');
});

test('OTLP/JSON from the variables, with headers and a service name', async (t) => {
  const receiver = await startReceiver();
  const upstream = await startUpstream();
  const serve = await startServe({env: {
    OTEL_EXPORTER_OTLP_ENDPOINT: receiver.url, OTEL_EXPORTER_OTLP_PROTOCOL: 'http/json',
    OTEL_EXPORTER_OTLP_HEADERS: 'x-team-token=abc%20def', OTEL_SERVICE_NAME: 'my-app'}});
  t.after(() => Promise.all([receiver.close(), upstream.close()]));
  await call(serve.url, upstream.url, '/v1/chat/completions',
             {model: 'deepseek-reasoner', stream: true, messages: []});
  const [span] = await receiver.spans(1);
  await serve.stop();
  const r = receiver.requests[0];
  assert.equal(r.headers['content-type'], 'application/json');
  assert.equal(r.headers['x-team-token'], 'abc def');
  assert.equal(r.resource['service.name'], 'my-app');
  // OTLP/JSON: hex ids, integer enums, 64-bit integers as strings.
  assert.match(span.traceId, /^[0-9a-f]{32}$/);
  assert.match(span.spanId, /^[0-9a-f]{16}$/);
  assert.equal(span.kind, 3);
  assert.equal(typeof span.startTimeUnixNano, 'string');
  const usage = span.attributes.find((kv) => kv.key === 'gen_ai.usage.output_tokens');
  assert.deepEqual(usage.value, {intValue: '88'});
});

test('a recording beside the export: both get every exchange', async (t) => {
  const receiver = await startReceiver();
  const upstream = await startUpstream();
  const file = join(mkdtempSync(join(tmpdir(), 'vantora-otlp-rec-')), 'calls.vantora');
  const serve = await startServe({args: ['--otlp', receiver.url, '--record', file]});
  t.after(() => Promise.all([receiver.close(), upstream.close()]));
  await call(serve.url, upstream.url, '/v1/messages', {model: 'claude', stream: true});
  await call(serve.url, upstream.url, '/v1/chat/completions', {model: 'deepseek-reasoner'});
  await receiver.spans(2);
  const {code} = await serve.stop();
  assert.equal(code, 0);
  const lines = readFileSync(file, 'utf8').trim().split('\n');
  assert.equal(lines.length, 3, 'the header and two records');
  // The file keeps the raw body the spans leave out.
  assert.ok(JSON.parse(lines[1]).body_chunks.length > 0);
});

test('a receiver answering 503 twice, then 200, gets every span once', async (t) => {
  const receiver = await startReceiver({answers: [503, 503, 200]});
  const upstream = await startUpstream();
  const serve = await startServe({args: ['--otlp', receiver.url]});
  t.after(() => Promise.all([receiver.close(), upstream.close()]));
  for (let i = 0; i < 3; ++i) {
    await call(serve.url, upstream.url, '/v1/messages', {model: 'claude', stream: true});
  }
  const {stderr} = await serve.stop();
  assert.deepEqual(counts(stderr), {exported: 3, dropped: 0, failed: 0});
  assert.deepEqual(receiver.requests.map((r) => r.status).slice(0, 3), [503, 503, 200]);
  const ids = receiver.accepted.map((s) => hex(s.spanId));
  assert.equal(ids.length, 3);
  assert.equal(new Set(ids).size, 3);
});

test('spans a receiver rejects in a partial success count as failed, with its message', async (t) => {
  const upstream = await startUpstream();
  t.after(() => upstream.close());
  const cases = [
    ['http/protobuf', {status: 200, type: 'application/x-protobuf',
                       body: traceResponse({partialSuccess: {rejectedSpans: 1,
                                                             errorMessage: 'span too large'}})}],
    ['http/json', {status: 200, type: 'application/json',
                   body: JSON.stringify({partialSuccess: {rejectedSpans: '1',
                                                          errorMessage: 'span too large'}})}],
  ];
  for (const [protocol, answer] of cases) {
    const receiver = await startReceiver({answers: [answer]});
    const serve = await startServe({args: ['--otlp', receiver.url],
                                    env: {OTEL_EXPORTER_OTLP_PROTOCOL: protocol}});
    for (let i = 0; i < 3; ++i) {
      await call(serve.url, upstream.url, '/v1/messages', {model: 'claude', stream: true});
    }
    const {stderr} = await serve.stop();
    await receiver.close();
    // One span of each batch rejected, however the three were batched.
    const batches = receiver.requests.length;
    assert.ok(batches >= 1 && batches <= 3, protocol);
    assert.deepEqual(counts(stderr), {exported: 3 - batches, dropped: 0, failed: batches},
                     `${protocol}: ${stderr}`);
    assert.match(stderr, /last error: the receiver rejected 1 of \d spans: span too large/, protocol);
  }
});

test('metrics are sent again after a 503, as spans are', async (t) => {
  const upstream = await startUpstream();
  const receiver = await startReceiver({metricsStatus: [503, 200]});
  t.after(() => Promise.all([upstream.close(), receiver.close()]));
  const serve = await startServe({args: ['--otlp', receiver.url],
                                  env: {OTEL_EXPORTER_OTLP_METRICS_ENDPOINT: `${receiver.url}/v1/metrics`}});
  await call(serve.url, upstream.url, '/v1/messages', {model: 'claude', stream: true});
  const {stderr} = await serve.stop();
  assert.deepEqual(receiver.metrics.map((m) => m.status), [503, 200], stderr);
  assert.deepEqual(receiver.metrics[0].metrics.map((m) => m.name),
                   receiver.metrics[1].metrics.map((m) => m.name));
  assert.deepEqual(counts(stderr), {exported: 1, dropped: 0, failed: 0});
});

test('a receiver that never answers or is down leaves forwarding untouched', async (t) => {
  const upstream = await startUpstream();
  const silent = await startReceiver({answers: ['hang']});
  const gone = await startReceiver();
  const downUrl = gone.url;
  await gone.close();
  t.after(() => Promise.all([upstream.close(), silent.close()]));
  for (const url of [silent.url, downUrl]) {
    const serve = await startServe({args: ['--otlp', url],
                                    env: {OTEL_EXPORTER_OTLP_TIMEOUT: '200'}});
    for (let i = 0; i < 3; ++i) {
      const r = await call(serve.url, upstream.url, '/v1/chat/completions',
                           {model: 'deepseek-reasoner', stream: true});
      assert.equal(r.status, 200);
      assert.deepEqual(r.body, fixture('openai_chat.sse'));
    }
    const {code, stderr} = await serve.stop();
    assert.equal(code, 0);
    const c = counts(stderr);
    assert.equal(c.exported, 0, url);
    assert.ok(c.dropped + c.failed >= 3, `${url}: ${stderr}`);
    assert.ok(c.dropped > 0, `${url}: ${stderr}`);
    assert.match(stderr, /sending spans failed/);
  }
});

test('a bad otlp member makes the file unusable, named with its member', async () => {
  const serve = await startServe({config: {...BASE_CONFIG, otlp: {protocol: 'grpc'}}});
  const {stderr} = await serve.stop();
  assert.match(stderr, /could not use the configuration file \S*config\.json/);
  assert.match(stderr, /invalid value for "otlp": "protocol" must be/);
  assert.match(stderr, /sets the file aside as \S*config\.json\.unusable-/);
  assert.doesNotMatch(stderr, /otlp: \d+ spans/, 'nothing exported from an unusable file');
});

test('metrics go to the metrics endpoint only, and a 404 there turns them off', async (t) => {
  const upstream = await startUpstream();
  t.after(() => upstream.close());
  // Without a metrics endpoint: traces only.
  const plain = await startReceiver();
  const quiet = await startServe({args: ['--otlp', plain.url]});
  await call(quiet.url, upstream.url, '/v1/messages', {model: 'claude', stream: true});
  await plain.spans(1);
  await quiet.stop();
  await plain.close();
  assert.equal(plain.metrics.length, 0);

  const receiver = await startReceiver();
  const serve = await startServe({args: ['--otlp', receiver.url],
                                  env: {OTEL_EXPORTER_OTLP_METRICS_ENDPOINT: `${receiver.url}/v1/metrics`}});
  await call(serve.url, upstream.url, '/v1/messages', {model: 'claude', stream: true});
  await receiver.metricsCount(1);
  await serve.stop();
  await receiver.close();
  const byName = Object.fromEntries(receiver.metrics[0].metrics.map((m) => [m.name, m]));
  assert.deepEqual(Object.keys(byName).sort(), [
    'gen_ai.client.operation.duration', 'gen_ai.client.operation.time_to_first_chunk',
    'gen_ai.client.token.usage']);
  assert.equal(byName['gen_ai.client.operation.duration'].unit, 's');
  const usage = byName['gen_ai.client.token.usage'].histogram;
  assert.equal(usage.aggregationTemporality, 1);
  const byType = Object.fromEntries(usage.dataPoints.map(
      (p) => [attributes(p.attributes)['gen_ai.token.type'], Number(p.sum)]));
  assert.deepEqual(byType, {input: 472 + 2048, output: 89});
  const point = usage.dataPoints[0];
  assert.equal(attributes(point.attributes)['gen_ai.provider.name'], 'anthropic');
  assert.equal(point.bucketCounts.length, point.explicitBounds.length + 1);

  const missing = await startReceiver({metricsStatus: 404});
  t.after(() => missing.close());
  const off = await startServe({args: ['--otlp', missing.url],
                                env: {OTEL_EXPORTER_OTLP_METRICS_ENDPOINT: `${missing.url}/v1/metrics`}});
  await call(off.url, upstream.url, '/v1/messages', {model: 'claude', stream: true});
  await missing.metricsCount(1);
  // A second batch: its spans go out, its metrics do not.
  await call(off.url, upstream.url, '/v1/messages', {model: 'claude', stream: true});
  await missing.spans(2);
  const {stderr} = await off.stop();
  assert.equal(missing.metrics.length, 1);
  assert.equal(stderr.match(/no metrics endpoint/g)?.length, 1);
  assert.deepEqual(counts(stderr), {exported: 2, dropped: 0, failed: 0});
});
