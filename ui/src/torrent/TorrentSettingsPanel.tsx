import '../link/dialogs.css';
// The torrent rows of the settings dialog's Torrents tab; the dialog mounts
// this panel as it is.
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../native';
import { t } from '../i18n/locale';
import { toast } from '../player/toast';
import {
  proxy_valid,
  RouteChoiceStore,
  set_encryption,
  set_port_forward,
  set_proxy,
  set_route,
  set_seeding,
  set_vpn_ask,
  torrent_route_refresh,
  TorrentPrefsStore,
  type Encryption,
  type Route,
} from './prefs';
import { set_info, TorrentStore } from './store';
import { register_section } from '../settings/registry';

let portSeq = 0;

export async function torrent_port_check(): Promise<void> {
  const mine = ++portSeq;
  TorrentStore.portChecking.value = true;
  let got: unknown = null;
  try {
    got = await invoke('torrent_port_status', { on: TorrentPrefsStore.value.portForward });
  } catch {
    got = null;
  }
  if (mine !== portSeq) return;
  TorrentStore.portStatus.value = got;
  TorrentStore.portChecking.value = false;
}

async function applied(p: Promise<boolean>, key: string): Promise<void> {
  if (!(await p)) return;
  set_info(null);
  TorrentStore.status.value = null;
  toast(t(key));
}

function route_value(r: Route): string {
  return r.kind === 'iface' ? `iface:${r.name}` : r.kind;
}

export function TorrentSettingsPanel() {
  const p = TorrentPrefsStore.value;
  const [proxy, setProxy] = useState(p.proxy);
  useEffect(() => void torrent_route_refresh(), []);
  const view = RouteChoiceStore.view.value;
  const bad = !proxy_valid(proxy.trim());
  return (
    <div class="torrent-settings">
      <div class="row">
        <label class="check">
          <input type="checkbox" checked={p.seeding} onChange={(e) => void applied(set_seeding((e.target as HTMLInputElement).checked), 'torrent.seed_restarted')} />
          {t('torrent.seed')}
        </label>
        <p class="setting-hint">{t('torrent.seed_hint')}</p>
      </div>
      <div class="row">
        <label class="check">
          <input
            type="checkbox"
            checked={p.portForward}
            onChange={async (e) => {
              await applied(set_port_forward((e.target as HTMLInputElement).checked), 'torrent.port_restarted');
              void torrent_port_check();
            }}
          />
          {t('torrent.port')}
        </label>
        <p class="setting-hint">{t('torrent.port_hint')}</p>
      </div>
      <div class="row">
        <label>{t('torrent.enc')}</label>
        <select value={p.encryption} onChange={(e) => void applied(set_encryption((e.target as HTMLSelectElement).value as Encryption), 'torrent.enc_restarted')}>
          <option value="off">{t('torrent.enc_off')}</option>
          <option value="on">{t('torrent.enc_on')}</option>
          <option value="only">{t('torrent.enc_only')}</option>
        </select>
        <p class="setting-hint">{t('torrent.enc_hint')}</p>
      </div>
      <div class="row">
        <label>{t('torrent.proxy')}</label>
        <input
          type="text"
          spellcheck={false}
          value={proxy}
          placeholder="socks5://host:1080"
          onInput={(e) => setProxy((e.target as HTMLInputElement).value)}
          onBlur={() => {
            if (!bad && proxy.trim() !== p.proxy) void applied(set_proxy(proxy), 'torrent.proxy_restarted');
          }}
        />
        <p class={bad ? 'link-error' : 'setting-hint'}>{bad ? t('torrent.proxy_bad') : t('torrent.proxy_hint')}</p>
      </div>
      <div class="row">
        <label>{t('torrent.route')}</label>
        <select
          value={route_value(p.route)}
          onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            const r: Route = v.startsWith('iface:') ? { kind: 'iface', name: v.slice(6) } : { kind: v as 'auto' | 'direct' };
            void applied(set_route(r), 'torrent.route_restarted');
          }}
        >
          <option value="auto">{t('torrent.route_auto')}</option>
          <option value="direct">{t('torrent.route_direct')}</option>
          {(view?.interfaces ?? []).map((i) => (
            <option key={i.name} value={`iface:${i.name}`}>
              {i.label || i.name}
            </option>
          ))}
          {p.route.kind === 'iface' && !view?.interfaces.some((i) => p.route.kind === 'iface' && i.name === p.route.name) ? (
            <option value={route_value(p.route)}>{t('torrent.route_missing_row', { name: p.route.name })}</option>
          ) : null}
        </select>
        <p class="setting-hint">{t('torrent.route_hint')}</p>
      </div>
      <div class="row">
        <label class="check">
          <input type="checkbox" checked={p.vpnAsk} onChange={(e) => set_vpn_ask((e.target as HTMLInputElement).checked)} />
          {t('torrent.vpn_ask_setting')}
        </label>
        <p class="setting-hint">{t('torrent.vpn_ask_setting_hint')}</p>
      </div>
    </div>
  );
}

register_section({ tab: 'torrents', id: 'torrent', order: 20, Component: TorrentSettingsPanel });
