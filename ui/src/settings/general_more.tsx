// The general tab's watch-together relay field and the announcements switch.
// Both only keep their value; the screens that use them read it.
import { signal } from '@preact/signals';
import { t } from '../i18n/locale';
import { read_text, remove_key, write_text } from '../history/storage';
import { AnnouncementStore, ensureRecordLoaded, setAnnouncementsEnabled } from '../announce/store';
import { SectionTitle, SetRow, SwitchRow } from './controls';
import { register_section } from './registry';

const RELAY_KEY = 'halvane.relay';
// No relay is built in: a room needs the address the user gives here.
export const DEFAULT_RELAY = '';
// The form of an address, shown in the empty field.
export const RELAY_EXAMPLE = 'https://relay.example.org';

export function read_relay_address(): string {
  return read_text(RELAY_KEY) || DEFAULT_RELAY;
}

// An empty address removes the key, which brings back the default.
export function save_relay_address(text: string): void {
  const v = text.trim().replace(/\/+$/, '');
  if (v) write_text(RELAY_KEY, v);
  else remove_key(RELAY_KEY);
}

const LOCAL_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];

// The socket URL of a relay address, or null when it cannot be used; plain
// http and ws only reach this machine.
export function relay_socket_url(address: string): string | null {
  let a = address.trim();
  if (!a) return null;
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(a)) a = `https://${a}`;
  let url: URL;
  try {
    url = new URL(a);
  } catch {
    return null;
  }
  if (!url.hostname) return null;
  const local = LOCAL_HOSTS.includes(url.hostname);
  let scheme: string;
  if (url.protocol === 'https:' || url.protocol === 'wss:') scheme = 'wss:';
  else if ((url.protocol === 'http:' || url.protocol === 'ws:') && local) scheme = 'ws:';
  else return null;
  const path = url.pathname.endsWith('/') ? url.pathname.slice(0, -1) : url.pathname;
  return `${scheme}//${url.host}${path}/ws`;
}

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
