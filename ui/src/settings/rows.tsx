// Draws an mpv option row by its kind.
import { t } from '../i18n/locale';
import { filter_languages, lang_name } from '../tracks/languages';
import { Segmented, SetRow } from '../widgets/controls';
import type { PanelContext } from './registry';
import { SETTINGS, type Group, type Row, type SettingsStoreT, type Tab } from './store';

function hint_of(row: Row, s: SettingsStoreT): string | null {
  if (row.key === 'target-colorspace-hint' && s.displayHdr.value) {
    const d = s.displayHdr.value;
    if (!d.supported) return t('set.hdr_unsupported');
    if (!d.enabled) return t('set.hdr_off_win');
    return t(s.value(row.key) === null ? 'set.hdr_forced_win' : 'set.hdr_on_win');
  }
  return row.hint ? t(row.hint) : null;
}

function Langs({ row, s }: { row: Row; s: SettingsStoreT }) {
  const list = s.langsOf(row);
  const open = s.langPickerFor.value === row.key;
  const matches = open ? filter_languages(s.langQuery.value, list) : [];
  return (
    <>
      {list.length === 0 ? <span class="lang-auto">{t('vset.lang_auto')}</span> : null}
      {list.map((code, i) => (
        <span key={code} class={`chip${i === 0 ? ' primary' : ''}`} data-lang={code}>
          {i === 0 ? (
            <span data-tip={t('vset.lang_primary')}>{lang_name(code)}</span>
          ) : (
            <button class="chip-name" data-tip={t('vset.lang_promote')} onClick={() => void s.promoteLang(row, code)}>
              {lang_name(code)}
            </button>
          )}
          <button class="chip-remove" aria-label={t('vset.lang_remove')} data-tip={t('vset.lang_remove')} onClick={() => void s.removeLang(row, code)}>
            ×
          </button>
        </span>
      ))}
      <button
        class="seg lang-add"
        onClick={() => {
          s.langQuery.value = '';
          s.langPickerFor.value = open ? null : row.key;
        }}
      >
        {t('vset.lang_add')}
      </button>
      {open ? (
        <div class="lang-picker">
          <input
            class="set-input"
            autoFocus
            placeholder={t('vset.lang_search')}
            value={s.langQuery.value}
            onInput={(e) => (s.langQuery.value = (e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              // The player's keys must not fire while typing a language.
              e.stopPropagation();
              if (e.key === 'Enter' && matches[0]) void s.addLang(row, matches[0].code);
              if (e.key === 'Escape') {
                e.preventDefault();
                s.langPickerFor.value = null;
                s.langQuery.value = '';
              }
            }}
          />
          {matches.length === 0 ? <div class="lang-none">{t('vset.lang_none')}</div> : null}
          {matches.map((l) => (
            <button key={l.code} onClick={() => void s.addLang(row, l.code)}>
              {l.name} <span class="lang-code">{l.code}</span>
            </button>
          ))}
        </div>
      ) : null}
    </>
  );
}

function Slider({ row, ctx }: { row: Row & { kind: 'slider' | 'opacity' }; ctx: PanelContext }) {
  const s = ctx.store;
  const v = s.sliderValue(row);
  const suffix = row.kind === 'opacity' ? ' %' : row.suffix ?? '';
  const end = () => {
    ctx.peek(null);
    window.removeEventListener('pointerup', end);
  };
  return (
    <>
      <input
        type="range"
        min={row.min}
        max={row.max}
        step={row.step}
        value={v}
        aria-label={t(row.label)}
        onPointerDown={() => {
          ctx.peek(row.key);
          window.addEventListener('pointerup', end);
        }}
        onInput={(e) => void s.setSlider(row, Number((e.currentTarget as HTMLInputElement).value))}
      />
      <span class="slider-value">
        {v.toFixed(row.decimals)}
        {suffix}
      </span>
    </>
  );
}

export function OptionRow({ row, ctx }: { row: Row; ctx: PanelContext }) {
  const s = ctx.store;
  const current = s.value(row.key);
  let control;
  switch (row.kind) {
    case 'segmented': {
      const hdrBlocked = row.key === 'target-colorspace-hint' && s.displayHdr.value?.supported === false;
      const selected = row.choices.some((c) => c.value === current) ? current : null;
      control = (
        <Segmented
          value={selected}
          choices={row.choices.map((c) => ({
            value: c.value,
            label: c.fixed ? c.label : t(c.label),
            disabled: hdrBlocked && c.value !== null,
          }))}
          onPick={(v) => void s.setSetting(row, v)}
        />
      );
      break;
    }
    case 'devices':
      control = (
        <Segmented
          value={current ?? 'auto'}
          choices={s.audioDevices.value.map((d) => ({ value: d.name, label: d.description }))}
          onPick={(v) => void s.setSetting(row, v === 'auto' ? null : v)}
        />
      );
      break;
    case 'langs':
      control = <Langs row={row} s={s} />;
      break;
    case 'slider':
    case 'opacity':
      control = <Slider row={row} ctx={ctx} />;
      break;
    case 'text':
      control = (
        <input
          class="set-input"
          value={current ?? ''}
          placeholder={t(row.placeholder)}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === 'Enter') (e.currentTarget as HTMLInputElement).blur();
          }}
          onChange={(e) => {
            const v = (e.currentTarget as HTMLInputElement).value.trim();
            void s.setSetting(row, v === '' ? null : v);
          }}
        />
      );
      break;
  }
  return (
    <SetRow label={t(row.label)} hint={hint_of(row, s)} id={row.key} class={ctx.peeking === row.key ? 'peek-keep' : undefined}>
      {control}
    </SetRow>
  );
}

export function OptionRows({ ctx, tab, group }: { ctx: PanelContext; tab: Tab; group: Group }) {
  return (
    <>
      {SETTINGS.filter((r) => r.tab === tab && r.group === group).map((r) => (
        <OptionRow key={r.key} row={r} ctx={ctx} />
      ))}
    </>
  );
}
