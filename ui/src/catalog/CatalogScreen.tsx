// The catalog screen: the title list (search, trending, results) and the
// title view with its releases. Outside text is always set as text.
import './catalog.css';
import { useEffect, useRef } from 'preact/hooks';
import { t, join } from '../i18n/locale';
import { quality_tags, size_text, voices_text } from './logic';
import {
  CatalogStore as S,
  back,
  open_catalog_settings,
  choose_season,
  close_catalog,
  filteredOut,
  hasIndexer,
  pick,
  poster_failed,
  poster_loaded,
  poster_url,
  retry,
  search,
  set_floor,
  set_hide_dead,
  set_sort,
  shown,
  sortedReleases,
  start_release,
  visibleReleases,
} from './store';
import type { CatalogDetails, CatalogItem, CatalogRelease, Floor, ReleaseSort } from './types';
import tmdbLogo from './tmdb.svg';

export const SEARCH_DELAY_MS = 350;

function Poster({ path, big }: { path: string | null; big?: boolean }) {
  const url = poster_url(path);
  const cls = big ? 'cat-poster-big' : 'cat-poster';
  if (!url) return <div class={`${cls} empty`} />;
  return (
    <div class={cls}>
      <img src={url} alt="" loading="lazy" onLoad={poster_loaded} onError={poster_failed} />
    </div>
  );
}

function Card({ item }: { item: CatalogItem }) {
  return (
    <button type="button" class="cat-card" onClick={() => void pick(item)}>
      <Poster path={item.poster} />
      {item.kind === 'tv' ? <span class="cat-badge">{t('catalog.series')}</span> : null}
      <span class="card-name">{item.title}</span>
      <span class="card-left">{item.year ?? ''}</span>
    </button>
  );
}

function Skeleton() {
  return (
    <div class="cat-grid" aria-label={t('catalog.searching')} aria-busy="true">
      {Array.from({ length: 20 }, (_, i) => (
        <div class="cat-card skel" key={i}>
          <div class="cat-poster empty" />
          <div class="skel-line" style={`width: ${70 + ((i * 37) % 26)}%`} />
          <div class="skel-line short" />
        </div>
      ))}
    </div>
  );
}

const SORTS: [ReleaseSort, string][] = [
  ['quality', 'catalog.sort_quality'],
  ['seeders', 'catalog.sort_seeders'],
  ['size', 'catalog.sort_size'],
];
const FLOORS: Floor[] = [0, 720, 1080, 2160];
const floor_label = (f: Floor) => (f === 0 ? t('catalog.floor_any') : f === 2160 ? '4K' : `${f}p`);

function Controls({ heading }: { heading: string }) {
  return (
    <>
      <div class="cat-sortrow">
        <h3>{heading}</h3>
        <div class="segmented cat-sort" role="group">
          {SORTS.map(([v, key]) => (
            <button type="button" key={v} class={`segopt${S.sort.value === v ? ' sel' : ''}`} aria-pressed={S.sort.value === v} onClick={() => set_sort(v)}>
              {t(key)}
            </button>
          ))}
        </div>
      </div>
      <div class="cat-filters">
        <span class="cat-filter-label">{t('catalog.min_quality')}</span>
        <div class="segmented cat-floor" role="group">
          {FLOORS.map((f) => (
            <button type="button" key={f} class={`segopt${S.floor.value === f ? ' sel' : ''}`} aria-pressed={S.floor.value === f} onClick={() => set_floor(f)}>
              {floor_label(f)}
            </button>
          ))}
        </div>
        <button
          type="button"
          class={`cat-toggle${S.hideDead.value ? ' on' : ''}`}
          aria-pressed={S.hideDead.value}
          onClick={() => set_hide_dead(!S.hideDead.value)}
        >
          {t('catalog.hide_dead')}
        </button>
      </div>
    </>
  );
}

function ReleaseRow({ r }: { r: CatalogRelease }) {
  return (
    <button type="button" class="rel" disabled={S.starting.value !== null} onClick={() => void start_release(r)}>
      <div class="rel-main">
        <div class="rel-title">{r.title}</div>
        <div class="rel-meta">
          <span class={`rel-seed${r.seeders <= 0 ? ' dead' : ''}`}>{t('catalog.seeders', { count: r.seeders })}</span>
          <span>{size_text(r.size)}</span>
          {r.tracker ? <span class="rel-tracker">{r.tracker}</span> : null}
          {r.voices.length ? <span class="rel-voices">{voices_text(r.voices)}</span> : null}
        </div>
      </div>
      <div class="rel-tags">
        {quality_tags(r).map((tag) => (
          <span class="rel-tag" key={tag}>
            {tag}
          </span>
        ))}
      </div>
    </button>
  );
}

function Releases() {
  if (!hasIndexer.value) {
    return (
      <div class="cat-empty cat-nosource">
        <p>{t('catalog.no_source')}</p>
        <button type="button" class="cat-action" onClick={() => open_catalog_settings()}>
          {t('catalog.no_source_btn')}
        </button>
      </div>
    );
  }
  const phase = S.releasePhase.value;
  if (phase === 'loading') {
    return (
      <section class="cat-releases">
        <Controls heading={t('catalog.releases_loading')} />
        <div aria-label={t('catalog.looking')} aria-busy="true">
          {Array.from({ length: 6 }, (_, i) => (
            <div class="skel skel-rel" key={i} />
          ))}
        </div>
      </section>
    );
  }
  if (phase === 'failed') return <p class="link-error">{S.releaseError.value}</p>;
  if (phase === 'ready' && S.releases.value.length === 0) return <p class="cat-empty">{t('catalog.no_releases')}</p>;
  if (S.releases.value.length === 0) return null;
  const list = sortedReleases.value;
  return (
    <section class="cat-releases">
      <Controls heading={t('catalog.releases', { count: visibleReleases.value.length })} />
      {list.length === 0 ? <p class="cat-empty">{t('catalog.all_filtered', { count: filteredOut.value })}</p> : null}
      {list.map((r) => (
        <ReleaseRow r={r} key={r.magnet || r.torrent} />
      ))}
    </section>
  );
}

