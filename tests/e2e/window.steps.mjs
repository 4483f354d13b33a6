// Steps in the shared window launch. Light and dark screenshots of the
// list, the timeline and Setup, each checked by its pixels: the page's
// background where the page shows only background, and the contrast of real
// text against it; run once in the light launch and once in the dark one,
// the second run also checking that the two backgrounds differ. And a long
// response body shown a window of rows at a time.
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import path from 'node:path';
import {promisify} from 'node:util';

import * as h from './harness.mjs';

const execFileP = promisify(execFile);

// Background luminance seen per appearance, across the runs of this file.
const seen = {};

// Relative luminance of an sRGB colour [r, g, b] (0-255).
export function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The pixels of a rectangle of a screenshot, as [r, g, b] triples.
async function pixels(file, {x, y, w, h: height}) {
  const {stdout} = await execFileP('convert', [file, '-crop', `${w}x${height}+${x}+${y}`, '+repage', '-depth', '8', 'rgb:-'],
                                   {encoding: 'buffer', maxBuffer: 64 << 20});
  const out = [];
  for (let i = 0; i + 2 < stdout.length; i += 3) out.push([stdout[i], stdout[i + 1], stdout[i + 2]]);
  return out;
}

// The most common colour of a set of pixels (the background behind text).
function commonest(px) {
  const n = new Map();
  for (const p of px) {
    const k = p.join(',');
    n.set(k, (n.get(k) ?? 0) + 1);
  }
  const [k, c] = [...n].sort((a, b) => b[1] - a[1])[0];
  return {color: k.split(',').map(Number), share: c / px.length};
}

// The rectangle of the element matched by `selector`, in screen pixels.
async function screenRect(app, offset, selector) {
  const r = JSON.parse(await app.session.execute(`
    const e = document.querySelector(arguments[0]);
    if (!e) return 'null';
    const b = e.getBoundingClientRect();
    return JSON.stringify({x: Math.round(b.left), y: Math.round(b.top), w: Math.floor(b.width), h: Math.floor(b.height)});`,
  [selector]));
  assert.ok(r && r.w > 2 && r.h > 2, `${selector} is shown: ${JSON.stringify(r)}`);
  return {...r, x: r.x + offset[0], y: r.y + offset[1]};
}

// Where the page's origin lies on the screen: a real pointer move, seen by
// the page.
async function pageOffset(app, display) {
  await app.session.execute(`window.__e2eOffset = null;
    addEventListener('mousemove', (e) => (window.__e2eOffset = [e.screenX - e.clientX, e.screenY - e.clientY]), {once: true});
    return true;`);
  await h.onDisplay(display, 'xdotool', ['mousemove', '301', '201']);
  await h.onDisplay(display, 'xdotool', ['mousemove', '300', '200']);
  return h.waitFor(() => app.session.execute('return window.__e2eOffset;'), {what: 'the pointer in the page'});
}

// Text inside `rect` against its background: the background is the rect's
// commonest colour; the text's, the pixel that stands out from it most.
async function textContrast(file, rect) {
  const px = await pixels(file, rect);
  const bg = commonest(px).color;
  let best = 1;
  for (const p of px) best = Math.max(best, contrast(p, bg));
  return {bg, ratio: best};
}

// The upstream's stream of the answer to `reply`; fails at once when the
// proxy answered by itself instead.
async function upstreamStream(upstream, reply) {
  return Promise.race([upstream.next(), reply.then((r) => {
    throw new Error(`answered without the upstream: ${r.status} ${r.body}`);
  })]);
}

// Asks for `model`, streams `pieces` as the upstream's answer, ends it, and
// selects its row once the answer is done.
async function answerAndSelect(ctx, model, pieces) {
  const reply = ctx.ask(model);
  const stream = await upstreamStream(ctx.upstream, reply);
  for (const piece of pieces) stream.send(piece);
  stream.end();
  await reply;
  await ctx.selectRow(model);
  await h.waitFor(() => ctx.app.session.execute(
      `return window.vantoraPage.state.summaries.get(window.vantoraPage.state.selected)?.state === 'done';`),
  {what: 'the answer done'});
}

