// The link dialog, the torrent road and the start screen in Chromium against
// a scripted native side: which road each pasted text takes, the add's
// errors, the VPN question once per run, cancelling a wait, the picker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addNativeSide, browserSuite, shot, until as untilOr } from './harness.mjs';

const h = browserSuite();

const H1 = 'a'.repeat(40);
const H3 = 'c'.repeat(40);
const streamUrl = (hash, i, name) => `http://127.0.0.1:4100/t/${hash}/${i}/${encodeURIComponent(name)}`;
const torrent = (hash, name, files) => ({
  info_hash: hash,
  name,
  trackers: [],
  files: files.map((p, index) => ({ index, path: p, size: 734003200 + index * 1000, url: streamUrl(hash, index, p) })),
});

// The native side: `script.answers[cmd]` answers a command (an object with
// `error` fails it), `script.torrents[source]` answers torrent_add, and
// a command named in `script.held` answers only once the test calls
// `window.__release(cmd)`, so a state shown while it runs stays to be seen.
// mpv's loadfile announces the file; every call is kept in `window.__calls`.
function nativeSide(script) {
  window.__calls = [];
  const held = {};
  window.__release = (cmd) => {
    for (const go of held[cmd] ?? []) go();
    held[cmd] = [];
  };
  const emit = (payload) => window.__hv_event?.('mpv-event-main', JSON.stringify({ name: null, data: null, reason: null, ...payload }));
  const set = (name, data) => emit({ event: 'property-change', name, data });
  const answer = (v) => (v && typeof v === 'object' && 'error' in v ? Promise.reject(v.error) : Promise.resolve(JSON.stringify(v ?? null)));
  window.webkit = {
    messageHandlers: {
      hv: {
        postMessage(message) {
          const { cmd, a } = window.__hvCommand(message);
          window.__calls.push({ cmd, args: a });
          if (cmd === 'plugin:libmpv|command' && a.name === 'loadfile' && a.args[1] !== 'append') {
            const file = a.args[0];
            if (file.startsWith('http://broken'))
              setTimeout(() => emit({ event: 'end-file', reason: 'error', error: 'loading failed', ...(script.ytdlpSaid ? { ytdlp: script.ytdlpSaid } : {}) }), 20);
            else
              setTimeout(() => {
                set('path', file);
                set('filename', file.split('/').pop());
                set('duration', 1200);
                emit({ event: 'file-loaded' });
              }, 20);
          }
          if (cmd === 'plugin:libmpv|command' && a.name === 'stop')
            setTimeout(() => {
              set('path', null);
              set('filename', null);
            }, 10);
          if (cmd.startsWith('plugin:')) return Promise.resolve('null');
          const run = () => {
            if (cmd === 'torrent_add') return answer(script.torrents?.[a.source] ?? { error: 'resolve_timeout' });
            if (cmd in (script.answers ?? {})) return answer(script.answers[cmd]);
            return Promise.reject(`Command ${cmd} not found`);
          };
          if (script.held?.includes(cmd)) return new Promise((resolve) => (held[cmd] ??= []).push(resolve)).then(run);
          return run();
        },
      },
    },
  };
}

async function openPage(script, storage = {}) {
  const page = await h.browser.newPage({ viewport: { width: 1100, height: 660 } });
  page.on('pageerror', (err) => console.error('page error:', err));
  await page.addInitScript((items) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.setItem('halvane.locale', 'en');
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, JSON.stringify(v));
  }, storage);
  await addNativeSide(page, nativeSide, script);
  await page.goto(`${h.base}/`);
  await page.waitForSelector('.overlay.start');
  return page;
}

const until = (page, fn, arg) => untilOr(page, fn, arg, 'links-failed');
const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const loaded = (page) =>
  page.evaluate(() => window.__calls.filter((c) => c.cmd === 'plugin:libmpv|command' && c.args.name === 'loadfile').map((c) => c.args.args[0]));

