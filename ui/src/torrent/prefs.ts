// The torrent preferences, how they reach the torrent service, and the
// once-per-run question whether a torrent should bypass an active VPN.
import { signal } from '@preact/signals';
import { type CommandName, invoke } from '../native';
import { neighbourSheets } from '../page_state/links';
import { is_obj, read_json, write_json } from '../player/storage';

export type Encryption = 'off' | 'on' | 'only';
export type Route = { kind: 'auto' } | { kind: 'direct' } | { kind: 'iface'; name: string };

export interface TorrentPrefs {
  seeding: boolean;
  portForward: boolean;
  proxy: string;
  encryption: Encryption;
  route: Route;
  vpnAsk: boolean;
}

export const PREFS_KEY = 'halvane.torrent';

export function default_prefs(): TorrentPrefs {
  return { seeding: false, portForward: false, proxy: '', encryption: 'on', route: { kind: 'auto' }, vpnAsk: true };
}

export function parse_route(v: unknown): Route | null {
  if (!is_obj(v)) return null;
  if (v.kind === 'auto' || v.kind === 'direct') return { kind: v.kind };
  if (v.kind === 'iface' && typeof v.name === 'string') return { kind: 'iface', name: v.name };
  return null;
}

// Each field only when it has the right type; the rest keeps its default.
export function parse_prefs(v: unknown): TorrentPrefs {
  const out = default_prefs();
  if (!is_obj(v)) return out;
  if (typeof v.seeding === 'boolean') out.seeding = v.seeding;
  if (typeof v.portForward === 'boolean') out.portForward = v.portForward;
  if (typeof v.proxy === 'string') out.proxy = v.proxy;
  if (v.encryption === 'off' || v.encryption === 'on' || v.encryption === 'only') out.encryption = v.encryption;
  const route = parse_route(v.route);
  if (route) out.route = route;
  if (typeof v.vpnAsk === 'boolean') out.vpnAsk = v.vpnAsk;
  return out;
}

const PROXY = /^socks5:\/\/(?:[^/@]*@)?[^@/:]+:(\d{1,5})$/;

export function proxy_valid(text: string): boolean {
  if (text === '') return true;
  const m = PROXY.exec(text);
  if (!m) return false;
  const port = Number(m[1]);
  return port >= 1 && port <= 65535;
}

export interface NetInterface {
  name: string;
  label?: string | null;
  addr?: string | null;
  vpn?: boolean;
}
export interface NetReport {
  interfaces: NetInterface[];
  direct: string | null;
  via: string | null;
  via_vpn: boolean;
}

export const TorrentPrefsStore = signal<TorrentPrefs>(default_prefs());

// ---- the proxy's password ----
// The password goes to the desktop's secret store; halvane.torrent keeps the
// address without it ("socks5://user@host:port"), still a proxy address of
// the same form. Without a secret store the address stays as the user gave it.

const PROXY_PARTS = /^(socks5:\/\/)([^/@:]*):([^/@]*)@([^@/:]+:\d{1,5})$/;

export function split_proxy(url: string): { bare: string; account: string; password: string } | null {
  const m = PROXY_PARTS.exec(url);
  if (!m || m[3] === '') return null;
  return { bare: `${m[1]}${m[2]}@${m[4]}`, account: `${m[2]}@${m[4]}`, password: m[3]! };
}

// The field never shows a stored password: it stands as a mask, and a
// text that still holds the mask keeps the password it stands for.
export const PASSWORD_MASK = '••••••';

export function proxy_shown(url: string): string {
  const parts = split_proxy(url);
  return parts ? parts.bare.replace('@', `:${PASSWORD_MASK}@`) : url;
}

export function proxy_from_field(text: string, kept: string): string {
  const parts = split_proxy(kept);
  const masked = `:${PASSWORD_MASK}@`;
  return parts && text.includes(masked) ? text.replace(masked, () => `:${parts.password}@`) : text;
}

function proxy_account(url: string): string | null {
  const m = /^socks5:\/\/([^/@:]+)@([^@/:]+:\d{1,5})$/.exec(url);
  return m ? `${m[1]}@${m[2]}` : null;
}

// What halvane.torrent holds for the proxy.
let storedProxy = '';

export const RouteChoiceStore = {
  view: signal<NetReport | null>(null),
  runRoute: signal<Route | null>(null),
  ask: signal<{ via: string; direct: string } | null>(null),
};

export function load_torrent_prefs(): void {
  const p = parse_prefs(read_json(PREFS_KEY));
  TorrentPrefsStore.value = p;
  storedProxy = p.proxy;
  void settle_proxy_secret(p.proxy);
}

