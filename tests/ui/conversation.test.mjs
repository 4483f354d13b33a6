import test from 'node:test';
import assert from 'node:assert/strict';

import * as conv from '../../ui/conversation.js';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const PNG_BYTES = 70; // what those 96 base64 characters (2 of padding) stand for

// A compact view of a description: one line per part, "role: kind detail".
function outline(d) {
  const lines = [];
  for (const t of d.turns) {
    for (const p of t.parts) {
      let detail;
      switch (p.type) {
        case 'text':
        case 'reasoning':
        case 'other':
          detail = p.text;
          break;
        case 'tool_call':
          detail = `${p.name}#${p.id} ${p.args.replace(/\s+/g, ' ')}`;
          break;
        case 'tool_result':
          detail = `#${p.id}${p.name ? ' ' + p.name : ''}${p.error ? ' ERROR' : ''} ${p.text.replace(/\s+/g, ' ')}`;
          break;
        case 'image':
          detail = `${p.media_type} ${p.bytes}${p.url ? ' ' + p.url : ''}`;
          break;
        default:
          detail = '?';
      }
      lines.push(`${t.role}${t.answer ? '*' : ''}: ${p.type} ${detail}`);
    }
  }
  return lines;
}

const weatherSchema = { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] };

const CASES = [
  {
    name: 'OpenAI chat: tool round trip, image, multi-part content, developer message',
    path: '/openai/v1/chat/completions',
    body: {
      model: 'gpt-4o',
      messages: [
        { role: 'system', content: 'Be brief.' },
        { role: 'developer', content: [{ type: 'text', text: 'Use tools.' }] },
        {
          role: 'user',
          content: [
            { type: 'text', text: 'Weather here?' },
            { type: 'image_url', image_url: { url: 'data:image/png;base64,' + PNG } },
            { type: 'image_url', image_url: { url: 'https://img.example/x.jpg' } },
          ],
        },
        {
          role: 'assistant',
          content: null,
          tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo","seed":12345678901234567890}' } }],
        },
        { role: 'tool', tool_call_id: 'call_1', content: '{"temp":3}' },
      ],
      tools: [{ type: 'function', function: { name: 'get_weather', description: 'Current weather', parameters: weatherSchema } }],
    },
    answer: { text: 'It is 3°C in Oslo.', reasoning: '', tool_calls: [] },
    dialect: 'openai-chat',
    outline: [
      'system: text Be brief.',
      'developer: text Use tools.',
      'user: text Weather here?',
      `user: image image/png ${PNG_BYTES}`,
      'user: image null null https://img.example/x.jpg',
      // The big integer keeps its digits: the arguments are re-indented as text.
      'assistant: tool_call get_weather#call_1 { "city": "Oslo", "seed": 12345678901234567890 }',
      'tool: tool_result #call_1 {"temp":3}',
      'assistant*: text It is 3°C in Oslo.',
    ],
    tools: [['get_weather', 'Current weather', true]],
  },
  {
    name: 'OpenAI Responses: instructions, messages, reasoning, function_call and its output',
    path: '/openai/v1/responses',
    body: {
      model: 'o4-mini',
      instructions: 'You are terse.',
      input: [
        { role: 'user', content: [{ type: 'input_text', text: 'Add 2 and 3' }, { type: 'input_image', image_url: 'data:image/jpeg;base64,/9j/AAAA' }] },
        { type: 'reasoning', id: 'rs_1', summary: [{ type: 'summary_text', text: 'Need the adder.' }] },
        { type: 'function_call', call_id: 'fc_1', name: 'add', arguments: '{"a":2,"b":3}' },
        { type: 'function_call_output', call_id: 'fc_1', output: '5' },
        { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'Earlier: 5' }] },
        { type: 'reasoning', id: 'rs_2', summary: [], encrypted_content: 'gAAA' },
      ],
      tools: [{ type: 'function', name: 'add', description: 'Adds', parameters: { type: 'object' } }],
    },
    answer: { text: '', reasoning: 'Thinking…', tool_calls: [{ index: 0, id: 'fc_2', name: 'add', arguments: '{"a":5,' }] },
    dialect: 'openai-responses',
    outline: [
      'system: text You are terse.',
      'user: text Add 2 and 3',
      'user: image image/jpeg 6',
      'assistant: reasoning Need the adder.',
      'assistant: tool_call add#fc_1 { "a": 2, "b": 3 }',
      'tool: tool_result #fc_1 5',
      'assistant: text Earlier: 5',
      'assistant: reasoning (encrypted reasoning)',
      'assistant*: reasoning Thinking…',
      // Half-streamed arguments are shown as they are so far.
      'assistant*: tool_call add#fc_2 {"a":5,',
    ],
    tools: [['add', 'Adds', true]],
  },
  {
    name: 'Responses with a plain string input',
    path: '/openai/v1/responses',
    body: { model: 'gpt-4.1', input: 'Hello there' },
    answer: null,
    dialect: 'openai-responses',
    outline: ['user: text Hello there'],
    tools: [],
  },
  {
    name: 'Anthropic: system blocks, thinking, tool_use, tool_result with an image, error result',
    path: '/anthropic/v1/messages',
    body: {
      model: 'claude-sonnet-4-20250514',
      max_tokens: 1024,
      system: [{ type: 'text', text: 'You are a weather bot.' }],
      messages: [
        { role: 'user', content: 'Weather in Oslo and Bergen?' },
        {
          role: 'assistant',
          content: [
            { type: 'thinking', thinking: 'Two cities.', signature: 'sig' },
            { type: 'text', text: 'Checking.' },
            { type: 'tool_use', id: 'toolu_1', name: 'get_weather', input: { city: 'Oslo' } },
            { type: 'tool_use', id: 'toolu_2', name: 'get_weather', input: { city: 'Bergen' } },
          ],
        },
        {
          role: 'user',
          content: [
            { type: 'tool_result', tool_use_id: 'toolu_1', content: [{ type: 'text', text: '3°C' }, { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } }] },
            { type: 'tool_result', tool_use_id: 'toolu_2', content: 'station offline', is_error: true },
            { type: 'image', source: { type: 'base64', media_type: 'image/webp', data: 'UklGRgAAAA==' } },
            { type: 'document', source: { type: 'text', data: 'x' } },
          ],
        },
      ],
      tools: [{ name: 'get_weather', description: 'Weather by city', input_schema: weatherSchema }],
    },
    answer: { text: 'Oslo 3°C; Bergen unknown.', reasoning: 'One failed.', tool_calls: [] },
    dialect: 'anthropic',
    outline: [
      'system: text You are a weather bot.',
      'user: text Weather in Oslo and Bergen?',
      'assistant: reasoning Two cities.',
      'assistant: text Checking.',
      'assistant: tool_call get_weather#toolu_1 { "city": "Oslo" }',
      'assistant: tool_call get_weather#toolu_2 { "city": "Bergen" }',
      'user: tool_result #toolu_1 3°C',
      `user: image image/png ${PNG_BYTES}`,
      'user: tool_result #toolu_2 ERROR station offline',
      'user: image image/webp 7',
      'user: other ' + JSON.stringify({ type: 'document', source: { type: 'text', data: 'x' } }, null, 2),
      'assistant*: reasoning One failed.',
      'assistant*: text Oslo 3°C; Bergen unknown.',
    ],
    tools: [['get_weather', 'Weather by city', true]],
  },
  {
    name: 'Gemini: systemInstruction, inlineData, functionCall, functionResponse, thought part',
    path: '/gemini/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse',
    body: {
      systemInstruction: { parts: [{ text: 'Answer in French.' }] },
      contents: [
        { role: 'user', parts: [{ text: 'What is this?' }, { inlineData: { mimeType: 'image/png', data: PNG } }] },
        { role: 'model', parts: [{ text: 'Let me look.', thought: true }, { functionCall: { name: 'lookup', args: { q: 'logo' } } }] },
        { role: 'user', parts: [{ functionResponse: { name: 'lookup', response: { result: 'a logo' } } }] },
        { role: 'user', parts: [{ file_data: { mime_type: 'image/jpeg', file_uri: 'gs://b/x.jpg' } }] },
      ],
      tools: [{ functionDeclarations: [{ name: 'lookup', description: 'Search', parameters: { type: 'OBJECT' } }] }],
    },
    answer: { text: "C'est un logo.", reasoning: '', tool_calls: [] },
    dialect: 'gemini',
    outline: [
      'system: text Answer in French.',
      'user: text What is this?',
      `user: image image/png ${PNG_BYTES}`,
      'assistant: reasoning Let me look.',
      'assistant: tool_call lookup#null { "q": "logo" }',
      'tool: tool_result #null lookup { "result": "a logo" }',
      'user: image image/jpeg null gs://b/x.jpg',
      "assistant*: text C'est un logo.",
    ],
    tools: [['lookup', 'Search', true]],
  },
  {
    name: 'Ollama chat: images without a type, tool_calls with object arguments, tool result, thinking',
    path: '/ollama/api/chat',
    body: {
      model: 'qwen3:8b',
      messages: [
        { role: 'user', content: 'Describe and tell the time', images: [PNG, '/9j/4AAQSkZJRg=='] },
        { role: 'assistant', content: '', thinking: 'Use the clock.', tool_calls: [{ function: { name: 'now', arguments: { tz: 'UTC' } } }] },
        { role: 'tool', tool_name: 'now', content: '12:00' },
      ],
      tools: [{ type: 'function', function: { name: 'now', description: 'Clock', parameters: { type: 'object' } } }],
    },
    answer: { text: '', reasoning: '', tool_calls: [{ index: 0, id: null, name: 'now', arguments: '{"tz":"CET"}' }] },
    dialect: 'ollama',
    outline: [
      'user: text Describe and tell the time',
      `user: image image/png ${PNG_BYTES}`,
      'user: image image/jpeg 10',
      'assistant: reasoning Use the clock.',
      'assistant: tool_call now#null { "tz": "UTC" }',
      'tool: tool_result #null now 12:00',
      'assistant*: tool_call now#null { "tz": "CET" }',
    ],
    tools: [['now', 'Clock', true]],
  },
  {
    name: 'Ollama generate: system and prompt',
    path: '/ollama/api/generate',
    body: { model: 'llama3.2', system: 'Rhyme.', prompt: 'A cat', images: ['R0lGODlhAQABAAAAACw='] },
    answer: { text: 'A cat sat on a mat', reasoning: '', tool_calls: [] },
    dialect: 'ollama',
    outline: ['system: text Rhyme.', 'user: text A cat', 'user: image image/gif 14', 'assistant*: text A cat sat on a mat'],
    tools: [],
  },
  {
    name: 'shape decides without a known path: Anthropic blocks on a custom route',
    path: '/myapi/v1/chat',
    body: { messages: [{ role: 'user', content: [{ type: 'tool_result', tool_use_id: 't', content: 'ok' }] }] },
    answer: null,
    dialect: 'anthropic',
    outline: ['user: tool_result #t ok'],
    tools: [],
  },
];

