// The general tab: language, the controls, the pointer, the window and history.
import { t, current, set as set_language, type Language } from '../i18n/locale';
import { apply_always_on_top } from '../window/modes';
import { HIDE_DELAYS, WindowPrefsStore, fit_mode, update_window_prefs, type FitMode } from '../window/prefs';
import { SeekPrefs, set_seekbar_thickness } from '../seekbar/store';
import { HistoryStore } from '../history/prefs';
import { add_excluded_folder, clear_history, clear_positions, remove_excluded_folder, set_history_enabled, set_link_posters } from '../history/recent';
import { SectionTitle, Segmented, SetRow, SwitchRow } from '../widgets/controls';
import { register_section } from './registry';

const LANGUAGE_BUTTONS: { value: Language; label: string }[] = [
  { value: 'ru', label: 'Русский' },
  { value: 'en', label: 'English' },
  { value: 'zh', label: '中文' },
];

export function seconds_text(ms: number): string {
  return t('set.seek_sec', { s: (ms / 1000).toLocaleString(current() === 'zh' ? 'zh-CN' : current()) });
}

function InterfaceSection() {
  return (
    <>
      <SectionTitle k="sec.interface" />
      <SetRow label={t('set.language')} id="language">
        <Segmented choices={LANGUAGE_BUTTONS} value={current()} onPick={set_language} />
      </SetRow>
    </>
  );
}

function ChromeSection() {
  const p = WindowPrefsStore.value;
  return (
    <>
      <SectionTitle k="sec.chrome" />
      <SetRow label={t('set.autohide')} hint={t('set.autohide_hint')} id="autohide">
        <Segmented
          value={p.autoHide}
          choices={(['always', 'fullscreen', 'never'] as const).map((v) => ({ value: v, label: t(`set.autohide_${v}`) }))}
          onPick={(autoHide) => update_window_prefs({ autoHide })}
        />
      </SetRow>
      <SetRow label={t('set.hide_delay')} hint={t('set.hide_delay_hint')} id="hide_delay">
        <Segmented
          value={p.hideDelay}
          choices={HIDE_DELAYS.map((ms) => ({ value: ms as number, label: ms === 0 ? t('set.hide_delay_now') : seconds_text(ms) }))}
          onPick={(hideDelay) => update_window_prefs({ hideDelay })}
        />
      </SetRow>
      <SetRow label={t('set.cursor_hide')} hint={t('set.cursor_hide_hint')} id="cursor_hide">
        <Segmented
          value={p.cursorHide}
          choices={(['controls', 'always', 'never'] as const).map((v) => ({ value: v, label: t(`set.cursor_hide_${v}`) }))}
          onPick={(cursorHide) => update_window_prefs({ cursorHide })}
        />
      </SetRow>
      <SwitchRow
        id="pause_shows_bar"
        label={t('set.pause_shows_bar')}
        hint={t('set.pause_shows_bar_hint')}
        on={p.pauseShowsBar}
        onToggle={(pauseShowsBar) => update_window_prefs({ pauseShowsBar })}
      />
      <SetRow label={t('set.seekbar_thickness')} hint={t('set.seekbar_thickness_hint')} id="seekbar_thickness">
        <Segmented
          value={SeekPrefs.thickness.value}
          choices={(['normal', 'thick', 'thicker'] as const).map((v) => ({ value: v, label: t(`set.seekbar_${v}`) }))}
          onPick={set_seekbar_thickness}
        />
      </SetRow>
    </>
  );
}

function PointerSection() {
  const p = WindowPrefsStore.value;
  return (
    <>
      <SectionTitle k="sec.pointer" />
      <SetRow label={t('set.video_click')} hint={t('set.video_click_hint')} id="video_click">
        <Segmented
          value={p.videoClick}
          choices={(['both', 'fullscreen', 'pause'] as const).map((v) => ({ value: v, label: t(`set.video_click_${v}`) }))}
          onPick={(videoClick) => update_window_prefs({ videoClick })}
        />
      </SetRow>
    </>
  );
}

const FIT: Record<FitMode, { fitToVideo: boolean; videoSize: boolean }> = {
  free: { fitToVideo: false, videoSize: false },
  shape: { fitToVideo: true, videoSize: false },
  size: { fitToVideo: true, videoSize: true },
};

function WindowSection() {
  const p = WindowPrefsStore.value;
  return (
    <>
      <SectionTitle k="sec.window" />
      <SwitchRow id="win_remember" label={t('ctx.win_remember')} on={p.remember} onToggle={(remember) => update_window_prefs({ remember })} />
      <SetRow label={t('ctx.win_fit')} hint={t('set.win_fit_hint')} id="win_fit">
        <Segmented
          value={fit_mode(p)}
          choices={(['free', 'shape', 'size'] as const).map((v) => ({ value: v, label: t(`ctx.win_fit_${v}`) }))}
          onPick={(m) => update_window_prefs(FIT[m])}
        />
      </SetRow>
      <SwitchRow
        id="win_ontop"
        label={t('ctx.win_ontop')}
        on={p.alwaysOnTop}
        onToggle={(alwaysOnTop) => {
          update_window_prefs({ alwaysOnTop });
          void apply_always_on_top();
        }}
      />
      <SwitchRow id="win_snap" label={t('ctx.win_snap')} on={p.snapMini} onToggle={(snapMini) => update_window_prefs({ snapMini })} />
      <SwitchRow id="fs_mask" label={t('set.fs_mask')} hint={t('set.fs_mask_hint')} on={p.fsMask} onToggle={(fsMask) => update_window_prefs({ fsMask })} />
    </>
  );
}

function HistorySection() {
  const h = HistoryStore.prefs.value;
  return (
    <>
      <SectionTitle k="sec.history" />
      <SwitchRow id="history" label={t('set.history')} hint={t('set.history_hint')} on={h.enabled} onToggle={(on) => void set_history_enabled(on)} />
      <SetRow label={t('set.excluded')} hint={t('set.excluded_hint')} id="excluded">
        {h.excluded.length === 0 ? <span class="excluded-empty">{t('set.excluded_empty')}</span> : null}
        {h.excluded.map((f) => (
          <span key={f} class="chip">
            {f}
            <button aria-label={t('set.excluded_remove')} data-tip={t('set.excluded_remove')} disabled={!h.enabled} onClick={() => void remove_excluded_folder(f)}>
              ×
            </button>
          </span>
        ))}
        <button class="btn" disabled={!h.enabled} onClick={() => void add_excluded_folder()}>
          {t('set.excluded_add')}
        </button>
      </SetRow>
      <SwitchRow id="link_posters" label={t('set.link_posters')} hint={t('set.link_posters_hint')} on={h.linkPosters !== false} onToggle={(on) => void set_link_posters(on)} />
      <SetRow label={t('set.clear_recent')} hint={t('set.clear_recent_hint')} id="clear_recent">
        <button class="btn" onClick={() => clear_positions()}>
          {t('set.clear_recent_btn')}
        </button>
      </SetRow>
      <SetRow label={t('set.clear')} hint={t('set.clear_hint')} id="clear">
        <button class="btn danger" onClick={() => clear_history()}>
          {t('set.clear_btn')}
        </button>
      </SetRow>
    </>
  );
}

register_section({ tab: 'general', id: 'interface', order: 10, Component: InterfaceSection });
register_section({ tab: 'general', id: 'chrome', order: 20, Component: ChromeSection });
register_section({ tab: 'general', id: 'pointer', order: 30, Component: PointerSection });
register_section({ tab: 'general', id: 'window', order: 40, Component: WindowSection });
register_section({ tab: 'general', id: 'history', order: 60, Component: HistorySection });
