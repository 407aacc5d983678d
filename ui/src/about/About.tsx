// The general tab's portable and About sections, and the licences dialog.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { invoke } from '../native';
import { t } from '../i18n/locale';
import { DialogFrame } from '../widgets/DialogFrame';
import { DialogInfo } from '../settings/SettingsDialog';
import { SectionTitle, SetRow, Switch } from '../widgets/controls';
import { register_section, type PanelContext } from '../settings/registry';
import { open_url, reveal } from '../native/system';
import { PortableStore, set_handler } from './portable';
import { Markdown } from './markdown';

export const SITE_URL = 'https://halvane.app';
export const SOURCE_URL = 'https://github.com/halvane/halvane';

function PortableSection() {
  const p = PortableStore;
  if (!p.active.value) return null;
  return (
    <>
      <SectionTitle k="sec.portable" />
      {p.installed.value ? (
        <p class="set-foot">{t('set.handler_installer')}</p>
      ) : (
        <SetRow label={t('set.handler')} hint={t('set.handler_hint')} id="handler">
          <Switch on={p.handler.value} label={t('set.handler')} onToggle={(on) => void set_handler(on)} />
        </SetRow>
      )}
      <p class="set-foot">
        {t('set.portable_foot', { path: p.location.value ?? '' })} {t('set.portable_keychain')}
      </p>
    </>
  );
}

function AboutSection(ctx: PanelContext) {
  const version = DialogInfo.appVersion.value;
  const webview = DialogInfo.webviewVersion.value;
  return (
    <>
      <SectionTitle k="sec.about" />
      <div class="about">
        <div class="about-name">Halvane</div>
        {version ? <div class="about-version">{t('set.about_version', { version })}</div> : null}
        <div class="about-links">
          <button class="link-btn about-site" data-tip={t('set.about_site_tip')} onClick={() => void open_url(SITE_URL, 'about link failed:')}>
            halvane.app
          </button>{' '}
          <button class="link-btn about-source" data-tip={t('set.about_github_tip')} onClick={() => void open_url(SOURCE_URL, 'about link failed:')}>
            GitHub
          </button>
        </div>
        {webview ? <p class="set-foot about-webview">{t('set.webview_foot_win', { version: webview })}</p> : null}
        <p class="set-foot">
          {t('set.licenses_foot')}{' '}
          <button class="link-btn licenses-open" onClick={() => ctx.props.onLicenses?.()}>
            {t('set.licenses_open')}
          </button>
        </p>
      </div>
    </>
  );
}

const notices = signal<{ text: string | null; failed: boolean }>({ text: null, failed: false });

async function load_notices(): Promise<void> {
  notices.value = { text: null, failed: false };
  try {
    notices.value = { text: await invoke('third_party_notices'), failed: false };
  } catch (err) {
    console.warn('notices:', err);
    notices.value = { text: null, failed: true };
  }
}

async function reveal_notices(): Promise<void> {
  try {
    const path = await invoke('plugin:path|resolve_resource', { path: 'THIRD-PARTY-NOTICES.md' });
    await reveal(path, 'notices reveal:');
  } catch (err) {
    console.warn('notices reveal:', err);
  }
}

export function LicencesDialog({ onclose }: { onclose: () => void }) {
  useEffect(() => void load_notices(), []);
  const n = notices.value;
  return (
    <DialogFrame variant="licences" title={t('lic.title')} onclose={onclose}>
      <p class="lic-intro">{t('lic.intro')}</p>
      <button class="btn lic-reveal" onClick={() => void reveal_notices()}>
        {t('lic.reveal_win')}
      </button>
      {n.failed ? <p class="lic-failed">{t('lic.failed')}</p> : n.text === null ? <p class="lic-loading">{t('lic.loading')}</p> : <div class="notices-text"><Markdown text={n.text} /></div>}
    </DialogFrame>
  );
}

register_section({ tab: 'general', id: 'portable', order: 70, Component: PortableSection });
register_section({ tab: 'general', id: 'about', order: 100, Component: AboutSection });
