// The dialog behaviour of "components/modal-open", as the directive
// x-dialog="<variable>" on its overlay: while the variable is true the
// page around the overlay is inert, focus starts on the dialog's first field
// (else its first control) and Tab / Shift-Tab go round inside it; once it
// is false again, however it was closed, the page comes back and focus
// returns to the control that had it when the dialog opened. A click on the
// overlay closes the dialog only when the press started on the overlay too,
// so selecting text by dragging out of the card keeps it open.

const FOCUSABLE = [
  'a[href]', 'button:not([disabled])', 'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])', 'textarea:not([disabled])', '[tabindex]:not([tabindex="-1"])',
].join(',');
const FIELDS = 'input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled])';

function visible(el) {
  return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
}

export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(visible);
}

// Makes every element outside `keep` inert (the siblings of it and of each
// of its ancestors up to the body); answers the undo.
function inertOutside(keep) {
  const changed = [];
  for (let el = keep; el && el !== document.body && el.parentElement; el = el.parentElement) {
    for (const sib of el.parentElement.children) {
      // Live regions (the toasts) keep announcing what the dialog's actions do.
      if (sib === el || sib.inert || sib.hasAttribute('aria-live')) continue;
      if (sib.tagName === 'SCRIPT' || sib.tagName === 'TEMPLATE') continue;
      sib.inert = true;
      changed.push(sib);
    }
  }
  return () => {
    for (const el of changed) el.inert = false;
  };
}

export function registerDialog(Alpine) {
  Alpine.directive('dialog', (el, { expression }, { effect, evaluateLater, cleanup }) => {
    const isOpen = evaluateLater(expression);
    const close = evaluateLater(`${expression} = false`);
    const card = () => el.querySelector('[role="dialog"]') || el;
    let opener = null;
    let restore = null;
    let pressedOverlay = false;

    const onPointerDown = (e) => {
      pressedOverlay = e.target === el;
    };
    const onClick = (e) => {
      if (e.target === el && pressedOverlay) close();
      pressedOverlay = false;
    };
    const onKeyDown = (e) => {
      if (e.key !== 'Tab') return;
      const list = focusables(card());
      if (list.length === 0) {
        e.preventDefault();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const inside = card().contains(document.activeElement);
      if (e.shiftKey && (!inside || document.activeElement === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    el.addEventListener('pointerdown', onPointerDown);
    el.addEventListener('click', onClick);
    el.addEventListener('keydown', onKeyDown);

    const open = () => {
      const active = document.activeElement;
      opener = active && active !== document.body && !el.contains(active) ? active : null;
      restore = inertOutside(el);
      // x-show displays the overlay in the same tick; focus once it is laid out.
      Alpine.nextTick(() => {
        if (!restore) return;
        const c = card();
        const field = [...c.querySelectorAll(FIELDS)].find(visible);
        const target = field || focusables(c)[0] || c;
        if (target === c && !c.hasAttribute('tabindex')) c.setAttribute('tabindex', '-1');
        target.focus();
      });
    };
    const shut = () => {
      if (restore) restore();
      restore = null;
      const back = opener;
      opener = null;
      if (back && back.isConnected) back.focus();
    };

    let wasOpen = false;
    effect(() => {
      isOpen((value) => {
        const now = Boolean(value);
        if (now === wasOpen) return;
        wasOpen = now;
        if (now) open();
        else shut();
      });
    });
    cleanup(() => {
      if (restore) restore();
      el.removeEventListener('pointerdown', onPointerDown);
      el.removeEventListener('click', onClick);
      el.removeEventListener('keydown', onKeyDown);
    });
  });
}