async function paste(page, text) {
  if (!(await page.locator('.link-input').count())) await page.keyboard.press('Control+KeyL');
  await page.waitForSelector('.link-input');
  await page.fill('.link-input', text);
  await page.keyboard.press('Enter');
}

const answers = {
  ytdlp_status: { path: null, managed: false, version: null },
  torrent_list: [],
  take_pending_files: [],
  take_launch_magnet: null,
  net_interfaces: { interfaces: [], direct: null, via: null, via_vpn: false },
  feed_read: {
    title: 'Show feed',
    items: [
      { title: 'Show S01 1-8 of 12 1080p', info_hash: H1, magnet: null, torrent_url: null, size: 8000000000, published: 1700000000 },
      { title: 'Show S01 1-9 of 12 1080p', info_hash: H3, magnet: null, torrent_url: null, size: 9000000000, published: 1700500000 },
    ],
  },
};

test('each pasted text takes its road', async () => {
  const page = await openPage({
    answers,
    torrents: { [`magnet:?xt=urn:btih:${H1}&dn=One`]: torrent(H1, 'One', ['One.2024.1080p.mkv', 'sample.txt']) },
  });
  await shot(page, 'start-screen-empty');
  const cases = [
    ['https://video.example/watch?v=1', 'player'],
    ['https://tracker.example/rss.php?id=5', 'feed'],
    [`magnet:?xt=urn:btih:${H1}&dn=One`, 'torrent'],
    ['https://tracker.example/rss/get.torrent', 'torrent'],
  ];
  for (const [text, road] of cases) {
    const before = { add: (await calls(page, 'torrent_add')).length, feed: (await calls(page, 'feed_read')).length, load: (await loaded(page)).length };
    await paste(page, text);
    if (road === 'player') await until(page, (n) => window.__calls.filter((c) => c.args?.name === 'loadfile').length > n, before.load);
    if (road === 'feed') await until(page, (n) => window.__calls.filter((c) => c.cmd === 'feed_read').length > n, before.feed);
    if (road === 'torrent') await until(page, (n) => window.__calls.filter((c) => c.cmd === 'torrent_add').length > n, before.add);
    assert.equal((await calls(page, 'torrent_add')).length - before.add, road === 'torrent' ? 1 : 0, text);
    assert.equal((await calls(page, 'feed_read')).length - before.feed, road === 'feed' ? 1 : 0, text);
    await page.keyboard.press('Escape');
    await page.locator('.feed-item').first().waitFor({ state: 'detached', timeout: 2000 }).catch(() => undefined);
  }
  // The one video of the magnet plays at once, from its stream URL.
  assert.ok((await loaded(page)).includes(streamUrl(H1, 0, 'One.2024.1080p.mkv')));
  await page.close();
});

test('the add shows its progress and its errors, and a wait can be cancelled', async () => {
  const page = await openPage({
    answers: { ...answers, torrent_release: null },
    torrents: { 'magnet:?xt=urn:btih:dead': { error: 'route_missing:Wi-Fi 2' }, [`magnet:?xt=urn:btih:${H1}`]: torrent(H1, 'Slow', ['a.mkv']) },
    held: ['torrent_add'],
  });
  await paste(page, 'magnet:?xt=urn:btih:dead');
  await page.waitForSelector('.link-status.busy');
  assert.match(await page.locator('.link-status').innerText(), /Finding the torrent/);
  assert.equal(await page.locator('.dialog-actions .btn.primary').isDisabled(), true);
  await shot(page, 'link-dialog-resolving');
  await page.evaluate(() => window.__release('torrent_add'));
  await page.waitForSelector('.link-error');
  assert.equal(await page.locator('.link-error').innerText(), 'The connection “Wi-Fi 2” is not available right now — pick another in the torrent settings');
  await shot(page, 'link-dialog-error');
  // Closing the dialog while it resolves gives the torrent up when it answers.
  await page.fill('.link-input', `magnet:?xt=urn:btih:${H1}`);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.link-status.busy');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.link-input', { state: 'detached' });
  await page.evaluate(() => window.__release('torrent_add'));
  await until(page, () => window.__calls.some((c) => c.cmd === 'torrent_release'));
  assert.deepEqual(await loaded(page), []);
  await page.close();
});

