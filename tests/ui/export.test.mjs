// Trace export on the page: the status bar's counts and the Setup panel's
// "Trace export" section, pure texts first, then wired to a scripted bridge.
import test from 'node:test';
import assert from 'node:assert/strict';
import { app } from './helpers.mjs';
import { fakePage, fakeBridge, settle } from './fakedom.mjs';
import {
  MASK_MARK, errorField, exportSettings, exportStatusView, headersText, parseHeaders, testAnswerText,
} from '../../ui/export-texts.js';
import { EXPORT_POLL_MS } from '../../ui/view-export.js';

const STATUS = { running: true, address: '127.0.0.1:8787', error: null, config: { bind: '127.0.0.1', port: 8787, routes: [] } };
const MASKED = MASK_MARK + 'cdef';

test('status bar: counts while export is on, the reason when it could not start, nothing when off', () => {
  const cases = [
    [null, null],
    [{ on: false, last_error: null }, null],
    [{ on: false, last_error: 'OTEL_EXPORTER_OTLP_TIMEOUT must be a positive number of milliseconds' },
     { cls: 'status err', text: 'Trace export off: OTEL_EXPORTER_OTLP_TIMEOUT must be a positive number of milliseconds',
       title: 'OTEL_EXPORTER_OTLP_TIMEOUT must be a positive number of milliseconds' }],
    [{ on: true, endpoint: 'http://c:4318/v1/traces', exported: 12, dropped: 0, failed: 0, last_error: null },
     { cls: 'status ok', text: 'Traces: 12 exported, 0 dropped, 0 failed', title: 'Sending to http://c:4318/v1/traces' }],
    [{ on: true, endpoint: 'http://c:4318/v1/traces', exported: 3, dropped: 2, failed: 1, last_error: 'HTTP 401' },
     { cls: 'status err', text: 'Traces: 3 exported, 2 dropped, 1 failed \u00b7 HTTP 401', title: 'Last error: HTTP 401' }],
  ];
  for (const [status, want] of cases) assert.deepEqual(exportStatusView(status), want, JSON.stringify(status));
});

test('settings: the fields as set_otlp takes them, or the error of each bad field', () => {
  const base = { endpoint: ' https://otlp.example.test ', protocol: 'http/json', headers: '', content: true, usage: false, metrics: '' };
  assert.deepEqual(exportSettings({ ...base, headers: `Authorization: ${MASKED}\n\n x-team : ml ` }), {
    settings: { endpoint: 'https://otlp.example.test', protocol: 'http/json',
                headers: { Authorization: MASKED, 'x-team': 'ml' }, content: true, usage: false, metrics_endpoint: null },
    errors: {},
  });
  assert.equal(exportSettings({ ...base, endpoint: '' }).settings.endpoint, null, 'empty: export off');
  assert.deepEqual(exportSettings({ ...base, endpoint: 'otlp.example.test', headers: 'no colon here', metrics: 'ftp://x' }), {
    settings: null,
    errors: { endpoint: 'An endpoint is an http:// or https:// base URL',
              metrics_endpoint: 'An endpoint is an http:// or https:// base URL',
              headers: 'Line 1: write each header as Name: value' },
  });
  // The field text and the settings' headers convert both ways.
  const headers = { Authorization: MASKED, 'x-honeycomb-team': 'abc:def' };
  assert.deepEqual(parseHeaders(headersText(headers)), { headers, error: null });
  assert.equal(errorField('invalid value for "otlp": "headers" holds a masked value for "x": type the whole value'), 'headers');
  assert.equal(errorField('Cannot write /x/config.json: No space left on device'), null);
});

test('test span: the receiver\'s status and body head, or why there was no answer', () => {
  assert.equal(testAnswerText({ status: 200, body: '{"partialSuccess":{}}', error: null }), 'HTTP 200: {"partialSuccess":{}}');
  assert.equal(testAnswerText({ status: 401, body: '', error: null }), 'HTTP 401 (empty body)');
  assert.equal(testAnswerText({ status: 0, body: '', error: 'Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused' }),
               'No answer: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused');
});

