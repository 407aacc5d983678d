// The playback tab: seek steps, the wheel, previews and the queue.
import { useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { SENSITIVITIES, SeekPrefsStore, set_seek_step, set_speed_modifier, set_wheel_mode, set_wheel_pref } from '../input/seek_prefs';
import { combo_label, keys_for_action } from '../input/bindings';
import { SeekPrefs } from '../seekbar/store';
import { write_json, read_json, is_obj } from '../player/storage';
import { PlaylistStore, set_auto_advance, set_queue_folder } from '../queue/queue';
import { SectionTitle, Segmented, SetRow, SwitchRow } from '../widgets/controls';
import { register_section } from './registry';

type Step = 'short' | 'long' | 'wheelStep';

function StepRow(p: { which: Step; label: string; hint?: string; steps: number[] }) {
  const v = SeekPrefsStore.value[p.which];
  const [other, setOther] = useState(!p.steps.includes(v));
  const choices = [...p.steps.map((s) => ({ value: s as number | 'other', label: t('set.seek_sec', { s }) })), { value: 'other' as const, label: t('set.seek_other') }];
  return (
    <SetRow label={p.label} hint={p.hint} id={`seek_${p.which}`}>
      <Segmented<number | 'other'>
        choices={choices}
        value={other || !p.steps.includes(v) ? 'other' : v}
        onPick={(c) => {
          setOther(c === 'other');
          if (c !== 'other') set_seek_step(p.which, c);
        }}
      />
      {other || !p.steps.includes(v) ? (
        <>
          <input
            class="set-input seek-other"
            type="number"
            min={1}
            max={600}
            value={v}
            onKeyDown={(e) => e.stopPropagation()}
            onChange={(e) => {
              const n = Number((e.currentTarget as HTMLInputElement).value);
              if (Number.isFinite(n)) set_seek_step(p.which, n);
            }}
          />
          <span>{t('set.seek_unit')}</span>
        </>
      ) : null}
    </SetRow>
  );
}

function keys_of(...ids: string[]): string {
  return ids.flatMap((id) => keys_for_action(id).slice(0, 1).map(combo_label)).join(' / ');
}

function nearest_step(v: number): number {
  let best = 0;
  SENSITIVITIES.forEach((s, i) => {
    if (Math.abs(s - v) < Math.abs(SENSITIVITIES[best]! - v)) best = i;
  });
  return best;
}

function SensSlider({ axis }: { axis: 'sensX' | 'sensY' }) {
  const v = SeekPrefsStore.value.wheelPrefs[axis];
  return (
    <span class="sens">
      <span>{t(axis === 'sensY' ? 'set.wheel_axis_y' : 'set.wheel_axis_x')}</span>
      <input
        type="range"
        min={0}
        max={SENSITIVITIES.length - 1}
        step={1}
        value={nearest_step(v)}
        onInput={(e) => set_wheel_pref({ [axis]: SENSITIVITIES[Number((e.currentTarget as HTMLInputElement).value)] })}
        onDblClick={() => set_wheel_pref({ [axis]: 100 })}
      />
      <span class="slider-value">{v} %</span>
    </span>
  );
}

function set_exact(on: boolean): void {
  SeekPrefs.exact.value = on;
  const old = read_json('halvane.thumbs');
  write_json('halvane.thumbs', { ...(is_obj(old) ? old : {}), exact: on });
}

function SeekSection() {
  const p = SeekPrefsStore.value;
  return (
    <>
      <SectionTitle k="sec.seek" />
      <StepRow which="short" label={t('set.seek_short')} hint={t('set.seek_short_hint', { keys: keys_of('seek_back', 'seek_fwd') })} steps={[1, 2, 3, 5, 10]} />
      <StepRow which="long" label={t('set.seek_long')} hint={t('set.seek_long_hint', { keys: keys_of('seek_back_10', 'seek_fwd_10') })} steps={[10, 15, 20, 30, 60]} />
      <SetRow label={t('set.wheel')} hint={t('set.wheel_hint_win')} id="wheel">
        <Segmented
          value={p.wheel}
          choices={[{ value: 'volume' as const, label: t('set.wheel_volume') }, { value: 'seek' as const, label: t('set.wheel_seek') }]}
          onPick={set_wheel_mode}
        />
      </SetRow>
      <StepRow which="wheelStep" label={t('set.wheel_step')} hint={t('set.wheel_step_hint')} steps={[1, 5, 10, 30]} />
      <SetRow label={t('set.speed_wheel')} hint={t('set.speed_wheel_hint')} id="speed_wheel">
        <Segmented
          value={p.speedMod}
          choices={[
            { value: 'off' as const, label: t('set.speed_wheel_off') },
            { value: 'alt' as const, label: 'Alt' },
            { value: 'ctrlShift' as const, label: 'Ctrl+Shift' },
          ]}
          onPick={set_speed_modifier}
        />
      </SetRow>
      <SetRow label={t('set.wheel_sens')} hint={t('set.wheel_sens_hint')} id="wheel_sens">
        <SensSlider axis="sensY" />
        <SensSlider axis="sensX" />
      </SetRow>
      <SwitchRow id="wheel_reverse_y" label={t('set.wheel_reverse_y')} hint={t('set.wheel_reverse_hint_win')} on={p.wheelPrefs.reverseY} onToggle={(reverseY) => set_wheel_pref({ reverseY })} />
      <SwitchRow id="wheel_reverse_x" label={t('set.wheel_reverse_x')} on={p.wheelPrefs.reverseX} onToggle={(reverseX) => set_wheel_pref({ reverseX })} />
      <SwitchRow id="thumb_exact" label={t('set.thumb_exact')} hint={t('set.thumb_exact_hint')} on={SeekPrefs.exact.value} onToggle={set_exact} />
    </>
  );
}

function QueueSection() {
  return (
    <>
      <SectionTitle k="sec.queue" />
      <SwitchRow id="queue" label={t('set.queue')} hint={t('set.queue_hint')} on={PlaylistStore.queueFolder.value} onToggle={set_queue_folder} />
      <SwitchRow id="autoadvance" label={t('set.autoadvance')} hint={t('set.autoadvance_hint')} on={PlaylistStore.autoAdvance.value} onToggle={set_auto_advance} />
    </>
  );
}

register_section({ tab: 'playback', id: 'seek', order: 10, Component: SeekSection });
register_section({ tab: 'playback', id: 'queue', order: 20, Component: QueueSection });