test('describe: fixture requests of every dialect, by role and part', () => {
  for (const c of CASES) {
    const d = conv.describe(JSON.stringify(c.body), c.path, c.answer);
    assert.equal(d.dialect, c.dialect, c.name);
    assert.equal(d.fallback, null, c.name);
    assert.deepEqual(outline(d), c.outline, c.name);
    assert.deepEqual(
      d.tools.map((t) => [t.name, t.description, t.schema.startsWith('{\n')]),
      c.tools,
      c.name,
    );
  }
});

test('describe: tool schemas are pretty-printed JSON of the parameters', () => {
  const d = conv.describe(JSON.stringify(CASES[0].body), CASES[0].path, null);
  assert.equal(d.tools[0].schema, JSON.stringify(weatherSchema, null, 2));
});

test('describe: unknown shapes and non-JSON bodies fall back to the body text', () => {
  const cases = [
    ['not JSON', 'hello', '/openai/v1/chat/completions'],
    ['array', '[1,2]', '/openai/v1/chat/completions'],
    ['embeddings', '{"model":"text-embedding-3-small","input":["x"]}', '/openai/v1/embeddings'],
    ['object of no known kind', '{"foo":1}', '/x'],
    ['empty body', '', '/x'],
    ['cut at the size limit', '{"messages":[{"role":"user","content":"abc', '/openai/v1/chat/completions'],
    ['known path, no conversation', '{"model":"gpt-4o","messages":[]}', '/openai/v1/chat/completions'],
  ];
  for (const [name, body, p] of cases) {
    const d = conv.describe(body, p, { text: 'answer', reasoning: '', tool_calls: [] });
    assert.equal(d.fallback, body, name);
    assert.deepEqual(outline(d), ['assistant*: text answer'], name + ': the answer still shows');
  }
});

