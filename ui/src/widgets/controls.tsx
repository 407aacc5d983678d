// The small controls every settings panel draws with.
import type { ComponentChildren } from 'preact';
import { t } from '../i18n/locale';

export function SectionTitle({ k }: { k: string }) {
  return <h3 class="set-section">{t(k)}</h3>;
}

export function SetRow(p: { label: string; hint?: string | null; children: ComponentChildren; id?: string; class?: string }) {
  return (
    <div class={`set-row${p.class ? ` ${p.class}` : ''}`} data-row={p.id}>
      <div class="set-label">{p.label}</div>
      <div class="set-control">{p.children}</div>
      {p.hint ? <div class="set-hint">{p.hint}</div> : null}
    </div>
  );
}

export interface SegChoice<T> {
  value: T;
  label: string;
  disabled?: boolean;
}

export function Segmented<T>(p: { choices: SegChoice<T>[]; value: T; onPick: (v: T) => void; disabled?: boolean }) {
  return (
    <>
      {p.choices.map((c, i) => (
        <button
          key={i}
          class={`seg${c.value === p.value ? ' selected' : ''}`}
          aria-pressed={c.value === p.value}
          disabled={p.disabled || c.disabled}
          onClick={() => p.onPick(c.value)}
        >
          {c.label}
        </button>
      ))}
    </>
  );
}

export function Switch(p: { on: boolean; onToggle: (on: boolean) => void; disabled?: boolean; label: string }) {
  return (
    <button
      class={`switch${p.on ? ' on' : ''}`}
      role="switch"
      aria-checked={p.on}
      aria-label={p.label}
      disabled={p.disabled}
      onClick={() => p.onToggle(!p.on)}
    />
  );
}

export function SwitchRow(p: { label: string; hint?: string; on: boolean; onToggle: (on: boolean) => void; disabled?: boolean; id?: string }) {
  return (
    <SetRow label={p.label} hint={p.hint} id={p.id}>
      <Switch on={p.on} onToggle={p.onToggle} disabled={p.disabled} label={p.label} />
    </SetRow>
  );
}