async function start(handlers) {
  const bridge = fakeBridge({ get_status: STATUS, list_exchanges: [], get_prices: null, get_window: null, ...handlers });
  const dom = fakePage(bridge);
  app.startPage(dom.window, dom.document);
  for (let i = 0; i < 5; ++i) await settle();
  return { bridge, dom, $: dom.$ };
}

const calls = (bridge, name) => bridge.log.filter((e) => e[1] === name);

test('counts in the status bar, asked for again every few seconds while export is on', async () => {
  let exported = 1;
  const { bridge, dom, $ } = await start({
    otlp_status: () => ({ on: true, endpoint: 'http://c/v1/traces', exported, dropped: 0, failed: 0, last_error: null }),
  });
  assert.equal($('export-status').textContent, 'Traces: 1 exported, 0 dropped, 0 failed');
  assert.ok(!$('export-status').classList.contains('hidden'));
  exported = 7;
  assert.ok(dom.runTimers().includes(EXPORT_POLL_MS));
  await settle();
  assert.equal($('export-status').textContent, 'Traces: 7 exported, 0 dropped, 0 failed');
  assert.equal(calls(bridge, 'otlp_status').length, 2);
  assert.equal(calls(bridge, 'get_otlp').length, 0, 'settings wait for the Setup panel');
});

test('setup: saved headers stay masked, a bad field is named beside it, the test span shows the answer', async () => {
  const saved = { endpoint: 'https://otlp.example.test', protocol: 'http/protobuf', headers: { Authorization: MASKED },
                  content: false, usage: true, metrics_endpoint: null };
  const { bridge, $ } = await start({
    otlp_status: { on: false, last_error: null },
    get_otlp: saved,
    set_otlp: ({ settings }) => {
      if (settings.endpoint.includes('bad')) throw 'invalid value for "otlp": "endpoint" must be an http:// or https:// URL, or null';
      return { ...settings, headers: { Authorization: MASKED } };
    },
    send_test_span: { status: 200, body: 'ok', error: null },
  });
  assert.ok($('export-status').classList.contains('hidden'), 'nothing shown while export is off');
  $('toggle-setup').click();
  await settle();
  assert.equal($('otlp-endpoint').value, 'https://otlp.example.test');
  assert.equal($('otlp-headers').value, `Authorization: ${MASKED}`);
  assert.equal($('otlp-usage').checked, true);

  // Saved unchanged but for a toggle: the masked value goes back as it came.
  $('otlp-content').checked = true;
  $('otlp-save').click();
  await settle();
  assert.deepEqual(calls(bridge, 'set_otlp').at(-1)[2].settings,
                   { ...saved, content: true });
  assert.equal($('otlp-msg').textContent, 'Saved.');

  // A field the page cannot judge: the program's refusal goes beside it.
  $('otlp-endpoint').value = 'https://bad';
  $('otlp-save').click();
  await settle();
  assert.ok(!$('otlp-endpoint-error').classList.contains('hidden'));
  assert.match($('otlp-endpoint-error').textContent, /"endpoint" must be/);
  // One the page can: nothing is sent.
  const before = calls(bridge, 'set_otlp').length;
  $('otlp-headers').value = 'Authorization Bearer x';
  $('otlp-save').click();
  await settle();
  assert.equal(calls(bridge, 'set_otlp').length, before);
  assert.equal($('otlp-headers-error').textContent, 'Line 1: write each header as Name: value');
  assert.ok($('otlp-endpoint-error').classList.contains('hidden'), 'the old error is gone');

  $('otlp-test').click();
  await settle();
  assert.equal($('otlp-test-result').textContent, 'HTTP 200: ok');
  bridge.handlers.send_test_span = () => { throw 'Trace export is off: save an endpoint first'; };
  $('otlp-test').click();
  await settle();
  assert.equal($('otlp-test-result').textContent, 'Trace export is off: save an endpoint first');
});
