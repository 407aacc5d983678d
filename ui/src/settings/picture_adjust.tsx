// The all-files picture adjustment: the values every file without its own
// gets. While the open file follows them, they go through the player so the
// picture changes at once; otherwise only the stored values change.
import { signal } from '@preact/signals';
import { t } from '../i18n/locale';
import { remember_adjust, remembered_adjust, type Adjust } from '../history/choices';
import { ADJUSTS, PictureAdjustStore, reset_adjust, set_adjust, type AdjustName } from '../adjust/adjust';
import { PlayerStore } from '../player/store';
import { SectionTitle, SetRow } from '../widgets/controls';
import type { PanelContext } from './registry';

const ZERO: Adjust = { brightness: 0, contrast: 0, saturation: 0, gamma: 0, hue: 0 };
// Stored values are not reactive; this counts the writes made here.
const written = signal(0);

const live = () => PlayerStore.filePath.value !== null && PictureAdjustStore.scope.value === 'all';

export function all_adjust(): Adjust {
  void written.value;
  if (live()) return PictureAdjustStore.values.value;
  return remembered_adjust(PlayerStore.filePath.value ?? '').all ?? ZERO;
}

export function set_all_adjust(name: AdjustName, value: number): void {
  if (live()) return set_adjust(name, value);
  const next = { ...all_adjust(), [name]: Math.max(-100, Math.min(100, Math.round(value))) };
  remember_adjust(PlayerStore.filePath.value ?? '', 'all', next);
  written.value++;
}

export function reset_all_adjust(): void {
  if (live()) return void reset_adjust();
  remember_adjust(PlayerStore.filePath.value ?? '', 'all', null);
  written.value++;
}

function adjust_hint(): string {
  if (PlayerStore.filePath.value === null) return t('vset.adjust_hint');
  const scope = PictureAdjustStore.scope.value;
  return t(scope === 'file' ? 'vset.adjust_own_file' : scope === 'folder' ? 'vset.adjust_own_folder' : 'vset.adjust_hint');
}

function AdjustSlider({ name, value, ctx }: { name: AdjustName; value: number; ctx: PanelContext }) {
  const id = `adj.${name}`;
  const end = () => {
    ctx.peek(null);
    window.removeEventListener('pointerup', end);
  };
  return (
    <SetRow label={t(id)} id={id} class={ctx.peeking === id ? 'peek-keep' : undefined}>
      <input
        type="range"
        min={-100}
        max={100}
        step={1}
        value={value}
        aria-label={t(id)}
        data-tip={t('adj.slider_tip')}
        onPointerDown={() => {
          ctx.peek(id);
          window.addEventListener('pointerup', end);
        }}
        onInput={(e) => set_all_adjust(name, Number((e.currentTarget as HTMLInputElement).value))}
        onDblClick={() => set_all_adjust(name, 0)}
      />
      <span class="slider-value">{value > 0 ? `+${value}` : String(value)}</span>
    </SetRow>
  );
}

export function PictureAdjust({ ctx }: { ctx: PanelContext }) {
  const values = all_adjust();
  return (
    <div class="set-adjust">
      <SectionTitle k="vset.adjust" />
      <p class="set-hint adjust-hint">{adjust_hint()}</p>
      {ADJUSTS.map((k) => (
        <AdjustSlider key={k} name={k} value={values[k]} ctx={ctx} />
      ))}
      <SetRow label="" id="adj.reset">
        <button class="btn" disabled={ADJUSTS.every((k) => values[k] === 0)} onClick={reset_all_adjust}>
          {t('adj.reset')}
        </button>
      </SetRow>
    </div>
  );
}
