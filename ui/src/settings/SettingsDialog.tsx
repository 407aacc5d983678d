// The settings dialog: the registered tabs in their fixed order, one
// settings store per opening, and the mpv.conf foot under the mpv tabs.
import { signal } from '@preact/signals';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke } from '../native';
import { mpv_get_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { t } from '../i18n/locale';
import { UiStore } from '../page_state/ui_store';
import { DialogFrame } from '../widgets/DialogFrame';
import { is_tab, sections_of, visible_tabs, type PanelContext, type SettingsProps, type TabId } from './registry';
import { create_settings_store } from './store';
import { reveal } from '../native/system';

const HDR_POLL_MS = 3000;

// Texts the panels show that the dialog reads once per opening.
export const DialogInfo = {
  webviewVersion: signal<string | null>(null),
  appVersion: signal<string | null>(null),
  hwdecCurrent: signal<string | null>(null),
};

export async function app_version(): Promise<string | null> {
  try {
    return await invoke('plugin:app|version');
  } catch {
    return null;
  }
}

function ConfFoot({ path }: { path: string | null }) {
  const refused = PlayerStore.confError.value;
  return (
    <div class="set-foot conf-foot">
      {refused ? (
        <p class="conf-ignored">
          {t('set.conf_ignored')} <code>{refused}</code>
        </p>
      ) : null}
      <p>
        {t('set.conf_foot')}{' '}
        <button class="link-btn" disabled={!path} onClick={() => path && void reveal(path, 'mpv.conf reveal:')}>
          {t('set.conf_reveal_win')}
        </button>
      </p>
    </div>
  );
}

export function SettingsDialog(props: SettingsProps) {
  const store = useMemo(() => create_settings_store(), []);
  const tabs = visible_tabs();
  const first: TabId = props.initialTab && is_tab(props.initialTab) ? props.initialTab : 'general';
  const [tab, setTab] = useState<TabId>(first);
  const [peeking, setPeeking] = useState<string | null>(null);
  const body = useRef<HTMLDivElement | null>(null);
  const wantAbout = useRef(props.initialTab === 'about');

  useEffect(() => {
    let live = true;
    void store.load().then((ok) => {
      if (ok || !live) return;
      toast(t('osd.settings_failed'));
      props.onclose();
    });
    void invoke('webview_version').then((v) => live && (DialogInfo.webviewVersion.value = v), () => undefined);
    void app_version().then((v) => live && (DialogInfo.appVersion.value = v));
    if (PlayerStore.filePath.value) {
      void mpv_get_property<string>('hwdec-current', 'string').then(
        (v) => live && (DialogInfo.hwdecCurrent.value = v),
        () => undefined,
      );
    } else DialogInfo.hwdecCurrent.value = null;
    const poll = setInterval(() => void store.refreshHdrStatus(), HDR_POLL_MS);
    return () => {
      live = false;
      clearInterval(poll);
      store.flush();
      UiStore.settingsOnKeys.value = false;
    };
  }, []);

  // "about" opens the general tab scrolled to About once the version is known.
  useEffect(() => {
    if (!wantAbout.current || DialogInfo.appVersion.value === null) return;
    wantAbout.current = false;
    body.current?.querySelector('[data-section="about"]')?.scrollIntoView({ block: 'start' });
  }, [DialogInfo.appVersion.value]);

  // Each tab opens at its top, not at the scroll position of the one before.
  const shownTab = useRef(tab);
  useEffect(() => {
    UiStore.settingsOnKeys.value = tab === 'keys';
    if (shownTab.current !== tab) body.current?.scrollTo?.({ top: 0 });
    shownTab.current = tab;
  }, [tab]);

  const pick = (id: TabId) => {
    store.langPickerFor.value = null;
    store.langQuery.value = '';
    setTab(id);
  };
  const ctx: PanelContext = { store, peek: setPeeking, peeking, props, close: props.onclose };
  const mpvTab = tab === 'video' || tab === 'audio' || tab === 'subs';
  return (
    <DialogFrame
      title={t('set.title')}
      onclose={() => {
        setPeeking(null);
        props.onclose();
      }}
      peek={peeking !== null}
      bodyRef={body}
      steady
      header={() => (
        <div class="set-tabs" role="tablist">
          {tabs.map((id) => (
            <button
              key={id}
              role="tab"
              class={`set-tab${id === tab ? ' selected' : ''}`}
              aria-selected={id === tab}
              data-tab={id}
              ref={(el) => {
                if (el && id === tab) el.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
              }}
              onClick={() => pick(id)}
            >
              {t(`set.tab_${id}`)}
            </button>
          ))}
        </div>
      )}
    >
      <div class={`set-panel set-panel-${tab}`} data-panel={tab}>
        {sections_of(tab).map((s) => (
          <div key={s.id} data-section={s.id}>
            <s.Component {...ctx} />
          </div>
        ))}
        {mpvTab ? <ConfFoot path={store.confPath.value} /> : null}
      </div>
    </DialogFrame>
  );
}
