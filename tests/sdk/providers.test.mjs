// The providers' own SDKs from npm, pointed at the real `vantora serve`
// through its routes, against a local upstream that answers with the fixture
// streams. Each SDK parses the stream it gets back (for Bedrock that includes
// checking every frame's CRC32, so a changed byte would fail there); the last
// test reads the session file `serve --record` wrote and holds each exchange
// (its body byte for byte, its decode) against the fixture and against what
// the SDK itself read.
//
// All three SDKs take a base URL, so no request needs x-upstream-base:
// - Bedrock Runtime: `endpoint` (its default handler speaks HTTP/2, as h2c
//   with prior knowledge to an http:// endpoint), with a Bedrock API key as
//   the bearer token. Only that way: a request signed with SigV4 (IAM
//   credentials) signs the host and path the client saw, and the proxy
//   forwards it to another host and path, so Bedrock refuses it with 403; a
//   test below shows it with an upstream that checks signatures as Bedrock
//   does. Over HTTP/2 the SDK even signs `:authority`, which no HTTP/1.1
//   upstream request carries.
// - openai's AzureOpenAI: `endpoint` (the client adds /openai/deployments/…).
//   Pinned at 6.49.0, the last release that runs on Node 20 (7.x needs 22).
// - cohere-ai's CohereClientV2: `environment`.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {AWS_CREDENTIALS, assembled, fixture, sdk, startServe, startUpstream} from './harness.mjs';

const {BedrockRuntimeClient, ConverseStreamCommand, InvokeModelWithResponseStreamCommand} =
    await sdk('@aws-sdk/client-bedrock-runtime');
const {CohereClientV2} = await sdk('cohere-ai');
const {AzureOpenAI} = await sdk('openai');
const {NodeHttpHandler} = await sdk('@smithy/node-http-handler');

const BEDROCK_KEY = 'ABSKQmVkcm9ja0FQSUtleS1zZWNyZXQtMDEyMzQ1Njc4OQ==';
const AZURE_KEY = 'azure-0123456789abcdef0123456789ab';
const COHERE_KEY = 'cohere-0123456789abcdefghijklmnopq';
const KEYS = [BEDROCK_KEY, AZURE_KEY, COHERE_KEY];

// The SDK puts the model id in the path percent-encoded (its ':' as %3A).
const BEDROCK_MODEL = 'anthropic.claude-sonnet-4-5-20250929-v1:0';
const CONVERSE = `/model/${encodeURIComponent(BEDROCK_MODEL)}/converse-stream`;
const INVOKE = `/model/${encodeURIComponent(BEDROCK_MODEL)}/invoke-with-response-stream`;
const SIGNED_MODEL = 'anthropic.claude-haiku-4-5-20251001-v1:0';
const SIGNED = `/model/${encodeURIComponent(SIGNED_MODEL)}/converse-stream`;
const AZURE = '/openai/deployments/gpt4o-weather/chat/completions';
const COHERE = '/v2/chat';

let upstream;
let serve;
// What each SDK read from its stream, by the path the upstream received.
const seen = {};

before(async () => {
  upstream = await startUpstream();
  serve = await startServe({'bedrock': upstream.url, 'azure': upstream.url,
                            'cohere-v2': upstream.url});
});

after(async () => {
  await serve?.stop().catch(() => {});
  await upstream?.close();
});

// The request the upstream received for `path` (without the route prefix).
function received(path) {
  const r = upstream.requests.find((q) => q.path === path);
  assert.ok(r, `the upstream never received ${path}`);
  return r;
}

// The tool call at `index` of those a stream gave so far, {id, name,
// arguments} gathered from its pieces.
function tool(tools, index) {
  tools[index] ??= {id: null, name: null, arguments: ''};
  return tools[index];
}