test('answerTurn: nothing before the first token; arguments pretty once complete', () => {
  assert.equal(conv.answerTurn(null), null);
  assert.equal(conv.answerTurn({ text: '', reasoning: '', tool_calls: [] }), null);
  const t = conv.answerTurn({ text: 'x', reasoning: '', tool_calls: [{ index: 0, id: 'c', name: null, arguments: '{"a":[1,2]}' }] });
  assert.equal(t.role, 'assistant');
  assert.equal(t.answer, true);
  assert.equal(t.parts[1].args, '{\n  "a": [\n    1,\n    2\n  ]\n}');
  assert.equal(t.parts[1].name, null);
});

test('base64Bytes: the decoded size from the length and padding', () => {
  for (const [data, n] of [['', 0], ['QQ==', 1], ['QUI=', 2], ['QUJD', 3], ['QUJDRA==', 4]]) {
    assert.equal(conv.base64Bytes(data), n, data);
  }
});

test('a body nested deeper than the display limit is described without throwing', () => {
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  const body = `{"messages":[{"role":"user","content":[{"type":"x","v":${deep}}]}]}`;
  const d = conv.describe(body, '/openai/v1/chat/completions', null);
  assert.deepEqual(outline(d), ['user: other (nested too deeply to show)']);
});

// ---- fuzz: random JSON, biased towards the members the readers look at -----

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const KEYS = [
  'messages', 'role', 'content', 'type', 'text', 'tool_calls', 'function', 'name', 'arguments', 'id',
  'tool_call_id', 'images', 'thinking', 'system', 'input', 'instructions', 'call_id', 'output',
  'summary', 'source', 'media_type', 'data', 'url', 'image_url', 'tool_use_id', 'is_error', 'tools',
  'parameters', 'input_schema', 'description', 'contents', 'parts', 'systemInstruction', 'inlineData',
  'mimeType', 'functionCall', 'functionResponse', 'args', 'response', 'thought', 'prompt',
  'functionDeclarations', 'fileData', 'file_data', 'encrypted_content', '__proto__', 'constructor',
];
const STRINGS = [
  'user', 'assistant', 'system', 'developer', 'tool', 'model', 'function', 'text', 'image', 'tool_use',
  'tool_result', 'thinking', 'redacted_thinking', 'image_url', 'input_text', 'input_image', 'message',
  'function_call', 'function_call_output', 'reasoning', 'url', 'base64', 'data:image/png;base64,iVBOR',
  'data:', 'data:;,', '{"a":', '{"a":1}', '', '=', 'iVBORw0KGgo', '\u0000', '\ud800',
];