test('the VPN question comes once per run; the picker lists the videos in order', async () => {
  const page = await openPage({
    answers: { ...answers, net_interfaces: { interfaces: [{ name: 'tun0', label: 'Work VPN' }, { name: 'eth0', label: 'Ethernet' }], direct: 'eth0', via: 'tun0', via_vpn: true } },
    torrents: {
      [`magnet:?xt=urn:btih:${H3}`]: torrent(H3, 'Show S01', ['Show/Ep 10.mkv', 'Show/ep 3.mkv', 'Show/Ep 2.mkv', 'Show/info.nfo']),
    },
  });
  await paste(page, `magnet:?xt=urn:btih:${H3}`);
  await page.waitForSelector('.vpn-exposed');
  assert.match(await page.locator('.dialog-panel').last().innerText(), /Work VPN[\s\S]*Ethernet/);
  await shot(page, 'vpn-question');
  await page.click('button:has-text("Bypass VPN")');
  await page.waitForSelector('.torrent-file');
  assert.deepEqual(await page.locator('.torrent-file-name').allTextContents(), ['Ep 2', 'ep 3', 'Ep 10']);
  await shot(page, 'torrent-picker');
  await page.locator('.torrent-file').nth(1).focus();
  await page.keyboard.press('Enter');
  await until((page), (u) => window.__calls.some((c) => c.args?.name === 'loadfile' && c.args.args[0] === u), streamUrl(H3, 1, 'Show/ep 3.mkv'));
  await until(page, () => !document.querySelector('.overlay.start'));
  // Back to the start screen, and the same magnet again.
  await page.keyboard.press('Control+KeyW');
  await page.waitForSelector('.overlay.start');
  await paste(page, `magnet:?xt=urn:btih:${H3}`);
  await page.waitForSelector('.torrent-file');
  const adds = await calls(page, 'torrent_add');
  assert.deepEqual(adds.map((a) => a.prefs.route), [{ kind: 'direct' }, { kind: 'direct' }]);
  assert.equal((await calls(page, 'net_interfaces')).length, 1);
  await page.close();
});

