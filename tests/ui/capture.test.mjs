// Resending from the page: the editor starts from the recorded body, an
// unedited body goes as recorded, and credentials withheld because the
// request now goes elsewhere are sent only after the user confirms.
import test from 'node:test';
import assert from 'node:assert/strict';
import { app, summary, exchange } from './helpers.mjs';
import { fakePage, fakeBridge, settle } from './fakedom.mjs';
import { resendOutcome } from '../../ui/capture.js';

const BODY = '{"model":"m","seed":12345678901234567891,"t":1.0,"x":1e999,"k":1,"k":2,"s":"\\u00e9"}';
const WITHHELD = 'withheld: target changed from https://a.test:443 to https://b.test:443';

async function startWith(handlers = {}) {
  const bridge = fakeBridge({
    get_status: { running: true, address: '127.0.0.1:8787', error: null, config: { bind: '127.0.0.1', port: 8787, routes: [] } },
    list_exchanges: [summary(1, { state: 'done' })],
    get_exchange: (args) => exchange(args.id, { state: 'done', request_body: BODY }),
    ...handlers,
  });
  const dom = fakePage(bridge);
  const page = app.startPage(dom.window, dom.document);
  await settle();
  await page.select(1);
  dom.runFrames();
  return { bridge, dom, page, $: dom.$ };
}

const resends = (bridge) => bridge.log.filter((e) => e[1] === 'resend').map((e) => e[2]);

test('the editor starts from the recorded body; unedited, the recorded bytes go as they are', async () => {
  const { bridge, $ } = await startWith({ resend: { id: 2, credentials: true, credentials_note: null } });
  $('resend').click();
  assert.equal($('resend-panel').classList.contains('hidden'), false);
  assert.equal($('resend-body').value, BODY);
  $('resend-send').click();
  await settle();
  assert.deepEqual(resends(bridge), [{ id: 1, session: false }], 'no body: the proxy sends the recorded one');
  assert.equal($('capture-msg').textContent, 'Resent as #2');
  assert.equal($('resend-panel').classList.contains('hidden'), true);
});

test('an edited or formatted body is sent as the editor holds it, literals intact', async () => {
  const { bridge, $ } = await startWith({ resend: { id: 2, credentials: true, credentials_note: null } });
  $('resend').click();
  $('resend-format').click();
  const formatted = $('resend-body').value;
  assert.match(formatted, /\n {2}"seed": 12345678901234567891,\n {2}"t": 1\.0,\n {2}"x": 1e999,\n {2}"k": 1,\n {2}"k": 2,/);
  $('resend-body').value = formatted.replace('"m"', '"n"');
  $('resend-send').click();
  await settle();
  assert.deepEqual(resends(bridge), [{ id: 1, session: false, body: formatted.replace('"m"', '"n"') }]);

  // Text that is not JSON stays as typed and the note says why.
  $('resend').click();
  $('resend-body').value = '{"a":';
  $('resend-format').click();
  assert.equal($('resend-body').value, '{"a":');
  assert.match($('resend-note').textContent, /^Not JSON: unexpected end at character 5$/);

  // Sending it warns first; only a second Send of the same text sends it.
  const before = resends(bridge).length;
  $('resend-send').click();
  await settle();
  assert.equal(resends(bridge).length, before, 'not sent');
  assert.equal($('resend-note').textContent, 'The body is not JSON (unexpected end at character 5); Send again to send it as it is.');
  $('resend-send').click();
  await settle();
  assert.deepEqual(resends(bridge).at(-1), { id: 2, session: false, body: '{"a":' }, 'the request the first resend made');
});