test('Bedrock ConverseStream with an API key from AWS_BEARER_TOKEN_BEDROCK', async () => {
  process.env.AWS_BEARER_TOKEN_BEDROCK = BEDROCK_KEY;
  const client = new BedrockRuntimeClient({region: 'us-east-1', endpoint: `${serve.url}/bedrock`});
  try {
    const out = await client.send(new ConverseStreamCommand({
      modelId: BEDROCK_MODEL,
      messages: [{role: 'user', content: [{text: 'Weather in Paris?'}]}],
    }));
    const got = {text: '', reasoning: '', tools: {}, stop: null, usage: null, latency: null};
    for await (const ev of out.stream) {
      const delta = ev.contentBlockDelta?.delta;
      const index = ev.contentBlockDelta?.contentBlockIndex;
      if (delta?.text) got.text += delta.text;
      if (delta?.reasoningContent?.text) got.reasoning += delta.reasoningContent.text;
      if (delta?.toolUse) tool(got.tools, index).arguments += delta.toolUse.input;
      const start = ev.contentBlockStart;
      if (start?.start?.toolUse) {
        Object.assign(tool(got.tools, start.contentBlockIndex),
                      {id: start.start.toolUse.toolUseId, name: start.start.toolUse.name});
      }
      if (ev.messageStop) got.stop = ev.messageStop.stopReason;
      if (ev.metadata) {
        got.usage = ev.metadata.usage;
        got.latency = ev.metadata.metrics?.latencyMs;
      }
    }
    assert.equal(got.text, 'Let me check the weather — one moment.');
    assert.equal(got.reasoning, 'The user wants the weather in Paris.');
    assert.deepEqual(got.tools, {2: {id: 'tooluse_kZJMlvQmRJ6eAyJE5GIl7Q', name: 'get_weather',
                                     arguments: '{"city": "Paris"}'}});
    assert.equal(got.stop, 'tool_use');
    assert.equal(got.usage.inputTokens, 412);
    assert.equal(got.usage.outputTokens, 61);
    seen[CONVERSE] = got;
  } finally {
    delete process.env.AWS_BEARER_TOKEN_BEDROCK;
    client.destroy();
  }
  const r = received(CONVERSE);
  assert.equal(r.headers.authorization, `Bearer ${BEDROCK_KEY}`, 'the key reaches the upstream');
});

test('Bedrock InvokeModelWithResponseStream with an API key as the client\'s token', async () => {
  const client = new BedrockRuntimeClient({
    region: 'us-east-1', endpoint: `${serve.url}/bedrock`,
    token: {token: BEDROCK_KEY}, authSchemePreference: ['httpBearerAuth'],
  });
  try {
    const out = await client.send(new InvokeModelWithResponseStreamCommand({
      modelId: BEDROCK_MODEL,
      contentType: 'application/json',
      body: JSON.stringify({anthropic_version: 'bedrock-2023-05-31', max_tokens: 256,
                            messages: [{role: 'user', content: 'Hi'}]}),
    }));
    // Each chunk carries one of the model's own events (Anthropic's here).
    const got = {text: '', reasoning: '', tools: {}, stop: null, model: null, usage: {},
                 metrics: null};
    for await (const ev of out.body) {
      assert.ok(ev.chunk, `an event that is not a chunk: ${JSON.stringify(ev)}`);
      const m = JSON.parse(Buffer.from(ev.chunk.bytes).toString('utf8'));
      if (m.type === 'message_start') {
        got.model = m.message.model;
        got.usage.input = m.message.usage.input_tokens;
      }
      if (m.type === 'content_block_start' && m.content_block.type === 'tool_use') {
        Object.assign(tool(got.tools, m.index),
                      {id: m.content_block.id, name: m.content_block.name});
      }
      if (m.delta?.type === 'text_delta') got.text += m.delta.text;
      if (m.delta?.type === 'thinking_delta') got.reasoning += m.delta.thinking;
      if (m.delta?.type === 'input_json_delta') {
        tool(got.tools, m.index).arguments += m.delta.partial_json;
      }
      if (m.type === 'message_delta') {
        got.stop = m.delta.stop_reason;
        got.usage.output = m.usage.output_tokens;
      }
      got.metrics ??= m['amazon-bedrock-invocationMetrics'];
    }
    assert.equal(got.text, 'Hello! How can I help?');
    assert.equal(got.reasoning, 'A short greeting will do.');
    assert.deepEqual(got.tools,
                     {2: {id: 'toolu_bdrk_01A9', name: 'lookup', arguments: '{"q": "hi"}'}});
    assert.equal(got.stop, 'tool_use');
    assert.deepEqual(got.usage, {input: 352, output: 38});
    assert.equal(got.metrics.invocationLatency, 1210);
    seen[INVOKE] = got;
  } finally {
    client.destroy();
  }
  const r = received(INVOKE);
  assert.equal(r.headers.authorization, `Bearer ${BEDROCK_KEY}`);
});