test('the start screen lists recent items and torrents; a feed opens its picker', async () => {
  const now = Date.now();
  const rec = { infoHash: H1, magnet: `magnet:?xt=urn:btih:${H1}&dn=Show`, name: 'Show S01 1-8 of 12 1080p', videos: 8, at: now, feed: { url: 'https://tracker.example/rss', item: 'Show S01 1-8 of 12 1080p' }, watched: ['Show.E01.mkv'] };
  const page = await openPage(
    {
      answers: {
        ...answers,
        torrent_list: [
          { folder: `Show [${H1}]`, path: `/cache/torrents/Show [${H1}]`, info_hash: H1, size: 5_500_000_000, name: 'Show' },
          { folder: 'Loose folder', path: '/cache/torrents/Loose folder', info_hash: null, size: 300_000_000, name: null },
        ],
      },
    },
    {
      'halvane.torrents': { [H1]: rec },
      'halvane.positions': {
        [`torrent:${H1}/1`]: { pos: 600, dur: 1440, ts: now - 1000, title: 'Show E02', src: streamUrl(H1, 1, 'Show.E02.mkv') },
        'https://video.example/watch?v=1': { pos: 125, dur: 0, ts: now - 5000, title: 'A talk on video players' },
      },
      'halvane.links': ['https://tracker.example/rss'],
    },
  );
  await page.waitForSelector('.torrow');
  await page.waitForSelector('.badge.found');
  assert.deepEqual(await page.locator('.rail-name').allTextContents(), ['Show E02', 'A talk on video players']);
  assert.deepEqual(await page.locator('.rail-time').allTextContents(), ['14:00 left', '2:05']);
  assert.match(await page.locator('.torrow').first().innerText(), /Newer upload out[\s\S]*8 videos[\s\S]*5\.12 GB[\s\S]*Show E02 — 14:00 left/);
  await shot(page, 'start-screen');
  await page.locator('.torrow-delete').first().click();
  await page.waitForSelector('.rowmenu');
  assert.deepEqual(await page.locator('.rowmenu .menu-item').allTextContents(), ['Watched (1)', 'Everything']);
  await shot(page, 'start-screen-delete-menu');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.rowmenu', { state: 'detached' });
  await page.locator('.torrow-delete').nth(1).click();
  assert.deepEqual(await page.locator('.rowmenu .menu-item').allTextContents(), ['Everything']);
  await page.keyboard.press('Escape');
  await paste(page, 'https://tracker.example/rss');
  await page.waitForSelector('.feed-item');
  assert.deepEqual(await page.locator('.feed-item-name').allTextContents(), ['Show S01 1-9 of 12 1080p', 'Show S01 1-8 of 12 1080p']);
  assert.equal(await page.locator('.feed-item.known').count(), 1);
  await shot(page, 'feed-picker');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+KeyL');
  await page.waitForSelector('.link-recent-open');
  await shot(page, 'link-dialog');
  await page.close();
});

test('every way in reaches the same road: launch and deep-link magnets prefill, a dropped .torrent adds at once', async () => {
  const launch = `magnet:?xt=urn:btih:${H1}&dn=Launch`;
  const page = await openPage({
    answers: { ...answers, take_launch_magnet: launch },
    torrents: { '/home/u/Show.torrent': torrent(H3, 'Show', ['Show/E1.mkv', 'Show/E2.mkv']) },
  });
  await page.waitForSelector('.link-input');
  assert.equal(await page.inputValue('.link-input'), launch);
  assert.equal((await calls(page, 'torrent_add')).length, 0, 'prefilled, not submitted');
  await page.keyboard.press('Escape');
  const later = `magnet:?xt=urn:btih:${H3}&dn=Later`;
  await page.evaluate((m) => window.__hv_event?.('deep-link://new-url', JSON.stringify([m])), later);
  await page.waitForSelector('.link-input');
  assert.equal(await page.inputValue('.link-input'), later);
  await page.keyboard.press('Escape');
  await page.evaluate(() => window.__hv_event?.('halvane://drag-drop', JSON.stringify({ type: 'drop', paths: ['/home/u/Show.torrent'] })));
  await page.waitForSelector('.torrent-file');
  assert.deepEqual((await calls(page, 'torrent_add')).map((a) => a.source), ['/home/u/Show.torrent']);
  await page.close();
});

test('a site link that does not open offers yt-dlp, installs it and opens the link again', async () => {
  // The install answers only once the progress it reports has been seen.
  const page = await openPage({ answers: { ...answers, ytdlp_install: '2025.01.01' }, held: ['ytdlp_install'] });
  await paste(page, 'http://broken.example/watch?v=1');
  await page.waitForSelector('.link-error');
  assert.match(await page.locator('.link-error').innerText(), /yt-dlp, which can be installed from here/);
  await page.evaluate(() => {
    window.__calls.length = 0;
  });
  await page.click('button:has-text("Install yt-dlp")');
  await page.waitForSelector('button:has-text("Downloading…")');
  await page.evaluate(() => window.__hv_event?.('halvane://ytdlp-progress', '40'));
  await page.waitForSelector('button.progressing:has-text("Downloading 40%")');
  await page.evaluate(() => window.__release('ytdlp_install'));
  await until(page, () => window.__calls.some((c) => c.args?.name === 'loadfile' && c.args.args[0] === 'http://broken.example/watch?v=1'));
  assert.deepEqual((await calls(page, 'ytdlp_install')).length, 1);
  await page.close();
});

