import { render } from 'preact';
import { act } from 'preact/test-utils';
import { CatalogScreen } from './CatalogScreen';
import { CatalogStore as S, close_catalog } from './store';
import { sections_of } from '../settings/registry';
import { close_settings, open_settings_at, UiStore } from '../page_state/ui_store';
import './settings_section';
import type { CatalogDetails, CatalogRelease } from './types';

const details = (over: Partial<CatalogDetails>): CatalogDetails => ({
  kind: 'tv', id: 1, title: 'Show', original_title: 'Show', year: 2010, poster: null, overview: '', rating: 0,
  seasons: [], runtime: null, genres: [], ...over,
});
const rel = (title: string, voices: string[] = []): CatalogRelease => ({
  title, tracker: '', size: 1, seeders: 1, peers: 0, quality: 0, video_type: '', voices, seasons: [],
  magnet: `magnet:?xt=urn:btih:${title}`, torrent: '', created: '', url: '',
});

function show(): HTMLElement {
  const root = document.createElement('div');
  act(() => render(<CatalogScreen onClose={() => {}} />, root));
  return root;
}

beforeEach(() => {
  // No native side: the screen's own retry must not be needed here.
  S.suppressed.value = false;
  S.suppressedNotice.value = '';
  S.picked.value = null;
  S.ownIndexer.value = 'http://127.0.0.1:1/api';
  S.releasePhase.value = 'ready';
  S.releases.value = [];
  S.starting.value = null;
  S.hasMeta.value = true;
});

it('a withdrawn catalog with no notice says it is unavailable and has no search box', () => {
  S.suppressed.value = true;
  const root = show();
  expect(root.textContent).toContain('The catalog is unavailable right now');
  expect(root.querySelector('.link-input')).toBeNull();
});

it('writes the meta line from what the title has', () => {
  S.picked.value = details({ year: 2010 });
  expect(show().querySelector('.cat-meta')!.textContent).toBe('2010');
  S.picked.value = details({ year: null });
  expect(show().querySelector('.cat-meta')).toBeNull();
  S.picked.value = details({ genres: ['A', 'B', 'C', 'D'], runtime: 50 });
  expect(show().querySelector('.cat-meta')!.textContent).toBe('2010 · A, B, C · 50 min');
});

it('shows season chips only for more than one season, the current one marked', () => {
  S.picked.value = details({ seasons: [1] });
  expect(show().querySelectorAll('.cat-seasons button').length).toBe(0);
  S.picked.value = details({ seasons: [1, 2, 3] });
  S.season.value = 1;
  const chips = show().querySelectorAll('.cat-seasons button');
  expect([...chips].map((c) => c.textContent)).toEqual(['Season 1', 'Season 2', 'Season 3']);
  expect(chips[0]!.classList.contains('sel')).toBe(true);
});

it('lists voices and disables every row while a release starts', () => {
  S.picked.value = details({});
  S.releases.value = [rel('a', ['v1', 'v2', 'v3', 'v4', 'v5']), rel('b')];
  let root = show();
  expect(root.querySelector('.rel-voices')!.textContent).toBe('v1, v2, v3 +2');
  expect([...root.querySelectorAll<HTMLButtonElement>('button.rel')].some((b) => b.disabled)).toBe(false);
  S.starting.value = 'magnet:?xt=urn:btih:a';
  root = show();
  expect([...root.querySelectorAll<HTMLButtonElement>('button.rel')].every((b) => b.disabled)).toBe(true);
});

it('sets outside text as text', () => {
  S.picked.value = details({ overview: '<b id="x">bold</b>', title: '<i>t</i>' });
  const root = show();
  expect(root.querySelector('#x')).toBeNull();
  expect(root.querySelector('.cat-overview')!.textContent).toBe('<b id="x">bold</b>');
});

it('the settings button closes the catalog and opens the settings on the torrents tab, where the catalog section is first', () => {
  S.open.value = true;
  S.picked.value = details({});
  const root = show();
  act(() => root.querySelector<HTMLButtonElement>('.cat-gear')!.click());
  expect(S.open.value).toBe(false);
  expect(UiStore.settings.value).toBe(true);
  expect(UiStore.settingsTab.value).toBe('torrents');
  expect(sections_of('torrents')[0]!.id).toBe('catalog');
  UiStore.settings.value = false;
});

it('closing the settings opened from the catalog comes back to the catalog with its title and releases', () => {
  S.open.value = true;
  S.query.value = 'show';
  S.picked.value = details({ title: 'Kept' });
  S.releases.value = [rel('r1')];
  const root = show();
  act(() => root.querySelector<HTMLButtonElement>('.cat-gear')!.click());
  expect(S.open.value).toBe(false);
  act(() => close_settings());
  expect(S.open.value).toBe(true);
  expect([S.query.value, S.picked.value?.title, S.releases.value.map((r) => r.title)]).toEqual(['show', 'Kept', ['r1']]);
  // A later opening of the settings, not from the catalog, leaves it alone.
  act(() => close_catalog());
  act(() => open_settings_at(null));
  act(() => close_settings());
  expect(S.open.value).toBe(false);
  S.query.value = '';
});