// ctx: {app, display, artifacts, theme ('light' or 'dark'), upstream (its
// next() hands over the next answer's stream), ask(model), selectRow(model),
// openTab(label), step(name, body)}.
export async function appearanceSteps(t, ctx) {
  const {app, display, artifacts, theme} = ctx;
  const dark = theme === 'dark';
  const model = `appearance-${theme}-model`;
  const file = (what) => path.join(artifacts, `appearance-${theme}-${what}.png`);

  // The page's own backgrounds, from its style (--bg, and --panel behind the
  // list and Setup): the screenshots must show one of them.
  const pageBgs = async () => {
    const hexes = await app.session.execute(`const s = getComputedStyle(document.documentElement);
      return ['--bg', '--panel'].map((n) => s.getPropertyValue(n).trim());`);
    return hexes.map((hex) => {
      const x = parseInt(hex.slice(1), 16);
      return [x >> 16, (x >> 8) & 255, x & 255];
    });
  };
  const isPageBg = (bgs, color) => bgs.some((b) => b.join() === color.join());
  const checkBackground = (where, color) => {
    const l = luminance(color);
    if (dark) assert.ok(l < 0.05, `${where}: a dark background, luminance ${l.toFixed(3)} (${color})`);
    else assert.ok(l > 0.8, `${where}: a light background, luminance ${l.toFixed(3)} (${color})`);
    seen[theme] = l;
    const other = seen[dark ? 'light' : 'dark'];
    if (other !== undefined) assert.ok(Math.abs(other - l) > 0.7, `light ${seen.light} and dark ${seen.dark} differ`);
  };

  await ctx.step(`${theme}: the list, the timeline and Setup on screen, their background and text contrast checked`, async () => {
    await answerAndSelect(ctx, model, ['Both appearances ', 'read well.']);
    const bgs = await pageBgs();
    const offset = await pageOffset(app, display);

    // The list: the selected row's model cell, and the list's empty part.
    await ctx.openTab('Stream');
    const listShot = await h.screenshot(display, file('list'));
    const list = await screenRect(app, offset, '#list');
    const rows = await screenRect(app, offset, '#rows');
    const below = {x: list.x + 4, y: rows.y + rows.h + 8, w: Math.min(200, list.w - 8), h: 20};
    if (below.y + below.h < list.y + list.h) {
      const empty = commonest(await pixels(listShot, below));
      assert.ok(isPageBg(bgs, empty.color), `the list's empty part shows a page background: ${empty.color}`);
      checkBackground('list', empty.color);
    }
    const rowIndex = await app.session.execute(`
      return Array.from(document.querySelectorAll('#rows tr')).findIndex((tr) => tr.cells[2].textContent === arguments[0]) + 1;`,
    [model]);
    const cell = await textContrast(listShot, await screenRect(app, offset, `#rows tr:nth-child(${rowIndex}) td.model`));
    assert.ok(cell.ratio >= 4.5, `the model's name reads against its row: ${cell.ratio.toFixed(1)}:1 on ${cell.bg}`);
    // The answer's text may still be painting when the list was taken: read
    // fresh screenshots until it is there, or the contrast it settles at.
    const outputRect = await screenRect(app, offset, '#detail .pane .block:not(.reasoning) pre');
    const output = await h.waitValue(async () => textContrast(await h.screenshot(display, file('output')), outputRect),
                                     (o) => o.ratio >= 4.5, {what: 'the output reading at 4.5:1 or better', timeoutMs: 10000});
    assert.ok(isPageBg(bgs, output.bg), `the output on a page background: ${output.bg}`);
    checkBackground('detail', output.bg);

    // The timeline: its bands stand out from the background, its labels read.
    await ctx.openTab('Timeline');
    await h.waitFor(() => app.session.execute(`
      const c = document.querySelector('#detail canvas.timeline');
      if (!c || c.width < 10) return false;
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) return true;
      return false;`), {what: 'a drawn timeline'});
    const tlShot = await h.screenshot(display, file('timeline'));
    const canvas = await screenRect(app, offset, '#detail canvas.timeline');
    const tl = await pixels(tlShot, canvas);
    const back = commonest(tl);
    assert.ok(isPageBg(bgs, back.color), `the timeline is drawn on a page background: ${back.color}`);
    const bands = tl.filter((p) => contrast(p, back.color) >= 1.5).length;
    assert.ok(bands > 200, `bands and text stand out: ${bands} pixels`);
    const labels = await textContrast(tlShot, {...canvas, w: 88}); // the lane names, left of the plot
    assert.ok(labels.ratio >= 3, `the lane names read: ${labels.ratio.toFixed(1)}:1`);

    // Setup: its panel and its text.
    await app.session.execute(`
      if (document.getElementById('setup').classList.contains('hidden')) document.getElementById('toggle-setup').click();
      return true;`);
    await h.waitFor(() => app.session.execute(
        `const s = document.getElementById('setup'); return !s.classList.contains('hidden') && s.getBoundingClientRect().height > 100;`),
    {what: 'Setup open'});
    const setupShot = await h.screenshot(display, file('setup'));
    const setup = await screenRect(app, offset, '#setup');
    const panel = commonest(await pixels(setupShot, setup));
    assert.ok(isPageBg(bgs, panel.color), `Setup on a page background: ${panel.color}`);
    checkBackground('setup', panel.color);
    const heading = await textContrast(setupShot, await screenRect(app, offset, '#setup h2, #setup h3, #setup summary'));
    assert.ok(heading.ratio >= 4.5, `Setup's heading reads: ${heading.ratio.toFixed(1)}:1`);
    await app.session.execute(`document.getElementById('toggle-setup').click(); return true;`);
  });
}

