// Overlays over the page (compare, resend, the shortcut sheet, the filter's
// terms): one open at a time, over a backdrop that closes it when clicked.
// While one is open, Tab and Shift+Tab keep the focus inside it, and Esc
// closes it and gives the focus back to where it was.

// The elements Tab moves through, in page order.
const FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]:not([tabindex="-1"])';

export function createOverlays(window, document) {
  const $ = (id) => document.getElementById(id);
  const backdrop = $('backdrop');
  let open = null; // {panel, back}: the open overlay and the focus before it

  function focusables(panel) {
    const all = typeof panel.querySelectorAll === 'function' ? [...panel.querySelectorAll(FOCUSABLE)] : [];
    return all.filter((e) => !e.disabled && !(e.classList && e.classList.contains('hidden')) && e.offsetParent !== null);
  }

  // Shows the overlay with element id `id`; `back` gets the focus on close
  // (the focused element by default).
  function openOverlay(id, back) {
    const panel = $(id);
    if (!panel) return;
    if (open && open.panel !== panel) closeOverlay(false);
    const before = back || document.activeElement;
    panel.classList.remove('hidden');
    if (!panel.getAttribute('tabindex')) panel.setAttribute('tabindex', '-1');
    panel.setAttribute('aria-modal', 'true');
    if (backdrop) backdrop.classList.remove('hidden');
    open = { panel, back: before };
    const first = focusables(panel)[0];
    (first || panel).focus();
  }

  // Hides the open overlay; the focus goes back unless `refocus` is false.
  function closeOverlay(refocus = true) {
    if (!open) return;
    const { panel, back } = open;
    open = null;
    panel.classList.add('hidden');
    if (backdrop) backdrop.classList.add('hidden');
    if (refocus && back && typeof back.focus === 'function') back.focus();
  }

  // Keeps Tab inside the open overlay: from its last element to its first,
  // and back with Shift+Tab.
  function trapTab(e) {
    if (!open) return false;
    const list = focusables(open.panel);
    if (list.length === 0) {
      e.preventDefault();
      open.panel.focus();
      return true;
    }
    const at = list.indexOf(document.activeElement);
    if (e.shiftKey && at <= 0) {
      e.preventDefault();
      list[list.length - 1].focus();
    } else if (!e.shiftKey && (at === -1 || at === list.length - 1)) {
      e.preventDefault();
      list[0].focus();
    }
    return true;
  }

  if (backdrop) backdrop.addEventListener('click', () => closeOverlay());

  return {
    openOverlay,
    closeOverlay,
    trapTab,
    openId: () => (open ? open.panel.id : null),
  };
}
