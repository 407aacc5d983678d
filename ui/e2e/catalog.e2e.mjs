// The catalog in Chromium against a scripted native side: the debounced
// search, late answers dropped, filters and sorts, and the error states.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { addNativeSide, browserSuite, shots } from './harness.mjs';

const h = browserSuite();

// Catalog commands answered from `script`, each answer after `delay[cmd]`
// milliseconds (or after a per-query delay for searches); every call is kept
// in `window.__calls`.
function nativeSide(script) {
  window.__calls = [];
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  const handler = {
    async postMessage(message) {
      const { cmd, a } = window.__hvCommand(message);
      window.__calls.push({ cmd, args: a, at: performance.now() });
      if (cmd.startsWith('plugin:')) return 'null';
      if (cmd === 'catalog_search') {
        await wait(script.searchDelay?.[a.query] ?? 10);
        const list = script.search?.[a.query];
        if (typeof list === 'string') throw list;
        return JSON.stringify(list ?? []);
      }
      if (cmd === 'catalog_releases') {
        await wait(10);
        if (script.releasesError) throw script.releasesError;
        return JSON.stringify(script.releases ?? []);
      }
      if (cmd in (script.answers ?? {})) {
        const v = script.answers[cmd];
        if (v && v.error) throw v.error;
        return JSON.stringify(v);
      }
      throw `Command ${cmd} not found`;
    },
  };
  window.webkit = { messageHandlers: { hv: handler } };
}

const film = (id, title, extra = {}) => ({ kind: 'movie', id, title, original_title: title, year: 1999, poster: null, overview: '', rating: 7, ...extra });
const release = (title, quality, seeders, size) => ({
  title, tracker: 'T', size, seeders, peers: 0, quality, video_type: '', voices: [], seasons: [],
  magnet: `magnet:?xt=urn:btih:${title}`, torrent: '', created: '', url: '',
});

const baseAnswers = {
  catalog_config: { indexer: '', disabled: false, notice: '' },
  catalog_ready: true,
  catalog_trending: [film(1, 'Trending One'), film(2, 'Trending Two', { kind: 'tv' })],
  catalog_details: { ...film(603, 'The Matrix'), seasons: [], runtime: 136, genres: ['Action', 'Science Fiction'], overview: '<img src=x onerror="window.__xss=1">Neo' },
  catalog_indexer_key: '',
};

// With `clock`, the page runs on a clock the test can pause and move.
async function openCatalog(script, lang = 'en', { clock = false } = {}) {
  const page = await h.browser.newPage({ viewport: { width: 1100, height: 760 } });
  page.on('pageerror', (err) => console.error('page error:', err));
  if (clock) await page.clock.install();
  await page.addInitScript(([l, indexer]) => {
    localStorage.setItem('halvane.locale', l);
    if (indexer) localStorage.setItem('halvane.indexer', indexer);
  }, [lang, script.indexer ?? '']);
  await addNativeSide(page, nativeSide, script);
  await page.goto(`${h.base}/`);
  await page.click('button.start-catalog');
  await page.waitForSelector('.dialog.catalog');
  return page;
}

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);

test('typing searches once after a pause and shows only the newest answer', async () => {
  const page = await openCatalog({
    answers: baseAnswers,
    search: { mat: [film(10, 'Old answer')], matrix: [film(603, 'The Matrix')] },
    searchDelay: { mat: 900, matrix: 20 },
  }, 'en', { clock: true });
  await page.waitForSelector('text=Trending One');
  // The page's time stands while the letters go in, so however slow the
  // machine, they come quicker than the search's pause.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.type('.link-input', 'mat');
  assert.equal((await calls(page, 'catalog_search')).length, 0, 'no search while typing');
  await page.clock.runFor(400);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'catalog_search'));
  const first = await calls(page, 'catalog_search');
  assert.equal(first.length, 1, 'three quick letters make one search');
  await page.type('.link-input', 'rix');
  await page.keyboard.press('Enter');
  await page.clock.runFor(50);
  await page.waitForSelector('text=The Matrix');
  // The slow answer to "mat" comes later and is dropped.
  await page.clock.runFor(1200);
  assert.equal(await page.locator('.cat-card').count(), 1);
  assert.equal(await page.locator('text=Old answer').count(), 0);
  await page.screenshot({ path: path.join(shots, 'catalog-list.png') });
  await page.close();
});