// A long answer in the Response tab: only a window of rows is in the page,
// scrolling draws the others, and find reaches a line far from the view.
// ctx as for appearanceSteps.
export async function longBodySteps(t, ctx) {
  const {app, display, artifacts} = ctx;
  const model = 'long-body-model';
  await ctx.step('a long response body: a window of rows, scrolling draws the others, find reaches the whole text', async () => {
    await answerAndSelect(ctx, model, Array.from({length: 100},
        (_, i) => `chunk ${i} ${i === 73 ? 'needle-73 ' : ''}${'x'.repeat(990)}\n`));
    await ctx.openTab('Response');
    const view = () => h.inPage(app, `
      const pre = document.querySelector('#detail pre.body');
      if (!pre) return null;
      const rows = Array.from(pre.children).filter((c) => c.className !== 'pad');
      const pads = Array.from(pre.children).filter((c) => c.className === 'pad').map((p) => p.offsetHeight);
      return {virtual: pre.classList.contains('virtual'), rows: rows.length, first: rows[0]?.textContent ?? null,
              pads, scrollHeight: pre.scrollHeight, clientHeight: pre.clientHeight, scrollTop: pre.scrollTop,
              found: document.querySelector('#detail .found')?.textContent ?? null};`);
    const start = await h.waitValue(view, (v) => v !== null && v.virtual && v.rows > 0);
    assert.ok(start.rows < 300, `${start.rows} rows in the page`);
    assert.match(start.first, /^data: \{/);
    assert.ok(start.scrollHeight > 10 * start.clientHeight, JSON.stringify(start));
    // Scrolled to the middle: other rows, a spacer above them.
    await app.session.execute(`const pre = document.querySelector('#detail pre.body');
      pre.scrollTop = pre.scrollHeight / 2; return true;`);
    const middle = await h.waitValue(view, (v) => v.pads[0] > 0 && v.first !== start.first);
    assert.ok(middle.rows < 300);
    // Find, typed for real: the match far below is brought into view, marked.
    await app.session.execute(`const pre = document.querySelector('#detail pre.body'); pre.scrollTop = 0; return true;`);
    await h.typeInto(app, display, '#detail .find', 'needle-73');
    await h.waitValue(view, (v) => v.found === '1 of 1');
    const mark = await h.waitValue(() => h.inPage(app, `
      const m = document.querySelector('#detail pre.body mark');
      const pre = document.querySelector('#detail pre.body');
      if (!m) return null;
      const a = m.getBoundingClientRect(), b = pre.getBoundingClientRect();
      return {text: m.textContent, inView: a.top >= b.top && a.bottom <= b.bottom};`), (m) => m !== null && m.inView);
    assert.equal(mark.text, 'needle-73');
    await h.screenshot(display, path.join(artifacts, 'page-light-long-body.png'));
  });
}