function randomValue(r, depth) {
  const k = r();
  if (depth <= 0 || k < 0.3) {
    const s = r();
    if (s < 0.5) return STRINGS[Math.floor(r() * STRINGS.length)];
    if (s < 0.65) return Math.floor(r() * 2e6) - 1e6;
    if (s < 0.75) return r() < 0.5;
    if (s < 0.85) return null;
    return r() * 1e300;
  }
  if (k < 0.6) {
    const n = Math.floor(r() * 5);
    return Array.from({ length: n }, () => randomValue(r, depth - 1));
  }
  const o = {};
  const n = Math.floor(r() * 6);
  for (let i = 0; i < n; i++) o[KEYS[Math.floor(r() * KEYS.length)]] = randomValue(r, depth - 1);
  return o;
}

const PATHS = [
  '/openai/v1/chat/completions', '/openai/v1/responses', '/anthropic/v1/messages',
  '/gemini/v1beta/models/g:generateContent', '/ollama/api/chat', '/ollama/api/generate', '/x', '', null,
];
const PART_TYPES = new Set(['text', 'reasoning', 'tool_call', 'tool_result', 'image', 'other']);

// A copy of a fixture body with random subtrees replaced, removed or added.
function mutate(value, r, rate) {
  if (r() < rate) return randomValue(r, 3);
  if (Array.isArray(value)) {
    const out = value.map((v) => mutate(v, r, rate));
    if (r() < rate) out.splice(Math.floor(r() * (out.length + 1)), 0, randomValue(r, 3));
    return out;
  }
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) if (r() >= rate) out[k] = mutate(v, r, rate);
    if (r() < rate) out[KEYS[Math.floor(r() * KEYS.length)]] = randomValue(r, 3);
    return out;
  }
  return value;
}

test('fuzz: random JSON never throws and always gives a well-formed description', () => {
  const r = rng(0x5eed);
  const ROUNDS = 4000; // bounded: a few seconds
  for (let i = 0; i < ROUNDS; i++) {
    let body;
    let p = PATHS[Math.floor(r() * PATHS.length)];
    const kind = r();
    if (kind < 0.7) {
      // A fixture of a random dialect, mutated at a random rate, mostly on
      // its own path.
      const c = CASES[Math.floor(r() * CASES.length)];
      body = JSON.stringify(mutate(c.body, r, 0.02 + r() * 0.2));
      if (r() < 0.8) p = c.path;
    } else if (kind < 0.95) {
      const top = {};
      const n = 1 + Math.floor(r() * 4);
      for (let j = 0; j < n; j++) top[KEYS[Math.floor(r() * KEYS.length)]] = randomValue(r, 5);
      body = JSON.stringify(top);
    } else {
      body = JSON.stringify(randomValue(r, 4));
    }
    const answer = r() < 0.5 ? randomValue(r, 3) : { text: 'a', reasoning: 'b', tool_calls: randomValue(r, 2) };
    let d;
    try {
      d = conv.describe(body, p, answer);
    } catch (e) {
      assert.fail(`round ${i} threw ${e && e.stack}\nbody: ${body}\npath: ${p}`);
    }
    assert.ok(Array.isArray(d.turns) && Array.isArray(d.tools), `round ${i}`);
    assert.ok(d.fallback === null || typeof d.fallback === 'string');
    for (const t of d.turns) {
      assert.equal(typeof t.role, 'string', `round ${i}: role`);
      for (const part of t.parts) {
        assert.ok(PART_TYPES.has(part.type), `round ${i}: part type ${part.type}`);
        for (const key of ['text', 'args']) {
          if (key in part) assert.equal(typeof part[key], 'string', `round ${i}: ${key} of ${body}`);
        }
      }
    }
    for (const t of d.tools) {
      for (const key of ['name', 'description', 'schema']) assert.equal(typeof t[key], 'string', `round ${i}: tool ${key}`);
    }
  }
});

