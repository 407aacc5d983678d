// The general tab's watch-together relay field and the announcements switch.
// Both only keep their value; the screens that use them read it.
import { signal } from '@preact/signals';
import { t } from '../i18n/locale';
import { read_text } from '../player/storage';
import { AnnouncementStore, ensureRecordLoaded, setAnnouncementsEnabled } from '../announce/store';
import { DEFAULT_RELAY, read_relay_address, relay_socket_url, save_relay_address } from '../together/address';
import { SectionTitle, SetRow, SwitchRow } from '../widgets/controls';
import { register_section } from './registry';

const RELAY_KEY = 'halvane.relay';
// The form of an address, shown in the empty field.
export const RELAY_EXAMPLE = 'https://relay.example.org';
export { DEFAULT_RELAY, read_relay_address, relay_socket_url, save_relay_address };

const relayText = signal(read_text(RELAY_KEY) ?? '');

function TogetherSection() {
  const text = relayText.value;
  const unusable = text.trim() !== '' && relay_socket_url(text) === null;
  return (
    <>
      <SectionTitle k="sec.together" />
      <SetRow label={t('sync.relay_label')} hint={unusable ? t('sync.err_no_relay') : t('sync.relay_hint')} id="relay" class={unusable ? 'bad' : undefined}>
        <input
          class="set-input relay-input"
          type="text"
          spellcheck={false}
          value={text}
          placeholder={RELAY_EXAMPLE}
          aria-label={t('sync.relay_label')}
          aria-invalid={unusable}
          onKeyDown={(e) => e.stopPropagation()}
          onInput={(e) => (relayText.value = (e.currentTarget as HTMLInputElement).value)}
          onChange={(e) => {
            save_relay_address((e.currentTarget as HTMLInputElement).value);
            relayText.value = read_text(RELAY_KEY) ?? '';
          }}
        />
      </SetRow>
    </>
  );
}

// The announcements keep their own record; the switch goes through them so
// that turning off also empties what is on view.
ensureRecordLoaded();

export function set_news(on: boolean): void {
  setAnnouncementsEnabled(on);
}

function NewsSection() {
  return (
    <>
      <SectionTitle k="sec.news" />
      <SwitchRow id="news" label={t('set.news')} hint={t('set.news_hint')} on={AnnouncementStore.enabled.value} onToggle={set_news} />
    </>
  );
}

register_section({ tab: 'general', id: 'together', order: 50, Component: TogetherSection });
register_section({ tab: 'general', id: 'news', order: 80, Component: NewsSection });
