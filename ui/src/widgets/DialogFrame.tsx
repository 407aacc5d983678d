// The one modal frame of every dialog: title, close button, a backdrop that
// closes only on a whole click on itself, an optional header, see-through mode.
import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import './dialog.css';

export type Variant = 'settings' | 'link' | 'subs' | 'diag' | 'catalog' | 'report' | 'licences' | 'room';

export interface DialogFrameProps {
  variant?: Variant;
  scrollable?: boolean;
  closeDisabled?: boolean;
  peek?: boolean;
  // One height whatever the content, so tabs above it do not move.
  steady?: boolean;
  title: string;
  label?: string;
  header?: (scrollTop: () => void) => ComponentChildren;
  children: ComponentChildren;
  onclose: () => void;
  // The content's element, for panels that scroll a part into view.
  bodyRef?: { current: HTMLDivElement | null };
}

// A press that starts a window drag (the frameless window's title area)
// must not count as a click on the backdrop.
export const dialogHooks = {
  startsWindowDrag: (_e: MouseEvent): boolean => false,
};

export function DialogFrame(p: DialogFrameProps) {
  const pressed = useRef(false);
  const own = useRef<HTMLDivElement | null>(null);
  const body = p.bodyRef ?? own;
  const [stuck, setStuck] = useState(false);
  const close = () => {
    if (!p.closeDisabled) p.onclose();
  };
  const scrollTop = () => body.current?.scrollTo({ top: 0 });
  return (
    <div
      class={`backdrop dialog-backdrop${p.peek ? ' peek' : ''}`}
      // In the capture phase, so that every press and release is seen: the
      // dialog stops its own from bubbling, and a press left marked by a
      // release inside would close on the next release over the backdrop.
      onMouseDownCapture={(e) => {
        pressed.current = e.target === e.currentTarget && e.button === 0 && !dialogHooks.startsWindowDrag(e);
      }}
      onMouseUpCapture={(e) => {
        const whole = pressed.current && e.target === e.currentTarget;
        pressed.current = false;
        if (whole && e.detail < 2) close();
      }}
      onDblClick={(e) => e.stopPropagation()}
      onClick={(e) => e.stopPropagation()}
      onContextMenu={(e) => {
        if (e.target === e.currentTarget) e.preventDefault();
        e.stopPropagation();
      }}
    >
      <div
        class={`dialog settings dialog-${p.variant ?? 'settings'}${p.peek ? ' peek' : ''}${p.steady ? ' steady' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={p.label ?? p.title}
        onMouseDown={(e) => e.stopPropagation()}
        onMouseUp={(e) => e.stopPropagation()}
      >
        <div class={`dialog-head${stuck ? ' stuck' : ''}`}>
          <h2 class="dialog-title">{p.title}</h2>
          <button
            class="dialog-close"
            data-tip={t('set.close')}
            aria-label={t('bar.close')}
            disabled={p.closeDisabled}
            onClick={close}
          >
            ×
          </button>
        </div>
        {p.header ? <div class="dialog-header">{p.header(scrollTop)}</div> : null}
        <div
          class={`dialog-body${p.scrollable === false ? '' : ' scrollable'}`}
          ref={body}
          onScroll={(e) => setStuck((e.currentTarget as HTMLDivElement).scrollTop > 0)}
        >
          {p.children}
        </div>
      </div>
    </div>
  );
}