// A stored address with a password moves it to the secret store; one
// without takes the password from there.
async function settle_proxy_secret(stored: string): Promise<void> {
  if (split_proxy(stored)) {
    await keep_proxy(stored);
    return;
  }
  const account = proxy_account(stored);
  if (!account) return;
  try {
    const secret = await invoke('torrent_proxy_secret', { account });
    if (secret && TorrentPrefsStore.value.proxy === stored)
      TorrentPrefsStore.value = { ...TorrentPrefsStore.value, proxy: stored.replace("@", () => `:${secret}@`) };
  } catch (err) {
    console.warn('torrent: the proxy password could not be read:', err);
  }
}

function write_stored(): void {
  write_json(PREFS_KEY, { ...TorrentPrefsStore.value, proxy: storedProxy });
}

function save(patch: Partial<TorrentPrefs>): void {
  TorrentPrefsStore.value = { ...TorrentPrefsStore.value, ...patch };
  write_stored();
}

// The full address for use, the one without the password for storage.
async function keep_proxy(url: string): Promise<void> {
  const parts = split_proxy(url);
  storedProxy = url;
  if (parts) {
    try {
      await invoke('torrent_proxy_secret_set', { account: parts.account, secret: parts.password });
      storedProxy = parts.bare;
    } catch (err) {
      console.warn('torrent: no secret store, the proxy password stays in the settings:', err);
    }
  }
  write_stored();
}

async function setter(cmd: CommandName, args: Record<string, unknown>): Promise<boolean> {
  try {
    return (await invoke(cmd, args)) === true;
  } catch (err) {
    console.error(`torrent: ${cmd} failed:`, err);
    return false;
  }
}

export function set_seeding(seeding: boolean): Promise<boolean> {
  save({ seeding });
  return setter('torrent_set_seeding', { seeding });
}
export function set_port_forward(on: boolean): Promise<boolean> {
  save({ portForward: on });
  return setter('torrent_set_port_forward', { on });
}
export async function set_proxy(url: string): Promise<boolean> {
  const proxy = url.trim();
  TorrentPrefsStore.value = { ...TorrentPrefsStore.value, proxy };
  await keep_proxy(proxy);
  return setter('torrent_set_proxy', { url: proxy });
}
export function set_encryption(mode: Encryption): Promise<boolean> {
  save({ encryption: mode });
  return setter('torrent_set_encryption', { mode });
}
export function set_route(route: Route): Promise<boolean> {
  save({ route });
  RouteChoiceStore.runRoute.value = null;
  return setter('torrent_set_route', { route });
}
export function set_vpn_ask(on: boolean): void {
  save({ vpnAsk: on });
}

let routeSeq = 0;

export async function torrent_route_refresh(): Promise<void> {
  const mine = ++routeSeq;
  try {
    const view = await invoke('net_interfaces');
    if (mine === routeSeq) RouteChoiceStore.view.value = view;
  } catch (err) {
    console.error('torrent: net_interfaces failed:', err);
  }
}

export function iface_label(view: NetReport, name: string): string {
  const i = view.interfaces.find((x) => x.name === name);
  return i?.label || name;
}

// The route the next add uses: this run's choice, else the saved one.
export function effective_route(): Route {
  return RouteChoiceStore.runRoute.value ?? TorrentPrefsStore.value.route;
}

export interface VpnAnswer {
  choice: 'vpn' | 'bypass';
  remember: boolean;
}

let asked = false;
let answer: ((a: VpnAnswer) => void) | null = null;

export function answer_vpn_question(a: VpnAnswer): void {
  const done = answer;
  answer = null;
  RouteChoiceStore.ask.value = null;
  neighbourSheets.vpnQuestion.value = false;
  done?.(a);
}

// What an answer means: a route for this run, or nothing.
export async function apply_vpn_answer(a: VpnAnswer): Promise<Route | null> {
  if (a.choice === 'bypass') {
    if (a.remember) {
      await set_route({ kind: 'direct' });
      return null;
    }
    return { kind: 'direct' };
  }
  if (a.remember) set_vpn_ask(false);
  return null;
}

export async function vpn_question(): Promise<void> {
  const p = TorrentPrefsStore.value;
  if (asked || !p.vpnAsk || p.route.kind !== 'auto' || RouteChoiceStore.runRoute.value) return;
  asked = true;
  await torrent_route_refresh();
  const view = RouteChoiceStore.view.value;
  if (!view || !view.via_vpn || !view.via || !view.direct) return;
  const got = await new Promise<VpnAnswer>((resolve) => {
    answer = resolve;
    RouteChoiceStore.ask.value = { via: iface_label(view, view.via!), direct: iface_label(view, view.direct!) };
    neighbourSheets.vpnQuestion.value = true;
  });
  const route = await apply_vpn_answer(got);
  if (route) RouteChoiceStore.runRoute.value = route;
}

// Escape or the page's close chain closes the notice: "vpn", not remembered.
export function vpn_notice_closed(): void {
  if (answer) answer_vpn_question({ choice: 'vpn', remember: false });
}

// Tests start from a fresh run.
export function reset_vpn_question(): void {
  asked = false;
  answer = null;
  RouteChoiceStore.ask.value = null;
  RouteChoiceStore.runRoute.value = null;
}