test('Azure OpenAI chat stream through the openai SDK\'s AzureOpenAI client', async () => {
  const client = new AzureOpenAI({
    endpoint: `${serve.url}/azure`, apiKey: AZURE_KEY, apiVersion: '2024-10-21',
    deployment: 'gpt4o-weather',
  });
  const stream = await client.chat.completions.create({
    model: 'gpt4o-weather', stream: true, stream_options: {include_usage: true},
    messages: [{role: 'user', content: 'Storms in Oslo?'}],
  });
  const got = {text: '', tools: {}, stop: null, usage: null, promptFilters: null, model: null};
  for await (const chunk of stream) {
    // Azure's first chunk has no choices, only the prompt's filter results.
    if (chunk.prompt_filter_results) got.promptFilters = chunk.prompt_filter_results;
    if (chunk.usage) got.usage = chunk.usage;
    if (chunk.model) got.model = chunk.model;
    for (const choice of chunk.choices) {
      if (choice.delta?.content) got.text += choice.delta.content;
      for (const call of choice.delta?.tool_calls ?? []) {
        const t = tool(got.tools, call.index);
        t.id = call.id ?? t.id;
        t.name = call.function?.name ?? t.name;
        t.arguments += call.function?.arguments ?? '';
      }
      if (choice.finish_reason) got.stop = choice.finish_reason;
    }
  }
  assert.equal(got.text, 'Storms are expected tonight.');
  assert.deepEqual(got.tools,
                   {0: {id: 'call_Qm3v8', name: 'get_forecast', arguments: '{"city":"Oslo"}'}});
  assert.equal(got.stop, 'tool_calls');
  assert.equal(got.model, 'gpt-4o-2024-11-20');
  assert.equal(got.usage.prompt_tokens, 57);
  assert.equal(got.usage.completion_tokens, 21);
  assert.equal(got.promptFilters[0].content_filter_results.jailbreak.detected, false);
  seen[AZURE] = got;

  const r = received(AZURE);
  assert.equal(r.query.get('api-version'), '2024-10-21');
  assert.equal(r.headers['api-key'], AZURE_KEY, 'the key reaches the upstream');
});

test('Cohere v2 chat stream through cohere-ai\'s CohereClientV2', async () => {
  const client = new CohereClientV2({token: COHERE_KEY, environment: `${serve.url}/cohere-v2`});
  const stream = await client.chatStream({
    model: 'command-a-03-2025',
    messages: [{role: 'user', content: 'Weather in Toronto?'}],
  });
  const got = {text: '', plan: '', tools: {}, stop: null, usage: null, id: null};
  for await (const ev of stream) {
    if (ev.type === 'message-start') got.id = ev.id;
    if (ev.type === 'content-delta') got.text += ev.delta.message.content.text;
    if (ev.type === 'tool-plan-delta') got.plan += ev.delta.message.toolPlan;
    if (ev.type === 'tool-call-start') {
      const call = ev.delta.message.toolCalls;
      Object.assign(tool(got.tools, ev.index),
                    {id: call.id, name: call.function.name, arguments: call.function.arguments});
    }
    if (ev.type === 'tool-call-delta') {
      tool(got.tools, ev.index).arguments += ev.delta.message.toolCalls.function.arguments;
    }
    if (ev.type === 'message-end') {
      got.stop = ev.delta.finishReason;
      got.usage = ev.delta.usage.tokens;
    }
  }
  assert.equal(got.text, 'Checking now.');
  assert.equal(got.plan, 'I will look up the weather in Toronto.');
  assert.deepEqual(got.tools, {
    0: {id: 'get_weather_1byjy32y4hvq', name: 'get_weather', arguments: '{"location": "Toronto"}'},
  });
  assert.equal(got.stop, 'TOOL_CALL');
  assert.deepEqual(got.usage, {inputTokens: 913, outputTokens: 83});
  seen[COHERE] = got;

  const r = received(COHERE);
  assert.equal(r.headers.authorization, `Bearer ${COHERE_KEY}`);
});