test('arguments, schemas and results read from the body are shown as written', () => {
  const body = '{"model":"claude","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"roll",'
    + '"input":{"seed":12345678901234567891,"p":1.0,"p":2}}]}],'
    + '"tools":[{"name":"roll","input_schema":{"type":"object","maximum":1e999}}]}';
  const d = conv.describe(body, '/anthropic/v1/messages', null);
  assert.deepEqual(outline(d), ['assistant: tool_call roll#t1 { "seed": 12345678901234567891, "p": 1.0, "p": 2 }']);
  assert.equal(d.tools[0].schema, '{\n  "type": "object",\n  "maximum": 1e999\n}');
});

// The answer in the order the stream reported its blocks: each block's own
// characters (offsets count code points), its call, a server tool's result
// and the citations on its text; and a marker where it ended without a stop.
test('answerTurn: blocks in stream order, with results, citations and where the answer ended', async () => {
  const fs = await import('node:fs');
  const stream = (name) => JSON.parse(fs.readFileSync(new URL(`../fixtures/streams/${name}.assembled.json`, import.meta.url)));
  const brief = (t) => t.parts.map((p) => [p.type, p.text ?? p.name ?? p.items.map((i) => i.cited_text ?? i.title).join('|')]);
  const block = (index, type, textFrom, more = {}) => ({ index, type, id: null, name: null, text_from: textFrom,
    reasoning_from: 0, citations: [], result: '', ...more });
  const cases = [
    ['web search, its result, cited text', stream('anthropic_web_search'), { state: 'done' }, [
      ['text', "I'll look up the weather."],
      ['tool_call', 'web_search'],
      ['search_results', 'New York weather today'],
      ['text', 'It is sunny in New York, with a high near 25\u00b0C.'],
      ['citations', 'Sunny, with a high near 25\u00b0C.'],
    ]],
    ['thinking, text, tool call', stream('anthropic_messages'), { state: 'done' }, [
      ['reasoning', 'The user asks for the time in two zones. One tool call covers both.'],
      ['text', 'Let me check the time \u2014 one moment.'],
      ['tool_call', 'get_time'],
    ]],
    ['an error inside the stream ends it', stream('cohere_chat_error'), { state: 'error' }, [
      ['reasoning', 'Weighing the sources.'],
      ['text', 'Water boils at 100\u00b0C.'],
      ['citations', 'Water boils at 100\u00b0C.'],
      ['end', 'Ended by an error: internal server error, this may be temporary'],
    ]],
    ['offsets in code points, text before the first block, a tool between texts', {
      text: '\u{1F600} a\u{1F600}b', reasoning: '', stop_reason: null, errors: [],
      tool_calls: [{ index: 1, id: 't', name: 'f', arguments: '{}' }],
      blocks: [block(0, 'text', 1), block(1, 'tool_use', 3), block(2, 'text', 3)],
    }, { state: 'cancelled', error: 'client closed the connection' }, [
      ['text', '\u{1F600}'], ['text', ' a'], ['tool_call', 'f'], ['text', '\u{1F600}b'],
      ['end', 'Cut off here: client closed the connection'],
    ]],
    ['no blocks: reasoning, text, then calls; a stopped answer has no marker', {
      text: 'hi', reasoning: 'hm', stop_reason: 'stop', errors: [],
      tool_calls: [{ index: 0, id: 'c', name: 'g', arguments: '' }],
    }, { state: 'cancelled' }, [['reasoning', 'hm'], ['text', 'hi'], ['tool_call', 'g']]],
  ];
  for (const [name, assembled, end, want] of cases) {
    assert.deepEqual(brief(conv.answerTurn(assembled, end)), want, name);
  }
});
