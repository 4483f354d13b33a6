// The page's redraw bookkeeping: what the next animation frame redraws, and
// one frame asked for at a time however many changes arrive before it.
//   requestFrame(callback)     one animation-frame callback
//   drawList({all, rows})      redraws the whole list, or only these rows
//   drawDetail()               redraws the detail

export function createRedraw({ requestFrame, drawList, drawDetail }) {
  // What the next frame redraws: the whole list (rows added, removed,
  // reordered, filtered or selected), the rows whose summary changed, and
  // the detail.
  const redraw = { dirtyList: false, dirtyRows: new Set(), dirtyDetail: false, requested: false };

  function frame() {
    redraw.requested = false;
    const list = redraw.dirtyList;
    const rows = redraw.dirtyRows;
    const detail = redraw.dirtyDetail;
    redraw.dirtyList = false;
    redraw.dirtyRows = new Set();
    redraw.dirtyDetail = false;
    if (list || rows.size > 0) drawList({ all: list, rows });
    if (detail) drawDetail();
  }

  function request() {
    if (!redraw.requested) {
      redraw.requested = true;
      requestFrame(frame);
    }
  }

  // Asks for a redraw of the whole list and/or the detail in the next frame.
  function schedule(list, detail) {
    if (list) redraw.dirtyList = true;
    if (detail) redraw.dirtyDetail = true;
    request();
  }

  // Asks for a redraw of one list row (its summary changed).
  function scheduleRow(id) {
    redraw.dirtyRows.add(id);
    request();
  }

  return { redraw, schedule, scheduleRow };
}