test('withheld credentials: the note names both origins and only a confirmation sends them', async () => {
  let n = 1;
  const { bridge, $ } = await startWith({
    resend: (args) => (args.allow_new_target
      ? { id: ++n, credentials: true, credentials_note: null }
      : { id: ++n, credentials: false, credentials_note: WITHHELD }),
  });
  $('resend').click();
  $('resend-send').click();
  await settle();
  assert.equal($('resend-note').textContent, `Resent as #2 without the original credentials: ${WITHHELD}`);
  assert.equal($('capture-msg').textContent, `Resent as #2 without the original credentials: ${WITHHELD}`);
  assert.equal($('resend-panel').classList.contains('hidden'), false, 'the editor stays open for the question');
  assert.equal($('resend-confirm').classList.contains('hidden'), false);
  assert.equal($('resend-confirm-text').textContent,
    'The credentials were sent to https://a.test:443; this request now goes to https://b.test:443. Send them to https://b.test:443?');

  $('resend-allow').click();
  await settle();
  assert.deepEqual(resends(bridge), [{ id: 1, session: false }, { id: 1, session: false, allow_new_target: true }]);
  assert.equal($('capture-msg').textContent, 'Resent as #3');
  assert.equal($('resend-confirm').classList.contains('hidden'), true);
  assert.equal($('resend-panel').classList.contains('hidden'), true);

  // Cancel drops the question: nothing more is sent.
  $('resend').click();
  $('resend-send').click();
  await settle();
  assert.equal($('resend-confirm').classList.contains('hidden'), false);
  $('resend-cancel').click();
  $('resend-allow').click();
  await settle();
  assert.equal(resends(bridge).length, 3);
  assert.equal($('resend-confirm').classList.contains('hidden'), true);
});

test('resendOutcome: the texts for each answer', () => {
  const cases = [
    [{ id: 4, credentials: true, credentials_note: null }, 'Resent as #4', null],
    [{ id: 4, credentials: false, credentials_note: null },
      'Resent as #4 without the original credentials: they are no longer held', null],
    [{ id: 4, credentials: false, credentials_note: 'withheld: the exchange is no longer held' },
      'Resent as #4 without the original credentials: withheld: the exchange is no longer held', null],
    [{ id: 4, credentials: false, credentials_note: 'withheld: target changed from http://127.0.0.1:9 to https://[::1]:8443' },
      'Resent as #4 without the original credentials: withheld: target changed from http://127.0.0.1:9 to https://[::1]:8443',
      { from: 'http://127.0.0.1:9', to: 'https://[::1]:8443' }],
  ];
  for (const [answer, message, origins] of cases) {
    const o = resendOutcome(answer);
    assert.equal(o.message, message);
    assert.deepEqual(o.origins, origins);
  }
});

test('the method, path and headers are edited beside the body; credential headers stay hidden and go as recorded', async () => {
  const headers = [['content-type', 'application/json'], ['authorization', 'Bearer \u2022\u2022\u2022\u2022cdef'],
    ['host', 'localhost:8787'], ['x-trace', 't-1']];
  const { bridge, $ } = await startWith({
    resend: { id: 2, credentials: true, credentials_note: null },
    get_exchange: (args) => exchange(args.id, { state: 'done', request_body: BODY, request_headers: headers }),
  });
  $('resend').click();
  assert.equal($('resend-method').value, 'POST');
  assert.equal($('resend-path').value, '/openai/v1/chat/completions');
  assert.equal($('resend-headers').value, 'content-type: application/json\nx-trace: t-1');
  assert.equal($('resend-kept').textContent, 'Kept as recorded, hidden: authorization');

  // A line that is not "name: value" is named and nothing is sent.
  $('resend-headers').value = 'content-type: application/json\nbroken line';
  $('resend-send').click();
  await settle();
  assert.deepEqual(resends(bridge), []);
  assert.equal($('resend-note').textContent, 'Header line 2 is not "name: value"');

  $('resend-method').value = 'PUT ';
  $('resend-path').value = '/openai/v1/models';
  $('resend-headers').value = 'x-trace: t-2\n\nx-new:1';
  $('resend-send').click();
  await settle();
  assert.deepEqual(resends(bridge), [{ id: 1, session: false, method: 'PUT', path: '/openai/v1/models',
    headers: [['x-trace', 't-2'], ['x-new', '1']] }]);
});
