import '../link/dialogs.css';
// The settings dialog's Torrents tab: the network section (uploading,
// encryption, the router's port, the route, the VPN question, the proxy) and
// the storage section (the download folder and clearing what was downloaded).
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../native';
import { open_dialog } from '../native/dialog';
import { t } from '../i18n/locale';
import { toast } from '../player/toast';
import {
  proxy_from_field,
  proxy_shown,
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
  type NetInterface,
  type Route,
} from '../torrent/prefs';
import { set_info, TorrentStore } from '../torrent/store';
import { refresh_rows, size_text } from '../torrent/history';
import { SectionTitle, Segmented, SetRow, SwitchRow } from '../widgets/controls';
import { register_section, type PanelContext } from './registry';
import { with_file_dialog } from '../window/visibility';
import { unexpected } from '../player/unexpected';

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

interface PortStatus {
  state: string;
  port: number;
  detail: string | null;
}

// The line under the port switch, from the last `torrent_port_status` answer.
export function port_line(checking: boolean, status: unknown): string | null {
  if (checking) return t('torrent.port_checking');
  const s = status as PortStatus | null;
  if (!s || typeof s !== 'object' || s.state === 'off') return null;
  if (s.state === 'mapped') return t('torrent.port_mapped', { port: s.port, detail: s.detail ?? '?' });
  if (s.state === 'unmapped') return t('torrent.port_unmapped', { port: s.port });
  if (s.state === 'no_router') return t('torrent.port_no_router');
  return t('torrent.port_no_session');
}

const same_route = (a: Route, b: Route) => a.kind === b.kind && (a.kind !== 'iface' || (b.kind === 'iface' && a.name === b.name));

function iface_text(i: NetInterface): string {
  const name = i.label || i.name;
  const parts = [name, i.label && i.label !== i.name ? i.name : null, i.addr ?? null].filter(Boolean);
  return i.vpn ? `${parts.join(' · ')} · ${t('torrent.route_vpn_tag')}` : parts.join(' · ');
}

function RouteRow() {
  const p = TorrentPrefsStore.value;
  const view = RouteChoiceStore.view.value;
  const run = RouteChoiceStore.runRoute.value;
  const ifaces = view?.interfaces ?? [];
  const direct = view?.direct ?? null;
  const pick = (r: Route) => void applied(set_route(r), 'torrent.route_restarted');
  const choices: { value: Route; label: string; disabled?: boolean }[] = [
    { value: { kind: 'auto' }, label: t('torrent.route_auto') },
    { value: { kind: 'direct' }, label: direct ? t('torrent.route_direct_now', { name: direct }) : t('torrent.route_direct'), disabled: !direct },
    ...ifaces.map((i) => ({ value: { kind: 'iface', name: i.name } as Route, label: iface_text(i) })),
  ];
  const chosen = p.route;
  if (chosen.kind === 'iface' && !ifaces.some((i) => i.name === chosen.name))
    choices.push({ value: chosen, label: t('torrent.route_missing_row', { name: chosen.name }), disabled: true });
  const effective = run ?? chosen;
  // Around the VPN: direct, or an interface that is not the VPN, while the
  // traffic otherwise goes through one.
  const viaVpn = !!view?.via_vpn;
  const chosenIface = effective.kind === 'iface' ? ifaces.find((i) => i.name === effective.name) : undefined;
  const exposed = viaVpn && (effective.kind === 'direct' || (effective.kind === 'iface' && chosenIface?.vpn === false));
  const now = effective.kind === 'auto' ? view?.via ?? null : effective.kind === 'direct' ? direct : effective.name;
  const nowVpn = effective.kind === 'auto' ? viaVpn : chosenIface?.vpn === true;
  return (
    <SetRow label={t('torrent.route')} hint={t('torrent.route_hint')} id="torrent_route" class="torrent-route">
      <div class="seg-column">
        <Segmented choices={choices} value={choices.find((c) => same_route(c.value, chosen))?.value ?? chosen} onPick={pick} />
      </div>
      {run ? <p class="set-note route-run">{t('torrent.route_this_run', { name: run.kind === 'iface' ? run.name : direct ?? t('torrent.route_direct') })}</p> : null}
      {exposed ? <p class="set-note warn route-exposed">{t('torrent.route_exposed')}</p> : null}
      {now ? <p class="set-note route-now">{t(nowVpn ? 'torrent.route_via_vpn' : 'torrent.route_via_direct', { name: now })}</p> : null}
    </SetRow>
  );
}

