// Trace export on the page: the status bar's counts, polled while the page
// is open, and the Setup panel's "Trace export" section (save, and a test
// span with the receiver's answer). Header values arrive masked; a masked
// value sent back unchanged keeps the saved one.
import {
  errorField, exportSettings, exportStatusView, headersText, testAnswerText,
} from './export-texts.js';
import { errorText } from './setup-texts.js';
import { setText } from './dom.js';

export const EXPORT_POLL_MS = 2000; // how often the status bar's counts are asked for

// Field name (as set_otlp names it) -> the id of the element beside it that
// shows its error.
const ERROR_IDS = {
  endpoint: 'otlp-endpoint-error',
  headers: 'otlp-headers-error',
  metrics_endpoint: 'otlp-metrics-error',
  protocol: 'otlp-endpoint-error',
};

export function createExportView(window, document, invoke) {
  const $ = (id) => document.getElementById(id);

  function drawCounts(status) {
    const line = $('export-status');
    const view = exportStatusView(status);
    line.classList.toggle('hidden', view === null);
    if (!view) return;
    line.className = view.cls;
    setText(line, view.text);
    line.title = view.title;
  }

  async function refresh() {
    try {
      drawCounts(await invoke('otlp_status'));
    } catch (_) {
      // No answer: the counts stay as last drawn.
    }
  }

  function poll() {
    window.setTimeout(async () => {
      await refresh();
      poll();
    }, EXPORT_POLL_MS);
  }

  function fill(settings) {
    $('otlp-endpoint').value = settings.endpoint || '';
    $('otlp-protocol').value = settings.protocol || 'http/protobuf';
    $('otlp-headers').value = headersText(settings.headers);
    $('otlp-content').checked = !!settings.content;
    $('otlp-usage').checked = settings.usage !== false;
    $('otlp-metrics').value = settings.metrics_endpoint || '';
  }

  function showErrors(errors) {
    for (const id of new Set(Object.values(ERROR_IDS))) {
      $(id).classList.add('hidden');
      setText($(id), '');
    }
    for (const [field, text] of Object.entries(errors)) {
      const id = ERROR_IDS[field];
      if (!id) continue;
      $(id).classList.remove('hidden');
      setText($(id), text);
    }
  }

  function fields() {
    return {
      endpoint: $('otlp-endpoint').value,
      protocol: $('otlp-protocol').value,
      headers: $('otlp-headers').value,
      content: $('otlp-content').checked,
      usage: $('otlp-usage').checked,
      metrics: $('otlp-metrics').value,
    };
  }

  async function save() {
    const { settings, errors } = exportSettings(fields());
    showErrors(errors);
    setText($('otlp-msg'), '');
    if (!settings) return;
    try {
      fill(await invoke('set_otlp', { settings }));
      setText($('otlp-msg'), 'Saved.');
      await refresh();
    } catch (e) {
      const text = errorText(e);
      const field = errorField(text);
      if (field && ERROR_IDS[field]) showErrors({ [field]: text });
      else setText($('otlp-msg'), text);
    }
  }

  async function sendTest() {
    setText($('otlp-test-result'), 'Sending\u2026');
    try {
      setText($('otlp-test-result'), testAnswerText(await invoke('send_test_span')));
    } catch (e) {
      setText($('otlp-test-result'), errorText(e));
    }
  }

  // The saved settings, asked for once the Setup panel is first shown.
  let loaded = false;
  async function load() {
    if (loaded || $('setup').classList.contains('hidden')) return;
    loaded = true;
    try {
      fill(await invoke('get_otlp'));
    } catch (_) {
      loaded = false; // asked again the next time the panel opens
    }
  }

  // Wires the section and shows the counts; they are polled while export is
  // on (or failed to start), and from the first save on.
  async function start() {
    $('otlp-save').addEventListener('click', async () => {
      await save();
      if (!polling) {
        polling = true;
        poll();
      }
    });
    $('otlp-test').addEventListener('click', sendTest);
    for (const id of ['toggle-setup', 'refused-setup']) $(id).addEventListener('click', load);
    await load();
    await refresh();
    if (!polling && !$('export-status').classList.contains('hidden')) {
      polling = true;
      poll();
    }
  }
  let polling = false;

  return { start, refresh, save, sendTest };
}
