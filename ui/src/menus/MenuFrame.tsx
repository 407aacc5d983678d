// The frame of every menu: a scrollable body with fading edges and edge
// buttons while there is more to scroll.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/locale';

export function MenuFrame({ title, children, class: cls = '' }: { title?: string; children: ComponentChildren; class?: string }) {
  const body = useRef<HTMLDivElement>(null);
  const [edges, setEdges] = useState({ up: false, down: false });
  const measure = () => {
    const el = body.current;
    if (!el) return;
    const up = el.scrollTop > 2;
    const down = el.scrollHeight - el.clientHeight - el.scrollTop > 2;
    if (up !== edges.up || down !== edges.down) setEdges({ up, down });
  };
  useLayoutEffect(measure);
  const scrollBy = (dir: number) => {
    const el = body.current;
    if (el) el.scrollBy({ top: dir * el.clientHeight * 0.8 });
  };
  return (
    <div class={`menu ${cls}`} data-menu>
      {title ? <div class="menu-title">{title}</div> : null}
      <div class={`menu-body${edges.up ? ' fade-up' : ''}${edges.down ? ' fade-down' : ''}`} ref={body} onScroll={measure}>
        {children}
      </div>
      {edges.up ? <button class="menu-edge up" aria-label={t('osc.scroll_up')} onClick={() => scrollBy(-1)} /> : null}
      {edges.down ? <button class="menu-edge down" aria-label={t('osc.scroll_down')} onClick={() => scrollBy(1)} /> : null}
    </div>
  );
}

export function Row({
  label,
  mark,
  disabled,
  hint,
  onClick,
  tip,
  children,
  cls = '',
}: {
  label: string;
  mark?: boolean;
  disabled?: boolean;
  hint?: string | null;
  onClick?: () => void;
  tip?: string;
  children?: ComponentChildren;
  cls?: string;
}) {
  return (
    <div
      class={`menu-row${mark ? ' marked' : ''}${disabled ? ' disabled' : ''} ${cls}`}
      role="menuitem"
      aria-disabled={disabled ? 'true' : undefined}
      data-tip={tip}
      onClick={(e) => {
        e.stopPropagation();
        if (!disabled) onClick?.();
      }}
    >
      <span class="menu-label">{label}</span>
      {children}
      {hint ? <span class="menu-hint">{hint}</span> : null}
    </div>
  );
}
