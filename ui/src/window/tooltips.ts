// Tooltips of every element with a data-tip text: shown 450 ms after the
// pointer comes over it, placed above (or below) and kept inside the window.
import { signal } from '@preact/signals';
import { clamp_axis, place_axis } from '../menus/place';

export interface Tip {
  text: string;
  x: number;
  y: number;
}

export const tooltip = signal<Tip | null>(null);

const GAP = 7;
const st = {
  el: null as Element | null,
  pressed: null as Element | null,
  timer: undefined as ReturnType<typeof setTimeout> | undefined,
  watch: null as MutationObserver | null,
};

// Where a tip of `w` × `h` goes beside the element's box.
export function tip_place(
  box: { left: number; top: number; right: number; bottom: number },
  w: number,
  h: number,
  view: { w: number; h: number },
  below: boolean,
): { x: number; y: number } {
  const y = place_axis(box.top, box.bottom, h, view.h, GAP, !below);
  const x = clamp_axis((box.left + box.right) / 2 - w / 2, w, view.w);
  return { x, y };
}

export function hide_tooltip(): void {
  clearTimeout(st.timer);
  st.timer = undefined;
  st.el = null;
  st.watch?.disconnect();
  st.watch = null;
  tooltip.value = null;
}

// Measures the text off screen, then places it.
function show(el: Element): void {
  const text = el.getAttribute('data-tip');
  if (!text || !el.isConnected) return hide_tooltip();
  const probe = document.createElement('div');
  probe.className = 'tooltip';
  probe.style.visibility = 'hidden';
  probe.textContent = text;
  document.body.appendChild(probe);
  const w = probe.offsetWidth, h = probe.offsetHeight;
  probe.remove();
  const r = el.getBoundingClientRect();
  tooltip.value = { text, ...tip_place(r, w, h, { w: window.innerWidth, h: window.innerHeight }, el.hasAttribute('data-tip-below')) };
}

function over(e: PointerEvent): void {
  const el = e.target instanceof Element ? e.target.closest('[data-tip]') : null;
  if (el === st.el) return;
  hide_tooltip();
  if (!el || el === st.pressed) return;
  st.el = el;
  st.timer = setTimeout(() => {
    st.timer = undefined;
    show(el);
    // A changed text follows; a removed element or an empty text hides it.
    st.watch = new MutationObserver(() => (st.el === el && el.isConnected && el.getAttribute('data-tip') ? show(el) : hide_tooltip()));
    st.watch.observe(el, { attributes: true, attributeFilter: ['data-tip'] });
    if (el.parentNode) st.watch.observe(el.parentNode, { childList: true });
  }, 450);
}

function out(e: PointerEvent): void {
  const to = e.relatedTarget instanceof Element ? e.relatedTarget.closest('[data-tip]') : null;
  const from = e.target instanceof Element ? e.target.closest('[data-tip]') : null;
  if (from && from !== to) {
    if (from === st.pressed) st.pressed = null;
    if (from === st.el) hide_tooltip();
  }
}

function down(e: PointerEvent): void {
  const el = e.target instanceof Element ? e.target.closest('[data-tip]') : null;
  hide_tooltip();
  st.pressed = el;
}

export function install_tooltip_handlers(): () => void {
  document.addEventListener('pointerover', over);
  document.addEventListener('pointerout', out);
  document.addEventListener('pointerdown', down, true);
  window.addEventListener('blur', hide_tooltip);
  return () => {
    document.removeEventListener('pointerover', over);
    document.removeEventListener('pointerout', out);
    document.removeEventListener('pointerdown', down, true);
    window.removeEventListener('blur', hide_tooltip);
    hide_tooltip();
  };
}
