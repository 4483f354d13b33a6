// Small DOM helpers shared by the views. Recorded text only ever enters the
// page through textContent (el's text, setText, setGrowingText).

export function elementMaker(document) {
  return (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
}

export function setText(e, text) {
  if (e.textContent !== text) e.textContent = text;
}

// Live text only grows at its end: append the new part instead of replacing
// the whole text.
export function setGrowingText(e, text) {
  const node = e.firstChild;
  if (node && node.nodeType === 3 && e.childNodes.length === 1) {
    const shown = node.data;
    if (shown === text) return;
    if (text.length > shown.length && text.startsWith(shown)) {
      node.appendData(text.slice(shown.length));
      return;
    }
  }
  e.textContent = text;
}