test('a page that yt-dlp refuses says what yt-dlp said, not that it is out of date', async () => {
  const page = await openPage({
    answers: { ...answers, ytdlp_status: { path: '/usr/bin/yt-dlp', managed: false, version: '2023.03.04' } },
    ytdlpSaid: 'Unsupported URL: http://broken.example/news/today',
  });
  await paste(page, 'http://broken.example/news/today');
  await page.waitForSelector('.link-error');
  const said = await page.locator('.link-error').innerText();
  await shot(page, 'link-ytdlp-said');
  assert.equal(said, 'Could not open it. yt-dlp said: Unsupported URL: http://broken.example/news/today');
  await page.close();
});

test('a torrent on the start screen re-opens at its resume point, from the rail and from its row', async () => {
  const now = Date.now();
  const magnet = `magnet:?xt=urn:btih:${H1}&dn=Show`;
  const info = torrent(H1, 'Show', ['Show/Show.E01.mkv', 'Show/Show.E02.mkv', 'Show/Show.E03.mkv']);
  const page = await openPage(
    {
      answers: { ...answers, torrent_list: [{ folder: `Show [${H1}]`, path: `/t/Show [${H1}]`, info_hash: H1, size: 3_000_000_000, name: 'Show' }] },
      torrents: { [magnet]: info },
    },
    {
      'halvane.torrents': { [H1]: { infoHash: H1, magnet, name: 'Show', videos: 3, at: now } },
      'halvane.positions': { [`torrent:${H1}/1`]: { pos: 300, dur: 1400, ts: now, src: streamUrl(H1, 1, 'Show/Show.E02.mkv') } },
    },
  );
  await page.waitForSelector('.rail-open');
  await page.click('.rail-open');
  await until(page, (u) => window.__calls.some((c) => c.args?.name === 'loadfile' && c.args.args[0] === u), streamUrl(H1, 1, 'Show/Show.E02.mkv'));
  await until(page, () => !document.querySelector('.overlay.start'));
  await page.keyboard.press('Control+KeyW');
  // The row's button is disabled while the first opening still runs: a
  // focus then goes nowhere, and so does the Enter.
  await page.waitForSelector('.torrow-open:not([disabled])');
  await page.evaluate(() => {
    window.__calls.length = 0;
  });
  await page.locator('.torrow-open').focus();
  await page.keyboard.press('Enter');
  await until(page, (u) => window.__calls.some((c) => c.args?.name === 'loadfile' && c.args.args[0] === u), streamUrl(H1, 1, 'Show/Show.E02.mkv'));
  assert.deepEqual((await calls(page, 'torrent_add')).map((a) => a.source), [magnet]);
  await page.close();
});

test('opening a torrent row can be given up with Escape', async () => {
  const magnet = `magnet:?xt=urn:btih:${H1}&dn=Show`;
  const page = await openPage(
    {
      answers: { ...answers, torrent_release: null, torrent_list: [{ folder: `Show [${H1}]`, path: `/t/Show [${H1}]`, info_hash: H1, size: 1, name: 'Show' }] },
      torrents: { [magnet]: torrent(H1, 'Show', ['Show/E1.mkv']) },
      held: ['torrent_add'],
    },
    { 'halvane.torrents': { [H1]: { infoHash: H1, magnet, name: 'Show', videos: 1, at: Date.now() } } },
  );
  await page.click('.torrow-open');
  await page.waitForSelector('.torrow-opening');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.torrow-opening', { state: 'detached' });
  await page.evaluate(() => window.__release('torrent_add'));
  await until(page, () => window.__calls.some((c) => c.cmd === 'torrent_release'));
  assert.deepEqual(await loaded(page), []);
  await page.close();
});
