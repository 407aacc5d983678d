// The settings dialog's tabs and the sections other screens add to them.
// A screen registers its own panel or section from its own module; the
// dialog only draws what is registered, in the fixed tab order.
import type { ComponentType } from 'preact';
import type { SettingsStoreT } from './store';

export const TAB_IDS = ['general', 'video', 'playback', 'audio', 'subs', 'torrents', 'tv', 'keys'] as const;
export type TabId = (typeof TAB_IDS)[number];

export function is_tab(id: string | null | undefined): id is TabId {
  return (TAB_IDS as readonly string[]).includes(id ?? '');
}

// What a panel or section gets from the open dialog.
export interface PanelContext {
  store: SettingsStoreT;
  // The dialog turns see-through while a control's effect is being judged.
  peek: (id: string | null) => void;
  peeking: string | null;
  // The dialog's own callbacks (torrent preferences, licences, report...).
  props: SettingsProps;
  close: () => void;
}

export interface SettingsProps {
  initialTab?: string | null;
  onclose: () => void;
  onLicenses?: () => void;
  onReport?: () => void;
  onToggleSeeding?: () => void;
  onTogglePortForward?: () => void;
  onSetProxy?: (proxy: string) => void;
  onSetEncryption?: (mode: string) => void;
  onSetRoute?: (route: unknown) => void;
  onClearTorrentCache?: () => void;
}

export interface Section {
  tab: TabId;
  id: string;
  // Sections of a tab are drawn by ascending order. General: interface 10,
  // controls 20, pointer 30, window 40, together 50, history 60, portable 70,
  // news 80, report 90, about 100. Torrents: catalog 10, network 20,
  // storage 30. Other tabs start at 10.
  order: number;
  Component: ComponentType<PanelContext>;
}

const sections: Section[] = [];

export function register_section(s: Section): void {
  const at = sections.findIndex((x) => x.tab === s.tab && x.id === s.id);
  if (at >= 0) sections.splice(at, 1, s);
  else sections.push(s);
}

export function sections_of(tab: TabId): Section[] {
  return sections.filter((s) => s.tab === tab).sort((a, b) => a.order - b.order);
}

// A tab shows when something was registered for it.
export function visible_tabs(): TabId[] {
  return TAB_IDS.filter((id) => sections.some((s) => s.tab === id));
}
