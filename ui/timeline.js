// The timeline's geometry: where the detail's canvas draws the output bars,
// the TTFB and TTFT lines, the widest gap and the time labels. Pure: no DOM,
// no bridge.
import { isNum } from './fold.js';
import { ms } from './units.js';

// Geometry of the timeline on a canvas of w by h CSS pixels.
const TL_PAD = { left: 8, right: 8, top: 10, bottom: 22 };

export function timelineGeometry(w, h, timing, marks) {
  const t = timing || {};
  const num = (v) => (isNum(v) ? v : 0);
  const end = Math.max(num(t.total_ms), num(t.last_token_ms), num(t.ttfb_ms), 1);
  const pw = w - TL_PAD.left - TL_PAD.right;
  const ph = h - TL_PAD.top - TL_PAD.bottom;
  const x = (v) => TL_PAD.left + (v / end) * pw;
  const bottom = TL_PAD.top + ph;

  const labels = [0, 0.25, 0.5, 0.75, 1].map((f) => ({ x: x(f * end), text: ms(f * end) }));

  const list = Array.isArray(marks) ? marks : [];
  const most = Math.max(1, ...list.map((m) => m.chars));
  const bars = list.map((m) => {
    const bh = Math.max(2, (m.chars / most) * ph);
    return { x: x(m.t_ms) - 1, y: bottom - bh, w: 2, h: bh };
  });

  const lines = [];
  if (isNum(t.ttfb_ms)) lines.push({ x: x(t.ttfb_ms), color: 'accent' });
  if (isNum(t.ttft_ms)) lines.push({ x: x(t.ttft_ms), color: 'ok' });

  let gap = null;
  let widest = 0;
  for (let i = 1; i < list.length; i++) {
    const d = list[i].t_ms - list[i - 1].t_ms;
    if (d > widest) {
      widest = d;
      const x0 = x(list[i - 1].t_ms);
      gap = { x: x0, w: Math.max(2, x(list[i].t_ms) - x0) };
    }
  }
  return { end, top: TL_PAD.top, plotHeight: ph, labelY: h - 6, labels, bars, lines, gap };
}