test('Bedrock with SigV4 works straight to the upstream and gets 403 through the proxy',
     async () => {
  // HTTP/1.1 both ways, so the host and the path are all that differ.
  const call = async (endpoint) => {
    const client = new BedrockRuntimeClient({
      region: 'us-east-1', endpoint, credentials: AWS_CREDENTIALS,
      authSchemePreference: ['sigv4'], requestHandler: new NodeHttpHandler(),
    });
    try {
      const out = await client.send(new ConverseStreamCommand({
        modelId: SIGNED_MODEL, messages: [{role: 'user', content: [{text: 'Weather in Paris?'}]}],
      }));
      let text = '';
      for await (const ev of out.stream) text += ev.contentBlockDelta?.delta?.text ?? '';
      return text;
    } finally {
      client.destroy();
    }
  };
  assert.equal(await call(upstream.url), 'Let me check the weather — one moment.',
               'the upstream accepts a signature made for it');
  await assert.rejects(call(`${serve.url}/bedrock`), (e) => {
    assert.equal(e.name, 'InvalidSignatureException');
    assert.equal(e.$metadata.httpStatusCode, 403);
    return true;
  });
  seen[SIGNED] = true;
});

test('the session file holds each exchange decoded as its SDK read it, keys masked', async () => {
  const stopped = await serve.stop();
  const recorded = stopped.exchanges;
  assert.equal(stopped.code, 0, stopped.stderr);
  for (const key of KEYS) {
    assert.ok(!JSON.stringify(recorded).includes(key), `${key} is not recorded`);
  }
  const byPath = Object.fromEntries(recorded.map((x) => [x.path, x]));
  // The exchange recorded for `path` sent through `route`, beside what the
  // SDK read from it; checked to have ended well, to hold the fixture `stream`
  // byte for byte as the upstream sent it, and to decode as that fixture's
  // assembled form says.
  const exchange = (route, path, stream) => {
    assert.ok(seen[path], `the SDK test for ${path} did not finish`);
    const x = byPath[`/${route}${path}`];
    assert.ok(x, `no recorded exchange for ${path}: ${Object.keys(byPath).join(', ')}`);
    assert.equal(x.route, route);
    assert.equal(x.state, 'done');
    assert.equal(x.status, 200);
    const body = Buffer.concat(x.body_chunks.map(
        (c) => (c.b64 !== undefined ? Buffer.from(c.b64, 'base64') : Buffer.from(c.text, 'utf8'))));
    assert.ok(!x.body_chunks_cut);
    assert.deepEqual(body, fixture(stream), `the recorded body of ${path} is the one sent`);
    assert.deepEqual(x.assembled, assembled(stream.replace(/\.[a-z]+$/, '.assembled.json')));
    return [x, seen[path]];
  };
  // The tool calls as the record has them, by index.
  const tools = (x) => Object.fromEntries(x.assembled.tool_calls.map(
      (c) => [c.index, {id: c.id, name: c.name, arguments: c.arguments}]));

  const [converse, conversed] = exchange('bedrock', CONVERSE, 'bedrock_converse.eventstream');
  assert.equal(converse.request_model, BEDROCK_MODEL, 'the model id from the path, decoded');
  assert.equal(converse.content_type, 'application/vnd.amazon.eventstream');
  assert.equal(converse.assembled.text, conversed.text);
  assert.equal(converse.assembled.reasoning, conversed.reasoning);
  assert.deepEqual(tools(converse), conversed.tools);
  assert.equal(converse.assembled.stop_reason, conversed.stop);
  assert.equal(converse.assembled.usage.input_tokens, conversed.usage.inputTokens);
  assert.equal(converse.assembled.usage.output_tokens, conversed.usage.outputTokens);
  assert.equal(converse.assembled.usage.cache_read_tokens, conversed.usage.cacheReadInputTokens);
  assert.equal(converse.assembled.timings.latency_ms, conversed.latency);
  assert.match(converse.frames[0].raw, /^:event-type: messageStart\n/, 'frames keep their headers');

  const [invoke, invoked] = exchange('bedrock', INVOKE, 'bedrock_invoke.eventstream');
  assert.equal(invoke.assembled.text, invoked.text);
  assert.equal(invoke.assembled.reasoning, invoked.reasoning);
  assert.deepEqual(tools(invoke), invoked.tools);
  assert.equal(invoke.assembled.stop_reason, invoked.stop);
  assert.equal(invoke.assembled.model, invoked.model);
  assert.equal(invoke.assembled.usage.input_tokens, invoked.usage.input);
  assert.equal(invoke.assembled.usage.output_tokens, invoked.usage.output);
  assert.equal(invoke.assembled.timings.latency_ms, invoked.metrics.invocationLatency);
  assert.equal(invoke.assembled.timings.first_byte_ms, invoked.metrics.firstByteLatency);

  const [azure, azured] = exchange('azure', AZURE, 'azure_chat.sse');
  assert.equal(new URL(azure.upstream_url).searchParams.get('api-version'), '2024-10-21');
  const apiKey = azure.request_headers.find(([name]) => name === 'api-key');
  assert.ok(apiKey, 'the api-key header is recorded');
  assert.match(apiKey[1], /^•+/, 'masked');
  assert.equal(azure.assembled.text, azured.text);
  assert.deepEqual(tools(azure), azured.tools);
  assert.equal(azure.assembled.stop_reason, azured.stop);
  assert.equal(azure.assembled.model, azured.model, 'the model is taken from the response');
  assert.equal(azure.assembled.usage.input_tokens, azured.usage.prompt_tokens);
  assert.equal(azure.assembled.usage.output_tokens, azured.usage.completion_tokens);
  assert.deepEqual(azure.assembled.notes, [
    'prompt content filter: hate safe, jailbreak not detected, self_harm safe, sexual safe, ' +
        'violence safe',
    'output content filter: hate safe, self_harm safe, sexual safe, violence low',
  ]);

  const [cohere, cohered] = exchange('cohere-v2', COHERE, 'cohere_chat.sse');
  assert.equal(cohere.assembled.text, cohered.text);
  assert.equal(cohere.assembled.reasoning, cohered.plan);
  assert.deepEqual(tools(cohere), cohered.tools);
  assert.equal(cohere.assembled.stop_reason, cohered.stop);
  assert.equal(cohere.assembled.usage.input_tokens, cohered.usage.inputTokens);
  assert.equal(cohere.assembled.usage.output_tokens, cohered.usage.outputTokens);
  assert.equal(cohere.assembled.response_id, cohered.id);

  // The signed request: the upstream's refusal is recorded as it came.
  assert.ok(seen[SIGNED], 'the SigV4 test did not finish');
  const signed = byPath[`/bedrock${SIGNED}`];
  assert.ok(signed, 'the SigV4 request is recorded');
  assert.equal(signed.status, 403);
  assert.equal(signed.state, 'error');
  assert.match(signed.body_chunks.map((c) => c.text).join(''), /signature we calculated/);
  assert.ok(signed.assembled.notes.some((n) => n.startsWith('403 for a request signed with AWS Signature Version 4')),
            `a note names the likely cause: ${JSON.stringify(signed.assembled.notes)}`);
  assert.deepEqual(signed.response_headers.find(([name]) => name === 'x-amzn-errortype'),
                   ['x-amzn-errortype', 'InvalidSignatureException']);
});