function ProxyRow({ ctx }: { ctx: PanelContext }) {
  const p = TorrentPrefsStore.value;
  const [proxy, setProxy] = useState(proxy_shown(p.proxy));
  const bad = !proxy_valid(proxy_from_field(proxy.trim(), p.proxy));
  const save = (text: string) => {
    const v = proxy_from_field(text.trim(), p.proxy);
    if (!proxy_valid(v) || v === p.proxy) return;
    if (ctx.props?.onSetProxy) ctx.props.onSetProxy(v);
    else void applied(set_proxy(v), 'torrent.proxy_restarted');
  };
  return (
    <SetRow label={t('torrent.proxy')} hint={bad ? null : t('torrent.proxy_hint')} id="torrent_proxy">
      <input
        type="text"
        class="set-input torrent-proxy"
        spellcheck={false}
        value={proxy}
        placeholder="socks5://127.0.0.1:1080"
        aria-invalid={bad ? 'true' : undefined}
        onInput={(e) => setProxy((e.target as HTMLInputElement).value)}
        onChange={(e) => save((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
        }}
      />
      {bad ? <p class="set-note warn">{t('torrent.proxy_bad')}</p> : null}
    </SetRow>
  );
}

function NetworkSection(ctx: PanelContext) {
  const p = TorrentPrefsStore.value;
  useEffect(() => {
    void torrent_route_refresh();
    void torrent_port_check();
  }, []);
  const line = port_line(TorrentStore.portChecking.value, TorrentStore.portStatus.value);
  return (
    <section class="torrent-settings-network">
      <SectionTitle k="sec.network" />
      <SwitchRow
        id="torrent_seed"
        label={t('torrent.seed')}
        hint={t('torrent.seed_hint')}
        on={p.seeding}
        onToggle={(on) => void applied(set_seeding(on), 'torrent.seed_restarted')}
      />
      <SetRow label={t('torrent.enc')} hint={t('torrent.enc_hint')} id="torrent_enc">
        <Segmented
          value={p.encryption}
          choices={(['off', 'on', 'only'] as const).map((v) => ({ value: v as Encryption, label: t(`torrent.enc_${v}`) }))}
          onPick={(mode) => (ctx.props?.onSetEncryption ? ctx.props.onSetEncryption(mode) : void applied(set_encryption(mode), 'torrent.enc_restarted'))}
        />
      </SetRow>
      <SwitchRow
        id="torrent_port"
        label={t('torrent.port')}
        hint={t('torrent.port_hint')}
        on={p.portForward}
        onToggle={async (on) => {
          await applied(set_port_forward(on), 'torrent.port_restarted');
          void torrent_port_check();
        }}
      />
      {line ? <p class="set-note port-line">{line}</p> : null}
      <RouteRow />
      <SwitchRow id="torrent_vpn_ask" label={t('torrent.vpn_ask_setting')} hint={t('torrent.vpn_ask_setting_hint')} on={p.vpnAsk} onToggle={set_vpn_ask} />
      <ProxyRow ctx={ctx} />
    </section>
  );
}

// The download folder as torrent_dir answers it: the path and whether it is the default one.
interface Folder {
  folder: string;
  is_default: boolean;
}

export async function clear_torrent_cache(): Promise<void> {
  try {
    const freed = await invoke('torrent_clear_cache');
    toast(t('torrent.cache_cleared', { size: size_text(freed) }));
  } catch (err) {
    console.error('torrent: clearing the cache failed:', err);
    toast(t('torrent.delete_failed', { reason: String(err) }));
  }
  await refresh_rows();
}

function StorageSection(ctx: PanelContext) {
  const [dir, setDir] = useState<Folder | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const reread = () =>
    invoke('torrent_dir').then(([folder, is_default]) => setDir({ folder, is_default }), (err: unknown) => {
      console.error('torrent: reading the folder failed:', err);
    });
  useEffect(() => void reread(), []);
  const change = async () => {
    let picked: string | null = null;
    try {
      picked = await with_file_dialog(() => open_dialog({ directory: true, multiple: false, defaultPath: dir?.folder }));
    } catch (err) {
      console.error('folder dialog failed:', err);
    }
    if (!picked) return;
    try {
      await invoke('torrent_set_dir', { path: picked });
      setFailed(null);
    } catch (err) {
      setFailed(String(err));
    }
    await reread();
  };
  const reset = async () => {
    await invoke('torrent_set_dir', { path: null }).catch(unexpected('settings/TorrentSettingsPanel: invoke torrent_set_dir'));
    setFailed(null);
    await reread();
  };
  const clear = async () => {
    setBusy(true);
    try {
      if (ctx.props?.onClearTorrentCache) ctx.props.onClearTorrentCache();
      else await clear_torrent_cache();
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="torrent-settings-storage">
      <SectionTitle k="sec.storage" />
      <SetRow label={t('torrent.dir')} hint={t('torrent.dir_hint')} id="torrent_dir">
        <div class="torrent-dir">
          <span class="torrent-dir-path" title={dir?.folder ?? ''}>
            {dir?.folder ?? ''}
          </span>
          {dir?.is_default ? <span class="set-note">{t('torrent.dir_default_note')}</span> : null}
        </div>
        <button class="btn" onClick={() => void change()}>
          {t('torrent.dir_change')}
        </button>
        {dir && !dir.is_default ? (
          <button class="btn dir-reset" onClick={() => void reset()}>
            {t('torrent.dir_reset')}
          </button>
        ) : null}
        {failed !== null ? <p class="set-note warn">{t('torrent.dir_failed', { detail: failed })}</p> : null}
      </SetRow>
      <SetRow label={t('torrent.cache_clear')} hint={t('torrent.cache_hint')} id="torrent_cache">
        <button class="btn danger" disabled={busy} onClick={() => void clear()}>
          {t('torrent.cache_clear')}
        </button>
      </SetRow>
    </section>
  );
}

register_section({ tab: 'torrents', id: 'network', order: 20, Component: NetworkSection });
register_section({ tab: 'torrents', id: 'storage', order: 30, Component: StorageSection });
