import './start.css';
// The screen shown when no file is open: how to open something, the rail of
// items to continue, and the torrents kept on disk.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { CatalogStore, open_catalog } from '../catalog';
import { combo_label, keys_for_action } from '../input/bindings';
import { invoke } from '../native';
import { ops } from '../ops/ops';
import { toast } from '../player/toast';
import { is_link } from '../player/format';
import { open_paths } from '../open/open';
import { HistoryStore, type RecentItem } from '../history/prefs';
import { forget_item } from '../history/recent';
import { checkTorrentFeedNow } from '../feeds/flows';
import { Spinner } from '../widgets/LinkFrame';
import { cancel_start_open, catalog_update, openLinkDialog, openTorrentRow, reopenTorrentItem } from '../link/flows';
import { LinkDialogStore as L } from '../torrent/dialog_state';
import {
  rows_total,
  size_text,
  torrent_delete,
  torrent_delete_watched,
  torrent_history_get,
  torrent_is_playing,
  torrent_resume_point,
  type TorrentRow,
} from '../torrent/history';
import { TorrentStore } from '../torrent/store';
import { clock, remaining_text } from '../widgets/format';
import { pickStartEntry } from '../announce/store';
import { AnnouncementStartBadge } from '../announce/views';
import { report_unexpected } from '../player/unexpected';

function with_key(label: string, action: string): string {
  const k = keys_for_action(action)[0];
  return k ? t('osc.with_key', { label, key: combo_label(k) }) : label;
}

function LinkIcon() {
  return (
    <svg class="icon" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">
      <path
        d="M10 14a4 4 0 0 0 5.66 0l3-3a4 4 0 0 0-5.66-5.66l-1 1M14 10a4 4 0 0 0-5.66 0l-3 3a4 4 0 0 0 5.66 5.66l1-1"
        fill="none"
        stroke="currentColor"
        stroke-width="2"
        stroke-linecap="round"
      />
    </svg>
  );
}

