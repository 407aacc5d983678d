// Announcements in Chromium, against a scripted native side: an entry kept
// from before shows in the title bar, on the start screen and as a
// notification with its picture; "Learn more" opens the post; media that
// fails its check draws nothing. Run with `npm run test:e2e`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { addNativeSide, browserSuite, settles, shots, until } from './harness.mjs';

const h = browserSuite();

// A 32 by 18 PNG in orange.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAACAAAAASCAIAAAC1qksFAAAAH0lEQVR4nGP4OsuOpohh1IJRC0YtGLVg1IJRC+hhAQChLw19KvRbOwAAAABJRU5ErkJggg==';
const D = 'a'.repeat(64);

const entry = (id, src) => ({
  id,
  show: { titlebar: { emphasis: 'accent' }, start: { emphasis: 'accent' }, auto: { as: 'notification', when: 'launch' } },
  label: { en: 'Halvane 2 beta', ru: 'Бета Halvane 2' },
  short: { en: 'Try the new player' },
  post: {
    title: { en: 'The new player' },
    blocks: [
      { type: 'image', src, sha256: D, alt: { en: 'The new window' } },
      { type: 'text', md: { en: '**Faster** start, [notes](https://halvane.app/notes).' } },
    ],
    actions: [{ kind: 'open', label: { en: 'Download' }, url: 'https://halvane.app/beta' }, { kind: 'dismiss' }],
  },
});
const view = (entries) => ({ serial: 7, base: 'https://updates.halvane.app/announce/feed.json', entries, devOrigin: null, refused: false });

function nativeSide({ answers, png }) {
  window.__calls = [];
  const handler = {
    postMessage(message) {
      const { cmd, a } = window.__hvCommand(message);
      window.__calls.push({ cmd, args: a });
      if (cmd === 'plugin:path|resolve_resource') return Promise.reject(`not found: ${a.path}`);
      if (cmd === 'plugin:libmpv|get_property') return Promise.reject('property unavailable');
      if (cmd === 'announce_media') return a.url.includes('broken') ? Promise.reject('checksum') : Promise.resolve({ hvBytes: png });
      if (cmd in answers) return Promise.resolve(JSON.stringify(answers[cmd]));
      if (cmd.startsWith('plugin:')) return Promise.resolve('null');
      return Promise.reject(`Command ${cmd} not found`);
    },
  };
  window.webkit = { messageHandlers: { hv: handler } };
}

async function openPage(entries) {
  const context = await h.browser.newContext({ locale: 'en-US', viewport: { width: 1100, height: 660 } });
  const page = await context.newPage();
  const answers = {
    take_pending_files: [],
    'plugin:app|version': '1.52.0',
    announce_first_start: false,
    announce_cached: view(entries),
    announce_fetch: view(entries),
  };
  await addNativeSide(page, nativeSide, { answers, png: PNG });
  await page.goto(`${h.base}/`);
  return page;
}

const background = (page, sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).backgroundImage, sel);

test('a kept entry shows on all three surfaces, and its post with its picture', async () => {
  const page = await openPage([entry('beta', 'pics/window.png')]);
  await until(page, () => document.querySelector('button.annbtn') && document.querySelector('.ann-badge') && document.querySelector('.ann-toast'), null, 'announce-surfaces');
  await until(page, () => getComputedStyle(document.querySelector('.ann-toast .ann-media')).backgroundImage.startsWith('url("blob:'));
  assert.equal(await page.locator('button.annbtn').getAttribute('aria-label'), 'Halvane 2 beta: Try the new player');
  assert.equal(await page.locator('.ann-toast-title').textContent(), 'The new player');
  await page.screenshot({ path: path.join(shots, 'announce-surfaces.png') });
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('halvane.announce')));
  assert.deepEqual(stored, { enabled: true, shown: { beta: 1 }, dismissed: [], lastVersion: '1.52.0' });

  await page.locator('.ann-toast .btn.primary').click();
  await page.locator('.ann-post').waitFor();
  await until(page, () => getComputedStyle(document.querySelector('.ann-top-img')).backgroundImage.startsWith('url("blob:'));
  assert.equal(await page.locator('.ann-top-img').getAttribute('aria-label'), 'The new window');
  assert.equal(await page.locator('.ann-text a').textContent(), 'notes');
  assert.deepEqual(await page.locator('.ann-post-foot .btn').allTextContents(), ['Download', 'Not now']);
  await page.screenshot({ path: path.join(shots, 'announce-post.png') });
  // One download per picture for the page's whole life.
  const media = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'announce_media').map((c) => c.args));
  assert.deepEqual(media, [{ url: 'https://updates.halvane.app/announce/pics/window.png', sha256: 'a'.repeat(64) }]);

  await page.keyboard.press('Escape');
  await settles(() => page.locator('.ann-post').count(), 0);
  // "Not now" on the badge's post dismisses: the badge goes, the title bar keeps its button.
  await page.locator('.ann-badge').click();
  await page.locator('.ann-post-foot .btn', { hasText: 'Not now' }).click();
  await settles(() => page.evaluate(() => [!!document.querySelector('.ann-badge'), !!document.querySelector('button.annbtn')]), [false, true]);
  await page.context().close();
});

test('a picture that fails its check draws nothing in its place', async () => {
  const page = await openPage([entry('broken', 'https://halvane.app/broken.png')]);
  await page.locator('.ann-toast').waitFor();
  await until(page, () => window.__calls.some((c) => c.cmd === 'announce_media'));
  await settles(() => page.evaluate(() => document.querySelector('.ann-toast .ann-media').dataset.loaded), 'no');
  assert.equal(await background(page, '.ann-toast .ann-media'), 'none');
  await page.context().close();
});
