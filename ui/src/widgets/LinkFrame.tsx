// The modal frame of the link, picker, feed, update and VPN dialogs: title,
// close button, a backdrop that closes only on a full click on itself, and
// Escape that stays inside the dialog.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { t } from '../i18n/locale';

export function DialogFrame({
  title,
  label,
  variant = 'link',
  onClose,
  children,
}: {
  title: string;
  label?: string;
  variant?: string;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const panel = useRef<HTMLDivElement>(null);
  const downOnBackdrop = useRef(false);
  // Focus as the frame enters the page, before the next key arrives: keys
  // typed straight after the shortcut belong to the box, not the player.
  useLayoutEffect(() => {
    const el = panel.current;
    if (el && !el.contains(document.activeElement)) {
      const first = el.querySelector<HTMLElement>('input, button:not(.dialog-close), [tabindex]');
      (first ?? el).focus();
    }
  }, []);
  return (
    <div
      class="dialog-backdrop"
      onPointerDown={(e) => (downOnBackdrop.current = e.target === e.currentTarget)}
      onClick={(e) => {
        if (downOnBackdrop.current && e.target === e.currentTarget) onClose();
        downOnBackdrop.current = false;
      }}
    >
      <div
        ref={panel}
        class={`dialog-panel ${variant}`}
        role="dialog"
        aria-modal="true"
        aria-label={label ?? title}
        tabIndex={-1}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === 'Escape') {
            e.preventDefault();
            onClose();
          }
        }}
      >
        <div class="dialog-head">
          <h2 class="dialog-title">{title}</h2>
          <button type="button" class="dialog-close" aria-label={t('set.close')} onClick={onClose}>
            ×
          </button>
        </div>
        <div class="dialog-body">{children}</div>
      </div>
    </div>
  );
}

export function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}