test('a title shows its releases, filtered and sorted, and outside text stays text', async () => {
  const page = await openCatalog({
    indexer: 'http://127.0.0.1:9117/api',
    answers: baseAnswers,
    search: { matrix: [film(603, 'The Matrix')] },
    releases: [release('uhd-dead', 2160, 0, 30e9), release('hd', 1080, 40, 8e9), release('sd', 720, 90, 2e9)],
  });
  await page.fill('.link-input', 'matrix');
  await page.keyboard.press('Enter');
  await page.click('.cat-card');
  await page.waitForSelector('.rel');
  assert.equal(await page.locator('.cat-overview').innerText(), '<img src=x onerror="window.__xss=1">Neo');
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.match(await page.locator('.cat-meta').innerText(), /1999 · Action, Science Fiction · 136 min/);
  const order = () => page.locator('.rel-title').allInnerTexts();
  assert.deepEqual(await order(), ['uhd-dead', 'hd', 'sd']);
  await page.click('text=By seeds');
  assert.deepEqual(await order(), ['sd', 'hd', 'uhd-dead']);
  await page.click('text=By size');
  assert.deepEqual(await order(), ['hd', 'sd', 'uhd-dead']);
  await page.click('.cat-floor >> text=1080p');
  await page.click('text=Hide unseeded');
  assert.deepEqual(await order(), ['hd']);
  assert.match(await page.locator('.cat-sortrow h3').innerText(), /Releases: 1/);
  await page.click('.cat-floor >> text=Any');
  await page.click('text=Hide unseeded');
  assert.equal(await page.evaluate(() => localStorage.getItem('halvane.releaseSort')), 'size');
  await page.screenshot({ path: path.join(shots, 'catalog-title.png') });
  await page.keyboard.press('Escape');
  await page.waitForSelector('.cat-card');
  await page.close();
});

test('the error states show their own texts', async () => {
  const cases = [
    ['indexer_key', 'The release search server refused the API key — check it in the settings'],
    ['indexer_not_found', 'There is no release search server at this address — check the address and the API key in the settings'],
    ['http_502', 'The service is not answering'],
    ['something else', 'The search failed'],
  ];
  for (const [error, text] of cases) {
    const page = await openCatalog({ indexer: 'http://127.0.0.1:9117/api', answers: baseAnswers, search: { x: [film(5, 'X')] }, releasesError: error });
    await page.fill('.link-input', 'x');
    await page.keyboard.press('Enter');
    await page.click('.cat-card');
    await page.waitForSelector('.link-error');
    assert.equal(await page.locator('.link-error').innerText(), text);
    await page.close();
  }
  const proxy = await openCatalog({ answers: baseAnswers, search: { y: 'insecure_proxy' } });
  await proxy.fill('.link-input', 'y');
  await proxy.keyboard.press('Enter');
  await proxy.waitForSelector('.link-error');
  assert.equal(await proxy.locator('.link-error').innerText(), 'The metadata service address must start with https://');
  await proxy.close();
});

// What the settings dialog reads when it opens.
const settingsAnswers = {
  user_mpv_conf: { path: '/home/anna/.config/app.halvane/mpv.conf', options: [] },
  hdr_status: { supported: false, enabled: false },
  webview_version: '2.42.5',
};

test('without an indexer the titles stay and the way to set one is offered, in Russian too', async () => {
  const page = await openCatalog({ answers: { ...baseAnswers, ...settingsAnswers }, search: { x: [film(5, 'X')] } }, 'ru');
  await page.waitForSelector('text=Сервер поиска раздач не задан — каталог показывает только описания.');
  await page.click('.cat-card');
  await page.click('text=Открыть настройки');
  // The settings dialog on its torrents tab, the catalog closed behind it.
  await page.waitForSelector('.set-tab.selected[data-tab="torrents"]');
  assert.equal(await page.locator('.dialog.catalog').count(), 0);
  assert.equal(await page.locator('.set-panel-torrents [data-section="catalog"] .set-section').textContent(), 'Каталог');
  await page.fill('input[name=catalog-indexer]', 'http://192.168.1.5:9117/api');
  await page.keyboard.press('Tab');
  await page.fill('input[name=catalog-key]', 'secret');
  await page.waitForSelector('.cat-insecure');
  assert.equal(await page.evaluate(() => localStorage.getItem('halvane.indexer')), 'http://192.168.1.5:9117/api');
  await page.screenshot({ path: path.join(shots, 'catalog-settings.png') });
  const stored = await page.evaluate(() => JSON.stringify(localStorage));
  assert.doesNotMatch(stored, /secret/);
  await page.close();
});

test('a withdrawn catalog shows only its notice', async () => {
  const page = await openCatalog({ answers: { ...baseAnswers, catalog_config: { indexer: '', disabled: true, notice: '' } } });
  await page.waitForSelector('text=The catalog is unavailable right now');
  assert.equal(await page.locator('.link-input').count(), 0);
  await page.close();
});
