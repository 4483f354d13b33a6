// The price editor in the setup panel: one row per model (USD per million
// tokens: input, output, cache read, cache write), saved with set_prices and
// kept across restarts; "Reset to defaults" goes back to the shipped table.
import { PRICES_TAKEN } from './cost.js';
import { errorText } from './setup-texts.js';
import { elementMaker, setText } from './dom.js';

const MESSAGE_MS = 4000; // how long "Saved." or an error stays shown
const FIELDS = ['model', 'input', 'output', 'cache_read', 'cache_write'];

// The editor's rows as a price table, or an error text naming the first bad
// field. Rows left wholly empty are skipped; an empty cache price is null.
export function collectPrices(rows) {
  const table = [];
  for (const row of rows) {
    const v = FIELDS.map((f) => String(row[f] ?? '').trim());
    if (v.every((x) => x === '')) continue;
    const [model, ...prices] = v;
    if (model === '') return { error: 'A price row needs a model name.' };
    const nums = [];
    for (let i = 0; i < prices.length; i++) {
      const text = prices[i];
      if (text === '' && i >= 2) {
        nums.push(null);
        continue;
      }
      const n = Number(text);
      if (text === '' || !Number.isFinite(n) || n < 0) {
        return { error: `Price for '${model}': ${FIELDS[i + 1].replace('_', ' ')} must be a number of 0 or more.` };
      }
      nums.push(n);
    }
    table.push({ model, input: nums[0], output: nums[1], cache_read: nums[2], cache_write: nums[3] });
  }
  return { table };
}

export function createPricesView(window, document, page) {
  const $ = (id) => document.getElementById(id);
  const el = elementMaker(document);
  const state = page.state;
  const body = $('prices-body');
  if (!body) return { draw() {} };

  function addRow(p) {
    const tr = document.createElement('tr');
    for (const f of FIELDS) {
      const input = el('input');
      input.type = 'text';
      input.name = f;
      if (f !== 'model') input.inputMode = 'decimal';
      const v = p ? p[f] : '';
      input.value = v === null || v === undefined ? '' : String(v);
      tr.appendChild(document.createElement('td')).appendChild(input);
    }
    const remove = el('button', '', '✕');
    remove.title = 'Remove';
    remove.addEventListener('click', () => tr.remove());
    tr.appendChild(document.createElement('td')).appendChild(remove);
    body.appendChild(tr);
  }

  function draw() {
    body.replaceChildren();
    for (const p of state.prices) addRow(p);
    setText(
      $('prices-note'),
      state.pricesSaved
        ? 'Your prices (saved in config.json).'
        : `Shipped defaults, as listed by the providers in ${PRICES_TAKEN}: check them against your provider's price page.`,
    );
  }

  function readRows() {
    return Array.from(body.rows, (tr) => {
      const inputs = tr.querySelectorAll('input');
      const row = {};
      FIELDS.forEach((f, i) => (row[f] = inputs[i] ? inputs[i].value : ''));
      return row;
    });
  }

  let msgTimer = null;
  function say(text) {
    const msg = $('prices-msg');
    msg.textContent = text;
    window.clearTimeout(msgTimer);
    msgTimer = window.setTimeout(() => {
      msg.textContent = '';
    }, MESSAGE_MS);
  }

  async function action(run) {
    try {
      await run();
      draw();
      say('Saved.');
    } catch (e) {
      say(errorText(e));
    }
  }

  $('add-price').addEventListener('click', () => addRow(null));
  $('save-prices').addEventListener('click', () => {
    const collected = collectPrices(readRows());
    if (collected.error) say(collected.error);
    else action(() => page.setPrices(collected.table));
  });
  $('reset-prices').addEventListener('click', () => action(() => page.resetPrices()));

  return { draw };
}
