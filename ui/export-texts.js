// Trace export: the status bar's counts and the Setup panel's "Trace export"
// fields, read and written. Pure: no DOM, no bridge.

// The mask mark the program shows in place of a saved header value.
export const MASK_MARK = '\u2022\u2022\u2022\u2022';

// The status bar's piece: { cls, text, title }, or null while export is off
// and nothing failed. `status` is otlp_status's answer.
export function exportStatusView(status) {
  if (!status) return null;
  const error = typeof status.last_error === 'string' ? status.last_error : '';
  if (!status.on) {
    return error ? { cls: 'status err', text: 'Trace export off: ' + error, title: error } : null;
  }
  const n = (v) => (Number.isFinite(v) ? v : 0);
  const text = `Traces: ${n(status.exported)} exported, ${n(status.dropped)} dropped, ${n(status.failed)} failed`;
  const bad = n(status.dropped) > 0 || n(status.failed) > 0;
  return {
    cls: bad ? 'status err' : 'status ok',
    text: error ? text + ' \u00b7 ' + error : text,
    title: error ? 'Last error: ' + error : 'Sending to ' + (status.endpoint || ''),
  };
}

// The headers field's text: one "Name: value" line per header.
export function headersText(headers) {
  return Object.entries(headers || {}).map(([name, value]) => `${name}: ${value}`).join('\n');
}

// The headers field read back: { headers, error }; blank lines are skipped.
export function parseHeaders(text) {
  const headers = {};
  const lines = String(text).split('\n');
  for (let i = 0; i < lines.length; ++i) {
    const line = lines[i].trim();
    if (line === '') continue;
    const colon = line.indexOf(':');
    const name = colon < 0 ? '' : line.slice(0, colon).trim();
    if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(name)) {
      return { headers: null, error: `Line ${i + 1}: write each header as Name: value` };
    }
    headers[name] = line.slice(colon + 1).trim();
  }
  return { headers, error: null };
}

function urlError(text) {
  return /^https?:\/\/\S+$/.test(text) ? null : 'An endpoint is an http:// or https:// base URL';
}

// The fields ({ endpoint, protocol, headers, content, usage, metrics }, as
// typed) as the settings set_otlp takes: { settings, errors }, errors by
// field name ({} when there are none, settings null then).
export function exportSettings(fields) {
  const errors = {};
  const endpoint = String(fields.endpoint || '').trim();
  const metrics = String(fields.metrics || '').trim();
  if (endpoint !== '' && urlError(endpoint)) errors.endpoint = urlError(endpoint);
  if (metrics !== '' && urlError(metrics)) errors.metrics_endpoint = urlError(metrics);
  const parsed = parseHeaders(fields.headers || '');
  if (parsed.error) errors.headers = parsed.error;
  if (Object.keys(errors).length > 0) return { settings: null, errors };
  return {
    settings: {
      endpoint: endpoint === '' ? null : endpoint,
      protocol: fields.protocol === 'http/json' ? 'http/json' : 'http/protobuf',
      headers: parsed.headers,
      content: !!fields.content,
      usage: !!fields.usage,
      metrics_endpoint: metrics === '' ? null : metrics,
    },
    errors,
  };
}

// The field a refusal from the program is about ("... \"headers\" must
// be ..."), or null when it names none.
export function errorField(message) {
  const m = /"(endpoint|protocol|headers|content|usage|metrics_endpoint)"/.exec(String(message));
  return m ? m[1] : null;
}

// What the receiver answered a test span, in one line.
export function testAnswerText(answer) {
  if (!answer) return '';
  if (!answer.status) return 'No answer: ' + (answer.error || 'the request failed');
  const body = String(answer.body || '').trim();
  return `HTTP ${answer.status}` + (body ? ': ' + body : ' (empty body)');
}