function TitleView({ p }: { p: CatalogItem | CatalogDetails }) {
  const d = p as Partial<CatalogDetails>;
  const meta: string[] = [];
  if (p.year !== null) meta.push(String(p.year));
  if (d.genres?.length) meta.push(join(d.genres.slice(0, 3)));
  if (d.runtime) meta.push(t('catalog.runtime', { minutes: d.runtime }));
  const seasons = d.seasons ?? [];
  return (
    <div class="cat-title">
      <button type="button" class="cat-back" onClick={back}>
        ‹ {t('catalog.back')}
      </button>
      <div class="cat-head">
        <Poster path={p.poster} big />
        <div class="cat-headtext">
          {p.original_title && p.original_title !== p.title ? <div class="cat-original">{p.original_title}</div> : null}
          {meta.length ? <div class="cat-meta">{meta.join(' · ')}</div> : null}
          {p.overview ? <p class="cat-overview">{p.overview}</p> : null}
        </div>
      </div>
      {seasons.length > 1 ? (
        <div class="cat-seasons segmented" role="group">
          {seasons.map((n) => (
            <button type="button" key={n} class={`segopt${S.season.value === n ? ' sel' : ''}`} aria-pressed={S.season.value === n} onClick={() => void choose_season(n)}>
              {t('catalog.season', { number: n })}
            </button>
          ))}
        </div>
      ) : null}
      <Releases />
    </div>
  );
}

function ListView({ input }: { input: { current: HTMLInputElement | null } }) {
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const run_now = () => {
    clearTimeout(timer.current);
    void search();
  };
  const phase = S.phase.value;
  const blank = S.query.value.trim() === '';
  const items = shown.value;
  return (
    <div class="cat-list">
      <input
        ref={input}
        class="link-input"
        type="search"
        spellcheck={false}
        autocapitalize="off"
        autocomplete="off"
        placeholder={t(S.hasMeta.value ? 'catalog.placeholder' : 'catalog.placeholder_raw')}
        value={S.query.value}
        onInput={(e) => {
          S.query.value = (e.target as HTMLInputElement).value;
          clearTimeout(timer.current);
          timer.current = setTimeout(() => void search(), SEARCH_DELAY_MS);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') run_now();
        }}
      />
      {S.hasMeta.value && !hasIndexer.value ? <p class="cat-note">{t('catalog.no_source_note')}</p> : null}
      {!S.hasMeta.value ? (
        <>
          <p class="cat-note">{t('catalog.no_key_hint')}</p>
          <Releases />
        </>
      ) : phase === 'loading' ? (
        <>
          {blank ? <h3>{t('catalog.trending')}</h3> : null}
          <Skeleton />
        </>
      ) : phase === 'failed' ? (
        <p class="link-error">{S.error.value}</p>
      ) : items.length === 0 ? (
        <p class="cat-empty">{t(blank ? 'catalog.type_something' : 'catalog.nothing')}</p>
      ) : (
        <>
          {blank ? <h3>{t('catalog.trending')}</h3> : null}
          <div class="cat-grid">
            {items.map((i) => (
              <Card item={i} key={`${i.kind}:${i.id}`} />
            ))}
          </div>
        </>
      )}
    </div>
  );
}

export function CatalogScreen({ onClose = close_catalog }: { onClose?: () => void }) {
  const input = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    input.current?.focus();
  }, []);
  // An indexer entered while a title is open: search its releases now.
  const p = S.picked.value;
  useEffect(() => {
    if (p && hasIndexer.value && S.releasePhase.value === 'idle') void retry();
  }, [p, hasIndexer.value, S.releasePhase.value]);
  let body;
  if (S.suppressed.value) {
    body = <p class="cat-empty">{S.suppressedNotice.value || t('catalog.unavailable')}</p>;
  } else if (p) {
    body = <TitleView p={p} />;
  } else {
    body = <ListView input={input} />;
  }
  return (
    <div class="cat-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="dialog catalog" role="dialog" aria-label={t('catalog.title')}>
        <header class="cat-frame-head">
          <h2>{p ? p.title : t('catalog.title')}</h2>
          <button type="button" class="cat-gear" title={t('catalog.no_source_btn')} aria-label={t('catalog.no_source_btn')} onClick={() => open_catalog_settings()}>
            ⚙
          </button>
          <button type="button" class="cat-close" aria-label="×" onClick={onClose}>
            ×
          </button>
        </header>
        <div class="cat-scroll">
          {body}
          {S.hasMeta.value ? (
            <footer class="cat-attr">
              <img class="cat-attr-logo" src={tmdbLogo} alt="TMDB" />
              <span>{t('catalog.tmdb_notice')}</span>
            </footer>
          ) : null}
        </div>
      </div>
    </div>
  );
}

// The screen while the catalog is open.
export function CatalogLayer() {
  return S.open.value ? <CatalogScreen /> : null;
}