function Glyph({ d }: { d: string }) {
  return (
    <svg class="icon" viewBox="0 0 24 24" width="17" height="17" aria-hidden="true">
      <path d={d} fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}
const FOLDER = 'M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z';
const UPDATE = 'M20 11a8 8 0 0 0-14.9-3M4 5v4h4M4 13a8 8 0 0 0 14.9 3M20 19v-4h-4';
const TRASH = 'M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4h6v3';

function reveal(path: string): void {
  invoke('plugin:opener|reveal_item_in_dir', { path }).catch((err: unknown) => {
    report_unexpected('start: reveal', err);
    toast(String(err));
  });
}

function item_tooltip(item: RecentItem): string {
  if (!item.id.startsWith('torrent:')) return item.path;
  const file = decodeURIComponent(item.path.split(/[?#]/, 1)[0]!.split('/').pop() ?? '');
  const hash = /^torrent:([0-9a-f]{40})\//i.exec(item.id)?.[1];
  const rec = hash ? torrent_history_get(hash) : null;
  return rec?.name ? `${rec.name} · ${file}` : file;
}

function open_item(item: RecentItem): void {
  if (item.id.startsWith('torrent:')) void reopenTorrentItem(item.id);
  else void open_paths([item.path]);
}

function Card({ item }: { item: RecentItem }) {
  const share = item.dur > 0 ? Math.min(100, (item.pos / item.dur) * 100) : 0;
  return (
    <li class="rail-card recent-item">
      <button type="button" class="rail-open" title={item_tooltip(item)} onClick={() => open_item(item)}>
        <div class="rail-poster recent-poster">
          {item.poster ? <img src={item.poster} alt="" /> : is_link(item.path) ? <LinkIcon /> : null}
          {item.dur > 0 ? (
            <div class="rail-track">
              <div class="rail-progress" style={`width: ${share}%`} />
            </div>
          ) : null}
        </div>
        <div class="rail-name recent-name">{item.name}</div>
        <div class="rail-time">{item.dur > 0 ? remaining_text(item.pos, item.dur) : clock(item.pos)}</div>
      </button>
      <button
        type="button"
        class="rail-forget"
        title={t('start.forget')}
        aria-label={t('start.forget')}
        onClick={() => forget_item(item.path)}
      >
        ×
      </button>
    </li>
  );
}

function Rail({ items }: { items: RecentItem[] }) {
  const list = useRef<HTMLUListElement>(null);
  const [can, setCan] = useState({ prev: false, next: false });
  const measure = () => {
    const el = list.current;
    if (!el) return;
    setCan({ prev: el.scrollLeft > 1, next: el.scrollLeft + el.clientWidth < el.scrollWidth - 1 });
  };
  useLayoutEffect(measure, [items]);
  useEffect(() => {
    window.addEventListener('resize', measure);
    return () => window.removeEventListener('resize', measure);
  }, []);
  const scroll = (dir: number) => {
    const el = list.current;
    if (el) el.scrollBy({ left: dir * el.clientWidth * 0.8, behavior: 'smooth' });
  };
  return (
    <section class="start-section rail">
      <h2 class="start-head">{t('start.recent')}</h2>
      <div class="rail-wrap">
        <button
          type="button"
          class={`rail-arrow prev${can.prev ? ' on' : ''}`}
          aria-label={t('start.rail_prev')}
          title={t('start.rail_prev')}
          tabIndex={can.prev ? 0 : -1}
          onClick={() => scroll(-1)}
        >
          ‹
        </button>
        <ul class="rail-list" ref={list} onScroll={measure}>
          {items.map((i) => (
            <Card key={i.path} item={i} />
          ))}
        </ul>
        <button
          type="button"
          class={`rail-arrow next${can.next ? ' on' : ''}`}
          aria-label={t('start.rail_next')}
          title={t('start.rail_next')}
          tabIndex={can.next ? 0 : -1}
          onClick={() => scroll(1)}
        >
          ›
        </button>
      </div>
    </section>
  );
}

interface MenuState {
  row: TorrentRow;
  seen: number;
  x: number;
  y: number;
  placed: boolean;
  anchor: DOMRect;
}

function RowMenu({ menu, close }: { menu: MenuState; close: () => void }) {
  const el = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ x: number; y: number } | null>(null);
  useLayoutEffect(() => {
    const m = el.current;
    if (!m) return;
    const w = m.offsetWidth;
    const h = m.offsetHeight;
    const a = menu.anchor;
    const before = a.left - 6 - w;
    const x = before >= 0 ? before : Math.min(a.right + 6, window.innerWidth - w);
    const y = Math.max(0, Math.min(a.top - 6, window.innerHeight - h));
    setPos({ x, y });
    m.querySelector<HTMLElement>('button')?.focus();
  }, [menu]);
  useEffect(() => {
    const down = (e: PointerEvent) => {
      const target = e.target as Element | null;
      if (target?.closest('.rowmenu') || target?.closest('.torrow-delete')) return;
      close();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close();
    };
    window.addEventListener('pointerdown', down, true);
    window.addEventListener('keydown', key, true);
    window.addEventListener('resize', close);
    window.addEventListener('scroll', close, true);
    return () => {
      window.removeEventListener('pointerdown', down, true);
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('resize', close);
      window.removeEventListener('scroll', close, true);
    };
  }, []);
  return (
    <div
      ref={el}
      class="rowmenu"
      role="menu"
      style={pos ? `left: ${pos.x}px; top: ${pos.y}px` : 'left: 0; top: 0; visibility: hidden'}
    >
      <div class="rowmenu-head">{t('start.torrent_delete_what')}</div>
      {menu.seen > 0 ? (
        <button
          type="button"
          role="menuitem"
          class="menu-item"
          onClick={() => {
            close();
            void torrent_delete_watched(menu.row);
          }}
        >
          {t('start.torrent_delete_watched', { count: menu.seen })}
        </button>
      ) : null}
      <button
        type="button"
        role="menuitem"
        class="menu-item danger"
        onClick={() => {
          close();
          void torrent_delete(menu.row);
        }}
      >
        {t('start.torrent_delete_all')}
      </button>
    </div>
  );
}

function update_row(row: TorrentRow): void {
  const rec = row.known;
  if (!rec) return;
  if (TorrentStore.feedUpdates.value[rec.infoHash] || rec.feed) void checkTorrentFeedNow(rec);
  else void catalog_update(rec);
}

function TorrentRowView({ row, menuOpen, onDelete }: { row: TorrentRow; menuOpen: boolean; onDelete: (e: MouseEvent) => void }) {
  const opening = L.rowOpening.value === row.path;
  const busy = L.rowBusy.value === row.path;
  const resume = torrent_resume_point(row);
  const rec = row.known;
  const update = rec ? TorrentStore.feedUpdates.value[rec.infoHash] : undefined;
  const playing = torrent_is_playing(row);
  const openTip = !row.magnet
    ? t('start.torrent_unknown')
    : resume
      ? t('start.torrent_continue_tip', { name: resume.name })
      : t('start.torrent_open');
  const updateTip = update
    ? t('start.torrent_update_tip', { title: update.title })
    : rec?.feed
      ? t('torrent.update_tip_feed')
      : t('torrent.update_tip');
  return (
    <li class={`torrow${busy ? ' busy' : ''}`}>
      <div class="torrow-main">
        <button
          type="button"
          class="torrow-open"
          disabled={!row.magnet || opening}
          title={openTip}
          onClick={() => void openTorrentRow(row)}
        >
          {row.name || t('start.torrent_unnamed')}
        </button>
        <div class="torrow-meta">
          {opening ? (
            <span class="torrow-opening">
              <Spinner /> {t('torrent.resolving')}
            </span>
          ) : (
            <>
              {rec?.feed ? (
                <span class="badge" title={t('start.torrent_feed_tip')}>
                  {t('start.torrent_feed')}
                </span>
              ) : null}
              {update ? <span class="badge found">{t('start.torrent_update')}</span> : null}
              {rec ? <span>{rec.videos === 1 ? t('start.torrent_files_one') : t('start.torrent_files', { count: rec.videos })}</span> : null}
              <span>{size_text(row.size)}</span>
              {resume ? (
                <span class="torrow-resume">
                  {t('start.torrent_resume', { name: resume.name, time: clock(Math.max(0, resume.dur - resume.pos)) })}
                </span>
              ) : null}
            </>
          )}
        </div>
      </div>
      <div class="torrow-actions">
        <button
          type="button"
          class="icon-btn"
          title={t('start.torrent_reveal_win')}
          aria-label={t('start.torrent_reveal_win')}
          onClick={() => reveal(row.path)}
        >
          <Glyph d={FOLDER} />
        </button>
        {rec ? (
          <button
            type="button"
            class={`icon-btn${update ? ' found' : ''}`}
            disabled={L.feedChecking.value === rec.infoHash}
            title={updateTip}
            aria-label={update ? t('torrent.update_tip_found') : t('torrent.update')}
            onClick={() => update_row(row)}
          >
            <Glyph d={UPDATE} />
          </button>
        ) : null}
        <button
          type="button"
          class={`icon-btn torrow-delete${menuOpen ? ' open' : ''}`}
          disabled={playing}
          title={playing ? t('start.torrent_playing') : t('start.torrent_delete')}
          aria-label={playing ? t('start.torrent_playing') : t('start.torrent_delete')}
          onClick={onDelete}
        >
          <Glyph d={TRASH} />
        </button>
      </div>
    </li>
  );
}

function Torrents({ rows }: { rows: TorrentRow[] }) {
  const [menu, setMenu] = useState<MenuState | null>(null);
  const close = () => setMenu(null);
  return (
    <section class="start-section torrents">
      <h2 class="start-head">
        {t('start.torrents')} <span class="start-total">{size_text(rows_total(rows))}</span>
      </h2>
      <ul class="torrow-list">
        {rows.map((r) => (
          <TorrentRowView
            key={r.path}
            row={r}
            menuOpen={menu?.row.path === r.path}
            onDelete={(e) => {
              if (menu?.row.path === r.path) return close();
              const seen = r.info_hash ? (torrent_history_get(r.info_hash)?.watched?.length ?? 0) : 0;
              const anchor = (e.currentTarget as HTMLElement).getBoundingClientRect();
              setMenu({ row: r, seen, x: 0, y: 0, placed: false, anchor });
            }}
          />
        ))}
      </ul>
      {menu ? <RowMenu menu={menu} close={close} /> : null}
    </section>
  );
}

export function StartScreen() {
  const items = HistoryStore.recent.value;
  const rows = L.rows.value;
  const announcement = pickStartEntry();
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && cancel_start_open()) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    };
    window.addEventListener('keydown', key, true);
    return () => window.removeEventListener('keydown', key, true);
  }, []);
  return (
    <div class="overlay start start-screen">
      <div class="panel">
        {announcement ? <AnnouncementStartBadge entry={announcement} /> : null}
        <h1 class="start-title">Halvane</h1>
        <p class="start-hint">{t('start.hint')}</p>
        <div class="start-actions">
          <button type="button" class="btn primary" onClick={() => ops.openFileDialog()}>
            {with_key(t('start.open'), 'open_file')}
          </button>
          <button type="button" class="btn outline" onClick={() => openLinkDialog()}>
            <LinkIcon /> {with_key(t('start.link'), 'open_link')}
          </button>
          {CatalogStore.enabled.value ? (
            <button type="button" class="btn outline start-catalog" onClick={() => void open_catalog()}>
              {t('start.catalog')}
            </button>
          ) : null}
        </div>
      </div>
      {items.length ? <Rail items={items} /> : null}
      {rows.length ? <Torrents rows={rows} /> : null}
      {L.reopening.value ? (
        <div class="start-busy" role="status" onClick={() => cancel_start_open()}>
          <Spinner /> {t('torrent.resolving')}
        </div>
      ) : null}
    </div>
  );
}
